/*
 * Exercises the backup history from its JSON text up to the manager that edits the file: parsing,
 * record caps, listing, deletion, simultaneous adds and the health summary. The HistoryFiles
 * fixture gives each test a manager on a temporary folder; its tests typically seed the file with
 * write_history, call the manager, then read the outcome with load or from disk. Position in the
 * file matters, as new records go to the end and trimming takes from the front. The last test pins
 * the JSON form of backup errors.
 */
#include "store/history.hpp"

#include "store/errors.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace fv::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

BackupRecord record(std::string id, std::string job_id, std::string started_at,
                    std::string status = "success") {
    BackupRecord r;
    r.id = std::move(id);
    r.job_id = std::move(job_id);
    r.job_name = "Job " + r.job_id;
    r.started_at = std::move(started_at);
    r.completed_at = r.started_at;
    r.duration_secs = 3;
    r.backup_type = "manual";
    r.status = std::move(status);
    // The health test relies on this 2 in its file totals.
    r.files_copied = 2;
    r.source_path = "/src";
    r.destination_path = "/dst";
    return r;
}

// Keeps order and duplicates, so comparing the result checks sequence and count as well as
// membership.
std::vector<std::string> ids_of(const std::vector<BackupRecord>& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.id);
    return ids;
}

class HistoryFiles : public ::testing::Test {
protected:
    test::TempDir dir;
    // Must be declared after `dir`, which its path is built from; members are also destroyed in
    // reverse, so the folder outlives the manager. The subfolder is not created here, which lets
    // tests check that the manager creates it.
    HistoryManager manager{dir / "FerroVane/history.json"};

    // Writes the file directly instead of through the manager, so no cap is applied and a test can
    // start with too many records.
    void write_history(const HistoryFile& history) {
        test::write_file(manager.path(), history_to_pretty_text(history));
    }
};

// Each add has to read the file, append and write it back. Two processes doing so at once could
// each save without the other's record unless the whole sequence is exclusive.
TEST_F(HistoryFiles, AddRecordIsSerialisedAcrossProcesses) {
    // Made before the children start, so that they compete for the history file and not over
    // creating its folder.
    fs::create_directories(manager.path().parent_path());
    constexpr int CHILDREN = 4, PER_CHILD = 6;
    EXPECT_TRUE(test::run_in_child_processes(CHILDREN, [&](int c) {
        // The outcome goes back as a return value, because an EXPECT failing in a child process
        // would not reach the parent's test result. `&=` does not short-circuit, so the remaining
        // adds still run after a failure. Ids stay distinct while PER_CHILD is at most 100: c = 2,
        // i = 3 gives 203.
        bool all = true;
        for (int i = 0; i < PER_CHILD; ++i)
            all &= manager
                       .add_record(
                           record(std::to_string(c * 100 + i), "j", "2026-01-01T00:00:00+00:00"))
                       .has_value();
        return all;
    }));
    // 4 * 6 = 24 records, far below the cap of one job, so a smaller number means a lost add and
    // not trimming.
    EXPECT_EQ(manager.load().records.size(), static_cast<std::size_t>(CHILDREN * PER_CHILD));
}

TEST(HistoryText, PrettyWriterMatchesJsonLayerAndReadsBack) {
    HistoryFile history;
    BackupRecord full = record("r1", "j1", "2025-01-02T03:04:05+00:00");
    full.error_messages = {"Failed: \"x\"\n", "tab\there"};
    full.copied_files = {"/src/ä.txt", "/src/\x01"};
    full.bytes_copied = 42;
    full.cloud_files_uploaded = 7;
    BackupRecord bare = record("r2", "j2", "2025-01-03T00:00:00+00:00", "failed");
    bare.completed_at.reset();
    bare.destination_path.reset();
    history.records = {full, bare};

    std::string text = history_to_pretty_text(history);
    // Compared byte for byte, so the writer must match the JSON layer in key order, indentation
    // and escapes, not just in meaning.
    EXPECT_EQ(text, json::dump_pretty(to_json(history)));
    auto parsed = parse_history_text(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, history);
    // Pins the empty form: version 1 by default, the empty list on one line and no newline at the
    // end.
    EXPECT_EQ(history_to_pretty_text(HistoryFile{}), "{\n  \"version\": 1,\n  \"records\": []\n}");
}

