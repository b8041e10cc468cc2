/*
 * Runs the application's set-up step over a temporary configuration folder and checks what it
 * saves, cleans up and starts. Tests that need a configuration write it before they build the
 * Application, hand over a fake StartupServices and call run_setup. The fake notes each request
 * and returns stop handles that note their own end. The tests then compare those notes with the
 * handles kept in the application's state, the log and the files on disk.
 */
#include "shell/application.hpp"
#include "store/config.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

namespace fv::shell {
namespace {

using nlohmann::ordered_json;

class SilentApp final : public AppHandle {
public:
    void emit(std::string_view, ordered_json) override {}
    void show_window() override {}
    void hide_window() override {}
    void notify(std::string_view, std::string_view) override {}
    void exit(int) override {}
    void restart() override {}
};

// Records what the set-up step asks for. Shared with the test, which keeps a
// pointer while the application owns the object.
class FakeServices final : public StartupServices {
public:
    // Returns the text to store in place of the token. A changed text means the token moved:
    // "plain-token" of d1 becomes "keyring:cloud_d1". An empty token, one already moved and the
    // special text "unmovable" come back as they were, which set-up must take as nothing to save.
    std::string migrate_token_to_keyring(const std::string& id,
                                         const std::string& stored) override {
        std::lock_guard lock(mutex);
        migrated.push_back(id);
        // Runs with the mutex held, so the hook must not call back into this fake.
        if (on_migrate) on_migrate();
        if (stored.empty() || stored.starts_with("keyring:") || stored == "unmovable")
            return stored;
        return "keyring:cloud_" + id;
    }
    // The request is noted before the source is checked, so a job that fails to start still shows
    // up in watched. The handle copies job_id because it is called after this function has
    // returned.
    Result<StopHandle> start_watching(AppHandle&, const std::string& job_id,
                                      const std::string& source, const std::vector<std::string>&,
                                      std::uint32_t delay) override {
        std::lock_guard lock(mutex);
        watched.push_back(job_id + "@" + std::to_string(delay));
        if (source == "/missing") return make_error("Source path does not exist: /missing");
        return StopHandle([this, job_id] { stopped.push_back("watch:" + job_id); });
    }
    // Notes job, time and last run in one text, such as "d@09:30/2024-01-01T09:30:00+00:00", with
    // "never" when no last run is given.
    Result<StopHandle> start_job_schedule(AppHandle&, const std::string& job_id, const std::string&,
                                          const triggers::Schedule& schedule,
                                          const std::optional<std::string>& last) override {
        std::lock_guard lock(mutex);
        scheduled.push_back(job_id + "@" + schedule.time + "/" + last.value_or("never"));
        return StopHandle([this, job_id] { stopped.push_back("schedule:" + job_id); });
    }
    void start_drive_monitor(AppHandle&) override { ++drive_monitors; }

    std::function<void()> on_migrate;
    std::mutex mutex;
    std::vector<std::string> migrated, watched, scheduled;
    std::vector<std::string> stopped;  // written by handles, which stop under no lock of ours
    std::atomic<int> drive_monitors = 0;
};

// Replaces the id from create() with a fixed one, so that tests can name the job in what they
// expect. "n-" + id makes a new string, which is why id can still be moved afterwards.
store::BackupJob job(std::string id, std::string source = "/s") {
    store::BackupJob j = store::BackupJob::create("n-" + id, std::move(source), "/d");
    j.id = std::move(id);
    return j;
}

cloud::CloudDestination destination(std::string id, std::string token) {
    cloud::CloudDestination d;
    d.id = std::move(id);
    d.name = "Drive";
    d.folder_path = "Backups";
    d.refresh_token = std::move(token);
    return d;
}

class Setup : public ::testing::Test {
protected:
    std::filesystem::path config_file() const {
        return home.path() / "config" / "FerroVane" / "config.json";
    }
    void write_config(const store::AppConfig& config) {
        test::write_file(config_file(), json::dump_pretty(store::to_json(config)));
    }
    // Runs the set-up step and waits for its start-up tasks.
    void run_setup(Application& app) {
        app.setup();
        // The tests read the fake's lists without taking its mutex, so they rely on the tasks
        // having ended by then.
        app.wait_idle();
    }

