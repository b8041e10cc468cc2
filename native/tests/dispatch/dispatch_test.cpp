// Drives the fv-dispatch harness through its line protocol, with a private
// configuration folder.
#include "support/temp_dir.hpp"

#include "cloud/secret_service.hpp"
#include "cloud/token_store.hpp"
#include "support/private_keyring.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

// Tests build a batch of JSON requests, one per line, feed the whole batch to a spawned child
// process and then compare the parsed answers by id. Because run_dispatch returns only after the
// child has exited, anything seen in a later run must have been stored on disk or in the keyring.
// A ScopedConfigHome has to exist before the first run and outlive the last, since the child
// inherits this process's environment through environ. The trigger tests start from a config file
// written beforehand instead of creating their jobs by command.
extern char** environ;

namespace {

using nlohmann::json;

// Answers are looked up by id rather than by position, so a test need not depend on the order in
// which the child finishes its requests.
struct DispatchRun {
    std::vector<json> lines;  // stdout, one JSON value per line
    int exit_code = -1;

    // The answer line for request `id`.
    json answer(const json& id) const {
        // The first match wins. The contains check must come first, because reading an absent key
        // from a const json is not allowed. A null id matches only a line that carries an explicit
        // "id": null.
        for (const auto& line : lines) {
            if (line.contains("id") && line["id"] == id) return line;
        }
        // A missing answer becomes JSON null. Indexing that returned value with a key turns it
        // into an object and gives null, so it does not throw.
        return nullptr;
    }
    std::vector<json> events(std::string_view name) const {
        std::vector<json> out;
        for (const auto& line : lines) {
            if (line.contains("event") && line["event"] == name) out.push_back(line);
        }
        return out;
    }
};

// Runs fv-dispatch with `input` on stdin (then closed) and collects stdout.
// The environment (XDG_CONFIG_HOME) is this process's.
DispatchRun run_dispatch(const std::string& input, std::vector<std::string> extra_args = {}) {
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps the child from inheriting the parent's pipe ends. If the child held its own
    // copy of in_pipe[1], it would never see end of input. The copies made by dup2 for descriptors
    // 0 and 1 do not carry the flag and stay open.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

    std::vector<std::string> args = {FV_DISPATCH_PATH};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The pointers refer to the strings inside args, so args must not change or go away before the
    // spawn. The list needs a closing null pointer, and its first entry is the program path.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, hence the check on rc
    // further down.
    int rc = posix_spawn(&pid, FV_DISPATCH_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here before rc is checked, so both outcomes share it. As long as
    // the parent kept out_pipe[1] open, the read loop below would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        ADD_FAILURE() << "spawn failed: " << rc;
        close(in_pipe[1]);
        close(out_pipe[0]);
        return {};
    }
    // Small inputs fit the pipe buffer, so writing everything first is safe.
    std::size_t written = 0;
    // write may accept only part of the data, so the loop continues from the count already
    // written. An interrupted call is repeated; any other failure ends the writing and leaves the
    // verdict to the caller's checks.
    while (written < input.size()) {
        ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Closing the write end is what tells the child that input has ended. It has to happen before
    // the read loop, or the child would wait for more requests while the parent waits for its
    // output to end.
    close(in_pipe[1]);

    std::string output;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);

    DispatchRun run;
    int status = 0;
    // The child is reaped only after its output has been drained; waiting earlier could hang if it
    // were blocked on a full pipe.
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, so a crash cannot pass as exit code 0.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        // A last line without a newline still counts. For the five characters {}\n{} the first
        // pass takes 0 to 2 and sets start to 3, the second finds no newline, takes 3 to 5 and
        // sets start to 6, which ends the loop. A trailing newline adds no empty line.
        if (end == std::string::npos) end = output.size();
        std::string text = output.substr(start, end - start);
        // With exceptions switched off, bad text gives a discarded value. It is reported and still
        // stored, so the line counts that tests assert include it.
        auto value = json::parse(text, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << "not JSON: " << text;
        run.lines.push_back(value);
        start = end + 1;
    }
    return run;
}

// dump without an indent writes no line breaks and escapes those inside strings, so a request
// stays on one line. request(1, "get_jobs") gives {"args":{},"cmd":"get_jobs","id":1} and a
// newline.
std::string request(const json& id, std::string_view cmd, const json& args = json::object()) {
    return json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
}

TEST(FvDispatch, AnswersEveryLineAndExitsWhenInputEnds) {
    fv::test::ScopedConfigHome home;
    std::string input =
        request(1, "no_such_command") + "\n" + "not json\n" + request("two", "Get_Jobs");
    DispatchRun run = run_dispatch(input);
    EXPECT_EQ(run.exit_code, 0);
    // The input has four lines, but the blank one after the first request gets no answer.
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.answer(1), (json{{"id", 1}, {"error", "Command `no_such_command` not found"}}));
    // Command names are case-sensitive: get_jobs, used in the next test, is a known command.
    EXPECT_EQ(run.answer("two")["error"], "Command `Get_Jobs` not found");
    // Text that cannot be parsed yields no id to echo, so its answer carries a null id.
    EXPECT_EQ(run.answer(nullptr).count("error"), 1u);
}

