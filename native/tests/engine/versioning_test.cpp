/*
 * Tests how older copies of a file are kept under `.versions` in a destination, and how they are
 * listed. `save_file_version` copies a file to the same relative path below `.versions`, with a
 * UTC time stamp added to its name, and then limits how many versions of that file remain. The
 * tests pass the time in, counted from `T0`, so the names are known in advance. `list_versions`
 * reads the same tree back and must tell versions from other entries by their names.
 */
#include "engine/versioning.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fv::engine::list_versions;
using fv::engine::save_file_version;
using fv::test::make_tree;
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;

namespace {

// 2026-12-16 11:48:13 UTC
const auto T0 = std::chrono::system_clock::time_point(std::chrono::seconds(1797421693));

// Returns a set, since a folder is read in no fixed order. It throws if the folder doesn't exist,
// so a test that expects an empty set also proves that the folder is there.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().native());
    return out;
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
    // The first time is the access time, which is left as it is; the second sets the modification
    // time to a whole second. Call this after writing the file, because a write sets the time
    // anew.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

// Ten characters of date, an underscore and six of time make seventeen. Second 65 of the epoch
// shows the zero padding: one minute and five seconds become `000105`.
TEST(VersionStamp, IsSeventeenZeroPaddedUtcCharacters) {
    EXPECT_EQ(fv::engine::version_stamp(T0), "2026-12-16_114813");
    EXPECT_EQ(
        fv::engine::version_stamp(std::chrono::system_clock::time_point(std::chrono::seconds(65))),
        "1970-01-01_000105");
}

// A version is the whole file name, a dot and a complete stamp, with nothing between.
// `a.txt.bak.<stamp>` is thus a version of `a.txt.bak` and not of `a.txt`; a looser match would
// let the limit for one file delete versions of another.
TEST(VersionStamp, RecognisesOnlyVersionsOfTheSameFile) {
    struct Case {
        std::string entry;
        std::string file;
        bool is_version;
    };
    const std::vector<Case> cases = {
        {"a.txt.2026-12-16_114813", "a.txt", true},
        {"a.txt.bak.2026-12-16_114813", "a.txt", false},
        {"a.txt.2026-12-16_114813", "a", false},
        {"report.1.2026-12-16_114813", "report", false},
        {"a.txt.2026-12-16_11481", "a.txt", false},
        {"a.txt.2026-12-16-114813", "a.txt", false},
        {"a.txt.2026-12-16_11481x", "a.txt", false},
        {"a.txt", "a.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry + " of " + c.file);
        EXPECT_EQ(fv::engine::is_version_of(c.entry, c.file), c.is_version);
    }
}

// Four saves one second apart with a limit of 3 drop the version stamped 114813 and leave 114814
// to 114816. The entries from the year 2000 are older than all of these but must stay, because
// they belong to other files and don't count towards this limit.
TEST(SaveFileVersion, KeepsTheNewestVersionsOfEachFile) {
    TempDir dest;
    make_tree(dest.path(), {{"docs/sub/a.txt", "v0"},
                            {".versions/docs/sub/a.txt.bak.2000-01-01_000000", "other file"},
                            {".versions/docs/sub/a.2000-01-01_000000", "other file"},
                            {".versions/docs/sub/notes", "not a version"}});
    const fs::path file = dest / "docs/sub/a.txt";
    ::chmod(file.c_str(), 0640);
    for (int i = 0; i < 4; ++i) {
        std::string content = "v";
        content += std::to_string(i);
        write_file(file, content);
        ASSERT_TRUE(
            save_file_version(file, dest.path(), 3, T0 + std::chrono::seconds(i)).has_value());
    }
    const fs::path folder = dest / ".versions/docs/sub";
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{"a.txt.2026-12-16_114814", "a.txt.2026-12-16_114815",
                                     "a.txt.2026-12-16_114816", "a.txt.bak.2000-01-01_000000",
                                     "a.2000-01-01_000000", "notes"}));
    EXPECT_EQ(read_file(folder / "a.txt.2026-12-16_114816"), "v3");
    // The mode 0640 set on the file before the saves must carry over to its version.
    EXPECT_EQ(fs::status(folder / "a.txt.2026-12-16_114816").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(SaveFileVersion, KeepsNoRepeatOfTheNewestVersion) {
    // A run killed after it kept a version, but before it replaced the copy,
    // keeps the same copy again on its rerun: that repeat must not push an
    // older version out.
    struct Case {
        const char* name;
        std::string content;       // of the copy at the second save
        std::int64_t mtime_shift;  // seconds, against the copy at the first save
        bool kept;
    };
    const Case cases[] = {
        {"same bytes, same time", "kept once", 0, false},
        {"same size and time, other bytes", "KEPT ONCE", 0, true},
        {"same bytes, other time", "kept once", 1, true},
        {"other size", "kept once more", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dest;
        const fs::path file = dest / "docs/a.txt";
        // With a limit of 2, this version and the first save fill all the places. If the second
        // save is kept, this one is pushed out; if it is recognised as a repeat, this one
        // survives.
        write_file(dest / ".versions/docs/a.txt.2000-01-01_000000", "the oldest");
        write_file(file, "kept once");
        // Set by hand, since two writes would otherwise get different times and the cases with
        // equal times could not be made.
        set_mtime(file, 1'000'000'000);
        ASSERT_TRUE(save_file_version(file, dest.path(), 2, T0).has_value());
        const fs::path first = dest / ".versions/docs/a.txt.2026-12-16_114813";
        // A version keeps its copy's time.
        EXPECT_EQ(fs::last_write_time(first), fs::last_write_time(file));

        write_file(file, c.content);
        set_mtime(file, 1'000'000'000 + c.mtime_shift);
        // One hour later, so a version kept here gets its own name, stamped 124813. It can't hide
        // by replacing the first one.
        ASSERT_TRUE(save_file_version(file, dest.path(), 2, T0 + 1h).has_value());
        const std::set<std::string> names = names_in(dest / ".versions/docs");
        // A save counts as a repeat only if size, time and bytes all agree with the newest
        // version. `KEPT ONCE` has the same nine characters in capitals and the same time, so it
        // is told apart by its content alone.
        if (c.kept) {
            EXPECT_EQ(names, (std::set<std::string>{"a.txt.2026-12-16_114813",
                                                    "a.txt.2026-12-16_124813"}));
            EXPECT_EQ(read_file(dest / ".versions/docs/a.txt.2026-12-16_124813"), c.content);
        } else {
            EXPECT_EQ(names, (std::set<std::string>{"a.txt.2000-01-01_000000",
                                                    "a.txt.2026-12-16_114813"}));
        }
        EXPECT_EQ(read_file(first), "kept once");
    }
}

// Stamps have whole seconds, so `T0` plus 500 ms gives the same name as `T0`. The limit of 5 plays
// no part in only one version being left.
TEST(SaveFileVersion, TopLevelFileKeepsVersionsInTheVersionsRoot) {
    TempDir dest;
    write_file(dest / "a.txt", "first");
    ASSERT_TRUE(save_file_version(dest / "a.txt", dest.path(), 5, T0).has_value());
    // A second save within the same second replaces that second's version.
    write_file(dest / "a.txt", "second");
    ASSERT_TRUE(save_file_version(dest / "a.txt", dest.path(), 5, T0 + 500ms).has_value());
    EXPECT_EQ(names_in(dest / ".versions"), (std::set<std::string>{"a.txt.2026-12-16_114813"}));
    EXPECT_EQ(read_file(dest / ".versions/a.txt.2026-12-16_114813"), "second");
}

// A limit of zero is a success and not an error. The versions folder is still expected to exist,
// but with nothing in it.
TEST(SaveFileVersion, MaximumZeroKeepsNoVersion) {
    TempDir dest;
    write_file(dest / "a.txt", "x");
    ASSERT_TRUE(save_file_version(dest / "a.txt", dest.path(), 0, T0).has_value());
    EXPECT_TRUE(names_in(dest / ".versions").empty());
}

// With no earlier copy there is nothing to keep. The call must succeed and not leave an empty
// versions folder behind.
TEST(SaveFileVersion, MissingFileNeedsNoVersion) {
    TempDir dest;
    ASSERT_TRUE(save_file_version(dest / "a.txt", dest.path(), 3, T0).has_value());
    EXPECT_FALSE(fs::exists(dest / ".versions"));
}

TEST(SaveFileVersion, ReportsAVersionsFolderThatCannotBeCreated) {
    TempDir dest;
    write_file(dest / "docs/a.txt", "x");
    write_file(dest / ".versions", "a file where the folder should be");
    auto result = save_file_version(dest / "docs/a.txt", dest.path(), 3, T0);
    ASSERT_FALSE(result.has_value());
    // `rfind` from position 0 tests only the start of the message, since the rest depends on the
    // system's error text.
    EXPECT_EQ(result.error().message.rfind("Failed to create versions directory: ", 0), 0u)
        << result.error().message;
}

TEST(SaveFileVersion, RefusesToWriteThroughALinkedVersionsFolder) {
    struct Case {
        const char* name;
        const char* link;  // below the destination, pointing elsewhere
    } cases[] = {{"the versions root", ".versions"}, {"a folder below it", ".versions/docs"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dest, elsewhere;
        write_file(dest / "docs/a.txt", "x");
        // For the second case this makes a real `.versions` folder to hold the link. For the first
        // the parent is the destination itself, which already exists.
        fs::create_directories((dest / c.link).parent_path());
        fs::create_directory_symlink(elsewhere.path(), dest / c.link);
        auto result = save_file_version(dest / "docs/a.txt", dest.path(), 3, T0);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "Failed to create versions directory: " +
                                              (dest / c.link).string() + " is a symbolic link");
        // The error alone isn't enough: the folder behind the link must have been left untouched,
        // or versions would land outside the destination.
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    }
}

// The version saved at `T0` would get exactly the name that the folder already has. A file can't
// replace a folder, so the save must report the failure.
TEST(SaveFileVersion, ReportsAVersionThatCannotBeWritten) {
    TempDir dest;
    write_file(dest / "a.txt", "x");
    fs::create_directories(dest /
                           ".versions/a.txt.2026-12-16_114813");  // a folder in the version's place
    auto result = save_file_version(dest / "a.txt", dest.path(), 3, T0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.rfind("Failed to save version: ", 0), 0u)
        << result.error().message;
}

TEST(ListVersions, ListsTheVersionsBelowTheVersionsRootSorted) {
    TempDir dest;
    EXPECT_TRUE(list_versions(dest.path()).empty());
    make_tree(dest.path(), {{".versions/notes/b.txt.2026-01-01_000000", ""},
                            {".versions/docs/a.txt.2026-01-01_000000", ""},
                            {".versions/top.txt.2026-01-01_000000", ""},
                            {".versions/docs/deeper/Makefile.2026-12-16_114813", ""},
                            {"docs/a.txt", "not under .versions"}});
    // Nothing else there is a version: a killed run's temporary, a file put
    // there by hand, a stamp without a name, or a stamp cut short.
    make_tree(dest.path(), {{".versions/docs/.fv-0123456789ab.tmp", "half a version"},
                            {".versions/docs/deeper/odd-file", ""},
                            {".versions/.2026-01-01_000000", ""},
                            {".versions/notes/b.txt.2026-01-01_00000", ""}});
    // Paths are relative to `.versions` and sorted as whole strings, so those in `docs` and
    // `notes` come before `top.txt` from the root.
    EXPECT_EQ(list_versions(dest.path()),
              (std::vector<std::string>{
                  "docs/a.txt.2026-01-01_000000", "docs/deeper/Makefile.2026-12-16_114813",
                  "notes/b.txt.2026-01-01_000000", "top.txt.2026-01-01_000000"}));
}

// Both link names end in a stamp, so the links are listed as entries themselves but never entered.
// Entering `escape` would list a file from outside the destination, and entering `loop` would lead
// back to the folder that holds it.
TEST(ListVersions, NeverFollowsSymbolicLinks) {
    TempDir dest;
    TempDir outside;
    make_tree(outside.path(), {{"secret/x.txt.2026-01-01_000000", ""}});
    make_tree(dest.path(), {{".versions/a.txt.2026-01-01_000000", ""}});
    fs::create_directory_symlink(outside.path(), dest / ".versions/escape.2026-01-01_000000");
    fs::create_directory_symlink(dest / ".versions", dest / ".versions/loop.2026-01-01_000000");
    EXPECT_EQ(list_versions(dest.path()),
              (std::vector<std::string>{"a.txt.2026-01-01_000000", "escape.2026-01-01_000000",
                                        "loop.2026-01-01_000000"}));

    // A versions root that is itself a link is not followed either.
    TempDir other;
    // The folder behind this link does hold versions, so an empty list shows that the root was not
    // followed, not that there was nothing to find.
    fs::create_directory_symlink(dest / ".versions", other / ".versions");
    EXPECT_TRUE(list_versions(other.path()).empty());
}