    test::ScopedConfigHome home;
    SilentApp handle;
    // A second view of the object that owned holds. Tests move owned into the Application and go
    // on reading through this pointer, so it is good just while that Application lives. It must
    // stay declared before owned, which is initialised from it.
    FakeServices* services = new FakeServices;
    std::unique_ptr<StartupServices> owned{services};
};

TEST_F(Setup, WithoutJobsWritesNothingAndStartsNothing) {
    Application app(handle, std::move(owned));
    run_setup(app);
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    EXPECT_TRUE(services->migrated.empty());
    EXPECT_TRUE(services->watched.empty());
    EXPECT_TRUE(services->scheduled.empty());
    // The drive monitor belongs to no job and is started even when there is none.
    EXPECT_EQ(services->drive_monitors, 1);
}

TEST_F(Setup, RemovesTemporaryFilesAKilledSaveLeft) {
    const auto folder = config_file().parent_path();
    write_config(store::AppConfig{});
    // Three names are a store file's name plus a suffix, and go. The fourth has the same shape but
    // belongs to no store file, so the clean-up must match known names and not the shape alone.
    test::make_tree(folder, {{".config.json.Xy12ab", "half a config"},
                             {".history.json.Q1w2e3", "half a history"},
                             {".config.json.bak.Zz9yY8", "half a copy"},
                             {".notes.txt.Ab12cd", "not ours"}});
    Application app(handle, std::move(owned));
    run_setup(app);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        left.insert(entry.path().filename().string());
    // The test writes no config.json.bak itself, so the one found here was made during set-up.
    EXPECT_EQ(left, (std::set<std::string>{"config.json", "config.json.bak", ".notes.txt.Ab12cd"}));
}

TEST_F(Setup, MovesPlainTokensAndSavesOnlyWhenOneMoved) {
    store::AppConfig config;
    config.jobs.push_back(job("a"));
    config.jobs[0].cloud_destinations = {destination("d1", "plain-token"), destination("d2", ""),
                                         destination("d3", "keyring:cloud_d3")};
    config.jobs.push_back(job("b"));
    config.jobs[1].cloud_destinations = {destination("d4", "unmovable")};
    write_config(config);
    Application app(handle, std::move(owned));
    run_setup(app);
    // All four tokens are offered, in the order of the jobs and their destinations, even those
    // that need no move. Of these d1 alone comes back changed, and that is enough for a save.
    EXPECT_EQ(services->migrated, (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
    store::AppConfig saved = store::AppConfig::load();
    ASSERT_EQ(saved.jobs.size(), 2u);
    EXPECT_EQ(saved.jobs[0].cloud_destinations[0].refresh_token, "keyring:cloud_d1");
    EXPECT_EQ(saved.jobs[0].cloud_destinations[1].refresh_token, "");
    EXPECT_EQ(saved.jobs[0].cloud_destinations[2].refresh_token, "keyring:cloud_d3");
    EXPECT_EQ(saved.jobs[1].cloud_destinations[0].refresh_token, "unmovable");
}

// The success line follows the save; a save that fails says so instead,
// and the plain token stays for the next start to move.
TEST_F(Setup, MigrationIsReportedOnlyOnceSaved) {
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "save blocked" : "save succeeds");
        store::AppConfig config;
        config.jobs.push_back(job("a"));
        config.jobs[0].cloud_destinations = {destination("d1", "plain-token")};
        // Clears what the previous pass left before a new configuration goes in.
        std::filesystem::remove_all(config_file());
        write_config(config);
        auto* fake = new FakeServices;
        if (blocked) {
            // Loaded already: a folder in the file's place refuses the rename.
            fake->on_migrate = [this] {
                std::filesystem::remove(config_file());
                test::write_file(config_file() / "inside", "");
            };
        }
        test::CapturedLog log;
        Application app(handle, std::unique_ptr<StartupServices>(fake));
        run_setup(app);
        EXPECT_EQ(log.has_line_starting("Migrated plaintext cloud tokens to OS keyring"), !blocked);
        EXPECT_EQ(log.has_line_starting("Failed to save migrated cloud tokens error="), blocked);
    }
}

TEST_F(Setup, LeavesConfigUntouchedWhenNoTokenMoves) {
    store::AppConfig config;
    config.jobs.push_back(job("a"));
    config.jobs[0].cloud_destinations = {destination("d1", "keyring:cloud_d1"),
                                         destination("d2", "")};
    // Compact text: a rewrite would come out pretty.
    const std::string text = json::dump_compact(store::to_json(config));
    test::write_file(config_file(), text);
    Application app(handle, std::move(owned));
    run_setup(app);
    EXPECT_EQ(test::read_file(config_file()), text);
}

TEST_F(Setup, RestartsTriggersOfEnabledJobsAndSkipsFailures) {
    store::AppConfig config;
    // Jobs a, c and d ask for a watch with 5, 30 and 30 seconds, 30 being the default where
    // sync_delay_secs is not set. Job d also asks for a schedule.
    config.jobs = {job("a"), job("b"), job("c", "/missing"), job("d"), job("e")};
    config.jobs[0].auto_sync = true;
    config.jobs[0].sync_delay_secs = 5;
    config.jobs[1].auto_sync = true;
    config.jobs[1].enabled = false;   // disabled: no watch
    config.jobs[2].auto_sync = true;  // cannot start: skipped silently
    config.jobs[3].auto_sync = true;
    config.jobs[3].schedule.enabled = true;
    config.jobs[3].schedule.time = "09:30";
    config.jobs[3].last_scheduled_run = "2024-01-01T09:30:00+00:00";
    config.jobs[4].schedule.enabled = true;
    config.jobs[4].enabled = false;  // disabled: no schedule
    write_config(config);

    Application app(handle, std::move(owned));
    run_setup(app);
    EXPECT_EQ(services->watched, (std::vector<std::string>{"a@5", "c@30", "d@30"}));
    EXPECT_EQ(services->scheduled, (std::vector<std::string>{"d@09:30/2024-01-01T09:30:00+00:00"}));
    auto watching = app.states().watcher.with_locked([](WatcherState& s) {
        std::set<std::string> keys;
        for (const auto& [id, _] : s.stop_handles) keys.insert(id);
        return keys;
    });
    // c was requested but answered with an error, so it leaves no handle here.
    EXPECT_EQ(watching.value(), (std::set<std::string>{"a", "d"}));
    auto scheduled =
        app.states().scheduler.with_locked([](SchedulerState& s) { return s.stop_handles.size(); });
    EXPECT_EQ(scheduled.value(), 1u);
    EXPECT_TRUE(services->stopped.empty());

    // A second start-up replaces each handle, ending the task it belonged to.
    run_setup(app);
    // A multiset, because the order in which replaced handles stop is left open, while a handle
    // stopping twice would still show.
    std::multiset<std::string> stopped(services->stopped.begin(), services->stopped.end());
    EXPECT_EQ(stopped, (std::multiset<std::string>{"watch:a", "watch:d", "schedule:d"}));
}

TEST_F(Setup, PoisonedStateDropsTheNewHandle) {
    store::AppConfig config;
    config.jobs = {job("a")};
    config.jobs[0].auto_sync = true;
    write_config(config);

    Application app(handle, std::move(owned));
    // The exception passes through with_locked and leaves the watcher state poisoned, so set-up
    // cannot store a handle in it later.
    EXPECT_THROW(app.states().watcher.with_locked(
                     [](WatcherState&) { throw std::runtime_error("failed inside"); }),
                 std::runtime_error);
    run_setup(app);
    EXPECT_EQ(services->watched, (std::vector<std::string>{"a@30"}));
    // The watch was started but its handle found no place. Dropping the handle stops the watch, so
    // none is left running that nobody can end.
    EXPECT_EQ(services->stopped, (std::vector<std::string>{"watch:a"}));
}

}  // namespace
}  // namespace fv::shell