TEST(FvDispatch, DeeplyNestedArgumentsAreAnsweredNotFatal) {
    fv::test::ScopedConfigHome home;
    std::string deep_args = R"({"job":)";
    // The brackets are balanced, so the line is well-formed JSON and only its depth of 50,000
    // arrays can make it fail.
    for (int i = 0; i < 50'000; ++i) deep_args += '[';
    for (int i = 0; i < 50'000; ++i) deep_args += ']';
    deep_args += "}";
    std::string input =
        R"({"id":1,"cmd":"update_job","args":)" + deep_args + "}\n" + request(2, "get_jobs");
    DispatchRun run = run_dispatch(input);
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 2u);
    // The request names id 1, yet the answer is expected under null because the line is refused as
    // a whole. The following request must still be served.
    EXPECT_EQ(run.answer(nullptr)["error"], "fv-dispatch: recursion limit exceeded");
    EXPECT_EQ(run.answer(2), (json{{"id", 2}, {"ok", json::array()}}));
}

TEST(FvDispatch, EmptyInputExitsAtOnce) {
    fv::test::ScopedConfigHome home;
    DispatchRun run = run_dispatch("");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.lines.empty());
}

TEST(FvDispatch, RunsRealCommandsOverThePrivateConfigurationFolder) {
    fv::test::ScopedConfigHome home;
    std::string input;
    for (int i = 0; i < 8; ++i) {
        input += request(i, "create_job",
                         {{"name", "job" + std::to_string(i)},
                          {"sourcePath", "/src"},
                          {"destinationPath", "/dst"}});
    }
    // The two paths differ only in case, and the expected error shows that they count as the same
    // folder.
    input += request("bad", "create_job",
                     {{"name", "x"}, {"sourcePath", "/A"}, {"destinationPath", "/a"}});
    input += request("args", "get_job", {{"jobId", 5}});
    input += request("sync", "get_startup_warnings");
    DispatchRun first = run_dispatch(input, {"--setup"});
    EXPECT_EQ(first.exit_code, 0);
    // Eight creates, the two failing requests and the warnings query make eleven answers.
    ASSERT_EQ(first.lines.size(), 11u);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(first.answer(i)["ok"]["name"], "job" + std::to_string(i));
    }
    EXPECT_EQ(first.answer("bad")["error"], "Source and destination cannot be the same folder");
    EXPECT_EQ(first.answer("args")["error"],
              "Invalid argument `jobId` for command `get_job`: invalid type: integer `5`, "
              "expected a string");
    EXPECT_EQ(first.answer("sync")["ok"], (json{{"configRecovery", "ok"}}));

    // A second run sees every job the concurrent creates saved.
    DispatchRun second = run_dispatch(request(1, "get_jobs"));
    ASSERT_EQ(second.lines.size(), 1u);
    EXPECT_EQ(second.answer(1)["ok"].size(), 8u);
    EXPECT_TRUE(std::filesystem::exists(home.path() / "config" / "FerroVane" / "config.json"));
}

