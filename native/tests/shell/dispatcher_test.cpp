#include "shell/dispatcher.hpp"
#include "shell/managed_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace fv::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Calls `invoke` and waits for its one answer.
Result<ordered_json> call(Dispatcher& dispatcher, const std::string& name, json args) {
    std::promise<Result<ordered_json>> promise;
    auto future = promise.get_future();
    dispatcher.invoke(name, std::move(args), [&promise](Result<ordered_json> answer) {
        promise.set_value(std::move(answer));
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to " << name;
        return make_error("no answer");
    }
    return future.get();
}

// Echoes what the command's table says it received, so decoding can be
// checked for every command.
ordered_json echo(const CommandInfo& command, const CommandArgs& args) {
    ordered_json out = ordered_json::object();
    for (const ArgInfo& arg : command.args) {
        switch (arg.kind) {
            case ArgKind::Text:
                out[arg.key] = args.text(arg.key);
                break;
            case ArgKind::OptionalText: {
                auto v = args.optional_text(arg.key);
                out[arg.key] = v ? ordered_json(*v) : ordered_json(nullptr);
                break;
            }
            case ArgKind::Bool:
                out[arg.key] = args.boolean(arg.key);
                break;
            case ArgKind::OptionalU32: {
                auto v = args.optional_u32(arg.key);
                out[arg.key] = v ? ordered_json(*v) : ordered_json(nullptr);
                break;
            }
            case ArgKind::OptionalU64: {
                auto v = args.optional_u64(arg.key);
                out[arg.key] = v ? ordered_json(*v) : ordered_json(nullptr);
                break;
            }
            case ArgKind::Object:
                out[arg.key] = args.object<std::string>(arg.key);
                break;
        }
    }
    return out;
}

// A decoder standing in for a record reader: accepts objects with "id".
Result<std::any> decode_record(const json& value) {
    if (!value.is_object())
        return make_error("invalid type: " + describe_json_value(value) +
                          ", expected struct Record");
    if (!value.contains("id")) return make_error("missing field `id`");
    return std::any(value["id"].get<std::string>());
}

class EchoDispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        for (const CommandInfo& command : all_commands()) {
            ASSERT_TRUE(dispatcher
                            .register_command(
                                command.name,
                                [&command](const CommandArgs& args) -> Result<ordered_json> {
                                    return echo(command, args);
                                },
                                decode_record)
                            .has_value());
        }
    }
    Dispatcher dispatcher;
};

TEST(CommandTable, HoldsTheFortyTwoNamesOnceWithTwoSynchronous) {
    std::set<std::string_view> names;
    std::set<std::string_view> sync;
    for (const auto& command : all_commands()) {
        names.insert(command.name);
        if (command.mode == CommandMode::Sync) sync.insert(command.name);
    }
    EXPECT_EQ(names.size(), 42u);
    EXPECT_EQ(sync, (std::set<std::string_view>{"reset_settings", "get_startup_warnings"}));
}

