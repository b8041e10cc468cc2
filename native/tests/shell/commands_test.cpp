#include "shell/application.hpp"
#include "shell/commands_jobs.hpp"
#include "store/config.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>

namespace fv::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class RecordingApp final : public AppHandle {
public:
    void emit(std::string_view event, ordered_json payload) override {
        std::lock_guard lock(m_mutex);
        events.emplace_back(std::string(event), std::move(payload));
    }
    void show_window() override {}
    void hide_window() override {}
    void notify(std::string_view, std::string_view) override {}
    void exit(int) override {}
    void restart() override {}

    std::mutex m_mutex;
    std::vector<std::pair<std::string, ordered_json>> events;
};

// A fresh configuration folder and the real application over it.
class Commands : public ::testing::Test {
protected:
    Result<ordered_json> call(const std::string& name, json args = json::object()) {
        std::promise<Result<ordered_json>> promise;
        auto future = promise.get_future();
        app.dispatcher().invoke(name, std::move(args), [&](Result<ordered_json> answer) {
            promise.set_value(std::move(answer));
        });
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer to " << name;
            return make_error("no answer");
        }
        return future.get();
    }
    ordered_json ok_value(const std::string& name, json args = json::object()) {
        auto answer = call(name, std::move(args));
        EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error().message;
        return answer ? answer.value() : ordered_json();
    }
    std::string error_text(const std::string& name, json args = json::object()) {
        auto answer = call(name, std::move(args));
        EXPECT_FALSE(answer.has_value()) << name << " answered " << answer.value().dump();
        return answer ? std::string() : answer.error().message;
    }
    std::filesystem::path app_dir() const { return home.path() / "config" / "FerroVane"; }
    std::filesystem::path config_file() const { return app_dir() / "config.json"; }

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
    EXPECT_EQ(job["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(job["exclusion_patterns"].size(), 8u);
    EXPECT_EQ(job.size(), 20u);
    const std::string id = job["id"];

    EXPECT_EQ(ok_value("get_jobs"), ordered_json::array({job}));
    EXPECT_EQ(ok_value("get_job", {{"jobId", id}}), job);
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
    same_folder["source_path"] = "/Data/";
    same_folder["destination_path"] = "/data";
    ordered_json unknown = job;
    unknown["id"] = "00000000-0000-4000-8000-000000000000";

    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"create_job",
         {{"name", "x"}, {"sourcePath", "/A"}, {"destinationPath", "/a/"}},
         "Source and destination cannot be the same folder"},
        {"update_job", {{"job", same_folder}}, "Source and destination cannot be the same folder"},
        {"update_job", {{"job", unknown}}, "Job not found"},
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
    EXPECT_EQ(ok_value("toggle_desktop_notifications", {{"enabled", false}}), nullptr);
    EXPECT_EQ(ok_value("get_desktop_notifications"), false);
    EXPECT_EQ(ok_value("toggle_ransomware_protection", {{"enabled", false}}), nullptr);
    EXPECT_EQ(ok_value("get_ransomware_protection"), false);
    EXPECT_EQ(ok_value("set_upload_speed_limit", {{"kbps", 4294967295u}}), nullptr);
    EXPECT_EQ(ok_value("get_upload_speed_limit"), 4294967295u);
    EXPECT_EQ(ok_value("set_upload_speed_limit", json::object()), nullptr);
    EXPECT_EQ(ok_value("get_upload_speed_limit"), nullptr);
    ok_value("create_job", {{"name", "a"}, {"sourcePath", "/s"}});

    EXPECT_EQ(ok_value("reset_settings"), nullptr);
    EXPECT_EQ(ok_value("get_jobs"), ordered_json::array());
    EXPECT_EQ(ok_value("get_desktop_notifications"), true);
    EXPECT_EQ(ok_value("get_ransomware_protection"), true);
    EXPECT_EQ(ok_value("get_startup_warnings"), (ordered_json{{"configRecovery", "ok"}}));
}

TEST_F(Commands, DegradedConfigurationIsReportedAndKeptUntilReset) {
    test::write_file(config_file(), "{");
    test::write_file(app_dir() / "config.json.bak", "also broken");
    EXPECT_EQ(ok_value("get_ransomware_protection"), true);
    EXPECT_EQ(ok_value("get_startup_warnings"), (ordered_json{{"configRecovery", "degraded"}}));
    EXPECT_EQ(ok_value("toggle_ransomware_protection", {{"enabled", false}}), nullptr);
    EXPECT_EQ(ok_value("get_ransomware_protection"), true);
    EXPECT_EQ(test::read_file(config_file()), "{");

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
        auto promise = std::make_shared<std::promise<Result<ordered_json>>>();
        answers.push_back(promise->get_future());
        app.dispatcher().invoke(
            "create_job", {{"name", "job" + std::to_string(i)}, {"sourcePath", "/s"}},
            [promise](Result<ordered_json> answer) { promise->set_value(std::move(answer)); });
        app.dispatcher().invoke(
            i % 2 ? "toggle_desktop_notifications" : "toggle_ransomware_protection",
            {{"enabled", false}},
            [](Result<ordered_json> answer) { EXPECT_TRUE(answer.has_value()); });
    }
    for (auto& answer : answers) EXPECT_TRUE(answer.get().has_value());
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
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"create_job", {{"name", "a"}, {"sourcePath", "/s"}}},
             {"delete_job", {{"jobId", "x"}}},
             {"toggle_desktop_notifications", {{"enabled", false}}},
             {"set_upload_speed_limit", {{"kbps", 5}}},
             {"reset_settings", json::object()},
         }) {
        SCOPED_TRACE(command);
        std::string error = error_text(command, args);
        EXPECT_EQ(error.rfind("Failed to persist config: ", 0), 0u) << error;
    }
    EXPECT_TRUE(std::filesystem::is_directory(config_file()));
    EXPECT_EQ(ok_value("get_jobs"), ordered_json::array());
}

}  // namespace
}  // namespace fv::shell