TEST(FvDispatch, CloudCommandsKeepRefreshTokensInTheKeyring) {
    // The keyring is set up before any run, because the child and the SecretServiceStore used
    // below must reach the same one.
    fv::test::PrivateKeyring::instance();
    fv::test::ScopedConfigHome home;
    auto config_path = home.path() / "config" / "FerroVane" / "config.json";
    DispatchRun created = run_dispatch(request(
        1, "create_job", {{"name", "j"}, {"sourcePath", "/src"}, {"destinationPath", "/dst"}}));
    // The generated job id is needed by the cloud requests that follow.
    std::string job = created.answer(1)["ok"]["id"];

    // These requests also pin the order of checks. "nojob" has both an unknown job and an unknown
    // provider and must report the job, while "missing" lacks several arguments and must name
    // provider first. "google_drive" is the accepted spelling; "GoogleDrive" is refused.
    DispatchRun first =
        run_dispatch(request("add", "add_cloud_destination",
                             {{"jobId", job},
                              {"provider", "google_drive"},
                              {"name", "Drive"},
                              {"folderPath", "/B"},
                              {"refreshToken", "1//secret-token"}}) +
                     request("stored", "add_cloud_destination",
                             {{"jobId", job},
                              {"provider", "GoogleDrive"},
                              {"name", "x"},
                              {"folderPath", "x"},
                              {"refreshToken", "x"}}) +
                     request("nojob", "add_cloud_destination",
                             {{"jobId", "nope"},
                              {"provider", "nope"},
                              {"name", "x"},
                              {"folderPath", "x"},
                              {"refreshToken", "x"}}) +
                     request("missing", "add_cloud_destination", {{"jobId", job}}) +
                     request("connect", "connect_cloud_provider", {{"provider", "onedrive"}}) +
                     request("toggle", "toggle_cloud_destination",
                             {{"jobId", job}, {"destinationId", "nope"}, {"enabled", false}}) +
                     request("save", "save_cloud_credentials",
                             {{"googleClientId", "id.apps"}, {"googleClientSecret", "s"}}));
    EXPECT_TRUE(first.answer("add")["ok"].is_null()) << first.answer("add");
    EXPECT_EQ(first.answer("stored")["error"], "Unknown provider");
    EXPECT_EQ(first.answer("nojob")["error"], "Job not found");
    EXPECT_TRUE(first.answer("missing")["error"].get<std::string>().starts_with(
        "Invalid argument `provider` for command `add_cloud_destination`"))
        << first.answer("missing");
    EXPECT_EQ(first.answer("connect")["error"], "Unsupported provider");
    EXPECT_EQ(first.answer("toggle")["error"], "Destination not found");

    json stored = json::parse(fv::test::read_file(config_path));
    // Keys in the saved file use snake_case, unlike the camelCase arguments of the commands.
    json destination = stored["jobs"][0]["cloud_destinations"][0];
    std::string id = destination["id"];
    // The file holds only a reference built from the destination id; an id of abc would give
    // keyring:cloud_abc.
    EXPECT_EQ(destination["refresh_token"], "keyring:cloud_" + id);
    // Searching the raw text proves that the token is in no other field either.
    EXPECT_EQ(fv::test::read_file(config_path).find("1//secret-token"), std::string::npos);
    fv::cloud::SecretServiceStore keyring;
    EXPECT_EQ(fv::cloud::retrieve_refresh_token(keyring, "keyring:cloud_" + id).value(),
              "1//secret-token");

    DispatchRun second = run_dispatch(request("get", "get_cloud_credentials"));
    // The client id survives into a new process, while the secret saved as "s" is reported as
    // null.
    EXPECT_EQ(second.answer("get")["ok"],
              (json{{"google_client_id", "id.apps"}, {"google_client_secret", nullptr}}));

    // An older configuration's plain token moves into the keyring at start.
    stored["jobs"][0]["cloud_destinations"][0]["refresh_token"] = "1//older-plain-token";
    fv::test::write_file(config_path, stored.dump(2));
    // No command is sent, so the change to the file comes from start-up alone, and it is complete
    // once the process has exited.
    run_dispatch("", {"--setup"});
    json migrated = json::parse(fv::test::read_file(config_path));
    EXPECT_EQ(migrated["jobs"][0]["cloud_destinations"][0]["refresh_token"], "keyring:cloud_" + id);
    // The reference is the same as before, so the migrated token must have replaced the first one
    // in the keyring.
    EXPECT_EQ(fv::cloud::retrieve_refresh_token(keyring, "keyring:cloud_" + id).value(),
              "1//older-plain-token");

    DispatchRun removed = run_dispatch(
        request("rm", "remove_cloud_destination", {{"jobId", job}, {"destinationId", id}}));
    EXPECT_TRUE(removed.answer("rm")["ok"].is_null());
    // Removing a destination must clear its keyring entry as well as its place in the file.
    EXPECT_FALSE(fv::cloud::retrieve_refresh_token(keyring, "keyring:cloud_" + id).has_value());
    EXPECT_TRUE(
        json::parse(fv::test::read_file(config_path))["jobs"][0]["cloud_destinations"].empty());
}

