/*
 * Runs check_for_update and install_update against an updater whose answers come from a Script,
 * and compares the answers, progress events and restart requests. The fixture owns the Script; the
 * service and every updater it makes refer to that same object, so a test can change the answers
 * between calls and read the counters afterwards. An install passes through several stages in
 * turn: the run registry, the updater service, a fresh check, the download and the restart. The
 * error tests stop it at one stage and use the counters to show that later ones were not reached.
 */
#include "recording_app.hpp"
#include "shell/application.hpp"
#include "shell/commands_update.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>

namespace fv::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using test::RecordingApp;

// What the updater answers; the test keeps a pointer while the application
// owns the service.
struct Script {
    // Fails the request before there is an updater, so checks does not rise; check_error fails it
    // one step later, after the check was counted.
    std::optional<std::string> service_error;
    std::optional<std::string> check_error;
    std::optional<UpdateOffer> offer;
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> total;
    std::optional<std::string> install_error;
    // Counts every check, failed ones too, while installs rises only when an install succeeds.
    int checks = 0;
    int installs = 0;
};

class ScriptedUpdater final : public Updater {
public:
    explicit ScriptedUpdater(Script& script) : m_script(script) {}
    Result<std::optional<UpdateOffer>> check(std::stop_token) override {
        ++m_script.checks;
        if (m_script.check_error) return make_error(*m_script.check_error);
        return m_script.offer;
    }
    // Reports the size of each chunk, not the sum so far; adding up is left to the command under
    // test. The chunks go out before install_error is looked at, so a failing install can still
    // have reported progress.
    Result<void> download_and_install(const UpdateOffer&, const DownloadProgress& progress,
                                      std::stop_token) override {
        for (auto chunk : m_script.chunks) progress(chunk, m_script.total);
        if (m_script.install_error) return make_error(*m_script.install_error);
        ++m_script.installs;
        return ok();
    }

private:
    Script& m_script;
};

class ScriptedService final : public UpdaterService {
public:
    explicit ScriptedService(Script& script) : m_script(script) {}
    std::string running_version() const override { return "1.1.0"; }
    // Each call makes a new updater, but all of them write to the same Script, so the counters add
    // up over several commands.
    Result<std::shared_ptr<Updater>> updater() override {
        if (m_script.service_error) return make_error(*m_script.service_error);
        return std::shared_ptr<Updater>(std::make_shared<ScriptedUpdater>(m_script));
    }

private:
    Script& m_script;
};

class UpdateCommands : public ::testing::Test {
protected:
    Result<ordered_json> call(const std::string& name) {
        std::promise<Result<ordered_json>> promise;
        auto future = promise.get_future();
        app.dispatcher().invoke(name, json::object(), [&](Result<ordered_json> answer) {
            promise.set_value(std::move(answer));
        });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Recorded as a failure on its own, so a timeout also shows in a test that ignores the
            // answer.
            ADD_FAILURE() << "no answer to " << name;
            return make_error("no answer");
        }
        return future.get();
    }
    // An unexpected success is reported with its JSON and then gives "", so the caller's
    // comparison with a real message fails as well.
    std::string error_of(const std::string& name) {
        auto answer = call(name);
        EXPECT_FALSE(answer) << name << " answered " << answer->dump();
        return answer ? "" : answer.error().message;
    }
    // Puts a fresh stop source under the key, as a run in progress would have; nothing is actually
    // running.
    void register_run(const std::string& key) {
        ASSERT_TRUE(app.states().backup.with_locked(
            [&](BackupState& s) { s.cancel_tokens[key] = std::stop_source(); }));
    }

    static UpdateOffer offer(std::optional<std::string> notes) {
        return UpdateOffer{"1.2.0", std::move(notes), "https://updates.test/ferrovane", "sig"};
    }

    // Declaration order matters: the config home is redirected and the script exists before app is
    // built, and app is destroyed before either of them.
    test::ScopedConfigHome home;
    RecordingApp handle;
    Script script;
    Application app{handle, nullptr, std::make_unique<ScriptedService>(script)};
};

// Without an offer newVersion repeats the running version, 1.1.0. Missing notes are answered as ""
// and not as null.
TEST_F(UpdateCommands, CheckReportsTheOfferOrTheRunningVersion) {
    struct Case {
        const char* name;
        std::optional<UpdateOffer> offer;
        const char* answer;
    };
    const Case cases[] = {
        {"nothing newer", std::nullopt,
         R"({"available":false,"currentVersion":"1.1.0","newVersion":"1.1.0","notes":""})"},
        {"an update with notes", offer("Faster copies"),
         R"({"available":true,"currentVersion":"1.1.0","newVersion":"1.2.0","notes":"Faster copies"})"},
        {"an update without notes", offer(std::nullopt),
         R"({"available":true,"currentVersion":"1.1.0","newVersion":"1.2.0","notes":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script.offer = c.offer;
        auto answer = call("check_for_update");
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->dump(), c.answer);  // keys in this order
    }
}

