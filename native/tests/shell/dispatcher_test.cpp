/*
 * Exercises the command dispatcher through its public calls: a command is registered with its
 * declared arguments and a body, invoked by name with JSON, and answered through a callback. The
 * fixture's tests register bodies that send back what they decoded, so an answer can be compared
 * directly with the arguments sent. The other tests build a dispatcher of their own and look at
 * the command table, refused declarations, threads, concurrency and failing bodies. A command must
 * be registered before it is invoked, since a table name without a body is answered as not found.
 * Where a single answer is wanted, `call` turns the callback into a blocking wait.
 */
#include "shell/dispatcher.hpp"
#include "shell/test_context.hpp"
#include "util/time.hpp"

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
    // The answer may arrive on this thread before `invoke` returns, or later on another thread. A
    // promise covers both: a value set early simply makes the wait below end at once.
    std::promise<Result<ordered_json>> promise;
    auto future = promise.get_future();
    dispatcher.invoke(name, std::move(args), [&promise](Result<ordered_json> answer) {
        promise.set_value(std::move(answer));
    });
    // The limit turns a lost answer into a failure that names the command. ADD_FAILURE does not
    // leave the function, so an error is returned as well and the caller's own checks still have a
    // result to look at.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to " << name;
        return make_error("no answer");
    }
    return future.get();
}

// A record standing in for a stored one: an object with a required "id".
struct Record {
    std::string id;
};
Result<Record> read_record(fv::json::Reader& reader) {
    Record record;
    // `true` marks `id` as required. The name given here appears in the refusals tested below: a
    // null record gives "expected struct Record", while an object lacking the key gives "missing
    // field `id`".
    TRY(fv::json::read_struct(reader, "struct Record",
                              {{"id", true, [&](fv::json::Reader& r) -> Result<void> {
                                    record.id = TRY(r.read_string());
                                    return ok();
                                }}}));
    return record;
}

// Echoes what the body received, so decoding can be checked for every kind.
ordered_json echo(std::span<const ArgSpec> declared, const CommandArgs& args) {
    // Keys are added in declaration order, which is also the order used by the expected objects in
    // the tests.
    ordered_json out = ordered_json::object();
    for (const ArgSpec& arg : declared) {
        switch (arg.kind) {
            case ArgKind::Text:
                out[arg.key] = args.text(arg.key);
                break;
            case ArgKind::OptionalText:
                // An optional argument that was left out and one sent as null both end up as null
                // here, so the key is present in the answer either way.
                out[arg.key] = fv::json::or_null(args.optional_text(arg.key));
                break;
            case ArgKind::Bool:
                out[arg.key] = args.boolean(arg.key);
                break;
            case ArgKind::OptionalU32:
                out[arg.key] = fv::json::or_null(args.optional_u32(arg.key));
                break;
            case ArgKind::OptionalU64:
                out[arg.key] = fv::json::or_null(args.optional_u64(arg.key));
                break;
            case ArgKind::Record:
                // Only the id is echoed, so `{"job": {"id": "j1"}}` is answered with `{"job":
                // "j1"}`.
                out[arg.key] = args.record<Record>(arg.key).id;
                break;
        }
    }
    return out;
}