TEST_F(EchoDispatcher, DecodesArgumentsByTheTable) {
    struct Case {
        std::string command;
        json args;
        ordered_json expected;
    };
    const Case cases[] = {
        {"get_jobs", {{"unrelated", 1}}, ordered_json::object()},
        {"get_jobs", json::array(), ordered_json::object()},
        {"get_job", {{"jobId", "a"}}, {{"jobId", "a"}}},
        {"delete_job", {{"jobId", "a"}, {"extra", true}}, {{"jobId", "a"}}},
        {"create_job",
         {{"name", "n"}, {"sourcePath", "/s"}},
         {{"name", "n"}, {"sourcePath", "/s"}, {"destinationPath", nullptr}}},
        {"create_job",
         {{"name", "n"}, {"sourcePath", "/s"}, {"destinationPath", nullptr}},
         {{"name", "n"}, {"sourcePath", "/s"}, {"destinationPath", nullptr}}},
        {"create_job",
         {{"name", ""}, {"sourcePath", " "}, {"destinationPath", ""}},
         {{"name", ""}, {"sourcePath", " "}, {"destinationPath", ""}}},
        {"update_job", {{"job", {{"id", "j1"}}}}, {{"job", "j1"}}},
        {"get_backup_history", json::object(), {{"jobId", nullptr}, {"limit", nullptr}}},
        {"get_backup_history",
         {{"jobId", nullptr}, {"limit", 0}},
         {{"jobId", nullptr}, {"limit", 0}}},
        {"get_backup_history",
         {{"limit", 18446744073709551615ull}},
         {{"jobId", nullptr}, {"limit", 18446744073709551615ull}}},
        {"set_upload_speed_limit", json::object(), {{"kbps", nullptr}}},
        {"set_upload_speed_limit", {{"kbps", 4294967295u}}, {{"kbps", 4294967295u}}},
        {"toggle_cloud_destination",
         {{"jobId", "j"}, {"destinationId", "d"}, {"enabled", false}},
         {{"jobId", "j"}, {"destinationId", "d"}, {"enabled", false}}},
        {"start_restore",
         {{"jobId", "j"}, {"conflictResolution", "keep_both"}},
         {{"jobId", "j"},
          {"restoreTo", nullptr},
          {"conflictResolution", "keep_both"},
          {"encryptionPassword", nullptr}}},
        {"reset_settings", nullptr, ordered_json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto answer = call(dispatcher, c.command, c.args);
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(answer.value(), c.expected);
    }
}

TEST_F(EchoDispatcher, RefusesArgumentsThatDoNotFit) {
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"get_job", json::object(),
         "Invalid argument `jobId` for command `get_job`: missing required key"},
        {"get_job",
         {{"jobId", nullptr}},
         "Invalid argument `jobId` for command `get_job`: invalid type: null, expected a string"},
        {"get_job",
         {{"jobId", 7}},
         "Invalid argument `jobId` for command `get_job`: invalid type: integer `7`, expected a "
         "string"},
        {"get_job", json::array(),
         "Invalid argument `jobId` for command `get_job`: missing required key"},
        {"get_backup_history",
         {{"jobId", 3}},
         "Invalid argument `jobId` for command `get_backup_history`: invalid type: integer `3`, "
         "expected a string"},
        {"get_backup_history",
         {{"limit", -1}},
         "Invalid argument `limit` for command `get_backup_history`: invalid value: integer `-1`, "
         "expected u64"},
        {"set_upload_speed_limit",
         {{"kbps", 4294967296ull}},
         "Invalid argument `kbps` for command `set_upload_speed_limit`: invalid value: integer "
         "`4294967296`, expected u32"},
        {"set_upload_speed_limit",
         {{"kbps", 2.5}},
         "Invalid argument `kbps` for command `set_upload_speed_limit`: invalid type: floating "
         "point `2.5`, expected u32"},
        {"set_upload_speed_limit", json::parse(R"({"kbps": 1e3})"),
         "Invalid argument `kbps` for command `set_upload_speed_limit`: invalid type: floating "
         "point `1000.0`, expected u32"},
        {"set_upload_speed_limit",
         {{"kbps", "5"}},
         "Invalid argument `kbps` for command `set_upload_speed_limit`: invalid type: string "
         "\"5\", expected u32"},
        {"toggle_desktop_notifications",
         {{"enabled", "true"}},
         "Invalid argument `enabled` for command `toggle_desktop_notifications`: invalid type: "
         "string \"true\", expected a boolean"},
        {"toggle_desktop_notifications",
         {{"enabled", nullptr}},
         "Invalid argument `enabled` for command `toggle_desktop_notifications`: invalid type: "
         "null, expected a boolean"},
        // The first failure in table order is the one reported.
        {"create_job",
         {{"sourcePath", 1}},
         "Invalid argument `name` for command `create_job`: missing required key"},
        {"create_job",
         {{"name", "n"}, {"sourcePath", "/s"}, {"destinationPath", false}},
         "Invalid argument `destinationPath` for command `create_job`: invalid type: boolean "
         "`false`, expected a string"},
        {"update_job",
         {{"job", nullptr}},
         "Invalid argument `job` for command `update_job`: invalid type: null, expected struct "
         "Record"},
        {"update_job",
         {{"job", {{"name", "x"}}}},
         "Invalid argument `job` for command `update_job`: missing field `id`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto answer = call(dispatcher, c.command, c.args);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().message, c.error);
    }
}