// ---- Trigger commands -------------------------------------------------------------

const std::string SYNC = "{\"sync\":true}\n";

// A stored job: the three required keys and the trigger settings.
json stored_job(const std::string& id, const std::string& source, bool enabled, bool auto_sync,
                bool schedule_on, json patterns = json::array()) {
    // The outer keys are snake_case, but those inside schedule are mostly camelCase. Both
    // spellings must match what the harness reads from the file.
    return {{"id", id},
            {"name", "Job " + id},
            {"source_path", source},
            {"enabled", enabled},
            {"auto_sync", auto_sync},
            {"sync_delay_secs", 30},
            {"exclusion_patterns", std::move(patterns)},
            {"schedule",
             {{"enabled", schedule_on},
              {"scheduleType", "daily"},
              {"time", "02:00"},
              {"days", json::array()},
              {"dayOfMonth", nullptr}}}};
}

// This replaces the whole configuration file, so call it before starting the run that should read
// it.
void write_config(const fv::test::ScopedConfigHome& home, const json& jobs) {
    fv::test::write_file(home.path() / "config" / "FerroVane" / "config.json",
                         json{{"version", 3}, {"jobs", jobs}}.dump(2));
}

// Sorting makes the comparison independent of listing order. The conversion throws if list is not
// an array of strings, so a null result fails the test.
std::vector<std::string> sorted_ids(const json& list) {
    std::vector<std::string> ids = list.get<std::vector<std::string>>();
    std::sort(ids.begin(), ids.end());
    return ids;
}

class FvDispatchTriggers : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder must really exist, as starting a watcher checks the source path.
        fv::test::make_tree(source.path(), {{"docs/a.txt", "a"}});
        // Only "watch" is enabled, has auto-sync on, and has both an existing source and a usable
        // pattern. The other six each miss at least one of these; in "bad-pattern" it is the
        // reversed range [z-a].
        write_config(home, json::array({
                               stored_job("watch", src(), true, true, false),
                               stored_job("disabled-watch", src(), false, true, false),
                               stored_job("plain", src(), true, false, false),
                               stored_job("missing", "/no/such/folder", true, true, false),
                               stored_job("bad-pattern", src(), true, true, false, {"[z-a]"}),
                               stored_job("scheduled", src(), true, false, true),
                               stored_job("disabled-scheduled", src(), false, false, true),
                           }));
    }
    std::string src() const { return source.path().string(); }

    // Both members are built before SetUp and last until the test body has finished, so the
    // configuration and the source folder outlive the run.
    fv::test::ScopedConfigHome home;
    fv::test::TempDir source;
};

