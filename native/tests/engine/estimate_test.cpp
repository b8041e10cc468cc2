/*
 * Checks what estimate_backup_size counts for small source trees: files and bytes in total, then
 * files and bytes still to copy. Most cases build a tree in a temporary folder and compare the
 * whole struct, so one wrong number fails the case. The manifest saved in the destination decides
 * which files count as unchanged, so the case that needs one writes it with the engine's own
 * metadata and manifest code before it estimates.
 */
#include "engine/estimate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/copy.hpp"
#include "engine/manifest.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using fv::engine::BackupEstimate;
using fv::engine::estimate_backup_size;
using fv::engine::Manifest;
using fv::test::make_tree;
using fv::test::TempDir;

namespace {

// Sets access and modification time alike, so a case can move the whole second and the fraction
// separately.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The manifest a complete run would leave for the current source.
void record_current_state(const fs::path& src, const fs::path& dest,
                          const std::vector<std::string>& keys) {
    Manifest m;
    // The metadata is dereferenced unchecked, so each key must name a file that exists under src.
    for (const auto& key : keys) m.insert_or_assign(key, *fv::engine::get_file_meta(src / key));
    ASSERT_TRUE(fv::engine::save_manifest(dest, m).has_value());
}

}  // namespace

TEST(EstimateBackup, CountsEveryFileWithoutAManifest) {
    TempDir tmp;
    make_tree(tmp / "src", {{"a.txt", "123"}, {"d/b.txt", "12345"}, {"skip.tmp", "xxxxxxxx"}});
    // 3 + 5 bytes in two files. The excluded skip.tmp stays out of the totals as well; counted, it
    // would make them 3 and 16.
    const BackupEstimate expected{2, 8, 2, 8};
    EXPECT_EQ(*estimate_backup_size(tmp / "src", std::nullopt, {"*.tmp"}), expected);
    // The destination folder does not exist yet, which gives the same result as no destination.
    EXPECT_EQ(*estimate_backup_size(tmp / "src", tmp / "dest", {"*.tmp"}), expected);
}

TEST(EstimateBackup, UnchangedFilesNeedNoCopyUntilTouched) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    const fs::path dest = tmp / "dest";
    make_tree(src, {{"a.txt", "123"}, {"d/b.txt", "12345"}});
    fs::create_directories(dest);
    set_mtime(src / "a.txt", 1700000000, 100);
    // Has to follow set_mtime, because it records the times the files have at this moment.
    record_current_state(src, dest, {"a.txt", "d/b.txt"});
    EXPECT_EQ(*estimate_backup_size(src, dest, {}), (BackupEstimate{2, 8, 0, 0}));

    // Only the fraction of a second changed: still unchanged.
    set_mtime(src / "a.txt", 1700000000, 900000000);
    EXPECT_EQ(*estimate_backup_size(src, dest, {}), (BackupEstimate{2, 8, 0, 0}));

    // Touched: a new whole second, same size.
    set_mtime(src / "a.txt", 1700000001, 0);
    // Only a.txt with its 3 bytes is due; d/b.txt still matches its entry.
    EXPECT_EQ(*estimate_backup_size(src, dest, {}), (BackupEstimate{2, 8, 1, 3}));
}

TEST(EstimateBackup, LeavesOutTheDestinationInsideTheSource) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    make_tree(src, {{"a.txt", "123"}, {"backup/a.txt", "123"}});
    // With the copy under backup counted, the totals would be 2 files and 6 bytes.
    EXPECT_EQ(*estimate_backup_size(src, src / "backup", {}), (BackupEstimate{1, 3, 1, 3}));
}

TEST(EstimateBackup, EmptyOrMissingSourceGivesZeros) {
    TempDir tmp;
    EXPECT_EQ(*estimate_backup_size(tmp / "missing", std::nullopt, {}), BackupEstimate{});
    EXPECT_EQ(*estimate_backup_size(tmp.path(), std::nullopt, {}), BackupEstimate{});
}

TEST(EstimateBackup, InvalidPatternFailsWithTheRunsText) {
    TempDir tmp;
    auto result = estimate_backup_size(tmp.path(), std::nullopt, {"*.tmp", "[oops"});
    ASSERT_FALSE(result.has_value());
    // Position 0 makes rfind a test of the prefix, so the reason after the colon may vary.
    EXPECT_EQ(result.error().message.rfind("Invalid exclusion pattern '[oops': ", 0), 0u);
}

TEST(EstimateBackup, ResultJsonKeysInOrder) {
    EXPECT_EQ(fv::engine::to_json(BackupEstimate{1, 2, 3, 4}).dump(),
              R"({"totalFiles":1,"totalBytes":2,"filesToCopy":3,"bytesToCopy":4})");
}
