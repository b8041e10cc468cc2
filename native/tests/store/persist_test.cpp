/*
 * Exercises durable writing, leftover cleanup and reading with recovery on real files in temporary
 * folders. A test sets up the files, calls the function and then checks the outcome as well as
 * what is left on disk: contents, mode bits and neighbouring entries. Disk failures are injected
 * by passing a FaultyOps to write_durable. The recovery tests parse with NUMBER, so a text that is
 * not a plain integer counts as damage.
 */
#include "store/persist.hpp"

#include "support/faulty_ops.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <charconv>
#include <functional>
#include <set>

namespace fv::store {
namespace {

namespace fs = std::filesystem;

// A stand-in for the JSON parsers: the whole text must be a decimal number.
const TextParser<int> NUMBER = [](std::string_view text) -> Result<int> {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // position must be compared too. For "1\xff" it yields 1 with the end one byte short, which is
    // rejected here.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return make_error("not a number");
    return value;
};

// Matches by name prefix because the timestamp after it is not known in advance. Directory order
// is unspecified, so callers check the count before indexing.
std::vector<fs::path> corrupt_copies(const fs::path& dir, std::string_view name) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(std::string(name) + ".corrupt-"))
            found.push_back(entry.path());
    return found;
}

// The mask drops the file type bits and leaves the permission, setuid, setgid and sticky bits, so
// the result compares directly with 0600u. stat follows links: for a symlink this is the mode of
// its target.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(Sibling, AppendsSuffixToFileName) {
    // The suffix goes after the whole file name, so the .json extension stays; the second case
    // shows that a bare name gains no folder.
    EXPECT_EQ(sibling("/a/config.json", ".bak"), fs::path("/a/config.json.bak"));
    EXPECT_EQ(sibling("history.json", ".corrupt-x"), fs::path("history.json.corrupt-x"));
}

TEST(WriteDurable, CreatesPrivateFileAndKeepsExistingMode) {
    test::TempDir dir;
    auto file = dir / "config.json";
    ASSERT_TRUE(write_durable(file, "first").has_value());
    EXPECT_EQ(test::read_file(file), "first");
    EXPECT_EQ(mode_of(file), 0600u);

    // 0640 differs from the 0600 of a new file, so the next write shows that the mode is taken
    // from the file being replaced.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(write_durable(file, "second").has_value());
    EXPECT_EQ(test::read_file(file), "second");
    EXPECT_EQ(mode_of(file), 0640u);

    // Only the file itself remains: no temporary siblings.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteDurable, KeepsOldFileWhenRenameFails) {
    test::TempDir dir;
    // A non-empty folder in place of the file makes the rename fail.
    auto target = dir / "config.json";
    // This path turns config.json itself into a folder holding one file.
    test::write_file(target / "inside", "keep");
    auto written = write_durable(target, "new");
    ASSERT_FALSE(written.has_value());
    EXPECT_FALSE(written.error().message.empty());
    EXPECT_EQ(test::read_file(target / "inside"), "keep");
    // The one entry is the config.json folder; a temporary file left behind by the failed rename
    // would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteDurable, FailsWhenTemporaryFileCannotBeCreated) {
    test::TempDir dir;
    test::write_file(dir / "not-a-folder", "x");
    // A regular file used as a path component makes the system refuse with ENOTDIR. The expected
    // message is the plain system text for that error, with no path or prefix.
    auto written = write_durable(dir / "not-a-folder/config.json", "new");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "Not a directory");
}

