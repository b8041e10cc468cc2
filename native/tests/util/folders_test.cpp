#include "util/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/case_folding_ops.hpp"
#include "support/exfat_drive.hpp"
#include "support/faulty_ops.hpp"
#include "support/temp_dir.hpp"

namespace fv {
namespace {

namespace fs = std::filesystem;
using fv::test::make_old;
using fv::test::names_in;
using fv::test::NoUnnamedFiles;
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;

TEST(FolderTree, MakesMissingFoldersAndReachesExistingOnes) {
    TempDir dir;
    auto tree = FolderTree::open(system_file_ops(), dir.path());
    ASSERT_TRUE(tree);
    auto made = tree->reach("a/b/c", MissingFolders::Create);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(made->created);
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    auto again = tree->reach("a/b/c", MissingFolders::Create);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    auto sibling = tree->reach("a/b/d", MissingFolders::Create);
    ASSERT_TRUE(sibling);
    EXPECT_TRUE(sibling->created);
    // A folder handed out stays usable after the tree moved on.
    ASSERT_EQ(::mkdirat(made->folder->get(), "e", 0700), 0);
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c/e"));
    EXPECT_EQ(tree->reach("x/y", MissingFolders::Fail).error().kind, ErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(dir / "x"));
    auto root = tree->reach("", MissingFolders::Fail);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->folder->get(), tree->root_fd());
}

TEST(FolderTree, RefusesALinkOrAFileOnTheWay) {
    struct Case {
        const char* name;
        const char* in_the_way;  // below the root, on the way to "a/b/c"
        bool link;
    } cases[] = {
        {"link at the first level", "a", true},
        {"link at a middle level", "a/b", true},
        {"link at the last level", "a/b/c", true},
        {"file at a middle level", "a/b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, elsewhere;
        fs::create_directories(elsewhere / "b/c");
        fs::create_directories((dir / c.in_the_way).parent_path());
        if (c.link) {
            fs::create_directory_symlink(elsewhere.path(), dir / c.in_the_way);
        } else {
            write_file(dir / c.in_the_way, "a file");
        }
        auto tree = FolderTree::open(system_file_ops(), dir.path());
        ASSERT_TRUE(tree);
        for (MissingFolders missing : {MissingFolders::Create, MissingFolders::Fail}) {
            auto reached = tree->reach("a/b/c", missing);
            ASSERT_FALSE(reached);
            if (c.link) {
                EXPECT_EQ(reached.error().error_number, ELOOP);
                EXPECT_EQ(reached.error().message,
                          (dir / c.in_the_way).string() + " is a symbolic link");
            } else {
                EXPECT_EQ(reached.error().error_number, ENOTDIR);
            }
        }
        EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"b"});
        EXPECT_EQ(names_in(elsewhere / "b"), std::vector<std::string>{"c"});
        EXPECT_TRUE(names_in(elsewhere / "b/c").empty());
    }
}

// Whether names meet on a drive, asked in a tree of files and folders.
struct Meeting {
    const char* name;
    const char* first;
    const char* second;
    bool on_folding_drive;  // the answer where the drive folds case as exFAT does
    bool on_other_drive;    // the answer where it keeps case apart
};

const Meeting MEETINGS[] = {
    {"a file under another case", "A.txt", "a.txt", true, false},
    {"a folder under another case", "Dir/x.txt", "dir/x.txt", true, false},
    {"folder and file under another case", "Dir/x.txt", "dir/X.TXT", true, false},
    {"the same folder, another file", "Dir/x.txt", "dir/y.txt", false, false},
    {"the first file missing", "gone.txt", "GONE.txt", false, false},
    {"a link to the first's folder", "Dir/x.txt", "link/x.txt", false, false},
    {"paths of different depth", "Dir/x.txt", "x.txt", false, false},
    {"the same path", "Dir/x.txt", "Dir/x.txt", true, true},
};

// The tree the meetings are asked in: a drive that keeps case apart holds
// "both.txt" and "BOTH.txt" as two files.
void make_meeting_tree(const fs::path& root) {
    write_file(root / "A.txt", "a");
    write_file(root / "Dir/x.txt", "x");
    write_file(root / "Dir/y.txt", "y");
}

