/*
 * Checks a restore from the backup folder to the finished tree, mostly by running it on real
 * temporary folders. Small helpers build the input: back_up makes single copies through the
 * backup's own copy code, run_backup runs whole jobs, and set_mtime fixes the times that decide
 * between copies. restore() then runs perform_restore with a recording sink and a clock that
 * stands still, so tests can compare counts, events, messages and stamped names exactly. Failures,
 * case-folding drives and killed runs come in through the FileOps argument. The last tests drive
 * the decoder and the single-file pipeline directly.
 */
#include "engine/restore.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <span>

#include "engine/backup.hpp"
#include "engine/copy.hpp"
#include "engine/decompression.hpp"
#include "engine/encryption.hpp"
#include "engine/event_fixtures.hpp"
#include "engine/manifest.hpp"
#include "engine/quiet_host.hpp"
#include "support/case_folding_ops.hpp"
#include "support/exfat_drive.hpp"
#include "support/fake_clock.hpp"
#include "support/faulty_ops.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;
using fv::engine::test::QuietHost;
using fv::engine::test::RecordingSink;
using fv::engine::test::stamp_clock;
using fv::test::count_temp_files;
using fv::test::FaultyOps;
using fv::test::ForkedChild;
using fv::test::make_tree;
using fv::test::NoUnnamedFiles;
using fv::test::read_file;
using fv::test::report_line;
using fv::test::run_command;
using fv::test::shell_quote;
using fv::test::TempDir;
using fv::test::write_file;

// The text that stamp_clock()'s local time takes in a kept-duplicate name. It has to agree with
// stamp_time(), because tests build the expected file names from this constant while the restore
// builds them from the clock.
constexpr std::string_view STAMP = "20240131_142501";

// Goes through the same clock that restore() passes to perform_restore, so keep_both_path is
// tested with the very time that a whole run would stamp.
std::tm stamp_time() {
    return stamp_clock().local_time(stamp_clock().now_utc());
}

// Sets the modification time alone: UTIME_OMIT leaves the access time as it is. The time goes to a
// link itself rather than to what it points at, which also makes this work on a dangling link. The
// ASSERT leaves just this helper, so the calling test carries on after a failure, though it is
// marked as failed.
void set_mtime(const fs::path& path, time_t sec, long nsec = 0) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The mask drops the file type bits, so that the result can be compared with a plain octal mode
// such as 0600. lstat reports on a link itself and does not follow it.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Compresses `data` into one zstd frame with a chosen window (0: default).
std::string zstd_frame(const std::string& data, int window_log = 0) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // A window log of n asks for a window of 2^n bytes. The decoder test passes 30, which is 1
    // GiB, to get a frame that must be refused for its window and not for its content.
    if (window_log) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    // The buffer is not grown later, so it has to hold the whole frame from the start. The resize
    // to o.pos at the end cuts off what was not used.
    std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer i{data.data(), data.size(), 0};
    // Fed before the end is announced, so the frame does not record its size
    // and keeps the window asked for.
    ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_continue);
    // The data has all been handed over by now, so the closing call gets an empty input and just
    // flushes and ends the frame.
    ZSTD_inBuffer none{nullptr, 0, 0};
    ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    out.resize(o.pos);
    return out;
}

// Writes a backup copy of `content` under `relative` in `backup` the way a
// backup run would: plain, compressed and/or encrypted with `password`.
fs::path back_up(const fs::path& backup, const std::string& relative, const std::string& content,
                 bool compress, const char* password = nullptr) {
    // The source file lives in a folder of its own that goes away on return, so a test's tree
    // holds the copy and nothing else.
    TempDir staging;
    // The source needs just the last part of the name; the folders in `relative` are made below
    // the backup. For "docs/notes.md" the source is staging/notes.md and the destination is
    // backup/docs/notes.md.
    const fs::path source = staging / fs::path(relative).filename().string();
    write_file(source, content);
    const fs::path destination = backup / relative;
    fs::create_directories(destination.parent_path());
    CopySettings settings;
    settings.compression = compress;
    settings.encryption = password != nullptr;
    if (password) settings.password = password;
    // A new registry for each call, so that no call learns of the copies made by an earlier one.
    CopyRegistry registry;
    auto copied = copy_one_file({}, source, destination, settings, registry);
    EXPECT_TRUE(copied.has_value()) << (copied ? "" : copied.error().message);
    // The path really written, with the suffixes that the settings added: "deep/both.txt",
    // compressed and encrypted, ends up as "deep/both.txt.zst.enc". Callers need it to change the
    // times or modes of the right file. After a failed copy it is empty, and the test has already
    // been marked as failed.
    return copied ? copied->written_path : fs::path();
}

// Sets neither a password, exclusion patterns nor a thread count; a test that needs one of these
// sets it on the returned object before it starts the run.
RestoreOptions options_for(const fs::path& backup, const fs::path& restore_to,
                           ConflictResolution resolution = ConflictResolution::SkipNewer) {
    RestoreOptions options;
    options.job_id = "job-1";
    options.job_name = "Documents";
    options.source = backup;
    options.restore_to = restore_to;
    options.resolution = resolution;
    return options;
}

// Keeps the result of a run together with the events it sent. The outcome starts as an error, so a
// Run that was never carried out cannot pass for a successful one.
struct Run {
    Result<RestoreOutcome> outcome = make_error("not run");
    RecordingSink sink;
};

// Runs a restore to its end on the calling thread. The default stop token can never ask for a
// stop, and the default operations are the real system's; tests pass their own FileOps to make
// writes fail or names fold. The Run is on the heap, so the sink keeps its address while the
// caller holds the result.
std::unique_ptr<Run> restore(const RestoreOptions& options, std::stop_token stop = {},
                             FileOps& ops = system_file_ops()) {
    auto run = std::make_unique<Run>();
    run->outcome = perform_restore(stop, options, run->sink, stamp_clock(), ops);
    return run;
}

// Also checks that the run sent exactly one "restore-complete" event. Without one it returns a
// null JSON value, because calling front() on an empty list would be undefined behaviour.
nlohmann::ordered_json complete_of(const Run& run) {
    auto completes = run.sink.payloads("restore-complete");
    EXPECT_EQ(completes.size(), 1u);
    return completes.empty() ? nlohmann::ordered_json() : completes.front();
}

// The suffixes come off from the end, ".enc" before ".zst", each at most once and with exact case.
// So "a.enc.zst" loses just ".zst", because ".enc" was not last when its turn came. A name that is
// nothing but ".zst" stays whole, and folder names are left alone. "..zst" gives ".", which is no
// usable file name; CountsFileFailuresAndGoesOn checks that a restore refuses it.
TEST(GetOriginalFilename, StripsEncThenZst) {
    const std::pair<const char*, const char*> cases[] = {
        {"dir/a.txt.zst.enc", "dir/a.txt"},
        {"a.txt.zst", "a.txt"},
        {"Makefile.zst", "Makefile"},
        {".bashrc.zst", ".bashrc"},
        {"a.enc", "a"},
        {"a.zst.txt", "a.zst.txt"},
        {"a.ZST", "a.ZST"},
        {"a.enc.zst", "a.enc"},
        {".zst", ".zst"},
        {"x.zstd/a.txt", "x.zstd/a.txt"},
        {"..zst", "."},
        {"a.txt", "a.txt"},
    };
    for (const auto& [in, expected] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(get_original_filename(in), fs::path(expected));
    }
}

// The stamp goes before the last extension, so "a.tar.gz" becomes "a.tar_<stamp>.gz". A leading
// dot starts no extension, so ".bashrc" gets the stamp at its end. Attempt 0 adds no number, while
// attempt 2 adds "_2". A bare name comes back with "./" in front, and since paths are compared
// part by part, the expected value must have it too.
TEST(KeepBothPath, StampsTheStemWithTheLocalTime) {
    const std::string stamp(STAMP);
    const std::tuple<const char*, unsigned, std::string> cases[] = {
        {"/r/report.pdf", 0, "/r/report_" + stamp + ".pdf"},
        {"/r/.bashrc", 0, "/r/.bashrc_" + stamp},
        {"/r/Makefile", 0, "/r/Makefile_" + stamp},
        {"/r/a.tar.gz", 0, "/r/a.tar_" + stamp + ".gz"},
        {"report.pdf", 0, "./report_" + stamp + ".pdf"},
        {"/r/report.pdf", 2, "/r/report_" + stamp + "_2.pdf"},
    };
    for (const auto& [target, attempt, expected] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(keep_both_path(target, stamp_time(), attempt), fs::path(expected));
    }
}

