/*
 * Drives the real application through its command dispatcher and checks the answers, the error
 * texts and the files that result. Commands::call sends a command name with JSON arguments and
 * blocks until the answer arrives; ok_value and error_text build on it and unpack the side a test
 * expects. Each test of the fixture has a fresh configuration folder, and some fill it with
 * hand-made config.json, .bak or history.json files before the first command, so that loading,
 * recovery and saving meet real files. One test calls validate_paths directly for the rules on
 * when two folders count as the same.
 */
#include "recording_app.hpp"
#include "shell/application.hpp"
#include "shell/commands_jobs.hpp"
#include "store/config.hpp"
#include "store/history.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <future>

namespace fv::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using test::RecordingApp;

// A fresh configuration folder and the real application over it.
class Commands : public ::testing::Test {
protected:
    // Turns the callback into a return value by way of a promise, which works whether the answer
    // comes at once or from another thread. No answer within 60 seconds is recorded as a failure
    // and returned as an error.
    Result<ordered_json> call(const std::string& name, json args = json::object()) {
        std::promise<Result<ordered_json>> promise;
        auto future = promise.get_future();
        app.dispatcher().invoke(name, std::move(args), [&](Result<ordered_json> answer) {
            promise.set_value(std::move(answer));
        });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer to " << name;
            return make_error("no answer");
        }
        return future.get();
    }
    // On an error the failure is recorded with the command's message and a null value is returned,
    // so the test goes on to its next check.
    ordered_json ok_value(const std::string& name, json args = json::object()) {
        auto answer = call(name, std::move(args));
        EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error().message;
        return answer ? answer.value() : ordered_json();
    }
    // The reverse of ok_value: a success is the failure here, and gives an empty text.
    std::string error_text(const std::string& name, json args = json::object()) {
        auto answer = call(name, std::move(args));
        EXPECT_FALSE(answer.has_value()) << name << " answered " << answer.value().dump();
        return answer ? std::string() : answer.error().message;
    }
    std::filesystem::path app_dir() const { return home.path() / "config" / "FerroVane"; }
    std::filesystem::path config_file() const { return app_dir() / "config.json"; }

    // The order of these three matters. The folder is set up before the application is built over
    // it, and on the way out the application goes first, then the handle it was given, then the
    // folder.
    test::ScopedConfigHome home;
    RecordingApp handle;
    Application app{handle};
};

TEST(PathKey, ComparesJobPathsLikeTheUserSeesThem) {
    struct Case {
        const char* source;
        const char* destination;
        bool same;
    };
    const Case cases[] = {
        {"C:\\Data\\", "c:/data", true},
        {"/home/u/Docs", "/home/u/docs/", true},
        {"/", "//", true},
        {"/home/u", "/home/u/backup", false},
        {"/home/u/backup", "/home/u", false},
        {"/home/u/a", "/home/u/./a", false},
        {"/home/u//a", "/home/u/a", false},
        {"/MNT/ÄPFEL", "/mnt/äpfel", true},
        {"/ΟΔΟΣ", "/οδος", true},  // a capital sigma at a word's end: final form
        {"/ΟΔΟΣ", "/οδοσ", false},
        {"/ΣΑ", "/σα", true},      // at a word's start: the ordinary form
        {"/İ", "/i\u0307", true},  // lower-cases to two code points
        {"/İ", "/i", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " | " + c.destination);
        auto result = validate_paths(c.source, std::string(c.destination));
        EXPECT_EQ(!result.has_value(), c.same);
        if (!result) {
            EXPECT_EQ(result.error().message, "Source and destination cannot be the same folder");
        }
    }
    EXPECT_TRUE(validate_paths("/a", std::nullopt).has_value());
}