TEST(HistoryText, OptionalKeysDefaultAndBadValuesRefuseTheFile) {
    // Holds the required keys only, without braces or a trailing comma; whatever a case appends
    // must begin with its own comma.
    const std::string base =
        R"("id":"r","jobId":"j","jobName":"n","startedAt":"t","durationSecs":1,)"
        R"("backupType":"manual","status":"success","filesCopied":1,"filesSkipped":0,)"
        R"("errorsCount":0,"errorMessages":[],"sourcePath":"/s")";
    auto wrap = [](const std::string& body) {
        return R"({"version":1,"records":[{)" + body + "}]}";
    };
    // A null destination reads as unset and the unknown key `x` is skipped, whatever value it has.
    auto minimal = parse_history_text(wrap(base + R"(,"destinationPath":null,"x":[1])"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
    const BackupRecord& r = minimal->records.at(0);
    EXPECT_FALSE(r.completed_at);
    EXPECT_TRUE(r.copied_files.empty());
    EXPECT_EQ(r.cloud_files_uploaded, 0u);
    EXPECT_FALSE(r.bytes_copied);
    EXPECT_FALSE(r.destination_path);

    // One bad record refuses the whole file. Values are judged as they are read, before absent
    // keys are looked for: the text with durationSecs -1 also lacks jobId, yet the bad number is
    // what gets reported. With only `id` present, jobId is named although more keys are missing.
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {wrap(R"("id":"r")"), "missing field `jobId`"},
        {wrap(base + R"(,"filesCopied":2)"), "duplicate field `filesCopied`"},
        {wrap(R"("id":"r","durationSecs":-1)"), "invalid value: integer `-1`, expected u64"},
        {wrap(base + R"(,"bytesCopied":"12")"), "invalid type: string \"12\", expected u64"},
        {R"({"records":[]})", "missing field `version`"},
        {R"({"version":1,"records":[null]})", "invalid type: null, expected struct BackupRecord"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_history_text(c.text);
        ASSERT_FALSE(parsed.has_value());
        // Only the start of the message is pinned; anything after it may change freely.
        EXPECT_TRUE(parsed.error().message.starts_with(c.message)) << parsed.error().message;
    }
}

TEST_F(HistoryFiles, FirstRecordCreatesFile) {
    // A file that does not exist reads as an empty history, not as an error.
    EXPECT_TRUE(manager.get_all_records().empty());
    ASSERT_TRUE(manager.add_record(record("r1", "j1", "2025-01-01T00:00:00+00:00")).has_value());
    auto parsed = parse_history_text(test::read_file(manager.path()));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->version, 1u);
    EXPECT_EQ(ids_of(parsed->records), std::vector<std::string>{"r1"});
}

// A count of -1 makes the file unreadable, which callers of the listing see as no records. The
// next add starts from that empty history and writes over the file, so only the new record is left
// in it.
TEST_F(HistoryFiles, DamagedHistoryReadsEmptyAndIsReplacedByNextRecord) {
    test::write_file(manager.path(), R"({"version":1,"records":[{"filesCopied":-1}]})");
    EXPECT_TRUE(manager.get_all_records().empty());
    ASSERT_TRUE(manager.add_record(record("new", "j", "2025-01-01T00:00:00+00:00")).has_value());
    EXPECT_EQ(ids_of(manager.get_all_records()), std::vector<std::string>{"new"});
}

TEST_F(HistoryFiles, CapsTrimPerJobFirstThenOverall) {
    HistoryFile one_job;
    // Ids a0 to a500; adding a501 makes 502 records of one job. The cap of 500 drops two, a0 and
    // a1, so a single add removes the whole excess. All start times are equal, so position in the
    // file decides which records go.
    for (int i = 0; i < 501; ++i)
        one_job.records.push_back(
            record("a" + std::to_string(i), "A", "2025-01-01T00:00:00+00:00"));
    write_history(one_job);
    ASSERT_TRUE(manager.add_record(record("a501", "A", "2025-01-01T00:00:00+00:00")).has_value());
    HistoryFile after = manager.load();
    ASSERT_EQ(after.records.size(), MAX_RECORDS_PER_JOB);
    EXPECT_EQ(after.records.front().id, "a2");
    EXPECT_EQ(after.records.back().id, "a501");

    HistoryFile many_jobs;
    // 25 jobs with 400 records each fill the overall cap exactly. One more makes 10,001, so m0
    // alone is dropped.
    for (int i = 0; i < 10'000; ++i)
        many_jobs.records.push_back(
            record("m" + std::to_string(i), "J" + std::to_string(i % 25), "2025"));
    write_history(many_jobs);
    ASSERT_TRUE(manager.add_record(record("last", "J0", "2025")).has_value());
    after = manager.load();
    ASSERT_EQ(after.records.size(), MAX_HISTORY_RECORDS);
    // J0 went over 400+1 records but below 500; only the overall cap applies.
    EXPECT_EQ(after.records.front().id, "m1");
    EXPECT_EQ(after.records.back().id, "last");
}

TEST(TrimRecords, PerJobTrimHappensBeforeOverallCap) {
    std::vector<BackupRecord> records;
    for (int i = 0; i < 600; ++i) records.push_back(record("x" + std::to_string(i), "X", "t"));
    // 20 jobs with 475 records each stay under the per-job cap, so X is the only job above it. The
    // total before trimming is 600 + 9,500 = 10,100.
    for (int i = 0; i < 9'500; ++i)
        records.push_back(record("y" + std::to_string(i), "Y" + std::to_string(i % 20), "t"));
    trim_records(records);
    // 100 of X go first (per job), leaving exactly 10,000: nothing else goes.
    ASSERT_EQ(records.size(), MAX_HISTORY_RECORDS);
    EXPECT_EQ(records.front().id, "x100");
}

// Start times order as text here: `prefix` is the beginning of the tied times, so it counts as
// smaller and comes after them in a newest-first list. Records with equal times need a stable sort
// to keep tie1 before tie2.
TEST_F(HistoryFiles, ListsNewestFirstKeepingTiesInFileOrder) {
    HistoryFile history;
    history.records = {record("old", "A", "2025-01-01T00:00:00+00:00"),
                       record("tie1", "A", "2025-01-02T00:00:00+00:00"),
                       record("other", "B", "2025-01-05T00:00:00+00:00"),
                       record("tie2", "A", "2025-01-02T00:00:00+00:00"),
                       record("prefix", "A", "2025-01-02T00:00:00")};
    write_history(history);
    EXPECT_EQ(ids_of(manager.get_all_records()),
              (std::vector<std::string>{"other", "tie1", "tie2", "prefix", "old"}));
    // The job filter and the sort come before the limit, so the two newest of A are returned and
    // not the first two in the file.
    EXPECT_EQ(ids_of(manager.get_job_history("A", 2)), (std::vector<std::string>{"tie1", "tie2"}));
    // A limit of 0 means no records, not unlimited; one above the number of records returns what
    // there is.
    EXPECT_TRUE(manager.get_job_history("A", 0).empty());
    EXPECT_EQ(manager.get_job_history("A", 99).size(), 4u);
    EXPECT_EQ(manager.load(), history);  // listing never reorders the file
}

TEST_F(HistoryFiles, DeleteRemovesEveryMatchAndAlwaysWrites) {
    HistoryFile history;
    // The two records named "dup" belong to different jobs, which shows that deletion goes by id
    // alone.
    history.records = {record("dup", "A", "1"), record("keep", "A", "2"), record("dup", "B", "3")};
    write_history(history);
    ASSERT_TRUE(manager.delete_record("dup").has_value());
    EXPECT_EQ(ids_of(manager.load().records), std::vector<std::string>{"keep"});
    // An id that matches nothing is still a success and leaves the records as they were.
    ASSERT_TRUE(manager.delete_record("none").has_value());
    EXPECT_EQ(ids_of(manager.load().records), std::vector<std::string>{"keep"});

    HistoryManager fresh(dir / "other/history.json");
    ASSERT_TRUE(fresh.delete_record("x").has_value());
    // Even with no file and no folder beforehand, deleting writes an empty history.
    EXPECT_EQ(test::read_file(fresh.path()), history_to_pretty_text(HistoryFile{}));
}

TEST_F(HistoryFiles, ConcurrentAddsKeepEveryRecord) {
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop changes it while the threads run; everything else,
    // the manager included, is shared by reference.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            EXPECT_TRUE(manager.add_record(record("r" + std::to_string(i), "J", "t")).has_value());
        });
    // All threads must be joined before the count, which would otherwise race with adds still
    // under way.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(manager.load().records.size(), 8u);
}

TEST_F(HistoryFiles, SaveReportsBlockedFolder) {
    // A regular file takes the folder's name, so creating the directory fails and the add has to
    // report it instead of losing the record silently.
    test::write_file(dir / "FerroVane", "a file where the folder belongs");
    auto added = manager.add_record(record("r", "j", "t"));
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().message, "Failed to create history directory: File exists");
}