TEST(WriteDurable, KeepsOldFileWhenTheDiskFailsUnderIt) {
    // One way for the disk to fail: fault configures the operations, and error_number is the errno
    // that must reach the caller unchanged.
    struct Case {
        std::string what;
        std::function<void(test::FaultyOps&)> fault;
        int error_number;
    };
    const Case cases[] = {
        {"the disk is full at the first write",
         [](test::FaultyOps& ops) { ops.fail_writes = true; }, ENOSPC},
        {"the disk fills up after some bytes",
         [](test::FaultyOps& ops) {
             // Unlike the first case, some bytes are accepted before the failure, so a partly
             // written temporary file exists when the write gives up.
             ops.fail_writes = true;
             ops.writes_before_failure = 1;
             ops.max_write = 3;
         },
         ENOSPC},
        {"flushing to the disk fails", [](test::FaultyOps& ops) { ops.fsync_errno = EIO; }, EIO},
        {"the rename fails", [](test::FaultyOps& ops) { ops.fail_rename = true; }, EXDEV},
    };
    for (const auto& c : cases) {
        // All cases share the assertions below, so the trace tells which one failed. A failing
        // ASSERT leaves the whole test, and later cases then do not run.
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        auto file = dir / "history.json";
        // The old file is written without the faulty operations, so the fault can hit only the
        // replacement.
        ASSERT_TRUE(write_durable(file, "old contents").has_value());
        // Created anew for each case, so that faults do not add up.
        test::FaultyOps ops;
        c.fault(ops);
        auto written = write_durable(file, "new contents, longer than the old", ops);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().error_number, c.error_number);
        EXPECT_EQ(written.error().kind, ErrorKind::Io);
        // The old text must be intact, neither truncated nor partly overwritten, whichever step
        // failed.
        EXPECT_EQ(test::read_file(file), "old contents");
        EXPECT_EQ(test::count_temp_files(dir.path()), 0);
    }
}

TEST(WriteDurable, ReplacesALinkWithoutTakingItsTargetsModeOrWritingThroughIt) {
    test::TempDir dir;
    test::write_file(dir / "elsewhere", "theirs");
    // 0644 is unlike the 0600 expected below, so a mode copied from the link's target would be
    // noticed.
    ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0644), 0);
    fs::create_symlink(dir / "elsewhere", dir / "config.json");
    ASSERT_TRUE(write_durable(dir / "config.json", "ours").has_value());
    // Checked before the mode, because mode_of follows links and would otherwise describe the
    // target instead of the new file.
    EXPECT_FALSE(fs::is_symlink(dir / "config.json"));
    EXPECT_EQ(test::read_file(dir / "config.json"), "ours");
    EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
    EXPECT_EQ(test::read_file(dir / "elsewhere"), "theirs");
}

TEST(RemoveStaleTempFiles, RemovesOnlyWhatAKilledSaveLeft) {
    test::TempDir dir;
    // A leftover is named with a dot, the file name, another dot and exactly six characters. The
    // first two dotted names fit and must go. The others miss by one detail: "short" has five
    // characters, ".bak" follows the six, the name belongs to history.json, or the leading dot is
    // absent.
    test::make_tree(dir.path(), {{"config.json", "{}"},
                                 {".config.json.Ab3xY9", "half"},
                                 {".config.json.zzzzzz", "half"},
                                 {".config.json.short", "keep"},
                                 {".config.json.Ab3xY9.bak", "keep"},
                                 {".history.json.Ab3xY9", "other file's"},
                                 {"config.json.Ab3xY9", "keep"}});
    // "folder" has six characters, so the name fits the pattern; being a directory is what must
    // save it.
    fs::create_directory(dir / ".config.json.folder");
    remove_stale_temp_files(dir / "config.json");
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"config.json", ".config.json.short",
                                           ".config.json.Ab3xY9.bak", ".history.json.Ab3xY9",
                                           "config.json.Ab3xY9", ".config.json.folder"}));
}

TEST(ReadRecover, MissingFileTouchesNothing) {
    test::TempDir dir;
    // The backup is readable, yet it must not be used: an absent file is reported as Missing, not
    // as damage to recover from.
    test::write_file(dir / "h.json.bak", "5");
    auto outcome = read_recover(dir / "h.json", NUMBER);
    EXPECT_EQ(outcome.kind, RecoveryKind::Missing);
    EXPECT_FALSE(outcome.value.has_value());
    EXPECT_TRUE(corrupt_copies(dir.path(), "h.json").empty());
}

TEST(ReadRecover, GoodReadRefreshesBakWithExactText) {
    test::TempDir dir;
    test::write_file(dir / "h.json", "42");
    // Starts with a different valid number, so finding 42 afterwards proves that the backup was
    // rewritten.
    test::write_file(dir / "h.json.bak", "7");
    auto outcome = read_recover(dir / "h.json", NUMBER);
    EXPECT_EQ(outcome.kind, RecoveryKind::Loaded);
    EXPECT_EQ(outcome.value, 42);
    EXPECT_EQ(test::read_file(dir / "h.json.bak"), "42");
}