TEST_F(Commands, CreateGetUpdateDeleteAJob) {
    EXPECT_EQ(ok_value("get_jobs"), ordered_json::array());

    ordered_json job = ok_value(
        "create_job",
        {{"name", " Docs "}, {"sourcePath", "/home/u/Docs"}, {"destinationPath", "/mnt/b"}});
    ASSERT_TRUE(job.is_object());
    EXPECT_EQ(job["name"], " Docs ");
    EXPECT_EQ(job["destination_path"], "/mnt/b");
    // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(job["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(job["exclusion_patterns"].size(), 8u);
    // Counts the keys of a whole job, so a field added to the job changes this number.
    EXPECT_EQ(job.size(), 20u);
    const std::string id = job["id"];

    EXPECT_EQ(ok_value("get_jobs"), ordered_json::array({job}));
    EXPECT_EQ(ok_value("get_job", {{"jobId", id}}), job);
    // An unknown id is no error for a lookup, which gives null. delete_job likewise answers false,
    // while update_job fails with "Job not found".
    EXPECT_EQ(ok_value("get_job", {{"jobId", "nope"}}), nullptr);

    // update_job replaces the whole job with what the page sent.
    ordered_json changed = job;
    changed["name"] = "Renamed";
    changed["last_backup"] = "2024-01-02T03:04:05+00:00";
    changed["auto_sync"] = true;
    EXPECT_EQ(ok_value("update_job", {{"job", changed}}), nullptr);
    EXPECT_EQ(ok_value("get_job", {{"jobId", id}}), changed);

    EXPECT_EQ(ok_value("delete_job", {{"jobId", "nope"}}), false);
    EXPECT_EQ(ok_value("delete_job", {{"jobId", id}, {"extra", 1}}), true);
    EXPECT_EQ(ok_value("get_jobs"), ordered_json::array());
}

TEST_F(Commands, CreateJobWithoutDestinationAndWithAnEmptyOne) {
    ordered_json none = ok_value("create_job", {{"name", "a"}, {"sourcePath", "/s"}});
    EXPECT_EQ(none["destination_path"], nullptr);
    ordered_json empty =
        ok_value("create_job", {{"name", "b"}, {"sourcePath", "/s"}, {"destinationPath", ""}});
    EXPECT_EQ(empty["destination_path"], "");  // as given; a later read makes it absent
    auto jobs = ok_value("get_jobs");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1]["destination_path"], nullptr);
}

