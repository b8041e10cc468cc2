/*
 * Checks what a backup run reports about itself: progress percentage, status word, copy counters,
 * stored record, JSON payloads and user notices. The functions get their inputs as arguments,
 * including start and end times, so the tests need no files, no clock and no shared state and can
 * run in any order. JSON is compared as whole dumped strings, which makes key names and key order
 * part of what is checked.
 */
#include "engine/run_outcome.hpp"

#include <gtest/gtest.h>

#include "engine/notifications.hpp"

namespace fv::engine {
namespace {

// The quotient is taken as a double, multiplied by 100 and then cut, not rounded: 1000 of 1234 is
// 81.03 and gives 81. Integer arithmetic would turn 29 of 100 into 29 and break the first row, so
// the order of operations matters.
TEST(ProgressPercentage, TruncatesTheDoubleQuotient) {
    struct Case {
        std::uint64_t current, total;
        int expected;
    } cases[] = {
        {29, 100, 28},  // 0.29 × 100 = 28.999999999999996
        {500, 1234, 40}, {1000, 1234, 81}, {1234, 1234, 100},
        {3, 3, 100},     {1, 3, 33},       {57, 100, 56},  // 0.57 × 100 = 56.99999999999999
        {0, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + "/" + std::to_string(c.total));
        EXPECT_EQ(progress_percentage(c.current, c.total), c.expected);
    }
}

// The first argument counts errors. Without errors the result is "success" even if nothing was
// copied; with errors, one copy or one upload is enough to make it "partial_failure" instead of
// "failed".
TEST(RunStatus, CountsUploadsAsCopies) {
    EXPECT_EQ(run_status(0, 0, 0), "success");
    EXPECT_EQ(run_status(2, 1, 0), "partial_failure");
    EXPECT_EQ(run_status(2, 0, 3), "partial_failure");
    EXPECT_EQ(run_status(2, 0, 0), "failed");
}

// One counters object collects all five calls, so the totals at the end are sums. Locked and
// vanished files get different bookings but share files_skipped, and neither raises errors; only
// the Io failure does.
TEST(AccountForCopy, BooksEachCause) {
    CopyCounters counters;
    // An empty file is still a copied file: it adds 0 bytes but raises files_copied.
    EXPECT_EQ(account_for_copy(counters, CopiedFile{0, std::nullopt, {}, {}}), CopyBooking::Copied);
    EXPECT_EQ(account_for_copy(counters, CopiedFile{10, std::nullopt, {}, {}}),
              CopyBooking::Copied);
    EXPECT_EQ(account_for_copy(counters, make_error("x", ErrorKind::Locked)),
              CopyBooking::SkippedLocked);
    EXPECT_EQ(account_for_copy(counters, make_error("x", ErrorKind::NotFound)),
              CopyBooking::SkippedVanished);
    EXPECT_EQ(account_for_copy(counters, make_error("x", ErrorKind::Io)), CopyBooking::Failed);
    EXPECT_EQ(counters.files_copied, 2u);
    EXPECT_EQ(counters.bytes_copied, 10u);
    EXPECT_EQ(counters.files_skipped, 2u);
    EXPECT_EQ(counters.errors, 1u);
}

TEST(BuildRecord, FillsEveryKeyAndNeverANegativeDuration) {
    BackupOptions options;
    options.job_id = "j";
    options.job_name = "Docs";
    options.source_path = "/src";
    options.backup_type = "auto";
    const SystemTime start = *parse_rfc3339("2026-01-02T03:04:05.5+00:00")->to_system_time();
    const SystemTime end = *parse_rfc3339("2026-01-02T03:04:08.4+00:00")->to_system_time();
    auto record = build_record("r", options, start, end,
                               failed_before_copying("Source folder not found: /src"));
    // The fraction is written with three digits, so .5 in the input comes back as .500.
    EXPECT_EQ(record.started_at, "2026-01-02T03:04:05.500+00:00");
    EXPECT_EQ(record.completed_at, "2026-01-02T03:04:08.400+00:00");
    // 8.4 minus 5.5 is 2.9 seconds, and whole seconds are cut, not rounded up to 3.
    EXPECT_EQ(record.duration_secs, 2u);
    EXPECT_EQ(record.status, "failed");
    // A failure before copying counts as one error whose text is the message, with no files and no
    // bytes.
    EXPECT_EQ(record.errors_count, 1u);
    EXPECT_EQ(record.error_messages, std::vector<std::string>{"Source folder not found: /src"});
    EXPECT_EQ(record.destination_path, std::nullopt);
    EXPECT_EQ(record.bytes_copied, 0u);
    EXPECT_TRUE(record.copied_files.empty());
    // Start and end are swapped here. The difference of -2.9 seconds has to come out as 0.
    EXPECT_EQ(build_record("r", options, end, start, RunOutcome::empty_source()).duration_secs, 0u);
}

TEST(RunPayloads, KeysInTheirOrder) {
    // The payload is given no percentage; to_json works it out from 500 of 1234, which is 40.51
    // and is cut to 40.
    EXPECT_EQ(to_json(ProgressPayload{"j", 500, 1234, "a.txt", 3, 4}).dump(),
              R"({"jobId":"j","current":500,"total":1234,"fileName":"a.txt","percentage":40,)"
              R"("filesCopied":3,"filesSkipped":4})");
    RunOutcome outcome;
    outcome.status = "partial_failure";
    outcome.files_copied = 1;
    outcome.errors = 1;
    outcome.error_messages = {"boom"};
    // The skipped and uploaded counts were not set above, so their zeros come from the defaults of
    // RunOutcome and are still written out.
    EXPECT_EQ(backup_complete_payload("j", outcome).dump(),
              R"({"jobId":"j","status":"partial_failure","filesCopied":1,"filesSkipped":0,)"
              R"("errorsCount":1,"errorMessages":["boom"],"cloudFilesUploaded":0})");
    EXPECT_EQ(backup_warning_payload("j", "m").dump(), R"({"jobId":"j","message":"m"})");
}

// The run type picks the title prefix and icon by exact spelling: "auto" gives the sync form,
// while "Auto" falls back to the plain "Backup" form. Starting and cancelling raise no desktop
// notice; completion and failure do, with a title of its own but the same body text.
TEST(RunNotices, TextsIconsAndDesktopNotices) {
    struct Case {
        RunNotice notice;
        const char* title;
        const char* message;
        const char* type;
        const char* icon;
        const char* desktop_title;  // nullptr: no desktop notification
    } cases[] = {
        {backup_started_notice("j", "Docs", "manual"), "Backup: Docs", "Starting backup...", "info",
         "\xE2\x96\xB6", nullptr},
        {backup_started_notice("j", "Docs", "auto"), "Auto-Sync: Docs", "Starting backup...",
         "info", "\xF0\x9F\x94\x84", nullptr},
        {backup_started_notice("j", "Docs", "Auto"), "Backup: Docs", "Starting backup...", "info",
         "\xE2\x96\xB6", nullptr},
        {backup_started_notice("j", "Docs", "scheduled"), "Scheduled Backup: Docs",
         "Starting backup...", "info", "\xE2\x8F\xB0", nullptr},
        {backup_complete_notice("j", "Docs", 3, 7, 12), "Docs",
         "3 files backed up, 7 skipped (12s)", "success", "\xE2\x9C\x93", "Backup Complete: Docs"},
        {backup_failed_notice("j", "Docs", 2), "Docs", "Completed with 2 errors", "warning",
         "\xE2\x9A\xA0", "Backup Warning: Docs"},
        {backup_cancelled_notice("j", "Docs"), "Cancelled: Docs", "Backup was cancelled", "info",
         "\xE2\x8F\xB9", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.notice.payload.title, c.title);
        EXPECT_EQ(c.notice.payload.message, c.message);
        EXPECT_EQ(c.notice.payload.notification_type, c.type);
        EXPECT_EQ(c.notice.payload.icon, c.icon);
        EXPECT_EQ(c.notice.payload.job_name, "Docs");
        if (c.desktop_title) {
            // Must be fatal, because the next lines dereference the optional.
            ASSERT_TRUE(c.notice.desktop);
            EXPECT_EQ(c.notice.desktop->title, c.desktop_title);
            EXPECT_EQ(c.notice.desktop->body, c.message);
        } else {
            EXPECT_FALSE(c.notice.desktop);
        }
    }
    // Only the payload becomes JSON; whether a desktop notice exists does not show in it.
    EXPECT_EQ(to_json(cases[0].notice.payload).dump(),
              "{\"title\":\"Backup: Docs\",\"message\":\"Starting backup...\","
              "\"notificationType\":\"info\",\"jobId\":\"j\",\"jobName\":\"Docs\","
              "\"icon\":\"\xE2\x96\xB6\"}");
}

TEST(RunNotices, DesktopBodiesEscapeMarkup) {
    // The ampersands of the inserted entities must not be escaped again, or "&lt;" would become
    // "&amp;lt;". Double quotes stay as they are.
    EXPECT_EQ(escape_notification_markup("a <b> & \"c\""), "a &lt;b&gt; &amp; \"c\"");
    EXPECT_EQ(escape_notification_markup("plain"), "plain");
}

}  // namespace
}  // namespace fv::engine
