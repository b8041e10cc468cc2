#include "engine/own_entries.hpp"

#include <gtest/gtest.h>

#include <set>

#include "engine/backup.hpp"
#include "engine/event_fixtures.hpp"
#include "engine/manifest.hpp"
#include "engine/quiet_host.hpp"
#include "engine/restore.hpp"
#include "engine/verification.hpp"
#include "support/case_folding_ops.hpp"
#include "support/exfat_drive.hpp"
#include "support/temp_dir.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;
using fv::engine::test::QuietHost;
using fv::engine::test::RecordingSink;
using fv::engine::test::stamp_clock;
using fv::test::CaseFoldingOps;
using fv::test::ExfatDrive;
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;

// A job from `source` to `destination`, run as often as asked.
struct Job {
    QuietHost host;
    BackupOptions options;

    Job(const fs::path& source, const fs::path& destination, bool compression) {
        options.job_id = "job-1";
        options.job_name = "Home";
        options.source_path = source.string();
        options.local_destination = destination.string();
        options.compression = compression;
        options.versioning = true;
        options.max_versions = 1;
    }
    BackupResult run() {
        auto result = perform_backup(host, options, {});
        EXPECT_TRUE(result) << result.error().message;
        return result ? *result : BackupResult{};
    }
};

VerificationResult verify_at(const fs::path& destination) {
    RecordingSink events;
    auto result = verify_backup({}, events, stamp_clock(), "job-1", destination);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : VerificationResult{};
}

RestoreOutcome restore_into(const fs::path& backup, const fs::path& restore_to) {
    RestoreOptions options;
    options.job_id = "job-1";
    options.source = backup;
    options.restore_to = restore_to;
    RecordingSink events;
    auto outcome = perform_restore({}, options, events, stamp_clock());
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome ? *outcome : RestoreOutcome{};
}

std::string content_of(const std::string& relative) {
    return "the user's " + relative;
}

// The run's error for the source file `relative`, whose copy (its name with
// `suffix`) is refused.
std::string refused_text(const Job& job, const std::string& relative, std::string_view reason,
                         std::string_view suffix = {}) {
    return "Failed to copy " + (fs::path(job.options.source_path) / relative).string() +
           ": Refusing to write " +
           (fs::path(*job.options.local_destination) / (relative + std::string(suffix))).string() +
           ": " + std::string(reason);
}

constexpr std::string_view MANIFEST_REASON = "the backup keeps its manifest under this name";
constexpr std::string_view VERSIONS_REASON =
    "the backup keeps earlier versions of its copies in this folder";
constexpr std::string_view TEMPORARY_REASON =
    "the backup removes files of this name as leftover temporary files";

// A source file named like one of the backup's own entries, and what
// becomes of it.
struct NamedLikeOwn {
    std::string relative;
    enum Fate {
        Kept,          // backed up, verified and restored like any file
        PlainRefused,  // refused where its copy bears its name; compressed, kept
        Refused,       // refused, compressed or not
        NotRestored,   // backed up, but a restore leaves it out (the canary)
    } fate;
    std::string_view reason;  // of a refusal
};

std::vector<NamedLikeOwn> named_like_own() {
    std::vector<NamedLikeOwn> cases{
        {".backup-manifest.json", NamedLikeOwn::PlainRefused, MANIFEST_REASON},
        {"..backup-manifest.json.Ab12Cd", NamedLikeOwn::PlainRefused, TEMPORARY_REASON},
        {".versions/a.txt", NamedLikeOwn::Refused, VERSIONS_REASON},
        {".versions/a.txt.2026-01-01_000000", NamedLikeOwn::Refused, VERSIONS_REASON},
        {".ferrovane_canary", NamedLikeOwn::NotRestored, {}},
        {".fv-0123456789ab.tmp", NamedLikeOwn::PlainRefused, TEMPORARY_REASON},
        // Below the top only temporaries are ours: the rest is a backup of
        // another folder, or a tool's own versions.
        {"deep/.backup-manifest.json", NamedLikeOwn::Kept, {}},
        {"deep/..backup-manifest.json.Ab12Cd", NamedLikeOwn::Kept, {}},
        {"deep/.versions/a.txt", NamedLikeOwn::Kept, {}},
        {"deep/.versions/a.txt.2026-01-01_000000", NamedLikeOwn::Kept, {}},
        {"deep/.ferrovane_canary", NamedLikeOwn::Kept, {}},
        {"deep/.fv-0123456789ab.tmp", NamedLikeOwn::PlainRefused, TEMPORARY_REASON},
    };
    return cases;
}