TEST_F(Commands, JobCommandErrorTexts) {
    ordered_json job = ok_value("create_job", {{"name", "a"}, {"sourcePath", "/s"}});
    ordered_json same_folder = job;
    // The two paths differ in case and a trailing slash, so update_job must apply the same path
    // rule as create_job.
    same_folder["source_path"] = "/Data/";
    same_folder["destination_path"] = "/data";
    ordered_json unknown = job;
    unknown["id"] = "00000000-0000-4000-8000-000000000000";

    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // The NUL cases give std::string a length, because a string made from the plain literal would
    // end at the first NUL; the 8 bytes of the first are /data, the NUL and /x. The last two cases
    // fail while the argument is being read, so their messages name the argument and the command.
    const Case cases[] = {
        {"create_job",
         {{"name", "x"}, {"sourcePath", "/A"}, {"destinationPath", "/a/"}},
         "Source and destination cannot be the same folder"},
        {"update_job", {{"job", same_folder}}, "Source and destination cannot be the same folder"},
        {"update_job", {{"job", unknown}}, "Job not found"},
        // The system would see "/data" and compare it with a folder inside it.
        {"create_job",
         {{"name", "x"}, {"sourcePath", std::string("/data\0/x", 8)}, {"destinationPath", "/data"}},
         "Source path must not contain a NUL character"},
        {"create_job",
         {{"name", "x"}, {"sourcePath", "/data"}, {"destinationPath", std::string("/dat\0a", 7)}},
         "Destination path must not contain a NUL character"},
        {"update_job",
         {{"job", {{"id", "x"}, {"name", "n"}}}},
         "Invalid argument `job` for command `update_job`: missing field `source_path`"},
        {"update_job",
         {{"job", {{"id", "x"}, {"name", "n"}, {"source_path", "/s"}, {"sync_delay_secs", -1}}}},
         "Invalid argument `job` for command `update_job`: invalid value: integer `-1`, expected "
         "u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(error_text(c.command, c.args), c.error);
    }
    // Nothing was changed by the refused calls.
    EXPECT_EQ(ok_value("get_jobs"), ordered_json::array({job}));
}

TEST_F(Commands, SettingsAreSetNotFlippedAndResetRestoresDefaults) {
    EXPECT_EQ(ok_value("get_desktop_notifications"), true);
    EXPECT_EQ(ok_value("get_ransomware_protection"), true);
    EXPECT_EQ(ok_value("get_upload_speed_limit"), nullptr);

    EXPECT_EQ(ok_value("toggle_desktop_notifications", {{"enabled", false}}), nullptr);
    // Sent twice with the same value: a command that flipped the setting would be back at true
    // here.
    EXPECT_EQ(ok_value("toggle_desktop_notifications", {{"enabled", false}}), nullptr);
    EXPECT_EQ(ok_value("get_desktop_notifications"), false);
    EXPECT_EQ(ok_value("toggle_ransomware_protection", {{"enabled", false}}), nullptr);
    EXPECT_EQ(ok_value("get_ransomware_protection"), false);
    // The largest value a u32 holds, which must come back from the getter unchanged.
    EXPECT_EQ(ok_value("set_upload_speed_limit", {{"kbps", 4294967295u}}), nullptr);
    EXPECT_EQ(ok_value("get_upload_speed_limit"), 4294967295u);
    // Leaving kbps out removes the limit, and the getter then answers null.
    EXPECT_EQ(ok_value("set_upload_speed_limit", json::object()), nullptr);
    EXPECT_EQ(ok_value("get_upload_speed_limit"), nullptr);
    // Gives the reset something to remove besides the settings, since it clears the jobs too.
    ok_value("create_job", {{"name", "a"}, {"sourcePath", "/s"}});

    EXPECT_EQ(ok_value("reset_settings"), nullptr);
    EXPECT_EQ(ok_value("get_jobs"), ordered_json::array());
    EXPECT_EQ(ok_value("get_desktop_notifications"), true);
    EXPECT_EQ(ok_value("get_ransomware_protection"), true);
    EXPECT_EQ(ok_value("get_startup_warnings"), (ordered_json{{"configRecovery", "ok"}}));
}

TEST_F(Commands, DegradedConfigurationIsReportedAndKeptUntilReset) {
    // Neither file can be parsed, so the application runs on defaults and protection reads as
    // true.
    test::write_file(config_file(), "{");
    test::write_file(app_dir() / "config.json.bak", "also broken");
    EXPECT_EQ(ok_value("get_ransomware_protection"), true);
    EXPECT_EQ(ok_value("get_startup_warnings"), (ordered_json{{"configRecovery", "degraded"}}));
    // Answered like a success but not kept: the next read is true again. The broken file stays as
    // it was, so its content is not lost to a save of defaults.
    EXPECT_EQ(ok_value("toggle_ransomware_protection", {{"enabled", false}}), nullptr);
    EXPECT_EQ(ok_value("get_ransomware_protection"), true);
    EXPECT_EQ(test::read_file(config_file()), "{");

    // The reset is the one command here that replaces the broken file; after it, changes are kept
    // again.
    EXPECT_EQ(ok_value("reset_settings"), nullptr);
    EXPECT_EQ(ok_value("get_startup_warnings"), (ordered_json{{"configRecovery", "ok"}}));
    EXPECT_EQ(ok_value("toggle_ransomware_protection", {{"enabled", false}}), nullptr);
    EXPECT_EQ(ok_value("get_ransomware_protection"), false);
}

TEST_F(Commands, RecoveredConfigurationIsReportedUntilASaveRepairsIt) {
    test::write_file(config_file(), "{");
    test::write_file(app_dir() / "config.json.bak",
                     R"({"version": 3, "jobs": [], "desktop_notifications": false})");
    EXPECT_EQ(ok_value("get_desktop_notifications"), false);
    EXPECT_EQ(ok_value("get_startup_warnings"), (ordered_json{{"configRecovery", "recovered"}}));
    // The first save writes the recovered values together with the new limit. Had it started from
    // defaults, notifications would read true afterwards.
    EXPECT_EQ(ok_value("set_upload_speed_limit", {{"kbps", 10}}), nullptr);
    EXPECT_EQ(ok_value("get_desktop_notifications"), false);
    EXPECT_EQ(ok_value("get_startup_warnings"), (ordered_json{{"configRecovery", "ok"}}));
}

TEST_F(Commands, ConcurrentChangesAreNotLost) {
    // Each create loads, appends and saves; without the config lock two of
    // them would save over each other.
    constexpr int COUNT = 24;
    std::vector<std::future<Result<ordered_json>>> answers;
    std::vector<std::shared_ptr<std::promise<Result<ordered_json>>>> promises;
    for (int i = 0; i < COUNT; ++i) {
        // Shared with the callback, which may run after this turn of the loop has ended.
        auto promise = std::make_shared<std::promise<Result<ordered_json>>>();
        answers.push_back(promise->get_future());
        app.dispatcher().invoke(
            "create_job", {{"name", "job" + std::to_string(i)}, {"sourcePath", "/s"}},
            [promise](Result<ordered_json> answer) { promise->set_value(std::move(answer)); });
        // Even turns change one setting and odd turns the other while jobs are being added to the
        // same configuration, so a lost update can show up in the settings as well as in the job
        // count.
        app.dispatcher().invoke(
            i % 2 ? "toggle_desktop_notifications" : "toggle_ransomware_protection",
            {{"enabled", false}},
            [](Result<ordered_json> answer) { EXPECT_TRUE(answer.has_value()); });
    }
    for (auto& answer : answers) EXPECT_TRUE(answer.get().has_value());
    // The toggles' answers are not collected in a future, so this wait makes sure they are done
    // before the settings are read.
    app.wait_idle();
    EXPECT_EQ(ok_value("get_jobs").size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(ok_value("get_desktop_notifications"), false);
    EXPECT_EQ(ok_value("get_ransomware_protection"), false);
}

TEST_F(Commands, SaveFailureIsAnsweredAndNothingChanges) {
    // config.json is a folder: the load recovers from the good .bak, and the
    // durable write cannot replace a folder.
    std::filesystem::create_directories(config_file());
    test::write_file(app_dir() / "config.json.bak", R"({"version": 3, "jobs": []})");
    // delete_job names a job that does not exist and still fails, so it saves even when it removes
    // nothing.
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"create_job", {{"name", "a"}, {"sourcePath", "/s"}}},
             {"delete_job", {{"jobId", "x"}}},
             {"toggle_desktop_notifications", {{"enabled", false}}},
             {"set_upload_speed_limit", {{"kbps", 5}}},
             {"reset_settings", json::object()},
         }) {
        SCOPED_TRACE(command);
        std::string error = error_text(command, args);
        // rfind with position 0 can match just at the start of the text; what follows the prefix
        // is left open and goes into the failure message.
        EXPECT_EQ(error.rfind("Failed to persist config: ", 0), 0u) << error;
    }
    EXPECT_TRUE(std::filesystem::is_directory(config_file()));
    EXPECT_EQ(ok_value("get_jobs"), ordered_json::array());
}