// Commands declared with each kind of argument, answering what they decoded.
class EchoDispatcher : public ::testing::Test {
protected:
    // The names are real ones because the dispatcher refuses a name outside its table. Between
    // them the declarations use the six argument kinds that `echo` handles; a new kind needs both
    // a case there and a command here.
    void SetUp() override {
        declare("get_jobs", {});
        declare("reset_settings", {});
        declare("get_job", {text_arg("jobId")});
        declare("delete_job", {text_arg("jobId")});
        declare("create_job",
                {text_arg("name"), text_arg("sourcePath"), optional_text_arg("destinationPath")});
        declare("update_job", {record_arg<Record>("job", read_record)});
        declare("get_backup_history", {optional_text_arg("jobId"), optional_u64_arg("limit")});
        declare("set_upload_speed_limit", {optional_u32_arg("kbps")});
        declare("toggle_desktop_notifications", {bool_arg("enabled")});
        declare("toggle_cloud_destination",
                {text_arg("jobId"), text_arg("destinationId"), bool_arg("enabled")});
        declare("start_restore",
                {text_arg("jobId"), optional_text_arg("restoreTo"),
                 optional_text_arg("conflictResolution"), optional_text_arg("encryptionPassword")});
    }
    void declare(std::string_view name, std::vector<ArgSpec> args) {
        // The body needs the declaration when it runs, but `args` is moved into the command below,
        // before the lambda is built. The lambda therefore captures this separate copy.
        std::vector<ArgSpec> copy = args;
        // A failed ASSERT_TRUE returns from `declare` only, so `SetUp` carries on with the next
        // command. GoogleTest then skips the test body, because a fatal failure was recorded
        // during set-up.
        ASSERT_TRUE(dispatcher
                        .register_command({name, std::move(args),
                                           [copy](const CommandContext&, const CommandArgs& a) {
                                               return Result<ordered_json>(echo(copy, a));
                                           }})
                        .has_value());
    }
    // Must stay above `dispatcher`: members are built in order and destroyed in reverse, so the
    // context exists before the dispatcher is given it and is still there while the dispatcher
    // shuts down.
    test::TestContext ctx;
    Dispatcher dispatcher{ctx.context};
};

// A body that answers `value`.
CommandBody answering(ordered_json value) {
    // The lambda keeps its own copy of the value, so the body can be stored, copied and run
    // repeatedly with the same answer.
    return
        [value](const CommandContext&, const CommandArgs&) { return Result<ordered_json>(value); };
}

// Adding or removing a command means changing the count here, and making one synchronous means
// changing the expected set. A repeated name is reported by the failed insert and would also lower
// the count, since the set holds distinct names only.
TEST(CommandTable, HoldsTheFortyTwoNamesOnceWithTwoSynchronous) {
    std::set<std::string_view> names;
    std::set<std::string_view> sync;
    for (const auto& command : all_commands()) {
        EXPECT_TRUE(names.insert(command.name).second) << command.name;
        if (command.mode == CommandMode::Sync) sync.insert(command.name);
    }
    EXPECT_EQ(names.size(), 42u);
    EXPECT_EQ(sync, (std::set<std::string_view>{"reset_settings", "get_startup_warnings"}));
}

TEST_F(EchoDispatcher, DecodesArgumentsByTheirDeclaration) {
    struct Case {
        std::string command;
        json args;
        ordered_json expected;
    };
    // The rows pin the edges of decoding. Undeclared keys are dropped, blank text is passed on
    // untouched, and a command without arguments accepts an array or null in place of an object.
    // The largest values must survive unchanged: 4294967295 for u32 and 18446744073709551615 for
    // u64, which a detour through a signed or floating point number would damage.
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
        // All rows share the same assertions, so the trace is what tells which row failed.
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto answer = call(dispatcher, c.command, c.args);
        // A fatal check, because `value()` below may only be read from an answer that holds one.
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
    // Whole messages are compared because callers receive them as they are. A missing key and an
    // explicit null are told apart, and an array counts as having no keys. 4294967296 is one past
    // the u32 range and gives "invalid value", a matter of range. `1e3` gives "invalid type"
    // although it equals 1000, because JSON numbers with an exponent are parsed as floating point.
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
    // Near misses of registered names: other case, a trailing blank, a hyphen, one character too
    // many, and a bare prefix. None is trimmed, folded or completed, and the message repeats the
    // name just as it was sent.
    for (std::string name : {"Get_Jobs", "get_jobs ", "get-jobs", "get_job_", "get", ""}) {
        // The brackets make a trailing blank visible in the trace.
        SCOPED_TRACE("[" + name + "]");
        auto answer = call(dispatcher, name, json::object());
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().message, "Command `" + name + "` not found");
    }
}