TEST(OwnEntries, NamesOfTheBackupsOwnAreRefusedAtTheTopAndTheUsersBelow) {
    for (bool compression : {false, true}) {
        SCOPED_TRACE(compression ? "compressed" : "plain");
        TempDir dir;
        const fs::path src = dir / "src";
        const fs::path dst = dir / "dst";
        Job job(src, dst, compression);
        write_file(src / "a.txt", "first");
        std::set<std::string> refusals;
        std::uint64_t copied = 1;  // a.txt
        for (const NamedLikeOwn& c : named_like_own()) {
            write_file(src / c.relative, content_of(c.relative));
            const bool refused = c.fate == NamedLikeOwn::Refused ||
                                 (c.fate == NamedLikeOwn::PlainRefused && !compression);
            if (refused) {
                refusals.insert(refused_text(job, c.relative, c.reason, compression ? ".zst" : ""));
            } else {
                ++copied;
            }
        }
        const std::uint64_t errors = refusals.size();
        EXPECT_EQ(job.run(),
                  (BackupResult{BackupResult::Kind::CompletedWithErrors, copied, 0, errors, {}}));
        EXPECT_EQ(job.host.errors, refusals);
        // A changed file pushes its old copy into the versions, which keep
        // one: nothing of the user's is there to be pruned.
        write_file(src / "a.txt", "second");
        EXPECT_EQ(
            job.run(),
            (BackupResult{BackupResult::Kind::CompletedWithErrors, 1, copied - 1, errors, {}}));
        EXPECT_EQ(job.host.errors, refusals);

        const Manifest manifest = load_manifest(dst);
        EXPECT_EQ(manifest.size(), copied);
        const VerificationResult checked = verify_at(dst);
        EXPECT_EQ(checked.total, copied);
        EXPECT_EQ(checked.verified_ok, compression ? 0u : copied);
        EXPECT_EQ(checked.mismatched_files, std::vector<std::string>{});
        EXPECT_EQ(checked.missing_files, std::vector<std::string>{});

        const RestoreOutcome restored = restore_into(dst, dir / "r");
        EXPECT_EQ(restored.errors, 0u);
        EXPECT_EQ(read_file(dir / "r/a.txt"), "second");
        std::uint64_t expected_restored = 1;
        for (const NamedLikeOwn& c : named_like_own()) {
            SCOPED_TRACE(c.relative);
            const bool refused = c.fate == NamedLikeOwn::Refused ||
                                 (c.fate == NamedLikeOwn::PlainRefused && !compression);
            EXPECT_EQ(manifest.contains(c.relative), !refused);
            if (refused && c.relative != MANIFEST_FILE_NAME) {
                EXPECT_FALSE(fs::exists(dst / c.relative));
            }
            const bool back = !refused && c.fate != NamedLikeOwn::NotRestored;
            if (back) {
                ++expected_restored;
                EXPECT_EQ(read_file(dir / "r" / c.relative), content_of(c.relative));
            } else {
                EXPECT_FALSE(fs::exists(dir / "r" / c.relative));
            }
        }
        EXPECT_EQ(restored.files_restored, expected_restored);
        EXPECT_FALSE(fs::exists(dir / "r/.versions"));
    }
}