store::BackupRecord record(std::string id, std::string job_id, std::string started_at,
                           std::string status = "success") {
    store::BackupRecord r;
    r.id = std::move(id);
    r.job_id = std::move(job_id);
    r.job_name = "job";
    r.started_at = std::move(started_at);
    r.backup_type = "manual";
    r.status = std::move(status);
    r.files_copied = 2;
    r.source_path = "/s";
    r.destination_path = "/d";
    return r;
}

// Keeps the order of the listing, which is part of what the tests compare.
std::vector<std::string> ids(const ordered_json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"]);
    return out;
}

TEST_F(Commands, HistoryListingsLimitsAndDeletion) {
    store::HistoryFile file;
    // 51 records of job a (a00..a50, each a minute newer), then b's two.
    for (int i = 0; i <= 50; ++i) {
        char started[40];
        std::snprintf(started, sizeof started, "2024-05-01T10:%02d:00+00:00", i);
        char id[8];
        std::snprintf(id, sizeof id, "a%02d", i);
        file.records.push_back(record(id, "a", started));
    }
    file.records.push_back(record("b1", "b", "2024-06-01T00:00:00+00:00"));
    file.records.push_back(record("b0", "b", "2024-04-01T00:00:00+00:00"));
    // fv::json is spelled out because json alone names nlohmann::json in this file.
    test::write_file(app_dir() / "history.json", fv::json::dump_pretty(store::to_json(file)));

    auto a = ok_value("get_backup_history", {{"jobId", "a"}});
    // A listing for one job stops at 50 when no limit is given. The newest comes first, so of 51
    // records the oldest, a00, is the one left out.
    ASSERT_EQ(a.size(), 50u);
    EXPECT_EQ(a[0]["id"], "a50");
    EXPECT_EQ(a[49]["id"], "a01");
    EXPECT_EQ(a[0].size(), 17u);

    auto all = ok_value("get_backup_history", {{"jobId", nullptr}});
    // Without a job that cap does not apply: 51 + 2 records. A null jobId counts as none given,
    // and b's records frame the list because June is the newest start and April the oldest.
    ASSERT_EQ(all.size(), 53u);
    EXPECT_EQ(all[0]["id"], "b1");
    EXPECT_EQ(all[52]["id"], "b0");

    EXPECT_EQ(ids(ok_value("get_backup_history", {{"jobId", "b"}, {"limit", 5}})),
              (std::vector<std::string>{"b1", "b0"}));
    EXPECT_EQ(ids(ok_value("get_backup_history", {{"limit", 2}})),
              (std::vector<std::string>{"b1", "a50"}));
    // Zero means no records, not no limit.
    EXPECT_EQ(ok_value("get_backup_history", {{"limit", 0}}), ordered_json::array());
    EXPECT_EQ(ok_value("get_backup_history", {{"jobId", "a"}, {"limit", 0}}),
              ordered_json::array());
    EXPECT_EQ(ok_value("get_backup_history", {{"jobId", "zzz"}}), ordered_json::array());

    EXPECT_EQ(ok_value("delete_history_record", {{"recordId", "b1"}}), nullptr);
    EXPECT_EQ(ids(ok_value("get_backup_history", {{"jobId", "b"}})),
              (std::vector<std::string>{"b0"}));
}