void expect_meetings(FileOps& ops, const fs::path& root, bool folding) {
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    for (const Meeting& m : MEETINGS) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(names_meet(ops, folder.get(), m.first, m.second),
                  folding ? m.on_folding_drive : m.on_other_drive);
    }
}

TEST(NamesMeet, AsksTheDriveInTheFolderBothNamesReach) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    make_meeting_tree(root);
    std::error_code ec;
    fs::create_directory_symlink(root / "Dir", root / "link", ec);
    ASSERT_FALSE(ec);
    // A seam that looks names up as a folding drive does, and the drive of
    // the test itself, which keeps case apart.
    fv::test::CaseFoldingOps folding;
    expect_meetings(folding, root, true);
    expect_meetings(system_file_ops(), root, false);
    // Two files of names that a drive folds, both there: two entries.
    write_file(root / "a.txt", "second");
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(names_meet(folding, folder.get(), "A.txt", "a.txt"));
}

TEST(NamesMeet, OnAnExfatDriveThatGivesEachSpellingItsOwnInode) {
    TempDir dir;
    fv::test::ExfatDrive drive(dir.path());
    if (!drive.mounted()) GTEST_SKIP() << "no exFAT drive to test on: " << drive.why_not();
    make_meeting_tree(drive.path());
    // exFAT keeps dotless i and long s apart from I and S.
    write_file(drive.path() / "I.txt", "capital I");
    write_file(drive.path() / "\xC4\xB1.txt", "dotless i");
    write_file(drive.path() / "S.txt", "capital S");
    write_file(drive.path() / "\xC5\xBF.txt", "long s");
    expect_meetings(system_file_ops(), drive.path(), true);
    UniqueFd folder(::open(drive.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(names_meet(system_file_ops(), folder.get(), "I.txt", "\xC4\xB1.txt"));
    EXPECT_FALSE(names_meet(system_file_ops(), folder.get(), "\xC5\xBF.txt", "S.txt"));
    EXPECT_TRUE(names_meet(system_file_ops(), folder.get(), "S.txt", "s.txt"));
}

TEST(LooseNameHash, BringsTogetherEveryPairADriveMayFold) {
    struct Case {
        const char* first;
        const char* second;
        bool meet;
    } cases[] = {
        {"Dir/Report.txt", "dir/REPORT.TXT", true},
        {"caf\xC3\xA9.txt", "CAF\xC3\x89.txt", true},  // é and É
        {"\xC4\xB1.txt", "I.txt", true},               // dotless i: exFAT decides
        {"\xC5\xBF.txt", "s.txt", true},               // long s
        {"stra\xC3\x9F"
         "e.txt",
         "STRASSE.txt", true},  // ß folds to ss on some drives
        {"a.txt", "b.txt", false},
        {"a/b.txt", "a.b.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        EXPECT_EQ(loose_name_hash(c.first) == loose_name_hash(c.second), c.meet);
    }
    EXPECT_EQ(loose_name_hash("Notes.txt", ".zst"), loose_name_hash("notes.TXT.zst"));
}

TEST(LooseNames, KeepsEveryIndexOfAHashPastTheExpectedCount) {
    LooseNames names(2);
    for (std::uint64_t i = 0; i < 1000; ++i) names.take(i * 0x9E3779B97F4A7C15ULL, i);
    names.take(0x9E3779B97F4A7C15ULL, 1000);  // the hash of index 1 again
    names.take(0, 1001);                      // hash 0 is kept, as index 0's was
    for (std::uint64_t i = 2; i < 1000; ++i)
        ASSERT_EQ(names.taken(i * 0x9E3779B97F4A7C15ULL), std::vector<std::uint64_t>{i});
    EXPECT_EQ(names.taken(0x9E3779B97F4A7C15ULL), (std::vector<std::uint64_t>{1, 1000}));
    EXPECT_EQ(names.taken(0), (std::vector<std::uint64_t>{0, 1001}));
    EXPECT_TRUE(names.taken(12345).empty());
}

TEST(TempFile, NamedInAnOpenFolderWhereTheDriveHasNoUnnamedFiles) {
    NoUnnamedFiles ops;
    TempDir dir;
    write_file(dir / "taken.txt", "taken");
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        auto dropped = TempFile::create_in(ops, folder.get());
        ASSERT_TRUE(dropped);
        ASSERT_EQ(names_in(dir.path()).size(), 2u);
        EXPECT_TRUE(is_temp_file_name(names_in(dir.path())[0]));
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.txt"});
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replacing" : "new names only");
        auto temp = TempFile::create_in(ops, folder.get());
        ASSERT_TRUE(temp);
        ASSERT_EQ(::write(temp->fd(), "new", 3), 3);
        if (replace) {
            ASSERT_TRUE(temp->commit_at(folder.get(), "taken.txt"));
            EXPECT_EQ(read_file(dir / "taken.txt"), "new");
        } else {
            auto taken = temp->commit_new_at(folder.get(), "taken.txt");
            ASSERT_TRUE(taken);
            EXPECT_FALSE(*taken);
            auto free = temp->commit_new_at(folder.get(), "free.txt");
            ASSERT_TRUE(free);
            EXPECT_TRUE(*free);
            EXPECT_EQ(read_file(dir / "free.txt"), "new");
        }
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"free.txt", "taken.txt"}));
}