// A text that is unknown, empty, missing or in other letter case falls back to SkipNewer, the rule
// that leaves a newer file of the user in place.
TEST(ParseConflictResolution, MatchesExactTextsOnly) {
    using enum ConflictResolution;
    const std::pair<std::optional<std::string>, ConflictResolution> cases[] = {
        {"overwrite_all", OverwriteAll}, {"keep_both", KeepBoth}, {"skip_newer", SkipNewer},
        {"Overwrite_All", SkipNewer},    {"", SkipNewer},         {std::nullopt, SkipNewer},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.value_or("(none)"));
        EXPECT_EQ(parse_conflict_resolution(text), expected);
    }
}

TEST(ShouldRestore, ComparesTimesToTheNanosecondUnderSkipNewer) {
    using enum ConflictResolution;
    // Backup and target get the same whole second, and the nanoseconds alone differ. A comparison
    // of whole seconds would take 2 ns against 1 ns for a tie and fail the second case. A real
    // tie, 5 against 5, counts as "not newer", so the target stays.
    struct Case {
        const char* name;
        ConflictResolution rule;
        long backup_nsec;
        std::optional<long> target_nsec;  // none: no target
        bool expected;
    };
    const Case cases[] = {
        {"missing target", SkipNewer, 0, std::nullopt, true},
        {"backup newer by 1 ns", SkipNewer, 2, 1, true},
        {"same time", SkipNewer, 5, 5, false},
        {"target newer", SkipNewer, 1, 2, false},
        {"overwrite an older copy", OverwriteAll, 1, 2, true},
        {"keep both", KeepBoth, 1, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "backup", "b");
        set_mtime(dir / "backup", 1'700'000'000, c.backup_nsec);
        // Without a value no target is written, which leaves the missing-target case with nothing
        // to compare.
        if (c.target_nsec) {
            write_file(dir / "target", "t");
            set_mtime(dir / "target", 1'700'000'000, *c.target_nsec);
        }
        EXPECT_EQ(should_restore(dir / "backup", dir / "target", c.rule), c.expected);
    }
}

// A check that follows links would find nothing behind this one and call the target missing. The
// link's own time, 2000, is what gets compared with the backup's 1000, so under SkipNewer the link
// wins and stays.
TEST(ShouldRestore, TreatsADanglingLinkAsAnExistingTarget) {
    TempDir dir;
    write_file(dir / "backup", "b");
    set_mtime(dir / "backup", 1'000);
    fs::create_symlink(dir / "nowhere", dir / "target");
    set_mtime(dir / "target", 2'000);
    EXPECT_FALSE(should_restore(dir / "backup", dir / "target", ConflictResolution::SkipNewer));
}

TEST(PerformRestore, RestoresPlainCompressedAndEncryptedCopies) {
    TempDir dir;
    const fs::path backup = dir / "backup";
    // 3 << 20 is 3,145,728 bytes of one letter, so the compressed copy is tiny beside what it
    // decodes to, and the decoder has to hand out far more than it reads.
    const std::string big(3 << 20, 'x');
    back_up(backup, "plain.txt", "plain contents", false);
    back_up(backup, "docs/notes.md", "compressed notes", true);
    back_up(backup, "docs/big.log", big, true);
    back_up(backup, "secret.txt", "encrypted only", false, "pw");
    back_up(backup, "deep/both.txt", "compressed then encrypted", true, "pw");
    back_up(backup, "photo.jpg", "already compressed", true);
    // Fixes the order of the suffixes on disk: compressed first, encrypted second. The restore has
    // to undo them in the opposite order.
    ASSERT_TRUE(fs::exists(backup / "deep/both.txt.zst.enc"));

    RestoreOptions options = options_for(backup, dir / "restored");
    // One password serves the whole run. The copies that are not encrypted must come back
    // unchanged although it is set.
    options.encryption_password = SecretText("pw");
    auto run = restore(options);
    ASSERT_TRUE(run->outcome.has_value()) << run->outcome.error().message;
    // Compared as text and ahead of the counts, so that a failing run prints the messages of the
    // files that went wrong.
    EXPECT_EQ(complete_of(*run)["errorMessages"].dump(), "[]");
    EXPECT_EQ(run->outcome->files_restored, 6u);
    EXPECT_EQ(run->outcome->errors, 0u);

    const std::pair<const char*, std::string> expected[] = {
        {"plain.txt", "plain contents"},
        {"docs/notes.md", "compressed notes"},
        {"docs/big.log", big},
        {"secret.txt", "encrypted only"},
        {"deep/both.txt", "compressed then encrypted"},
        {"photo.jpg", "already compressed"},
    };
    for (const auto& [name, content] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(dir / "restored" / name), content);
    }
    auto progress = run->sink.payloads("restore-progress");
    // One progress event for each of the six copies, and the last one must already show the final
    // numbers.
    ASSERT_EQ(progress.size(), 6u);
    EXPECT_EQ(progress.back()["current"], 6);
    EXPECT_EQ(progress.back()["percentage"], 100);
    EXPECT_EQ(progress.back()["filesRestored"], 6);
    const auto complete = complete_of(*run);
    // The whole text is compared, so the order of the keys and the absence of extra ones are part
    // of what the receiver can count on.
    EXPECT_EQ(complete.dump(),
              R"({"jobId":"job-1","status":"success","filesRestored":6,"filesSkipped":0,)"
              R"("errorsCount":0,"errorMessages":[]})");
}

TEST(PerformRestore, SendsProgressWithTheCopysNameAndTruncatedPercentage) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) back_up(dir / "b", "f" + std::to_string(i) + ".txt", "x", true);
    auto run = restore(options_for(dir / "b", dir / "r"));
    auto progress = run->sink.payloads("restore-progress");
    ASSERT_EQ(progress.size(), 3u);
    // One file of three is 33.3 percent and two are 66.7. The expected 33 and 66 show that the
    // fraction is cut off; rounding would give 67 for the second.
    EXPECT_EQ(progress[0]["percentage"], 33);
    EXPECT_EQ(progress[1]["percentage"], 66);
    // The event names the copy in the backup, with its ".zst", and not the file it turns into.
    EXPECT_TRUE(progress[0]["fileName"].get<std::string>().ends_with(".txt.zst"));
    EXPECT_TRUE(
        progress[0].dump().starts_with(R"({"jobId":"job-1","current":1,"total":3,"fileName":)"))
        << progress[0].dump();
}

TEST(PerformRestore, AppliesTheThreeConflictRules) {
    using enum ConflictResolution;
    // Each case puts one copy against one existing target and says what must be left in both
    // places: the target's text, and whether a second file with a stamped name appeared.
    struct Case {
        ConflictResolution rule;
        bool target_newer;
        std::string target_after;
        bool stamped_copy;
        std::uint64_t restored, skipped;
    };
    const Case cases[] = {
        {SkipNewer, true, "mine", false, 0, 1},
        {SkipNewer, false, "backed up", false, 1, 0},
        {OverwriteAll, true, "backed up", false, 1, 0},
        {KeepBoth, true, "mine", true, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(conflict_resolution_name(c.rule)) +
                     (c.target_newer ? " newer" : " older"));
        TempDir dir;
        back_up(dir / "b", "report.pdf", "backed up", false);
        set_mtime(dir / "b/report.pdf", 1'700'000'000);
        write_file(dir / "r/report.pdf", "mine");
        // The copy's time is 1'700'000'000. The target is made 100 seconds newer or 100 million
        // seconds older, far enough apart for the comparison not to hang on the drive's time
        // resolution.
        set_mtime(dir / "r/report.pdf", c.target_newer ? 1'700'000'100 : 1'600'000'000);
        auto run = restore(options_for(dir / "b", dir / "r", c.rule));
        ASSERT_TRUE(run->outcome.has_value());
        EXPECT_EQ(run->outcome->files_restored, c.restored);
        EXPECT_EQ(run->outcome->files_skipped, c.skipped);
        EXPECT_EQ(read_file(dir / "r/report.pdf"), c.target_after);
        const fs::path stamped = dir / ("r/report_" + std::string(STAMP) + ".pdf");
        // Checked in both directions: rules other than KeepBoth must not leave a stamped file
        // behind.
        EXPECT_EQ(fs::exists(stamped), c.stamped_copy);
        if (c.stamped_copy) {
            EXPECT_EQ(read_file(stamped), "backed up");
        }
    }
}

// Runs with other settings leave several copies that restore to one name
// (a plain copy stays beside the compressed one written after compression
// was switched on): only the one written last comes back, whichever order
// the folder lists them in, and the others count as skipped, under every rule.
TEST(PerformRestore, RestoresOnlyTheLastWrittenOfCopiesSharingAName) {
    using enum ConflictResolution;
    struct Copy {
        bool compress;
        bool encrypt;
        long written_nsec;  // its modification time: nanoseconds after a fixed second
    };
    struct Case {
        const char* name;
        std::vector<Copy> copies;
        std::size_t last;  // the copy that must come back
    };
    // Each copy's text is "copy " and its index, so the restored text tells which one was chosen.
    // With all four kinds the times are 1, 2, 4 and 3, so index 2 must win although another copy
    // is listed after it. When the times are equal and no manifest tells more, the compressed copy
    // wins.
    const Case cases[] = {
        {"plain, then compressed", {{false, false, 1}, {true, false, 2}}, 1},
        {"compressed, then plain", {{true, false, 1}, {false, false, 2}}, 1},
        {"encrypted, then compressed and encrypted", {{false, true, 1}, {true, true, 2}}, 1},
        {"all four kinds",
         {{false, false, 1}, {true, false, 2}, {false, true, 4}, {true, true, 3}},
         2},
        {"written at the same time: the compressed one", {{false, false, 5}, {true, false, 5}}, 1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path backup = dir / "b";
        // Encrypted copies first: writing one removes a plain copy of its name.
        for (const bool encrypted : {true, false}) {
            for (std::size_t i = 0; i < c.copies.size(); ++i) {
                const Copy& copy = c.copies[i];
                if (copy.encrypt != encrypted) continue;
                const fs::path written =
                    back_up(backup, "docs/report.txt", "copy " + std::to_string(i), copy.compress,
                            copy.encrypt ? "pw" : nullptr);
                // Set by hand because the order of writing here is not the order the case
                // describes, and times taken while writing could be too close to tell apart.
                set_mtime(written, 1'700'000'000, copy.written_nsec);
            }
        }
        // The same file name in another folder. Copies compete just within one folder, so this one
        // must come back beside docs/report.txt and supersede nothing.
        back_up(backup, "other/report.txt", "another folder's report", true);
        const std::size_t files = c.copies.size() + 1;
        // Makes sure that writing one copy did not remove another before the restore is judged.
        // The listing includes the two folders docs and other, so two copies give 3 files and 5
        // entries.
        ASSERT_EQ(std::distance(fs::recursive_directory_iterator(backup),
                                fs::recursive_directory_iterator()),
                  static_cast<std::ptrdiff_t>(files + 2));

        for (const ConflictResolution rule : {SkipNewer, OverwriteAll, KeepBoth}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::string(conflict_resolution_name(rule)));
            // A folder for each rule, so that no run finds the files an earlier one restored and
            // takes them for existing targets.
            const fs::path restored = dir / ("r" + std::to_string(static_cast<int>(rule)));
            RestoreOptions options = options_for(backup, restored, rule);
            options.encryption_password = SecretText("pw");
            auto run = restore(options);
            ASSERT_TRUE(run->outcome.has_value()) << run->outcome.error().message;
            EXPECT_EQ(run->outcome->files_restored, 2u);
            // One file comes back for each of the two names and the rest are skipped: four copies
            // and the other report make 5 files, of which 3 are skipped.
            EXPECT_EQ(run->outcome->files_skipped, files - 2);
            EXPECT_EQ(run->outcome->errors, 0u);
            EXPECT_EQ(read_file(restored / "docs/report.txt"), "copy " + std::to_string(c.last));
            EXPECT_EQ(read_file(restored / "other/report.txt"), "another folder's report");
            // Nothing else, such as an older copy under a stamped name.
            EXPECT_EQ(
                std::distance(fs::directory_iterator(restored / "docs"), fs::directory_iterator()),
                1);
            const auto progress = run->sink.payloads("restore-progress");
            // Superseded copies send progress events too. If they did not, the count would end
            // before it reached the total.
            ASSERT_EQ(progress.size(), files);
            EXPECT_EQ(progress.back()["total"], files);
            EXPECT_EQ(progress.back()["filesSkipped"], files - 2);
            EXPECT_EQ(complete_of(*run)["status"], "success");
        }
    }
}

// One run of a job without encryption of `source`.
void run_backup(const fs::path& source, const fs::path& backup, bool compress = false) {
    QuietHost host;
    BackupOptions options;
    options.job_id = "job-1";
    options.job_name = "Documents";
    options.source_path = source.string();
    options.local_destination = backup.string();
    options.compression = compress;
    auto result = perform_backup(host, options, {});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // A run can return a result and still not have completed, so the kind is checked as well.
    // These ASSERTs return from this helper alone; the test that called it goes on.
    ASSERT_EQ(result->kind, BackupResult::Kind::Completed) << result->errors;
}

// Another program's ".enc" file beside a document is the user's own file:
// a run copies it as it is, and a restore brings back both under their names.
TEST(PerformRestore, BringsBackADocumentBesideAnotherProgramsEncFileAfterRealRuns) {
    using enum ConflictResolution;
    const std::string foreign = "SALTED__ another tool's ciphertext";
    TempDir dir;
    write_file(dir / "src/taxes.pdf", "%PDF-1.7 taxes");
    // The first run sees the document alone. The ".enc" file appears before the second run, so its
    // copy lands beside a copy of taxes.pdf that is already in the backup.
    run_backup(dir / "src", dir / "b");
    write_file(dir / "src/taxes.pdf.enc", foreign);
    run_backup(dir / "src", dir / "b");
    for (const ConflictResolution rule : {SkipNewer, OverwriteAll, KeepBoth}) {
        SCOPED_TRACE(conflict_resolution_name(rule));
        const fs::path restored = dir / ("r" + std::to_string(static_cast<int>(rule)));
        auto run = restore(options_for(dir / "b", restored, rule));
        ASSERT_TRUE(run->outcome.has_value()) << run->outcome.error().message;
        EXPECT_EQ(complete_of(*run)["errorMessages"].dump(), "[]");
        // Both files count as restored. If the ".enc" file were taken for an encrypted copy of
        // taxes.pdf, the two would compete for one name and one of them would be skipped.
        EXPECT_EQ(run->outcome->files_restored, 2u);
        ASSERT_TRUE(fs::exists(restored / "taxes.pdf"));
        EXPECT_EQ(read_file(restored / "taxes.pdf"), "%PDF-1.7 taxes");
        EXPECT_EQ(read_file(restored / "taxes.pdf.enc"), foreign);
    }
}

// Two runs within one second, the second with compression switched on or
// off, leave two copies with one whole-second time: the one the later run
// wrote comes back (the manifest of that run says which it was).
void expect_the_last_runs_copy_restored(const fs::path& root) {
    // Both orders are needed: a rule that always prefers the compressed copy, or always the plain
    // one, would pass one of them by luck.
    for (const bool compressed_first : {true, false}) {
        SCOPED_TRACE(compressed_first ? "compressed, then plain" : "plain, then compressed");
        const fs::path folder = root / (compressed_first ? "a" : "b");
        write_file(folder / "src/r.txt", "first run");
        run_backup(folder / "src", folder / "b", compressed_first);
        // The new text has 17 bytes and the old one 9, so the source differs in size even if both
        // versions were written within the same second.
        write_file(folder / "src/r.txt", "second run, later");
        run_backup(folder / "src", folder / "b", !compressed_first);
        // Gives both copies one time, so that their times can no longer decide. It also shows that
        // both exist, because setting the time of a missing file fails.
        for (const char* copy : {"r.txt", "r.txt.zst"})
            set_mtime(folder / "b" / copy, 1'700'000'000);
        auto run = restore(options_for(folder / "b", folder / "r"));
        ASSERT_TRUE(run->outcome.has_value()) << run->outcome.error().message;
        EXPECT_EQ(run->outcome->files_skipped, 1u);
        EXPECT_EQ(read_file(folder / "r/r.txt"), "second run, later");
    }
}

TEST(PerformRestore, BringsBackTheLastRunsCopyWhenTwoCopiesShareTheirTime) {
    TempDir dir;
    expect_the_last_runs_copy_restored(dir.path());
}

TEST(PerformRestore, BringsBackTheLastRunsCopyWhenTwoCopiesShareTheirTimeOnExfat) {
    TempDir dir;
    // Declared after `dir`, so it is destroyed first, while the folder it was given is still
    // there. Where no such drive can be mounted the test is skipped and gives the reason.
    fv::test::ExfatDrive drive(dir.path());
    if (!drive.mounted()) GTEST_SKIP() << "no exFAT drive to test on: " << drive.why_not();
    expect_the_last_runs_copy_restored(drive.path());
}

// Only a copy whose first bytes say so is compressed or encrypted; any other
// file is a plain copy of a file of its own name: it comes back as it is and
// supersedes nothing. Among real copies of one name the newest comes back;
// copies written in the same second (whole-second drives) are told apart by
// the manifest, which holds a hash only when the plain copy was written last.
TEST(PerformRestore, JudgesCopiesOfOneNameByTheirFirstBytes) {
    using enum ConflictResolution;
    const std::string csv = "id,amount\n1,20\n";
    // The length is given because the text contains zero bytes: built from the pointer alone, the
    // string would end at the first of them.
    const std::string skippable = std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8);
    struct Copy {
        std::string name;  // below docs/
        std::string bytes;
        long written_nsec;  // after a fixed second
    };
    // What the manifest says of docs/r.txt: there is no manifest at all, its entry holds a hash,
    // or its entry holds none.
    enum class Record { None, Hash, NoHash };
    struct Case {
        const char* name;
        std::vector<Copy> copies;
        Record manifest;
        std::vector<std::pair<std::string, std::string>> restored;  // name below docs/, bytes
    };
    // `restored` lists the files by name, because the listing is sorted before it is compared. A
    // foreign ".enc" or ".zst" comes back under its full name next to the document. The ".zst"
    // that really is zstd counts as a copy of data.csv, so one of the two is skipped. In the ties
    // both times are 0: a hash picks the plain copy, while no hash or no manifest picks the
    // compressed one.
    const Case cases[] = {
        {"another program's .enc beside a document",
         {{"taxes.pdf", "%PDF taxes", 1}, {"taxes.pdf.enc", "Salted__ not ours", 2}},
         Record::None,
         {{"taxes.pdf", "%PDF taxes"}, {"taxes.pdf.enc", "Salted__ not ours"}}},
        {"another program's .zst.enc",
         {{"a.txt", "a", 1}, {"a.txt.zst.enc", "FRV not ours", 2}},
         Record::None,
         {{"a.txt", "a"}, {"a.txt.zst.enc", "FRV not ours"}}},
        {"zstd -k's .zst beside its source",
         {{"data.csv", csv, 1}, {"data.csv.zst", zstd_frame(csv), 2}},
         Record::None,
         {{"data.csv", csv}}},
        {"a .zst that is not zstd",
         {{"notes.txt", "notes", 1}, {"notes.txt.zst", "plain text", 2}},
         Record::None,
         {{"notes.txt", "notes"}, {"notes.txt.zst", "plain text"}}},
        {"a .zst that starts with a skippable frame",
         {{"log.txt.zst", skippable + zstd_frame("log"), 1}},
         Record::None,
         {{"log.txt.zst", skippable + zstd_frame("log")}}},
        {"a compressed copy newer than a stale plain one",
         {{"r.txt", "stale", 1}, {"r.txt.zst", zstd_frame("current"), 2}},
         Record::None,
         {{"r.txt", "current"}}},
        {"a tie, the manifest holding a hash",
         {{"r.txt", "plain, last", 0}, {"r.txt.zst", zstd_frame("compressed"), 0}},
         Record::Hash,
         {{"r.txt", "plain, last"}}},
        {"a tie, the manifest holding no hash",
         {{"r.txt", "plain", 0}, {"r.txt.zst", zstd_frame("compressed, last"), 0}},
         Record::NoHash,
         {{"r.txt", "compressed, last"}}},
        {"a tie without a manifest",
         {{"r.txt", "plain", 0}, {"r.txt.zst", zstd_frame("compressed"), 0}},
         Record::None,
         {{"r.txt", "compressed"}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path backup = dir / "b";
        for (const Copy& copy : c.copies) {
            write_file(backup / "docs" / copy.name, copy.bytes);
            set_mtime(backup / "docs" / copy.name, 1'700'000'000, copy.written_nsec);
        }
        if (c.manifest != Record::None) {
            std::optional<std::string> hash;
            // This is no hash of the copy's text. The case shows that having a hash in the entry
            // decides the tie, and not whether it matches the content.
            if (c.manifest == Record::Hash) hash = std::string(64, 'a');
            // The entry is kept under the restored name, docs/r.txt, which both copies share. The
            // entry for the other file always has a hash, so a lookup that took the wrong entry
            // would fail the case without one.
            const Manifest manifest{{"docs/other.txt", ManifestEntry{1, 1, std::string(64, 'b')}},
                                    {"docs/r.txt", ManifestEntry{5, 1'700'000'000, hash}}};
            ASSERT_TRUE(save_manifest(backup, manifest).has_value());
        }
        for (const ConflictResolution rule : {SkipNewer, OverwriteAll, KeepBoth}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::string(conflict_resolution_name(rule)));
            const fs::path restored = dir / ("r" + std::to_string(static_cast<int>(rule)));
            auto run = restore(options_for(backup, restored, rule));
            ASSERT_TRUE(run->outcome.has_value()) << run->outcome.error().message;
            EXPECT_EQ(complete_of(*run)["errorMessages"].dump(), "[]");
            EXPECT_EQ(run->outcome->files_restored, c.restored.size());
            // What did not come back must have been counted as skipped: two copies of r.txt give
            // one restored and one skipped.
            EXPECT_EQ(run->outcome->files_skipped, c.copies.size() - c.restored.size());
            // Names and bytes of the whole folder are collected, so a file that should not be
            // there fails the test as much as a missing one.
            std::vector<std::pair<std::string, std::string>> found;
            for (const std::string& name : fv::test::names_in(restored / "docs"))
                found.emplace_back(name, read_file(restored / "docs" / name));
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, c.restored);
        }
    }
}

// Both the target's name and its first stamped name are taken, so the restore has to go on to the
// next attempt, whose name ends in "_1". Each of the three files must hold its own text
// afterwards.
TEST(PerformRestore, KeepBothNeverOverwritesATakenStampedName) {
    TempDir dir;
    back_up(dir / "b", "report.pdf", "backed up", false);
    const std::string stamp(STAMP);
    write_file(dir / "r/report.pdf", "mine");
    write_file(dir / ("r/report_" + stamp + ".pdf"), "earlier duplicate");
    auto run = restore(options_for(dir / "b", dir / "r", ConflictResolution::KeepBoth));
    ASSERT_TRUE(run->outcome.has_value());
    EXPECT_EQ(read_file(dir / "r/report.pdf"), "mine");
    EXPECT_EQ(read_file(dir / ("r/report_" + stamp + ".pdf")), "earlier duplicate");
    EXPECT_EQ(read_file(dir / ("r/report_" + stamp + "_1.pdf")), "backed up");
}

// A backup made where case is kept apart, of twins that a folding drive
// takes for one (each pair listed in the restore's order, which is sorted)
// and of a pair that exFAT keeps apart.
struct BackedUpTwin {
    std::string copy;      // below the backup folder
    std::string restored;  // below the restore folder
    bool compressed;
};

// In byte order capitals come before small letters, so the first of each pair is also restored
// first. The second pair differs in the folder and not in the file name. In the third pair the
// copies' own names differ, and the two meet once ".zst" has been taken off.
const std::pair<BackedUpTwin, BackedUpTwin> FOLDED_TWINS[] = {
    {{"Doc00.txt", "Doc00.txt", false}, {"doc00.txt", "doc00.txt", false}},
    {{"Dir/a.txt", "Dir/a.txt", false}, {"dir/a.txt", "dir/a.txt", false}},
    {{"Zip.txt.zst", "Zip.txt", true}, {"zip.txt", "zip.txt", false}},
};
const std::pair<BackedUpTwin, BackedUpTwin> APART_TWINS[] = {
    // Capital I sorts before the dotless i, which exFAT keeps apart from it.
    {{"I.txt", "I.txt", false}, {"\xC4\xB1.txt", "\xC4\xB1.txt", false}},
};

// Uses the restored name with its exact letters, so the bytes of two twins differ and a file
// written by the wrong one shows up.
std::string content_of(const BackedUpTwin& file) {
    return "backed up " + file.restored;
}

// Restores the twins into `restore_to` (whose drive folds case, or which
// `ops` shows so) under every conflict rule, with and without files of the
// first twins' names already there: the first twin follows the rule; the
// second is an error, or under KeepBoth goes to its kept-duplicate name;
// every file counted as restored holds its own backup's bytes.
void expect_twins_restored_once(FileOps& ops, const fs::path& restore_to) {
    using enum ConflictResolution;
    // Restored means written under its own name, and KeptBoth written under a stamped one. Skipped
    // leaves the existing file, and Refused is an error with a message.
    enum class Fate { Restored, KeptBoth, Skipped, Refused };
    struct Case {
        ConflictResolution rule;
        std::optional<bool> existing_newer;  // nothing: the restore folder starts empty
        Fate first;
        Fate second;
    };
    // The first twin takes the name even when its own copy is skipped: with a newer file there
    // under SkipNewer, the second is still refused and not compared with that file. Under
    // KeepBoth, into an empty folder, the first gets the plain name and the second a stamped one.
    const Case cases[] = {
        {SkipNewer, std::nullopt, Fate::Restored, Fate::Refused},
        {SkipNewer, true, Fate::Skipped, Fate::Refused},
        {SkipNewer, false, Fate::Restored, Fate::Refused},
        {OverwriteAll, std::nullopt, Fate::Restored, Fate::Refused},
        {OverwriteAll, true, Fate::Restored, Fate::Refused},
        {KeepBoth, std::nullopt, Fate::Restored, Fate::KeptBoth},
        {KeepBoth, true, Fate::KeptBoth, Fate::KeptBoth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(conflict_resolution_name(c.rule)) + (!c.existing_newer ? ", empty"
                                                                      : *c.existing_newer
                                                                          ? ", newer"
                                                                          : ", older"));
        TempDir dir;
        using Pairs = std::span<const std::pair<BackedUpTwin, BackedUpTwin>>;
        // Spans, because the two arrays differ in length and so in type.
        for (const Pairs pairs : {Pairs(FOLDED_TWINS), Pairs(APART_TWINS)}) {
            for (const auto& twins : pairs) {
                for (const BackedUpTwin& file : {twins.first, twins.second}) {
                    const fs::path written =
                        back_up(dir / "b", file.restored, content_of(file), file.compressed);
                    // The tables give the copy's name by hand, so this checks that it is the name
                    // a backup really writes, ".zst" included.
                    ASSERT_EQ(written, dir / "b" / file.copy);
                    set_mtime(written, 1'700'000'000);
                }
            }
        }
        // The caller passes one restore folder for all cases, so what the previous case left must
        // go first.
        fs::remove_all(restore_to);
        fs::create_directories(restore_to);
        for (const auto& [first, second] : FOLDED_TWINS) {
            // Existing files are made for the first twins just when the case asks for them, and
            // under no second twin's name. On a folding drive that name would reach the same file
            // anyway.
            if (!c.existing_newer) continue;
            write_file(restore_to / first.restored, "mine");
            // Both times: exFAT through FUSE leaves a time it is told to omit
            // and the other one alone.
            const time_t when = *c.existing_newer ? 1'700'000'100 : 1'600'000'000;
            const struct timespec times[2] = {{when, 0}, {when, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (restore_to / first.restored).c_str(), times, 0), 0);
        }
        auto run = restore(options_for(dir / "b", restore_to, c.rule), {}, ops);
        ASSERT_TRUE(run->outcome.has_value());
        const std::vector<std::string> messages = complete_of(*run)["errorMessages"];
        // Starts at 2 for the one pair that stays apart, since both of its files come back in each
        // case. With the 3 folded pairs and an empty folder, SkipNewer gives 5 restored and 3
        // refused, and KeepBoth gives 8 restored.
        std::uint64_t restored = 2 * std::size(APART_TWINS), skipped = 0, refused = 0;
        for (const auto& [first, second] : APART_TWINS) {
            EXPECT_EQ(read_file(restore_to / first.restored), content_of(first));
            EXPECT_EQ(read_file(restore_to / second.restored), content_of(second));
        }
        for (const auto& [first, second] : FOLDED_TWINS) {
            const std::pair<const BackedUpTwin&, Fate> fates[] = {{first, c.first},
                                                                  {second, c.second}};
            for (const auto& [file, fate] : fates) {
                SCOPED_TRACE(file.copy);
                // Kept duplicates go beside the first twin, in the folder
                // both names reach.
                const fs::path folder = (restore_to / first.restored).parent_path();
                // Just the start of the name, because the twins' stamped names fold into one as
                // well: when both are kept beside an existing file, one of them needs a number
                // after the stamp. The content then tells which file belongs to which twin.
                const std::string stamped =
                    fs::path(file.restored).stem().string() + "_" + std::string(STAMP);
                switch (fate) {
                    case Fate::Restored:
                        ++restored;
                        // Read after the whole run, so it would also fail if the second twin had
                        // written over the first.
                        EXPECT_EQ(read_file(restore_to / file.restored), content_of(file));
                        break;
                    case Fate::KeptBoth: {
                        ++restored;
                        bool found = false;
                        for (const std::string& name : fv::test::names_in(folder))
                            found = found || (name.starts_with(stamped) &&
                                              read_file(folder / name) == content_of(file));
                        EXPECT_TRUE(found) << stamped;
                        break;
                    }
                    case Fate::Skipped:
                        ++skipped;
                        EXPECT_EQ(read_file(restore_to / file.restored), "mine");
                        break;
                    case Fate::Refused:
                        ++refused;
                        // The message names the copy in the backup, with its suffix, so that the
                        // user can find the file that did not come back.
                        EXPECT_NE(
                            std::find(messages.begin(), messages.end(),
                                      "Failed to restore " + (dir / "b" / file.copy).string() +
                                          ": another restored file has the same name on "
                                          "this drive"),
                            messages.end())
                            << ::testing::PrintToString(messages);
                        break;
                }
            }
        }
        EXPECT_EQ(run->outcome->files_restored, restored);
        EXPECT_EQ(run->outcome->files_skipped, skipped);
        EXPECT_EQ(run->outcome->errors, refused);
        EXPECT_EQ(messages.size(), refused);
    }
}

TEST(PerformRestore, TwinsMeetingOnTheTargetDriveAreRestoredOnce) {
    // A seam that looks names up in the restore folder as a drive that
    // folds case does.
    TempDir dir;
    // canonical() throws for a path that does not exist, so the existing parent is resolved and
    // "r" is added to it. The seam and the restore then use the same path, free of links.
    const fs::path restore_to = fs::canonical(dir.path()) / "r";
    fv::test::CaseFoldingOps ops;
    ops.below = restore_to;
    expect_twins_restored_once(ops, restore_to);
}

TEST(PerformRestore, TwinsMeetingOnAnExfatDriveAreRestoredOnce) {
    TempDir dir;
    fv::test::ExfatDrive drive(dir.path());
    if (!drive.mounted()) GTEST_SKIP() << "no exFAT drive to test on: " << drive.why_not();
    expect_twins_restored_once(system_file_ops(), drive.path() / "r");
}

TEST(PerformRestore, RestoresInTheOrderOfTheNamesNotOfTheListing) {
    // Twins on a folding drive leave the name to the first by name: the same
    // one, however the backup folder lists them. Twenty names made newest
    // first: no drive lists them sorted by chance.
    std::vector<std::string> names{"B.txt", "b.txt"};
    // The numbers run from 10 to 27, so all have two digits and sorting them as text gives the
    // same order as counting.
    for (int i = 0; i < 18; ++i) names.push_back("n" + std::to_string(10 + i) + ".txt");
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "made in reverse order" : "made in order");
        TempDir dir;
        std::vector<std::string> made = names;
        if (reversed) std::reverse(made.begin(), made.end());
        for (const std::string& name : made) back_up(dir / "b", name, "backed up " + name, false);
        const fs::path restore_to = fs::canonical(dir.path()) / "r";
        fv::test::CaseFoldingOps ops;
        ops.below = restore_to;
        fs::create_directories(restore_to);
        auto run = restore(options_for(dir / "b", restore_to), {}, ops);
        ASSERT_TRUE(run->outcome.has_value());
        // b.txt finds its name taken by B.txt and is the single error. If the order followed the
        // listing, the two would change places in one of the rounds.
        EXPECT_EQ(run->outcome->errors, 1u);
        EXPECT_EQ(read_file(restore_to / "B.txt"), "backed up B.txt");
        std::vector<std::string> order;
        for (const auto& progress : run->sink.payloads("restore-progress"))
            order.push_back(progress["fileName"]);
        // Progress follows the sorted names in both rounds, and the refused b.txt has its event as
        // well.
        EXPECT_EQ(order, names);
    }
}

TEST(PerformRestore, LeavesOutVersionsManifestCanaryAndExcludedFiles) {
    TempDir dir;
    const fs::path backup = dir / "target" / "backup";  // "target" is a default pattern
    back_up(backup, "keep.txt", "k", false);
    back_up(backup, ".versions/keep.txt.2024-01-01_000000", "old", false);
    back_up(backup, ".ferrovane_canary", "canary", false);
    back_up(backup, "sub/app.log", "log", false);
    back_up(backup, "node_modules/m.js", "m", false);
    write_file(backup / std::string(MANIFEST_FILE_NAME), "{}");
    // Below the top, the same names are the user's (a backup of another
    // folder, a tool's own versions).
    back_up(backup, "sub/.versions/x", "a tool's version", false);
    back_up(backup, "sub/.ferrovane_canary", "another canary", true);
    back_up(backup, "sub/" + std::string(MANIFEST_FILE_NAME), "another manifest", false);
    RestoreOptions options = options_for(backup, dir / "r");
    // "target" would match a folder above the backup. Patterns must be applied to the path below
    // the backup folder, or this restore would leave out everything.
    options.exclusion_patterns = {"*.tmp", "*.log", "node_modules", "**/.git", "target"};
    auto run = restore(options);
    ASSERT_TRUE(run->outcome.has_value()) << run->outcome.error().message;
    // keep.txt and the three files below sub/ whose names mean something just at the top of a
    // backup. sub/app.log and node_modules fall to the patterns.
    EXPECT_EQ(run->outcome->files_restored, 4u);
    EXPECT_EQ(read_file(dir / "r/keep.txt"), "k");
    EXPECT_EQ(read_file(dir / "r/sub/.versions/x"), "a tool's version");
    EXPECT_EQ(read_file(dir / "r/sub/.ferrovane_canary"), "another canary");
    EXPECT_EQ(read_file(dir / "r/sub" / MANIFEST_FILE_NAME), "another manifest");
    EXPECT_FALSE(fs::exists(dir / "r/sub/app.log"));
    EXPECT_FALSE(fs::exists(dir / "r/node_modules"));
    EXPECT_FALSE(fs::exists(dir / "r/.versions"));
    EXPECT_FALSE(fs::exists(dir / "r/.ferrovane_canary"));
    EXPECT_FALSE(fs::exists(dir / "r" / MANIFEST_FILE_NAME));
}

TEST(PerformRestore, RestoresNamesThatOtherSystemsReserve) {
    // A single-file job backs up "aux.txt" as it is; other tools may put
    // such names into a backup folder too.
    TempDir dir;
    const fs::path backup = dir / "b";
    back_up(backup, "aux.txt", "a", false);
    back_up(backup, "con.txt", "c", true);
    back_up(backup, "sub/NUL", "n", false);
    back_up(backup, "sub/Lpt1.md", "l", false);
    back_up(backup, "COM9", "m", true);
    auto run = restore(options_for(backup, dir / "r"));
    ASSERT_TRUE(run->outcome.has_value()) << run->outcome.error().message;
    // Windows keeps these names for devices, with or without an extension and in any letter case.
    // Here they are ordinary names, and none of them may be skipped or renamed.
    EXPECT_EQ(run->outcome->files_restored, 5u);
    EXPECT_EQ(complete_of(*run)["filesRestored"], 5);
    const std::pair<const char*, const char*> restored[] = {
        {"aux.txt", "a"}, {"con.txt", "c"}, {"sub/NUL", "n"}, {"sub/Lpt1.md", "l"}, {"COM9", "m"}};
    for (const auto& [name, content] : restored) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(dir / "r" / name), content);
    }
}

TEST(PerformRestore, ABackupOfOnlyBookkeepingCompletesAtOnceWithZeros) {
    TempDir dir;
    write_file(dir / "b" / MANIFEST_FILE_NAME, "{}");
    write_file(dir / "b/.ferrovane_canary", "c");
    write_file(dir / "b/.versions/a.txt.2024-01-01_000000", "v");
    // What killed runs leave: a manifest save and a copy cut short.
    write_file(dir / "b/..backup-manifest.json.Ab12Cd", "{\"a");
    write_file(dir / "b/sub/.fv-0123456789ab.tmp", "half a copy");
    auto run = restore(options_for(dir / "b", dir / "r"));
    ASSERT_TRUE(run->outcome.has_value());
    // The one event is the completion. With nothing to restore there is no progress event, and so
    // no percentage to work out from a total of zero.
    EXPECT_EQ(run->sink.events().size(), 1u);
    EXPECT_EQ(complete_of(*run)["status"], "success");
    EXPECT_EQ(complete_of(*run)["filesRestored"], 0);
}

// Trouble found before the first file makes the whole call return an error, unlike trouble with a
// single file, which is counted and passed over. No event is sent then, so the caller has to show
// the returned message itself.
TEST(PerformRestore, FailsItsSetUpWithTheUsersTexts) {
    TempDir dir;
    write_file(dir / "b/a.txt", "a");
    write_file(dir / "file", "not a folder");
    struct Case {
        const char* name;
        fs::path source, restore_to;
        std::vector<std::string> patterns;
        std::string expected;
    };
    const Case cases[] = {
        {"backup folder missing",
         dir / "gone",
         dir / "r",
         {},
         "Backup folder not found: " + (dir / "gone").string() +
             "\n\nMake sure the backup drive is connected."},
        {"relative restore folder",
         dir / "b",
         "restored/here",
         {},
         "Could not create restore folder at:\nrestored/here\n\nError: path must be absolute"},
        {"restore folder under a file",
         dir / "b",
         dir / "file/sub",
         {},
         "Could not create restore folder at:\n" + (dir / "file/sub").string() +
             "\n\nError: Not a directory"},
        {"invalid pattern", dir / "b", dir / "r", {"[z-a"}, "Invalid exclusion pattern '[z-a': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreOptions options = options_for(c.source, c.restore_to);
        options.exclusion_patterns = c.patterns;
        auto run = restore(options);
        ASSERT_FALSE(run->outcome.has_value());
        // Compared from the start of the message, because the text about an invalid pattern goes
        // on with details that the test does not fix.
        EXPECT_TRUE(run->outcome.error().message.starts_with(c.expected))
            << run->outcome.error().message;
        EXPECT_TRUE(run->sink.events().empty());
    }
}

TEST(PerformRestore, CountsFileFailuresAndGoesOn) {
    TempDir dir;
    const fs::path backup = dir / "b";
    back_up(backup, "a.txt", "a", false);
    back_up(backup, "locked.txt", "secret", false, "pw");
    // The first four bytes of a zstd frame mark it as one, so the file is taken for a compressed
    // copy and fails in the decoder. Without them it would count as a plain file and be restored
    // as it is.
    write_file(backup / "broken.txt.zst", zstd_frame("x").substr(0, 4) + "damaged frame");
    // Taking ".zst" off leaves ".", which names the folder itself. The file has valid content, so
    // the name alone makes it fail.
    write_file(backup / "..zst", zstd_frame("odd name"));
    // Under OverwriteAll these files may be replaced, but not before the new content is complete.
    // Since both restores fail, the old text must still be there.
    write_file(dir / "r/broken.txt", "keep me");
    write_file(dir / "r/locked.txt", "keep me too");
    auto run = restore(options_for(backup, dir / "r", ConflictResolution::OverwriteAll));
    ASSERT_TRUE(run->outcome.has_value());
    EXPECT_EQ(run->outcome->files_restored, 1u);
    EXPECT_EQ(run->outcome->errors, 3u);
    const auto complete = complete_of(*run);
    EXPECT_EQ(complete["status"], "partial_failure");
    std::vector<std::string> messages = complete["errorMessages"];
    // Sorted so that each message has a fixed place: after the common folder, "..zst" comes before
    // "broken" and "broken" before "locked".
    std::sort(messages.begin(), messages.end());
    const std::string b = backup.string();
    EXPECT_EQ(messages[0], "Failed to restore " + b + "/..zst: invalid file name");
    EXPECT_TRUE(messages[1].starts_with("Failed to restore " + b +
                                        "/broken.txt.zst: Decompression failed: "))
        << messages[1];
    EXPECT_EQ(messages[2], "Failed to restore " + b +
                               "/locked.txt.enc: Encryption password required for restore");
    EXPECT_EQ(read_file(dir / "r/broken.txt"), "keep me");
    EXPECT_EQ(read_file(dir / "r/locked.txt"), "keep me too");
    // Files that failed send progress too, so the count reaches all four.
    EXPECT_EQ(run->sink.payloads("restore-progress").size(), 4u);
    EXPECT_EQ(count_temp_files(dir / "r"), 0);
}

TEST(PerformRestore, AWrongPasswordWritesNothingUnderTheTargetNames) {
    TempDir dir;
    const fs::path backup = dir / "b";
    back_up(backup, "one.txt", "one", false, "right");
    back_up(backup, "two.txt", "two", true, "right");
    RestoreOptions options = options_for(backup, dir / "r");
    // The copies were encrypted with another password, so each must fail at its first chunk,
    // before any decoded byte could reach a target.
    options.encryption_password = SecretText("wrong");
    auto run = restore(options);
    ASSERT_TRUE(run->outcome.has_value());
    EXPECT_EQ(run->outcome->errors, 2u);
    const auto complete = complete_of(*run);
    for (const std::string message : complete["errorMessages"]) {
        SCOPED_TRACE(message);
        EXPECT_NE(message.find("at chunk 0"), std::string::npos);
    }
    // is_empty throws when the folder is missing, so this also shows that the restore folder was
    // made and that no temporary file stayed in it.
    EXPECT_TRUE(fs::is_empty(dir / "r"));
}

TEST(PerformRestore, NeverWritesOverTheBackupItself) {
    TempDir dir;
    const fs::path backup = dir / "b";
    back_up(backup, "a.txt", "plain copy", false);
    back_up(backup, "x", "plain x", false);
    // Restores to "x", another backup file; the newer copy of that name.
    const fs::path x_zst = back_up(backup, "x", "compressed x", true);
    // One second apart, so x.zst is clearly the newer of the two copies of "x" and is the one
    // tried. The plain one is skipped as superseded, which makes two errors and one skip out of
    // three files.
    set_mtime(backup / "x", 1'700'000'000);
    set_mtime(x_zst, 1'700'000'001);
    // The backup folder is both source and target. Even OverwriteAll must not let a.txt be written
    // onto itself, or x.zst be unpacked over x.
    auto run = restore(options_for(backup, backup, ConflictResolution::OverwriteAll));
    ASSERT_TRUE(run->outcome.has_value());
    EXPECT_EQ(run->outcome->errors, 2u);
    EXPECT_EQ(run->outcome->files_skipped, 1u);  // the older copy "x"
    std::vector<std::string> messages = complete_of(*run)["errorMessages"];
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages[0], "Failed to restore " + (backup / "a.txt").string() +
                               ": source and destination are the same file");
    EXPECT_EQ(messages[1], "Failed to restore " + (backup / "x.zst").string() +
                               ": the destination " + (backup / "x").string() +
                               " is a file of the backup");
    EXPECT_EQ(read_file(backup / "a.txt"), "plain copy");
    EXPECT_EQ(read_file(backup / "x"), "plain x");
}

TEST(PerformRestore, ReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
    TempDir dir;
    back_up(dir / "b", "a.txt", "restored", false);
    write_file(dir / "elsewhere.txt", "untouched");
    fs::create_directories(dir / "r");
    // The link leads to a file outside the restore folder. Opening the target for writing would
    // follow it and change that file; the restore has to put a new file in the link's place.
    fs::create_symlink(dir / "elsewhere.txt", dir / "r/a.txt");
    auto run = restore(options_for(dir / "b", dir / "r", ConflictResolution::OverwriteAll));
    ASSERT_TRUE(run->outcome.has_value());
    EXPECT_EQ(run->outcome->files_restored, 1u);
    EXPECT_FALSE(fs::is_symlink(dir / "r/a.txt"));
    EXPECT_EQ(read_file(dir / "r/a.txt"), "restored");
    EXPECT_EQ(read_file(dir / "elsewhere.txt"), "untouched");
}

TEST(PerformRestore, NeverWritesThroughALinkedFolderInTheTarget) {
    using enum ConflictResolution;
    // A link can stand at any folder on the way to the file, so each of the three levels above
    // b.bin is tried under each rule.
    struct Level {
        const char* name;
        const char* link;  // below the target, pointing elsewhere
    } levels[] = {
        {"first level", "sub"}, {"middle level", "sub/mid"}, {"last level", "sub/mid/low"}};
    for (const Level& level : levels) {
        for (ConflictResolution rule : {SkipNewer, OverwriteAll, KeepBoth}) {
            SCOPED_TRACE(std::string(level.name) + ", " +
                         std::string(conflict_resolution_name(rule)));
            // Two separate folders, so what the link points at lies wholly outside the tree being
            // restored.
            TempDir dir, elsewhere;
            back_up(dir / "b", "sub/mid/low/b.bin", "from the backup", false);
            back_up(dir / "b", "top.txt", "top", true);
            // What a link at each level would lead to: unrelated, older files.
            for (const char* file : {"b.bin", "low/b.bin", "mid/low/b.bin"}) {
                write_file(elsewhere / file, "unrelated");
                // Older than any copy made here, so the conflict rules would not protect these
                // files. If the link were followed, even SkipNewer would overwrite them.
                set_mtime(elsewhere / file, 1'000'000'000);
            }
            // Makes real folders down to the one that will hold the link. For "sub" that is the
            // restore folder itself; for "sub/mid/low" it is r/sub/mid.
            fs::create_directories((dir / "r" / level.link).parent_path());
            fs::create_directory_symlink(elsewhere.path(), dir / "r" / level.link);
            auto run = restore(options_for(dir / "b", dir / "r", rule));
            ASSERT_TRUE(run->outcome.has_value());
            EXPECT_EQ(run->outcome->files_restored, 1u);
            EXPECT_EQ(run->outcome->errors, 1u);
            // The message names the linked folder and not the file below it. top.txt needs no such
            // folder and is restored in the same run.
            EXPECT_EQ(complete_of(*run)["errorMessages"],
                      (std::vector<std::string>{
                          "Failed to restore " + (dir / "b/sub/mid/low/b.bin").string() + ": " +
                          (dir / "r" / level.link).string() + " is a symbolic link"}));
            EXPECT_EQ(run->sink.payloads("restore-progress").size(), 2u);
            EXPECT_EQ(read_file(dir / "r/top.txt"), "top");
            for (const char* file : {"b.bin", "low/b.bin", "mid/low/b.bin"})
                EXPECT_EQ(read_file(elsewhere / file), "unrelated");
            EXPECT_EQ(std::distance(fs::recursive_directory_iterator(elsewhere.path()),
                                    fs::recursive_directory_iterator()),
                      6);  // the three files and their three folders, nothing added
        }
    }
}

TEST(PerformRestore, ARunAfterAKilledOneRemovesItsTemporaryFile) {
    // A drive without unnamed files: a restored file is written under a
    // temporary name first, which a kill leaves behind. The writes into
    // docs/ (big.bin's temporary) stop for good halfway; the stalled write
    // tells the test which file it stalls in, and only then is the run killed.
    class Stalls final : public NoUnnamedFiles {
    public:
        // /proc gives the resolved path of an open file, so the folder must be resolved too before
        // they are compared. canonical() throws if the folder is missing, so it has to exist when
        // this object is made.
        Stalls(const fs::path& folder, int report_fd)
            : m_folder(fs::canonical(folder)), m_report_fd(report_fd) {}
        ssize_t write(int fd, const void* buffer, std::size_t count) override {
            const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
            // The first write into the folder passes and the second one stalls, so the temporary
            // file already holds some data. Writes to other folders do not raise the counter,
            // because the folder is compared first.
            if (file.parent_path() == m_folder && m_writes++ > 0) {
                report_line(m_report_fd, file.string());
                // pause() returns after a signal that was handled, so the loop makes sure that
                // just the kill ends the wait.
                for (;;) ::pause();
            }
            // At most 4096 bytes for each call, so the 1 MiB file takes at least 256 writes and
            // cannot be finished before the stall. The caller has to go on after a short write.
            return FileOps::write(fd, buffer, std::min<std::size_t>(count, 4096));
        }

    private:
        fs::path m_folder;
        int m_report_fd;
        int m_writes = 0;
    };
    TempDir dir;
    RestoreOptions options = options_for(dir / "b", dir / "r", ConflictResolution::OverwriteAll);
    // One worker, so the plain counter in Stalls is used by one thread at a time and a single file
    // is in work when the run is killed.
    options.threads = 1;
    ForkedChild child([&](int report_fd) {
        Stalls stalls(dir / "r/docs", report_fd);
        RecordingSink sink;
        (void)perform_restore({}, options, sink, stamp_clock(), stalls);
    });
    back_up(dir / "b", "docs/big.bin", std::string(1 << 20, 'b'), true);
    back_up(dir / "b", "small.txt", "small", false);
    write_file(dir / "r/docs/mine.txt", "the user's own");

    // The backup and r/docs are on disk by now, as the Stalls constructor needs the folder to
    // exist.
    child.go();
    const std::optional<std::string> stalled = child.read_line();
    // Killed before the first check. An ASSERT that returned earlier would leave a stalled child
    // behind.
    child.kill_and_wait();
    ASSERT_TRUE(stalled.has_value()) << "the restore ended before it stalled in docs/";
    const fs::path left(*stalled);
    EXPECT_TRUE(is_temp_file_name(left.filename().string())) << left;
    ASSERT_TRUE(fs::exists(left)) << "the killed restore left no temporary file";
    EXPECT_EQ(count_temp_files(dir / "r/docs"), 1);
    // The half-written data was under the temporary name alone; the real name must not appear
    // before the file is complete.
    EXPECT_FALSE(fs::exists(dir / "r/docs/big.bin"));
    // Killed a while ago: a temporary changed since the next restore began
    // could be another restore's.
    fv::test::make_old(left);
    // Another restore's, writing beside this one: changed since it began.
    const fs::path live = left.parent_path() / ".fv-bbbbbbbbbbbb.tmp";
    write_file(live, "another restore's");

    // Again without unnamed files, but with nothing to stall it, so this run writes through
    // temporary names in the same folder that it tidies.
    NoUnnamedFiles ops;
    auto run = restore(options, {}, ops);
    ASSERT_TRUE(run->outcome.has_value());
    EXPECT_EQ(run->outcome->files_restored, 2u);
    // The old temporary goes, while the fresh one of another restore stays, although both have
    // names of the same kind. Age is what tells them apart here.
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(live));
    // Removed by the test itself, so that the counts below show what this run left of its own.
    fs::remove(live);
    EXPECT_EQ(count_temp_files(dir / "r"), 0);
    EXPECT_EQ(count_temp_files(dir / "r/docs"), 0);
    EXPECT_EQ(read_file(dir / "r/docs/big.bin"), std::string(1 << 20, 'b'));
    EXPECT_EQ(read_file(dir / "r/docs/mine.txt"), "the user's own");
}

TEST(PerformRestore, GivesEachFileItsCopysPermissionBits) {
    TempDir dir;
    // A plain and a compressed copy, because one is copied and the other decoded, and both ways
    // have to carry the mode over.
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        const fs::path copy = back_up(dir / "b", compress ? "z.txt" : "p.txt", "private", compress);
        ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
    }
    // With this mask a file created in the usual way would get 0644, so 0600 can only have come
    // from the copy. The mask belongs to the whole process, which is why it is put back before any
    // check can leave the test.
    const mode_t old_mask = ::umask(022);
    auto run = restore(options_for(dir / "b", dir / "r"));
    ::umask(old_mask);
    ASSERT_TRUE(run->outcome.has_value());
    EXPECT_EQ(mode_of(dir / "r/p.txt"), 0600u);
    EXPECT_EQ(mode_of(dir / "r/z.txt"), 0600u);
}

TEST(PerformRestore, AFullDiskKeepsTheExistingFileAndLeavesNoTemporaryFile) {
    TempDir dir;
    back_up(dir / "b", "plain.txt", std::string(100'000, 'p'), false);
    back_up(dir / "b", "packed.txt", std::string(100'000, 'z'), true);
    write_file(dir / "r/plain.txt", "old plain");
    write_file(dir / "r/packed.txt", "old packed");
    // Every write of the run fails, so both ways of restoring meet the full disk: the plain copy
    // and the decoder's output. Their messages differ in wording, and both end with the system's
    // own text.
    FaultyOps ops;
    ops.fail_writes = true;
    auto run =
        restore(options_for(dir / "b", dir / "r", ConflictResolution::OverwriteAll), {}, ops);
    ASSERT_TRUE(run->outcome.has_value());
    EXPECT_EQ(run->outcome->errors, 2u);
    std::vector<std::string> messages = complete_of(*run)["errorMessages"];
    std::sort(messages.begin(), messages.end());
    EXPECT_TRUE(messages[0].ends_with(
        "packed.txt.zst: Failed to write decompressed file: No space left on device"));
    EXPECT_TRUE(messages[1].ends_with("plain.txt: No space left on device"));
    EXPECT_EQ(read_file(dir / "r/plain.txt"), "old plain");
    EXPECT_EQ(read_file(dir / "r/packed.txt"), "old packed");
    EXPECT_EQ(count_temp_files(dir / "r"), 0);
}

TEST(PerformRestore, StopsBetweenFilesAndSaysSo) {
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        for (int i = 0; i < 12; ++i) back_up(dir / "b", "f" + std::to_string(i), "data", false);
        std::stop_source stop;
        RecordingSink sink;
        int seen = 0;
        // The hook has to be in place before the run starts, which is why this test calls
        // perform_restore itself. The stop comes from inside the second progress event, and `seen`
        // is a plain int, so the test relies on events arriving one after the other.
        sink.on_event = [&](std::string_view event, const nlohmann::ordered_json&) {
            if (event == "restore-progress" && ++seen == 2) stop.request_stop();
        };
        RestoreOptions options = options_for(dir / "b", dir / "r");
        options.threads = threads;
        auto outcome = perform_restore(stop.get_token(), options, sink, stamp_clock());
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->status, RestoreOutcome::Status::Cancelled);
        // Exactly two, even with four threads: files that other workers finished ahead are not
        // counted or reported once the stop is asked for.
        EXPECT_EQ(outcome->files_restored, 2u);
        EXPECT_EQ(sink.payloads("restore-progress").size(), 2u);
        // A cancelled run ends with "restore-cancelled" in place of "restore-complete", and its
        // payload is the job id alone.
        EXPECT_TRUE(sink.payloads("restore-complete").empty());
        EXPECT_EQ(sink.payloads("restore-cancelled"), std::vector<nlohmann::ordered_json>{"job-1"});
        // One thread restores exactly the reported files; more may have
        // finished a few handed ahead, never the whole backup.
        const auto written =
            std::distance(fs::directory_iterator(dir / "r"), fs::directory_iterator());
        if (threads == 1) {
            EXPECT_EQ(written, 2);
        } else {
            EXPECT_LT(written, 12);
        }
        EXPECT_EQ(count_temp_files(dir / "r"), 0);
    }
}

TEST(PerformRestore, KeepsNamesThatAreNotUtf8AndShowsThemReplaced) {
    TempDir dir;
    const std::string name = "caf\xe9.txt";  // Latin-1, not UTF-8
    // Written straight to the folder and not through back_up, so the single byte E9 reaches the
    // disk as it stands. The restored file must have the same bytes in its name.
    write_file(dir / "b" / name, "bytes");
    auto run = restore(options_for(dir / "b", dir / "r"));
    ASSERT_TRUE(run->outcome.has_value());
    EXPECT_EQ(read_file(dir / "r" / name), "bytes");
    const auto progress = run->sink.payloads("restore-progress");
    ASSERT_EQ(progress.size(), 1u);
    // JSON text has to be UTF-8, so the event carries the replacement character U+FFFD, three
    // bytes long, where the name had one byte that is not valid.
    EXPECT_EQ(progress[0]["fileName"], "caf\xef\xbf\xbd.txt");
}

TEST(ZstdDecoder, DecodesConcatenatedFramesAndRefusesDamagedOnes) {
    const std::string one = zstd_frame("first,"), two = zstd_frame("second");
    struct Case {
        const char* name;
        std::string input;
        std::string expected;  // decoded text, or an error's start
        bool ok;
    };
    // Frames that follow each other decode to one text, and no input at all is a valid end. The
    // cut leaves the first frame whole and five bytes of the second, so it is the end of the data
    // that must be refused. The last case holds a single letter: its frame is refused for the 1
    // GiB window it asks for.
    const Case cases[] = {
        {"two frames", one + two, "first,second", true},
        {"no input", "", "", true},
        {"cut inside a frame", (one + two).substr(0, one.size() + 5),
         "Decompression failed: the data ends inside a frame", false},
        {"trailing garbage", one + "garbage!", "Decompression failed: ", false},
        {"window above the limit", zstd_frame("x", 30),
         "Decompression failed: Frame requires too much memory for decoding", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = ZstdDecoder::create();
        ASSERT_TRUE(decoder.has_value());
        std::string out;
        // Gathers the decoded pieces in order. How many calls there are, and how large each piece
        // is, does not matter to the test.
        const DecodedSink sink = [&](std::span<const std::byte> bytes) -> Result<void> {
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return ok();
        };
        // Fed a byte at a time, so frame edges fall inside pieces.
        Result<void> result = ok();
        for (char ch : c.input) {
            result = decoder->feed(std::as_bytes(std::span(&ch, 1)), sink);
            // After an error the decoder gets no more input, and finish() is not called either, so
            // the first message is the one that is checked.
            if (!result) break;
        }
        // A cut frame gives no error while it is being fed, because more bytes could still follow.
        // Not until finish() is it known that none will.
        if (result) result = decoder->finish();
        EXPECT_EQ(result.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.expected);
        } else {
            EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
        }
    }
}

TEST(RestoreFileWithPipeline, DecodesAUsersOwnZstFileAndReadsWhatTheToolWrote) {
    TempDir dir;
    write_file(dir / "archive.tar", "tar bytes");
    ASSERT_EQ(run_command("zstd -q -19 " + shell_quote((dir / "archive.tar").string()) + " -o " +
                          shell_quote((dir / "archive.tar.zst").string()))
                  .exit_code,
              0);
    // No password is needed for a file that is just compressed. The folder "out" does not exist
    // yet, so the pipeline has to make it.
    ASSERT_TRUE(restore_file_with_pipeline({}, dir / "archive.tar.zst", dir / "out/archive.tar",
                                           std::nullopt)
                    .has_value());
    EXPECT_EQ(read_file(dir / "out/archive.tar"), "tar bytes");
    // The same restore again, now with NewOnly, where a taken name is an error and the file there
    // is left alone. The default placement above has no such test on an existing file.
    auto taken = restore_file_with_pipeline({}, dir / "archive.tar.zst", dir / "out/archive.tar",
                                            std::nullopt, Placement::NewOnly);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().message, "Failed to write decompressed file: File exists");

    // What is not ours or not zstd, whatever its name, is copied as it is.
    for (const char* name : {"other.pdf.enc", "other.txt.zst", "other.txt.zst.enc"}) {
        SCOPED_TRACE(name);
        write_file(dir / name, "FRV another program's bytes");
        // No password is given and none is asked for: an ".enc" name alone does not make a file
        // encrypted, and a ".zst" name does not send it to the decoder.
        ASSERT_TRUE(restore_file_with_pipeline({}, dir / name, dir / "out" / name, std::nullopt)
                        .has_value());
        EXPECT_EQ(read_file(dir / "out" / name), "FRV another program's bytes");
    }
}

}  // namespace
}  // namespace fv::engine