TEST_F(EchoDispatcher, RefusesArgumentsNestedBeyondTheReadersLimit) {
    // 50,000 levels in one message once crashed the process while the
    // arguments were re-serialised; the reader's nesting limit answers first.
    std::string deep = "{\"job\":";
    // As many brackets are closed as opened, so the text is well-formed JSON and its depth is the
    // only reason to refuse it.
    for (int i = 0; i < 50'000; ++i) deep += '[';
    for (int i = 0; i < 50'000; ++i) deep += ']';
    deep += '}';
    // The nested value sits under `job`, which `update_job` declares and `get_job` does not. Both
    // must refuse it, so the limit holds for the whole message and not just for declared
    // arguments. That is also why the error speaks of the arguments as a whole and names no key.
    for (std::string command : {"update_job", "get_job"}) {
        SCOPED_TRACE(command);
        std::promise<Result<ordered_json>> promise;
        // The text is handed over unparsed so that the dispatcher's own reader meets the nesting.
        // `call` would not do, since it takes a JSON value that has already been built.
        dispatcher.invoke_text(command, deep,
                               [&](Result<ordered_json> answer) { promise.set_value(answer); });
        auto answer = promise.get_future().get();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().message,
                  "Invalid arguments for command `" + command + "`: recursion limit exceeded");
    }
    // A command without arguments never reads them.
    EXPECT_EQ(call(dispatcher, "get_jobs", json::object()).value(), ordered_json::object());
}

TEST(CommandRegistry, RefusesADeclarationThatDoesNotFit) {
    test::TestContext ctx;
    Dispatcher dispatcher(ctx.context);
    // A working reader taken from a record argument, used in the last row, where it is attached to
    // a text argument.
    auto reader = record_arg<Record>("job", read_record).read_record;
    struct Case {
        std::string what;
        Command command;
        std::string error;
    };
    // Each row has a single defect, so its message can only come from the check it is meant for.
    // One dispatcher serves all the rows, because a refused declaration must leave nothing behind.
    const Case cases[] = {
        {"a name outside the table",
         {"not_a_command", {}, answering(1)},
         "No such command: not_a_command"},
        {"no body", {"get_jobs", {}, {}}, "Command `get_jobs` has no body"},
        {"a key declared twice",
         {"get_job", {text_arg("jobId"), optional_text_arg("jobId")}, answering(1)},
         "Command `get_job` declares `jobId` twice"},
        {"an empty key",
         {"get_job", {text_arg("")}, answering(1)},
         "Command `get_job` declares an empty key"},
        {"a record without its reader",
         {"update_job", {ArgSpec{"job", ArgKind::Record}}, answering(1)},
         "Command `update_job` argument `job`: a reader belongs to a record argument, and only "
         "there"},
        {"a reader on a text argument",
         {"get_job", {ArgSpec{"jobId", ArgKind::Text, reader}}, answering(1)},
         "Command `get_job` argument `jobId`: a reader belongs to a record argument, and only "
         "there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto registered = dispatcher.register_command(c.command);
        ASSERT_FALSE(registered.has_value());
        EXPECT_EQ(registered.error().message, c.error);
    }
    // `get_jobs` was refused above for want of a body. That it can be registered now shows that a
    // refusal does not use up the name.
    ASSERT_TRUE(dispatcher.register_command({"get_jobs", {}, answering(1)}).has_value());
    auto twice = dispatcher.register_command({"get_jobs", {}, answering(2)});
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message, "Command registered twice: get_jobs");
    // The first body answers 1 and the second 2, so this also shows that the refused registration
    // did not replace the body already in place.
    EXPECT_EQ(call(dispatcher, "get_jobs", json::object()).value(), 1);
}

TEST(CommandRegistry, StopsTheProgramOnAMismatchAtStartUp) {
    test::TestContext ctx;
    Dispatcher dispatcher(ctx.context);
    // `must_register` ends the process instead of returning an error, so GoogleTest runs the
    // statement in a child process and matches what it writes to stderr. The expected text is a
    // regular expression: any special characters added to it need escaping.
    EXPECT_DEATH(
        must_register(dispatcher, {"get_job", {text_arg("a"), text_arg("a")}, answering(1)}),
        "command declaration refused: Command `get_job` declares `a` twice");
}

TEST(Dispatcher, BodiesReceiveTheApplicationsContext) {
    test::TestContext ctx;
    Dispatcher dispatcher(ctx.context);
    // A fixed time makes the answer exact: only a body that reads the context's clock can return
    // 2030-06-01T00:00:00+00:00, as the system clock would give another date.
    ctx.clock.set_utc(std::chrono::sys_days{std::chrono::year{2030} / 6 / 1});
    ASSERT_TRUE(dispatcher
                    .register_command({"get_jobs",
                                       {},
                                       [](const CommandContext& c, const CommandArgs&) {
                                           c.events.emit("seen", ordered_json(1));
                                           return Result<ordered_json>(
                                               format_rfc3339(c.clock.now_utc()));
                                       }})
                    .has_value());
    EXPECT_EQ(call(dispatcher, "get_jobs", json::object()).value(), "2030-06-01T00:00:00+00:00");
    // The body emits before it returns its answer, so the event is already recorded once `call`
    // comes back.
    ASSERT_EQ(ctx.app.events.size(), 1u);
    EXPECT_EQ(ctx.app.events[0].first, "seen");
}

TEST(Dispatcher, TableNameWithoutBodyIsUnknown) {
    test::TestContext ctx;
    Dispatcher dispatcher(ctx.context);
    // `start_backup` is a valid table name, as a later test registers it, but it has no body here.
    // The caller gets the same text as for a name that does not exist.
    auto answer = call(dispatcher, "start_backup", {{"jobId", "j"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "Command `start_backup` not found");
}

TEST(Dispatcher, SynchronousCommandsAnswerOnTheCallersThreadOthersDoNot) {
    test::TestContext ctx;
    Dispatcher dispatcher(ctx.context);
    // The body answers with the id of the thread it runs on. The id goes through a stream because
    // the standard offers no direct conversion to a string.
    auto thread_body = [](const CommandContext&, const CommandArgs&) -> Result<ordered_json> {
        std::ostringstream id;
        id << std::this_thread::get_id();
        return ordered_json(id.str());
    };
    ASSERT_TRUE(dispatcher.register_command({"reset_settings", {}, thread_body}).has_value());
    ASSERT_TRUE(dispatcher.register_command({"get_jobs", {}, thread_body}).has_value());
    std::ostringstream self;
    self << std::this_thread::get_id();

    // A plain bool is enough: `reset_settings` is synchronous, so its callback runs on this
    // thread, inside `invoke`.
    bool answered = false;
    dispatcher.invoke("reset_settings", json::object(), [&](Result<ordered_json> answer) {
        answered = true;
        EXPECT_EQ(answer.value(), self.str());
    });
    EXPECT_TRUE(answered);  // before invoke returned
    EXPECT_NE(call(dispatcher, "get_jobs", json::object()).value(), self.str());
}

TEST(Dispatcher, RunsCommandsConcurrentlyAndLosesNoAnswer) {
    test::TestContext ctx;
    Dispatcher dispatcher(ctx.context);
    // The first command finishes only once the second has been answered:
    // with one command at a time this would time out.
    std::atomic<bool> cancel_answered = false;
    ASSERT_TRUE(
        dispatcher
            .register_command(
                {"start_backup",
                 {},
                 [&](const CommandContext&, const CommandArgs&) -> Result<ordered_json> {
                     // The deadline keeps the body from waiting for ever. If the cancel is never
                     // answered, the loop ends with the flag unset and the command answers false
                     // instead of true.
                     auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                     while (!cancel_answered && std::chrono::steady_clock::now() < deadline) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     }
                     return ordered_json(cancel_answered.load());
                 }})
            .has_value());
    ASSERT_TRUE(dispatcher
                    .register_command({"cancel_backup",
                                       {text_arg("jobId")},
                                       [&](const CommandContext&,
                                           const CommandArgs& args) -> Result<ordered_json> {
                                           return ordered_json(args.text("jobId"));
                                       }})
                    .has_value());

    // Callbacks can arrive on several threads at once, so `order` is changed only under this
    // mutex.
    std::mutex mutex;
    std::vector<std::string> order;
    auto collect = [&](std::string tag) {
        // `tag` is copied because the parameter is gone when the callback runs. The mutex, the
        // list and the flag are held by reference, so they must live until the last callback has
        // finished.
        return [&, tag](Result<ordered_json> answer) {
            std::lock_guard lock(mutex);
            // `dump` keeps JSON quoting, so a text answer is recorded as `cancel="a"` and a
            // boolean one as `start=true`.
            order.push_back(tag + "=" + answer.value().dump());
            // Set after the push and under the same lock. The waiting body cannot be released
            // before the cancel is in the list, which makes the order checked at the end certain
            // rather than likely.
            if (tag == "cancel") cancel_answered = true;
        };
    };
    // `jobId` is not declared for `start_backup` here, so it is ignored.
    dispatcher.invoke("start_backup", {{"jobId", "a"}}, collect("start"));
    dispatcher.invoke("cancel_backup", {{"jobId", "a"}}, collect("cancel"));
    // Many more in flight at once: every one answers exactly once.
    for (int i = 0; i < 200; ++i) {
        // The tag `n` leaves the flag alone and keeps these entries apart from `cancel="a"`.
        dispatcher.invoke("cancel_backup", {{"jobId", std::to_string(i)}}, collect("n"));
    }
    // Needed before `order` is read without the lock, and before the locals used by the callbacks
    // go out of scope. The expected size is the two commands above plus the 200 from the loop.
    dispatcher.wait_idle();
    ASSERT_EQ(order.size(), 202u);
    // Answers come in completion order: the held-up start comes after the cancel.
    auto pos = [&](const std::string& entry) {
        return std::find(order.begin(), order.end(), entry) - order.begin();
    };
    EXPECT_LT(pos("cancel=\"a\""), pos("start=true"));
}

TEST(Dispatcher, AnswersAThrowingBodyWithAnErrorText) {
    test::TestContext ctx;
    Dispatcher dispatcher(ctx.context);
    ASSERT_TRUE(dispatcher
                    .register_command(
                        {"get_jobs",
                         {},
                         [](const CommandContext&, const CommandArgs&) -> Result<ordered_json> {
                             throw std::runtime_error("disk on fire");
                         }})
                    .has_value());
    // An int does not derive from std::exception and so has no text to quote. The answer then
    // names the command and nothing more.
    ASSERT_TRUE(dispatcher
                    .register_command({"get_health_summary",
                                       {},
                                       [](const CommandContext&, const CommandArgs&)
                                           -> Result<ordered_json> { throw 42; }})
                    .has_value());
    // This command is synchronous, so the body fails on the caller's own thread. The failure must
    // still arrive as an answer and not escape from `invoke`.
    ASSERT_TRUE(dispatcher
                    .register_command({"get_startup_warnings",
                                       {},
                                       [](const CommandContext&,
                                          const CommandArgs& args) -> Result<ordered_json> {
                                           // Reading an undeclared argument is a bug, not a crash.
                                           return ordered_json(args.text("jobId"));
                                       }})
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
    test::TestContext ctx;
    Dispatcher dispatcher(ctx.context);
    // The blank line inside the text would expose any trimming or joining of lines. An error that
    // a body returns is passed on as it is, unlike a thrown one, which gains the "Internal error
    // in command" prefix.
    const std::string text = "Source folder not found: /x\n\nCheck that the drive is connected.";
    ASSERT_TRUE(dispatcher
                    .register_command({"get_jobs",
                                       {},
                                       [&](const CommandContext&, const CommandArgs&)
                                           -> Result<ordered_json> { return make_error(text); }})
                    .has_value());
    auto answer = call(dispatcher, "get_jobs", json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, text);
}

}  // namespace
}  // namespace fv::shell