// A drive that cannot swap two names (FAT, exFAT, many FUSE drives).
class NoExchange : public FileOps {
public:
    int exchange(int, const char*, int, const char*) override {
        errno = EINVAL;
        return -1;
    }
};

TEST(TempFile, ReplaceAtKeepsTheDisplacedFileOnlyUntilDestroyed) {
    // A swap leaves what held the name under the temporary name, so that a
    // caller's lock is let go before the drive frees its blocks; a drive that
    // cannot swap replaces it by a rename at once.
    struct Holder {
        const char* name;
        void (*make)(const fs::path& at, const fs::path& outside);
        bool replaced;
    };
    const Holder holders[] = {
        {"a file", [](const fs::path& at, const fs::path&) { write_file(at, "old"); }, true},
        {"a link",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
         true},
        {"a folder",
         [](const fs::path& at, const fs::path&) { write_file(at / "inner.txt", "kept"); }, false},
    };
    FileOps plain;
    NoExchange no_exchange;
    NoUnnamedFiles named;
    const std::pair<const char*, FileOps*> drives[] = {
        {"swaps names", &plain}, {"cannot swap", &no_exchange}, {"no unnamed files", &named}};
    for (const auto& [drive, ops] : drives) {
        for (const Holder& holder : holders) {
            SCOPED_TRACE(std::string(drive) + ", " + holder.name);
            TempDir dir;
            write_file(dir / "outside.txt", "outside");
            fs::create_directory(dir / "dst");
            holder.make(dir / "dst" / "f.txt", dir / "outside.txt");
            UniqueFd folder(::open((dir / "dst").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat taken_by {};
            ASSERT_EQ(::fstatat(folder.get(), "f.txt", &taken_by, AT_SYMLINK_NOFOLLOW), 0);
            {
                auto temp = TempFile::create_in(*ops, folder.get());
                ASSERT_TRUE(temp);
                ASSERT_EQ(::write(temp->fd(), "new", 3), 3);
                auto replaced = temp->replace_at(folder.get(), "f.txt", taken_by);
                ASSERT_EQ(replaced.has_value(), holder.replaced);
                if (holder.replaced) {
                    EXPECT_EQ(read_file(dir / "dst" / "f.txt"), "new");
                    const bool swapped = ops == &plain || ops == &named;
                    EXPECT_EQ(names_in(dir / "dst").size(), swapped ? 2u : 1u);
                }
            }
            EXPECT_EQ(names_in(dir / "dst"), std::vector<std::string>{"f.txt"});
            if (!holder.replaced) EXPECT_EQ(read_file(dir / "dst" / "f.txt" / "inner.txt"), "kept");
            EXPECT_EQ(read_file(dir / "outside.txt"), "outside");
        }
    }
}

TEST(RemoveStrayTempFiles, RemovesOnlyOurTemporaryNamesLeftBeforeTheRunBegan) {
    TempDir dir;
    for (const char* name : {".fv-0123456789ab.tmp", ".fv-0123456789AB.tmp", ".fv-0123.tmp",
                             "notes.tmp", "..backup-manifest.json.Ab12Cd"}) {
        write_file(dir / name, "x");
        make_old(dir / name);
    }
    // Another run's, made as this one began: in use.
    write_file(dir / ".fv-bbbbbbbbbbbb.tmp", "x");
    write_file(dir / "..backup-manifest.json.Ef56Gh", "x");
    fs::create_directories(dir / ".fv-aaaaaaaaaaaa.tmp");  // a folder is never ours
    make_old(dir / ".fv-aaaaaaaaaaaa.tmp");
    const WallTime began = std::chrono::system_clock::now();
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    remove_stray_temp_files_in(folder.get(), began);
    EXPECT_EQ(
        names_in(dir.path()),
        (std::vector<std::string>{"..backup-manifest.json.Ab12Cd", "..backup-manifest.json.Ef56Gh",
                                  ".fv-0123.tmp", ".fv-0123456789AB.tmp", ".fv-aaaaaaaaaaaa.tmp",
                                  ".fv-bbbbbbbbbbbb.tmp", "notes.tmp"}));
    remove_stale_temp_files_at(folder.get(), ".backup-manifest.json", began);
    EXPECT_FALSE(fs::exists(dir / "..backup-manifest.json.Ab12Cd"));
    EXPECT_TRUE(fs::exists(dir / "..backup-manifest.json.Ef56Gh"));
}

// Descriptors this process holds open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(FolderTree, ADeepTreeHoldsFewFoldersOpen) {
    TempDir dir;
    auto tree = FolderTree::open(system_file_ops(), dir.path());
    ASSERT_TRUE(tree);
    fs::path deep, shallow = "l0/l1/l2/side";
    for (int i = 0; i < 40; ++i) deep /= "l" + std::to_string(i);
    const std::size_t before = open_descriptors();
    for (const fs::path& path : {deep, shallow, deep, deep.parent_path(), shallow}) {
        SCOPED_TRACE(path.string());
        auto reached = tree->reach(path, MissingFolders::Create);
        ASSERT_TRUE(reached);
        // The folder handed out is the one at that path.
        write_file(dir.path() / path / "probe", "p");
        UniqueFd probe(::openat(reached->folder->get(), "probe", O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(probe.valid());
        probe.reset();
        fs::remove(dir.path() / path / "probe");
        reached->folder.reset();
        EXPECT_LE(open_descriptors(), before + 8);
    }
}

TEST(StraySweep, ClearsAFolderOnceAtItsFirstVisitAndNeverOneTheRunMade) {
    TempDir dir;
    fs::create_directories(dir / "old");
    auto tree = FolderTree::open(system_file_ops(), dir.path());
    ASSERT_TRUE(tree);
    StraySweep sweep(std::chrono::system_clock::now() + std::chrono::hours(2));
    auto plant = [&](const char* folder) {
        write_file(dir / folder / ".fv-0123456789ab.tmp", "x");
        make_old(dir / folder / ".fv-0123456789ab.tmp");
    };
    auto visit = [&](const char* folder) {
        auto reached = tree->reach(folder, MissingFolders::Create);
        ASSERT_TRUE(reached);
        sweep.visit(folder, *reached);
    };
    auto has_stray = [&](const char* folder) {
        return fs::exists(dir / folder / ".fv-0123456789ab.tmp");
    };
    plant("old");
    visit("old");
    EXPECT_FALSE(has_stray("old"));
    // Made by the run, above the folder reached too: nothing of before there.
    visit("new/sub");
    plant("new");
    plant("new/sub");
    plant("old");
    for (const char* folder : {"new", "new/sub", "old", "new/sub", "new"}) visit(folder);
    EXPECT_TRUE(has_stray("new"));
    EXPECT_TRUE(has_stray("new/sub"));
    EXPECT_TRUE(has_stray("old"));
}

}  // namespace
}  // namespace fv