TEST_F(FvDispatchTriggers, AnswerWithTheirTextsAndKeepOneTaskPerJob) {
    std::string input;
    input += request("w-unknown", "start_watching_job", {{"jobId", "nobody"}});
    input += request("w-off", "start_watching_job", {{"jobId", "plain"}});
    input += request("w-missing", "start_watching_job", {{"jobId", "missing"}});
    input += request("w-pattern", "start_watching_job", {{"jobId", "bad-pattern"}});
    // An explicit start works even though the job's enabled flag is false; starting all watchers
    // skips this job.
    input += request("w-disabled", "start_watching_job", {{"jobId", "disabled-watch"}});
    // Sync lines stand where later requests rely on earlier effects: the repeated start needs the
    // first one done, and the lists need the starts or stops before them.
    input += SYNC;
    input += request("w-again", "start_watching_job", {{"jobId", "disabled-watch"}});
    input += request("s-unknown", "start_scheduler", {{"jobId", "nobody"}});
    input += request("s-off", "start_scheduler", {{"jobId", "watch"}});
    input += request("s-disabled", "start_scheduler", {{"jobId", "disabled-scheduled"}});
    input += SYNC;
    input += request("s-again", "start_scheduler", {{"jobId", "disabled-scheduled"}});
    input += request("list-1", "get_watching_jobs");
    input += SYNC;
    input += request("w-stop", "stop_watching_job", {{"jobId", "disabled-watch"}});
    input += request("w-stop-none", "stop_watching_job", {{"jobId", "nobody"}});
    input += request("s-stop", "stop_scheduler", {{"jobId", "disabled-scheduled"}});
    input += request("s-stop-none", "stop_scheduler", {{"jobId", "nobody"}});
    input += SYNC;
    // The extra argument must be ignored rather than rejected.
    input += request("list-2", "get_watching_jobs", {{"unused", 1}});
    DispatchRun run = run_dispatch(input);
    EXPECT_EQ(run.exit_code, 0);

    struct Case {
        const char* id;
        // A braced key and value pair becomes an object, while a braced single string becomes an
        // array, so the list-1 entry means {"ok":["disabled-watch"]}.
        json expected;
    } cases[] = {
        {"w-unknown", {{"error", "Job not found"}}},
        {"w-off", {{"error", "Auto-sync is not enabled for this job"}}},
        {"w-missing", {{"error", "Source path does not exist: /no/such/folder"}}},
        {"w-disabled", {{"ok", nullptr}}},
        {"w-again", {{"ok", nullptr}}},
        {"s-unknown", {{"error", "Job not found"}}},
        {"s-off", {{"error", "Schedule not enabled"}}},
        {"s-disabled", {{"ok", nullptr}}},
        {"s-again", {{"ok", nullptr}}},
        {"list-1", {{"ok", {"disabled-watch"}}}},
        {"w-stop", {{"ok", nullptr}}},
        {"w-stop-none", {{"ok", nullptr}}},
        {"s-stop", {{"ok", nullptr}}},
        {"s-stop-none", {{"ok", nullptr}}},
        {"list-2", {{"ok", json::array()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        json answer = run.answer(c.id);
        // With the id removed, the comparison covers everything else in the answer, so an
        // unexpected extra key fails. If no answer came, erase throws on the null value.
        answer.erase("id");
        EXPECT_EQ(answer, c.expected);
    }
    // Only the beginning is compared, since the rest of the message after the colon is left open.
    EXPECT_TRUE(run.answer("w-pattern")["error"].get<std::string>().starts_with(
        "Invalid exclusion pattern '[z-a]': "));
}

TEST_F(FvDispatchTriggers, StartAllWatchersStartsTheEnabledWatchJobsThatCanStart) {
    std::string input = request(1, "start_all_watchers") + SYNC + request(2, "get_watching_jobs");
    DispatchRun run = run_dispatch(input);
    // The command reports success even though "missing" and "bad-pattern" cannot be started.
    EXPECT_EQ(run.answer(1)["ok"], nullptr);
    EXPECT_EQ(sorted_ids(run.answer(2)["ok"]), std::vector<std::string>{"watch"});
}

TEST_F(FvDispatchTriggers, StartUpRestartsExactlyTheQualifyingWatchers) {
    // The leading sync line comes before the first list, so that the watchers started by --setup
    // are in place when it is read.
    DispatchRun run = run_dispatch(SYNC + request(1, "get_watching_jobs") +
                                       request(2, "start_watching_job", {{"jobId", "watch"}}) +
                                       SYNC + request(3, "get_watching_jobs"),
                                   {"--setup"});
    EXPECT_EQ(sorted_ids(run.answer(1)["ok"]), std::vector<std::string>{"watch"});
    // Already watched since start-up: kept as it is.
    EXPECT_EQ(run.answer(2)["ok"], nullptr);
    EXPECT_EQ(sorted_ids(run.answer(3)["ok"]), std::vector<std::string>{"watch"});
}

}  // namespace
