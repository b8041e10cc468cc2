/*
 * Checks which leftover temporary files are deleted and when. One test calls the removal directly
 * on a folder and varies names and ages; the other drives a sweep through a folder tree, where a
 * folder is cleared at its first visit unless the run itself created it. The order of planting and
 * visiting is what the second test is about.
 */
#include "util/stray_sweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/faulty_ops.hpp"
#include "support/temp_dir.hpp"

namespace fv {
namespace {

namespace fs = std::filesystem;
using fv::test::make_old;
using fv::test::names_in;
using fv::test::TempDir;
using fv::test::write_file;

TEST(RemoveStrayTempFiles, RemovesOnlyOurTemporaryNamesLeftBeforeTheRunBegan) {
    TempDir dir;
    for (const char* name : {".fv-0123456789ab.tmp", ".fv-0123456789AB.tmp", ".fv-0123.tmp",
                             "notes.tmp", "..backup-manifest.json.Ab12Cd"}) {
        write_file(dir / name, "x");
        // Ageing these files leaves the name as the only reason to keep one: upper-case digits,
        // too few digits or another prefix all spare it.
        make_old(dir / name);
    }
    // Another run's, made as this one began: in use.
    write_file(dir / ".fv-bbbbbbbbbbbb.tmp", "x");
    write_file(dir / "..backup-manifest.json.Ef56Gh", "x");
    fs::create_directories(dir / ".fv-aaaaaaaaaaaa.tmp");  // a folder is never ours
    make_old(dir / ".fv-aaaaaaaaaaaa.tmp");
    // Taken after the fresh files are written, so they are slightly older than the start and must
    // still be kept.
    const WallTime began = std::chrono::system_clock::now();
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    remove_stray_temp_files_in(folder.get(), began);
    EXPECT_EQ(
        names_in(dir.path()),
        (std::vector<std::string>{"..backup-manifest.json.Ab12Cd", "..backup-manifest.json.Ef56Gh",
                                  ".fv-0123.tmp", ".fv-0123456789AB.tmp", ".fv-aaaaaaaaaaaa.tmp",
                                  ".fv-bbbbbbbbbbbb.tmp", "notes.tmp"}));
}

TEST(StraySweep, ClearsAFolderOnceAtItsFirstVisitAndNeverOneTheRunMade) {
    TempDir dir;
    fs::create_directories(dir / "old");
    auto tree = FolderTree::open(system_file_ops(), dir.path());
    ASSERT_TRUE(tree);
    // The start lies two hours ahead, so files and folders made during the test do not count as
    // newer than the run.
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
    // The folder "new" was created on the way to "new/sub" but not visited itself, so its first
    // visit comes in the loop below and must still spare the file. "old" gets a new stray after
    // its one clearing, which shows that a second visit does not clear again.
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
