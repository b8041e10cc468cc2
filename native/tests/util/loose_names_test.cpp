#include "util/loose_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/case_folding_ops.hpp"
#include "support/exfat_drive.hpp"
#include "support/temp_dir.hpp"

namespace fv {
namespace {

namespace fs = std::filesystem;
using fv::test::TempDir;
using fv::test::write_file;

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

}  // namespace
}  // namespace fv