TEST_F(HistoryFiles, HealthClassifiesLatestRecordByAgeAndStatus) {
    // A fixed time is passed to the summary, so ages are exact to the second and do not depend on
    // when the test runs.
    const SystemTime now = sys_days{2025y / June / 10} + hours{12};
    auto ago = [&](seconds age) { return format_rfc3339(now - age); };
    // A success stays healthy below 25 hours, which is 90,000 seconds: 89,999 is healthy, 90,000
    // already a warning. At 100 hours a success is critical, while a partial failure of that age
    // remains a warning. A failure is a warning at 72 hours and critical at 74. A time that cannot
    // be parsed counts as critical even for a success.
    struct Case {
        const char* name;
        std::optional<std::string> started_at;  // none: the job has no record
        const char* status;
        int expected;  // 0 healthy, 1 warning, 2 critical
    } cases[] = {
        {"success 24h", ago(hours{24}), "success", 0},
        {"success 90000s", ago(seconds{90'000}), "success", 1},
        {"success 89999s", ago(seconds{89'999}), "success", 0},
        {"failed 72h", ago(hours{72}), "failed", 1},
        {"failed 74h", ago(hours{74}), "failed", 2},
        {"partial 100h", ago(hours{100}), "partial_failure", 1},
        {"success 100h", ago(hours{100}), "success", 2},
        {"cancelled 1h", ago(hours{1}), "cancelled", 1},
        {"future success", format_rfc3339(now + hours{5}), "success", 0},
        // Times a nanosecond count cannot hold are still read.
        {"success in year 9999", std::string("9999-12-31T23:59:59+00:00"), "success", 0},
        {"unparsable", std::string("yesterday"), "success", 2},
        {"no record", std::nullopt, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryFile history;
        // An older record of the same job must not be the one judged.
        history.records.push_back(record("older", "J", "2000-01-01T00:00:00+00:00", "failed"));
        if (c.started_at) history.records.push_back(record("latest", "J", *c.started_at, c.status));
        // Makes the file total tell which records were counted: the latest alone gives 2 + 5 = 7,
        // both together would give 9.
        if (c.started_at) history.records.back().cloud_files_uploaded = 5;
        write_history(history);
        BackupJob job;
        job.id = "J";
        HealthSummary summary = manager.get_health_summary({job}, now);
        EXPECT_EQ(summary.total_jobs, 1u);
        // With a single job exactly one of the three counters is 1, so a job counted twice would
        // show up as well.
        EXPECT_EQ(summary.healthy, c.expected == 0 ? 1u : 0u);
        EXPECT_EQ(summary.warning, c.expected == 1 ? 1u : 0u);
        EXPECT_EQ(summary.critical, c.expected == 2 ? 1u : 0u);
        // Where no start time is given, the older record is the only one, so its 2 files are
        // counted and its old failure makes the job critical.
        EXPECT_EQ(summary.total_files_backed, c.started_at ? 7u : 2u);
    }
}

// The choice follows the order of the jobs, not the clock: B's weekly 18:00 wins over C's daily
// 09:30 because B is listed first. B itself is disabled, but only the flag in its schedule counts.
TEST_F(HistoryFiles, NextScheduledIsFirstEnabledScheduleOfAnyJob) {
    BackupJob a, b, c;
    a.id = "A";
    b.id = "B";
    b.enabled = false;
    b.schedule = {true, triggers::ScheduleType::Weekly, "18:00", {}, std::nullopt};
    c.id = "C";
    c.schedule = {true, triggers::ScheduleType::Daily, "09:30", {}, std::nullopt};
    HealthSummary summary = manager.get_health_summary({a, b, c});
    EXPECT_EQ(summary.next_scheduled, "Weekly at 18:00");
    // No history file was written, and a job without records is critical.
    EXPECT_EQ(summary.critical, 3u);
    EXPECT_EQ(
        json::dump_compact(to_json(summary)),
        R"({"totalJobs":3,"healthy":0,"warning":0,"critical":3,"totalFilesBacked":0,"nextScheduled":"Weekly at 18:00"})");
    // A default job has no enabled schedule, so the field stays unset.
    EXPECT_EQ(manager.get_health_summary({a}).next_scheduled, std::nullopt);
    c.schedule.schedule_type = triggers::ScheduleType::Monthly;
    EXPECT_EQ(manager.get_health_summary({c}).next_scheduled, "Monthly at 09:30");
}

// Compared as text, so key names and order are both fixed. An error without a path keeps the
// filePath key and writes null. The severity follows the kind of error: an I/O error is an
// "error", a file that could not be copied a "warning".
TEST(BackupErrorPayload, WritesFiveKeysInOrder) {
    EXPECT_EQ(
        json::dump_compact(to_json(BackupError::io_error("j", "Failed to create dir"))),
        R"({"jobId":"j","errorType":"io","filePath":null,"message":"Failed to create dir","severity":"error"})");
    EXPECT_EQ(
        json::dump_compact(to_json(BackupError::file_copy_error("j", "/s/a", "denied"))),
        R"({"jobId":"j","errorType":"file_copy","filePath":"/s/a","message":"denied","severity":"warning"})");
}

}  // namespace
}  // namespace fv::store