TEST_F(UpdateCommands, CheckFailuresAreTheUpdatersText) {
    script.check_error = "Could not reach the update server: Couldn't resolve host name";
    EXPECT_EQ(error_of("check_for_update"), *script.check_error);
    // check_error is still set here, so getting this text instead shows that the service's failure
    // is met first.
    script.service_error = "Invalid update public key: not base64";
    EXPECT_EQ(error_of("check_for_update"), *script.service_error);
    EXPECT_EQ(error_of("install_update"), *script.service_error);
}

// The three keys stand for a backup, a restore and a verify, and each blocks the install alone
// because the map is cleared after every pass. Zero checks proves that the refusal comes before
// the updater is asked.
TEST_F(UpdateCommands, InstallIsRefusedWhileAnyRunIsRegisteredAndFetchesNothing) {
    script.offer = offer(std::nullopt);
    for (const char* key : {"job-1", "restore_job-1", "verify_job-1"}) {
        SCOPED_TRACE(key);
        register_run(key);
        EXPECT_EQ(error_of("install_update"),
                  "A backup is running. Wait for it to finish, or cancel it, then update.");
        ASSERT_TRUE(
            app.states().backup.with_locked([](BackupState& s) { s.cancel_tokens.clear(); }));
    }
    EXPECT_EQ(script.checks, 0);
    EXPECT_EQ(script.installs, 0);
}

// Throws an int, so the poisoning does not depend on the exception being a std::exception. The
// install stops at the registry and no check is made.
TEST_F(UpdateCommands, InstallReportsAPoisonedRunRegistry) {
    try {
        (void)app.states().backup.with_locked([](BackupState&) -> int { throw 1; });
    } catch (int) {
    }
    EXPECT_EQ(error_of("install_update"), "Backup state lock poisoned");
    EXPECT_EQ(script.checks, 0);
}

// An empty script has neither an offer nor an error, hence the first answer. Both installs made a
// check of their own, which gives the count of 2.
TEST_F(UpdateCommands, InstallChecksAgainAndNeedsAnOffer) {
    EXPECT_EQ(error_of("install_update"), "No update is available.");
    script.check_error = "Invalid update manifest: expected value at line 1 column 1";
    EXPECT_EQ(error_of("install_update"), *script.check_error);
    EXPECT_EQ(script.checks, 2);
    EXPECT_EQ(script.installs, 0);
}

TEST_F(UpdateCommands, InstallSendsTheRunningTotalPerChunkThenRestarts) {
    script.offer = offer(std::nullopt);
    // The events must carry the sums 3, 3 + 4 = 7 and 7 + 1 = 8, each with the announced total of
    // 8.
    script.chunks = {3, 4, 1};
    script.total = 8;
    // The fake handle returns from restart(), which the command reports.
    EXPECT_EQ(error_of("install_update"),
              "The update was installed, but FerroVane could not restart. Close and open it "
              "again to use the new version.");
    EXPECT_EQ(script.installs, 1);
    // The restart was asked for once, although the command answers with an error.
    EXPECT_EQ(handle.restarts, 1);
    std::vector<std::string> events;
    for (const auto& [name, payload] : handle.events) events.push_back(name + " " + payload.dump());
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"(update-download-progress {"downloaded":3,"total":8})",
                          R"(update-download-progress {"downloaded":7,"total":8})",
                          R"(update-download-progress {"downloaded":8,"total":8})",
                      }));
}

// With no total in the script the events still add up, 5 + 5 = 10, and carry null for the size.
TEST_F(UpdateCommands, UnannouncedSizeGivesANullTotal) {
    script.offer = offer(std::nullopt);
    script.chunks = {5, 5};
    (void)call("install_update");
    ASSERT_EQ(handle.events.size(), 2u);
    EXPECT_EQ(handle.events[1].second.dump(), R"({"downloaded":10,"total":null})");
}

// The error is the updater's text unchanged, and the restart step is never reached.
TEST_F(UpdateCommands, AFailedInstallIsAnsweredAndNothingRestarts) {
    script.offer = offer(std::nullopt);
    script.chunks = {2};
    script.install_error = "The update package does not match its signature";
    EXPECT_EQ(error_of("install_update"), *script.install_error);
    EXPECT_EQ(handle.restarts, 0);
}

// A plain TEST, because the fixture always passes an updater service and this case needs an
// Application built from the handle alone.
TEST(UpdateService, WithoutAnUpdaterEveryRequestFails) {
    test::ScopedConfigHome home;
    RecordingApp handle;
    Application app(handle);
    std::promise<Result<ordered_json>> promise;
    app.dispatcher().invoke("check_for_update", json::object(), [&](Result<ordered_json> answer) {
        promise.set_value(std::move(answer));
    });
    auto answer = promise.get_future().get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Updates are not available in this build");
}

}  // namespace
}  // namespace fv::shell