TEST_F(Commands, DeletingFromAMissingHistoryWritesAnEmptyOne) {
    EXPECT_EQ(ok_value("get_backup_history"), ordered_json::array());
    // Succeeds although nothing matched, and still saves, which creates the file.
    EXPECT_EQ(ok_value("delete_history_record", {{"recordId", "nope"}}), nullptr);
    auto text = test::read_file(app_dir() / "history.json");
    EXPECT_EQ(json::parse(text), (json{{"version", 1}, {"records", json::array()}}));
}

TEST_F(Commands, HealthSummaryCountsJobsWithoutRecordsAsCritical) {
    ok_value("create_job", {{"name", "a"}, {"sourcePath", "/s"}});
    ordered_json job = ok_value("create_job", {{"name", "b"}, {"sourcePath", "/t"}});
    // In nlohmann's braces a list made up of pairs with a string first becomes an object, while
    // {1} becomes the array [1]. The schedule's own keys are in camel case, unlike those of the
    // job around it.
    job["schedule"] = {{"enabled", true},
                       {"scheduleType", "weekly"},
                       {"time", "18:00"},
                       {"days", {1}},
                       {"dayOfMonth", nullptr}};
    ok_value("update_job", {{"job", job}});
    // Neither job has a backup record, so both count as critical. The one enabled schedule
    // supplies the text for the next run.
    EXPECT_EQ(ok_value("get_health_summary"), (ordered_json{{"totalJobs", 2},
                                                            {"healthy", 0},
                                                            {"warning", 0},
                                                            {"critical", 2},
                                                            {"totalFilesBacked", 0},
                                                            {"nextScheduled", "Weekly at 18:00"}}));
}

