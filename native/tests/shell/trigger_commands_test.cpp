/*
 * Runs the watcher and scheduler commands through an Application's dispatcher and checks which
 * start survives when two overlap, how a poisoned state answers, and which events a watched folder
 * causes. The fixture writes a config with the one job "a" before a test builds its Application.
 * The overlap tests follow a fixed order: begin a start that is held, wait until it has been
 * counted, run a second start to its end, then release the first. GatedServices numbers the starts
 * under one mutex, and its list of stopped numbers tells which task was dropped.
 */
#include "recording_app.hpp"
#include "shell/application.hpp"
#include "store/config.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace fv::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Trigger starts numbered from 0 in call order; the one numbered `held`
// waits in its start until release(), so a test can let another start
// register in between. Each handle records its number when stopped.
class GatedServices final : public StartupServices {
public:
    explicit GatedServices(int held) : m_held(held) {}

    // Hands the stored token back unchanged, so these tests involve no keyring.
    std::string migrate_token_to_keyring(const std::string&, const std::string& stored) override {
        return stored;
    }
    Result<StopHandle> start_watching(AppHandle&, const std::string&, const std::string&,
                                      const std::vector<std::string>&, std::uint32_t) override {
        return start();
    }
    Result<StopHandle> start_job_schedule(AppHandle&, const std::string&, const std::string&,
                                          const triggers::Schedule&,
                                          const std::optional<std::string>&) override {
        return start();
    }
    void start_drive_monitor(AppHandle&) override {}

    // A start counts as soon as it has its number, before any hold, so waiting for 1 returns while
    // start 0 is still blocked. After 60 seconds it returns without reporting anything.
    void wait_for_calls(int count) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_calls >= count; });
    }
    // The flag changes under the mutex, so a start that has just found it false cannot miss the
    // notification before it sleeps. It stays set, and one release is enough for the object's
    // whole life.
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_cv.notify_all();
    }
    std::vector<int> stopped() {
        std::lock_guard lock(m_mutex);
        return m_stopped;
    }

private:
    // Waiting on the condition variable gives up the mutex, which lets start 1 enter, take its
    // number and return while start 0 is held. The stop handle keeps a pointer to this object, so
    // it must not run after the object is gone.
    Result<StopHandle> start() {
        std::unique_lock lock(m_mutex);
        const int number = m_calls++;
        m_cv.notify_all();
        if (number == m_held) m_cv.wait(lock, [&] { return m_released; });
        return StopHandle([this, number] {
            std::lock_guard stop_lock(m_mutex);
            m_stopped.push_back(number);
        });
    }

    // Numbers begin at 0, so -1 holds no start at all.
    const int m_held;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_calls = 0;
    bool m_released = false;
    std::vector<int> m_stopped;
};

class TriggerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        store::AppConfig config;
        store::BackupJob job = store::BackupJob::create("Docs", source.path().string(), "/d");
        job.id = "a";
        job.auto_sync = true;
        // Replaces the default of 30 seconds, so the watcher test need not sit through it.
        job.sync_delay_secs = 0;
        job.schedule.enabled = true;
        config.jobs.push_back(job);
        test::write_file(home.path() / "config" / "FerroVane" / "config.json",
                         fv::json::dump_pretty(store::to_json(config)));
    }

    std::future<Result<ordered_json>> call_async(Application& app, const std::string& name,
                                                 json args = json::object()) {
        // The callback shares ownership of the promise, so an answer that comes after the caller
        // timed out still has a live promise to go to.
        auto promise = std::make_shared<std::promise<Result<ordered_json>>>();
        auto future = promise->get_future();
        app.dispatcher().invoke(name, std::move(args), [promise](Result<ordered_json> answer) {
            promise->set_value(std::move(answer));
        });
        return future;
    }
    Result<ordered_json> call(Application& app, const std::string& name,
                              json args = json::object()) {
        auto future = call_async(app, name, std::move(args));
        // A command that never answers becomes an error after 60 seconds instead of hanging the
        // test program.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return make_error("no answer to " + name);
        return future.get();
    }
    static json job_a() { return {{"jobId", "a"}}; }

    test::ScopedConfigHome home;
    test::TempDir source;
    test::RecordingApp handle;
};