// Backs up ".BACKUP-MANIFEST.JSON" and ".Versions/x" from the source's top
// into `dst` three times, the first into a destination without manifest or
// versions yet. Where the drive folds case they would land on the
// manifest and the versions: refused in every run, while the same names
// below the top are backed up; where it keeps case, all are the user's
// files. A restore then brings back exactly what was backed up.
void expect_folded_names_decided_by_the_drive(FileOps* ops, const fs::path& dst, bool folds,
                                              bool compression) {
    TempDir dir;
    const fs::path src = dir / "src";
    const std::vector<std::string> top{".BACKUP-MANIFEST.JSON", ".Versions/x"};
    const std::vector<std::string> below{"deep/.BACKUP-MANIFEST.JSON", "deep/.Versions/x"};
    for (const std::string& relative : top) write_file(src / relative, content_of(relative));
    for (const std::string& relative : below) write_file(src / relative, content_of(relative));
    write_file(src / "a.txt", "a");
    Job job(src, dst, compression);
    job.host.ops = ops;
    const std::string suffix = compression ? ".zst" : "";
    std::set<std::string> refusals;
    if (folds) {
        // A compressed copy of the manifest's twin takes another name.
        if (!compression) refusals.insert(refused_text(job, top[0], MANIFEST_REASON));
        refusals.insert(refused_text(job, top[1], VERSIONS_REASON, suffix));
    }
    const std::uint64_t files = top.size() + below.size() + 1;
    const std::uint64_t errors = refusals.size();
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const BackupResult result = job.run();
        EXPECT_EQ(result.files_copied, run == 1 ? files - errors : 0u);
        EXPECT_EQ(result.files_skipped, run == 1 ? 0u : files - errors);
        EXPECT_EQ(result.errors, errors);
        EXPECT_EQ(job.host.errors, refusals);
        // The manifest is the run's own, whatever else was written.
        const Manifest manifest = load_manifest(dst);
        EXPECT_EQ(manifest.size(), files - errors);
        EXPECT_TRUE(manifest.contains("a.txt"));
        const VerificationResult checked = verify_at(dst);
        EXPECT_EQ(checked.mismatched_files, std::vector<std::string>{});
        EXPECT_EQ(checked.missing_files, std::vector<std::string>{});
        EXPECT_EQ(checked.verified_ok, compression ? 0u : files - errors);
    }
    if (folds) {
        EXPECT_FALSE(fs::exists(dst / (".versions/x" + suffix)));
        EXPECT_FALSE(fs::exists(dst / (".Versions/x" + suffix)));
    }
    const RestoreOutcome restored = restore_into(dst, dir / "r");
    EXPECT_EQ(restored.errors, 0u);
    EXPECT_EQ(restored.files_restored, files - errors);
    for (const std::string& relative : top) {
        SCOPED_TRACE(relative);
        if (folds && (!compression || relative == top[1])) {
            EXPECT_FALSE(fs::exists(dir / "r" / relative));
        } else {
            EXPECT_EQ(read_file(dir / "r" / relative), content_of(relative));
        }
    }
    for (const std::string& relative : below)
        EXPECT_EQ(read_file(dir / "r" / relative), content_of(relative)) << relative;
}

TEST(OwnEntries, NamesADriveFoldsOntoTheBackupsOwnAreRefusedFromTheFirstRun) {
    // A seam that looks names up as a drive that folds case does stands in
    // for such a drive; without it, the drive keeps case apart.
    for (bool folds : {true, false}) {
        for (bool compression : {false, true}) {
            SCOPED_TRACE(std::string(folds ? "folding" : "keeping case") +
                         (compression ? ", compressed" : ", plain"));
            TempDir dir;
            const fs::path dst = fs::canonical(dir.path()) / "dst";
            fs::create_directories(dst);
            CaseFoldingOps ops;
            ops.below = dst;
            expect_folded_names_decided_by_the_drive(folds ? &ops : nullptr, dst, folds,
                                                     compression);
        }
    }
}

TEST(OwnEntries, NamesAnExfatDriveFoldsOntoTheBackupsOwnAreRefusedFromTheFirstRun) {
    TempDir dir;
    ExfatDrive drive(dir.path());
    if (!drive.mounted()) GTEST_SKIP() << "no exFAT drive to test on: " << drive.why_not();
    for (bool compression : {false, true}) {
        SCOPED_TRACE(compression ? "compressed" : "plain");
        expect_folded_names_decided_by_the_drive(
            nullptr, drive.path() / (compression ? "packed" : "plain"), true, compression);
    }
}

}  // namespace
}  // namespace fv::engine