// The bridge and fv-dispatch take answers as text: they get the bytes the
// JSON value of the same answer is written as, whether the body wrote text
// (the history listing) or a value, and errors as they are.
TEST_F(Commands, TextReceiversGetTheBytesOfTheValueAnswer) {
    store::HistoryFile file;
    // a1 and b1 start at the same time. With limit 2 the list is a2 and one of these two, so both
    // ways of answering must break the tie alike.
    file.records = {record("a1", "a", "2024-05-01T10:00:00+00:00"),
                    record("b1", "b", "2024-05-01T10:00:00+00:00", "failed"),
                    record("a2", "a", "2024-05-02T00:00:00+00:00")};
    file.records[1].completed_at.reset();
    file.records[1].destination_path.reset();
    // Quotes, a line break, control characters and a slash here, multi-byte names below: places
    // where two JSON writers could differ.
    file.records[1].error_messages = {"Failed: \"x\"\n\x01\x7f/"};
    file.records[1].copied_files = {"/s/ä", "/s/日本"};
    file.records[2].bytes_copied = 7;
    test::write_file(app_dir() / "history.json", fv::json::dump_pretty(store::to_json(file)));
    ok_value("create_job", {{"name", "a"}, {"sourcePath", "/s"}});

    auto call_text = [&](const std::string& name, json args) {
        std::promise<Result<std::string>> promise;
        auto future = promise.get_future();
        // The commands are the same as for ok_value; wrapping the callback in as_text is what asks
        // for the answer as text.
        app.dispatcher().invoke(name, std::move(args),
                                CommandReply::as_text([&](Result<std::string> answer) {
                                    promise.set_value(std::move(answer));
                                }));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    };
    const std::pair<std::string, json> cases[] = {
        {"get_backup_history", json::object()},
        {"get_backup_history", {{"limit", 2}}},
        {"get_backup_history", {{"jobId", "a"}}},
        {"get_backup_history", {{"jobId", "b"}, {"limit", 1}}},
        {"get_backup_history", {{"jobId", "none"}}},
        {"get_health_summary", json::object()},
        {"get_jobs", json::object()},
    };
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name + " " + args.dump());
        auto text = call_text(name, args);
        ASSERT_TRUE(text.has_value()) << text.error().message;
        // Compares bytes and not parsed values, so key order, spacing and escapes count.
        EXPECT_EQ(*text, fv::json::dump_compact(ok_value(name, args)));
    }
    auto refused = call_text("get_backup_history", {{"limit", -1}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, error_text("get_backup_history", {{"limit", -1}}));
}

TEST_F(Commands, HistoryCommandsReportAnUnusableFolder) {
    // A regular file takes the folder's name, so the history folder cannot be created. The health
    // summary fails as well, because it needs the history.
    test::write_file(app_dir(), "not a folder");
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"get_backup_history", json::object()},
             {"delete_history_record", {{"recordId", "x"}}},
             {"get_health_summary", json::object()},
         }) {
        SCOPED_TRACE(command);
        std::string error = error_text(command, args);
        EXPECT_EQ(error.rfind("Failed to create history directory: ", 0), 0u) << error;
    }
}

}  // namespace
}  // namespace fv::shell