TEST_F(TriggerCommands, TheNewestStartWinsForOneJob) {
    for (const char* command : {"start_watching_job", "start_scheduler"}) {
        SCOPED_TRACE(command);
        // The application owns the services; this plain pointer is only good while app lives. Both
        // are made anew for each command, so the numbers restart at 0.
        auto* services = new GatedServices(0);
        Application app(handle, std::unique_ptr<StartupServices>(services));
        auto first = call_async(app, command, job_a());  // held inside its start
        services->wait_for_calls(1);
        ASSERT_TRUE(call(app, command, job_a()).has_value());  // registers task 1
        services->release();
        ASSERT_TRUE(first.get().has_value());
        // Task 0 registered last and replaced task 1, which ended.
        EXPECT_EQ(services->stopped(), std::vector<int>{1});
    }
}

// The opposite outcome to the test above: the late start 0 finds job "a" already watched and is
// itself stopped, giving {0}. Stopping the job then ends task 1, giving {0, 1}.
TEST_F(TriggerCommands, StartAllWatchersKeepsTheRegisteredWatcher) {
    auto* services = new GatedServices(0);
    Application app(handle, std::unique_ptr<StartupServices>(services));
    auto all = call_async(app, "start_all_watchers");  // held inside its start
    services->wait_for_calls(1);
    ASSERT_TRUE(call(app, "start_watching_job", job_a()).has_value());  // registers task 1
    services->release();
    ASSERT_TRUE(all.get().has_value());
    EXPECT_EQ(services->stopped(), std::vector<int>{0});

    EXPECT_EQ(call(app, "get_watching_jobs").value(), ordered_json::array({"a"}));
    ASSERT_TRUE(call(app, "stop_watching_job", job_a()).has_value());
    EXPECT_EQ(services->stopped(), (std::vector<int>{0, 1}));
}

TEST_F(TriggerCommands, APoisonedStateAnswersItsTextOnceReached) {
    auto* services = new GatedServices(-1);
    Application app(handle, std::unique_ptr<StartupServices>(services));
    // An exception that leaves with_locked still reaches the caller, and the state answers later
    // commands with the poisoned text.
    auto poison = [](auto& state) {
        EXPECT_THROW(
            (void)state.with_locked([](auto&) { throw std::runtime_error("failed inside"); }),
            std::runtime_error);
    };
    poison(app.states().watcher);
    poison(app.states().scheduler);
    const std::string poisoned = "poisoned lock: another task failed inside";
    struct Case {
        const char* command;
        json args;
        // The first row shows the order of checks: an unknown job is refused before the poisoned
        // watcher state is touched.
        std::optional<std::string> error;  // nullopt: answers null
    } cases[] = {
        {"start_watching_job", {{"jobId", "nobody"}}, "Job not found"},
        {"start_watching_job", job_a(), poisoned},
        {"stop_watching_job", job_a(), poisoned},
        {"get_watching_jobs", json::object(), poisoned},
        {"start_all_watchers", json::object(), poisoned},
        {"start_scheduler", job_a(), poisoned},
        {"stop_scheduler", job_a(), poisoned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto answer = call(app, c.command, c.args);
        ASSERT_EQ(answer.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(answer.error().message, *c.error);
        }
    }
    EXPECT_TRUE(services->stopped().empty());  // nothing was started
}

TEST_F(TriggerCommands, AWatcherSendsItsEventsThroughTheApplicationHandle) {
    Application app(handle);
    ASSERT_TRUE(call(app, "start_watching_job", job_a()).has_value());
    test::write_file(source.path() / "new.txt", "hello");
    // Takes the mutex for one look and drops it before the sleep, so events can be recorded
    // between looks.
    auto trigger_seen = [&] {
        std::lock_guard lock(handle.mutex);
        return handle.events.size() >= 2;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!trigger_seen() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The watcher is stopped before the events are counted. If the wait above ran out, the count
    // of 2 below reports it.
    ASSERT_TRUE(call(app, "stop_watching_job", job_a()).has_value());
    std::lock_guard lock(handle.mutex);
    ASSERT_EQ(handle.events.size(), 2u);
    EXPECT_EQ(handle.events[0].first, "file-changed");
    EXPECT_EQ(handle.events[0].second["jobId"], "a");
    EXPECT_EQ(handle.events[1].first, "trigger-backup");
    // This payload is the bare job id, whereas "file-changed" carries an object with a jobId
    // member.
    EXPECT_EQ(handle.events[1].second, "a");
}

}  // namespace
}  // namespace fv::shell