TEST_F(EchoDispatcher, MatchesNamesExactly) {
    for (std::string name : {"Get_Jobs", "get_jobs ", "get-jobs", "get_job_", "get", ""}) {
        SCOPED_TRACE("[" + name + "]");
        auto answer = call(dispatcher, name, json::object());
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().message, "Command `" + name + "` not found");
    }
}

TEST(Dispatcher, TableNameWithoutBodyIsUnknown) {
    Dispatcher dispatcher;
    auto answer = call(dispatcher, "start_backup", {{"jobId", "j"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "Command `start_backup` not found");
    EXPECT_FALSE(dispatcher.register_command("not_a_command", {}).has_value());
    ASSERT_TRUE(dispatcher.register_command("get_jobs", {}).has_value());
    EXPECT_FALSE(dispatcher.register_command("get_jobs", {}).has_value());
}

TEST(Dispatcher, SynchronousCommandsAnswerOnTheCallersThreadOthersDoNot) {
    Dispatcher dispatcher;
    auto thread_body = [](const CommandArgs&) -> Result<ordered_json> {
        std::ostringstream id;
        id << std::this_thread::get_id();
        return ordered_json(id.str());
    };
    ASSERT_TRUE(dispatcher.register_command("reset_settings", thread_body).has_value());
    ASSERT_TRUE(dispatcher.register_command("get_jobs", thread_body).has_value());
    std::ostringstream self;
    self << std::this_thread::get_id();

    bool answered = false;
    dispatcher.invoke("reset_settings", json::object(), [&](Result<ordered_json> answer) {
        answered = true;
        EXPECT_EQ(answer.value(), self.str());
    });
    EXPECT_TRUE(answered);  // before invoke returned
    EXPECT_NE(call(dispatcher, "get_jobs", json::object()).value(), self.str());
}

TEST(Dispatcher, RunsCommandsConcurrentlyAndLosesNoAnswer) {
    Dispatcher dispatcher;
    // The first command finishes only once the second has been answered:
    // with one command at a time this would time out.
    std::atomic<bool> cancel_answered = false;
    ASSERT_TRUE(
        dispatcher
            .register_command(
                "start_backup",
                [&](const CommandArgs&) -> Result<ordered_json> {
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (!cancel_answered && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    return ordered_json(cancel_answered.load());
                })
            .has_value());
    ASSERT_TRUE(dispatcher
                    .register_command("cancel_backup",
                                      [&](const CommandArgs& args) -> Result<ordered_json> {
                                          return ordered_json(args.text("jobId"));
                                      })
                    .has_value());

    std::mutex mutex;
    std::vector<std::string> order;
    auto collect = [&](std::string tag) {
        return [&, tag](Result<ordered_json> answer) {
            std::lock_guard lock(mutex);
            order.push_back(tag + "=" + answer.value().dump());
            if (tag == "cancel") cancel_answered = true;
        };
    };
    dispatcher.invoke("start_backup", {{"jobId", "a"}}, collect("start"));
    dispatcher.invoke("cancel_backup", {{"jobId", "a"}}, collect("cancel"));
    // Many more in flight at once: every one answers exactly once.
    for (int i = 0; i < 200; ++i) {
        dispatcher.invoke("cancel_backup", {{"jobId", std::to_string(i)}}, collect("n"));
    }
    dispatcher.wait_idle();
    ASSERT_EQ(order.size(), 202u);
    // Answers come in completion order: the held-up start comes after the cancel.
    auto pos = [&](const std::string& entry) {
        return std::find(order.begin(), order.end(), entry) - order.begin();
    };
    EXPECT_LT(pos("cancel=\"a\""), pos("start=true"));
}

TEST(Dispatcher, AnswersAThrowingBodyWithAnErrorText) {
    Dispatcher dispatcher;
    ASSERT_TRUE(dispatcher
                    .register_command("get_jobs",
                                      [](const CommandArgs&) -> Result<ordered_json> {
                                          throw std::runtime_error("disk on fire");
                                      })
                    .has_value());
    ASSERT_TRUE(dispatcher
                    .register_command("get_health_summary",
                                      [](const CommandArgs&) -> Result<ordered_json> { throw 42; })
                    .has_value());
    ASSERT_TRUE(dispatcher
                    .register_command("get_startup_warnings",
                                      [](const CommandArgs& args) -> Result<ordered_json> {
                                          // Reading an undeclared argument is a bug, not a crash.
                                          return ordered_json(args.text("jobId"));
                                      })
                    .has_value());
    auto first = call(dispatcher, "get_jobs", json::object());
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "Internal error in command get_jobs: disk on fire");
    auto second = call(dispatcher, "get_health_summary", json::object());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "Internal error in command get_health_summary");
    EXPECT_FALSE(call(dispatcher, "get_startup_warnings", json::object()).has_value());
}

TEST(Dispatcher, ErrorTextsReachTheCallerUnchanged) {
    Dispatcher dispatcher;
    const std::string text = "Source folder not found: /x\n\nCheck that the drive is connected.";
    ASSERT_TRUE(dispatcher
                    .register_command("get_jobs",
                                      [&](const CommandArgs&) -> Result<ordered_json> {
                                          return make_error(text);
                                      })
                    .has_value());
    auto answer = call(dispatcher, "get_jobs", json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, text);
}

TEST(Guarded, APanicInsideMarksTheStatePoisonedForGood) {
    Guarded<BackupState> state;
    auto inserted = state.with_locked([](BackupState& s) {
        s.cancel_tokens["job"] = std::stop_source();
        return s.cancel_tokens.size();
    });
    ASSERT_TRUE(inserted.has_value());
    EXPECT_EQ(inserted.value(), 1u);

    EXPECT_THROW(state.with_locked([](BackupState&) { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_TRUE(state.is_poisoned());
    auto after = state.with_locked([](BackupState& s) { return s.cancel_tokens.size(); });
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message, "poisoned lock: another task failed inside");
}

TEST(StopHandle, StopsOnDropAndOnReplacementOnlyOnce) {
    int stops = 0;
    {
        StopHandle handle([&] { ++stops; });
        StopHandle moved = std::move(handle);
        EXPECT_EQ(stops, 0);
    }
    EXPECT_EQ(stops, 1);

    WatcherState state;
    int first = 0, second = 0;
    state.stop_handles["job"] = StopHandle([&] { ++first; });
    state.stop_handles["job"] = StopHandle([&] { ++second; });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    state.stop_handles.erase("job");
    EXPECT_EQ(second, 1);
}

TEST(AnswerChannel, DeliversOneAnswerAndTimesOut) {
    AnswerChannel channel;
    std::stop_source stop;
    EXPECT_EQ(channel.receive(stop.get_token(), std::chrono::milliseconds(5)), std::nullopt);

    std::thread sender([&] { EXPECT_TRUE(channel.send("proceed")); });
    EXPECT_EQ(channel.receive(stop.get_token(), std::chrono::seconds(10)), "proceed");
    sender.join();

    AnswerChannel closed;
    closed.close();
    EXPECT_FALSE(closed.send("abort"));

    AnswerChannel stopped;
    std::thread stopper([&] { stop.request_stop(); });
    EXPECT_EQ(stopped.receive(stop.get_token(), std::chrono::seconds(10)), std::nullopt);
    stopper.join();
}

}  // namespace
}  // namespace fv::shell