TEST(ReadRecover, GoodReadSurvivesUnwritableBak) {
    test::TempDir dir;
    test::write_file(dir / "h.json", "42");
    test::write_file(dir / "h.json.bak/blocker", "");  // a folder where the .bak goes
    auto outcome = read_recover(dir / "h.json", NUMBER);
    // The main file was read, so failing to refresh the backup must not change the outcome.
    EXPECT_EQ(outcome.kind, RecoveryKind::Loaded);
}

TEST(ReadRecover, DamagedFilesRecoverFromBakOrEndCorrupt) {
    struct Case {
        const char* name;
        std::string content;
        // A null pointer means that no backup is created, which differs from a backup with
        // unusable text such as "x".
        const char* bak;  // nullptr: no .bak
        RecoveryKind expected;
    } cases[] = {
        {"garbage-with-bak", "{", "9", RecoveryKind::Recovered},
        {"garbage-no-bak", "{", nullptr, RecoveryKind::Corrupt},
        {"empty-bad-bak", "", "x", RecoveryKind::Corrupt},
        {"not-utf8", std::string("1\xff"), "3", RecoveryKind::Recovered},
        {"bom",
         "\xEF\xBB\xBF"
         "1",
         nullptr, RecoveryKind::Corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto file = dir / "h.json";
        test::write_file(file, c.content);
        if (c.bak) test::write_file(sibling(file, ".bak"), c.bak);
        auto outcome = read_recover(file, NUMBER);
        EXPECT_EQ(outcome.kind, c.expected);
        if (c.expected == RecoveryKind::Recovered) {
            // Rows expecting Recovered have a numeric backup, so stoi has something to parse; for
            // the first row the value must be 9.
            EXPECT_EQ(outcome.value, std::stoi(c.bak));
        }
        // The damaged text survives, in place and in one preserved copy.
        EXPECT_EQ(test::read_file(file), c.content);
        auto copies = corrupt_copies(dir.path(), "h.json");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(test::read_file(copies[0]), c.content);
        // The backup must stay as it was too: damaged text must not replace the last good one.
        if (c.bak) {
            EXPECT_EQ(test::read_file(sibling(file, ".bak")), c.bak);
        }
    }
}

TEST(ReadRecover, PreservesDamagedFileOncePerProcess) {
    test::TempDir dir;
    auto file = dir / "c.json";
    test::write_file(file, "broken");
    // Set explicitly, so the mode expected of the copy below does not depend on the umask.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(read_recover(file, NUMBER).kind, RecoveryKind::Corrupt);
    // The second read reports the damage again but must not add another copy.
    EXPECT_EQ(read_recover(file, NUMBER).kind, RecoveryKind::Corrupt);
    auto copies = corrupt_copies(dir.path(), "c.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    std::string name = copies[0].filename().string();
    // c.json.corrupt-YYYYMMDDTHHMMSSZ
    ASSERT_EQ(name.size(), std::string("c.json.corrupt-20250102T030405Z").size());
    // "c.json" takes 6 characters and ".corrupt-" 9, so the date fills positions 15 to 22 and the
    // T stands at 23.
    EXPECT_EQ(name[23], 'T');
    EXPECT_EQ(name.back(), 'Z');
}

TEST(ReadRecover, SpecialFilesInPlaceDoNotBlock) {
    test::TempDir dir;
    auto fifo = dir / "fifo.json";
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so returning
    // at all is part of what is tested.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_recover(fifo, NUMBER).kind, RecoveryKind::Corrupt);

    auto folder = dir / "folder.json";
    // A folder exists but has no text to read, so it is handled as damage and the backup beside it
    // is used.
    fs::create_directory(folder);
    test::write_file(sibling(folder, ".bak"), "11");
    auto outcome = read_recover(folder, NUMBER);
    EXPECT_EQ(outcome.kind, RecoveryKind::Recovered);
    EXPECT_EQ(outcome.value, 11);
}

}  // namespace
}  // namespace fv::store
