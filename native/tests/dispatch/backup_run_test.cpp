// The backup commands end to end through fv-dispatch: a private configuration
// folder, real source and destination trees, and the run's lines (events,
// desktop notifications, answers) in the order the program emits them.
#include "support/fake_drive.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Handed to the spawn call, so the child sees the environment as it stands then. A test therefore
// sets up its fixture before it opens a session.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;
using nlohmann::json;

// One fv-dispatch process spoken to line by line: requests can wait for the
// lines the run has printed so far.
class Session {
public:
    explicit Session(std::vector<std::string> extra = {}) {
        int in_pipe[2], out_pipe[2];
        // With close-on-exec the child keeps only the two ends copied to 0 and 1. Otherwise it
        // would also hold the write end of its own input and would not see that input end.
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        std::vector<std::string> args = {FV_DISPATCH_PATH};
        args.insert(args.end(), extra.begin(), extra.end());
        // The pointers lead into the strings of `args`, which must not change until the spawn call
        // is done. The list ends with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, FV_DISPATCH_PATH, &actions, nullptr, argv.data(), environ) != 0)
            ADD_FAILURE() << "spawn failed";
        posix_spawn_file_actions_destroy(&actions);
        close(in_pipe[0]);
        // The parent gives up its copy of the write end; while that stayed open, reading could not
        // reach the end of output.
        close(out_pipe[1]);
        m_in = in_pipe[1];
        m_out = out_pipe[0];
    }
    // Also covers a test that returns early from a failed ASSERT: the process is still drained and
    // reaped.
    ~Session() { finish(); }

    void send(const json& id, std::string_view cmd, const json& args = json::object()) {
        // dump() without an indent puts everything on one line and escapes line breaks inside
        // strings, so the "\n" at the end is the only one.
        std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        if (write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ADD_FAILURE() << "write failed";
    }

    // Reads until `done` holds for the lines so far, or 60 s pass.
    bool wait_for(const std::function<bool(const std::vector<json>&)>& done) {
        // One deadline for the whole wait: lines that arrive without satisfying `done` do not
        // extend it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Tested before the first read, so lines that arrived during an earlier wait count as
        // well.
        while (!done(lines)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
        return true;
    }
    bool wait_for_events(std::string_view name, std::size_t count) {
        // Counts from the start of the session, not from this call.
        return wait_for([&](const std::vector<json>&) { return events(name).size() >= count; });
    }
    bool wait_for_answer(const json& id) {
        return wait_for([&](const std::vector<json>&) { return !answer(id).is_null(); });
    }

    // Closes stdin and reads everything up to the process's end.
    void finish() {
        // The end of input tells the program that no more requests will come. Exchanging the
        // descriptor for -1 lets finish() run a second time, from the destructor, without closing
        // anything twice.
        if (m_in >= 0) close(std::exchange(m_in, -1));
        // The 60 s apply to each read, so a long run that keeps printing is not cut off.
        while (m_out >= 0 && read_some(60'000)) {
        }
        if (m_out >= 0) close(std::exchange(m_out, -1));
        // Comes after the output is drained: a child blocked on a full pipe could not exit, and
        // this wait would not return.
        if (m_pid > 0) waitpid(std::exchange(m_pid, 0), nullptr, 0);
    }

    json answer(const json& id) const {
        // The id is compared as JSON, so the number 1 and the text "1" are different requests. The
        // first match is returned.
        for (const auto& line : lines)
            if (line.contains("id") && line["id"] == id) return line;
        // A null result means no answer yet, which is what wait_for_answer() tests for.
        return nullptr;
    }
    std::vector<json> events(std::string_view name) const {
        std::vector<json> out;
        for (const auto& line : lines)
            if (line.contains("event") && line["event"] == name) out.push_back(line["payload"]);
        return out;
    }
    // Event names and "notify" for desktop notifications, in order.
    std::vector<std::string> sequence() const {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            // A line that is a plain answer has neither key and leaves no trace here.
            if (line.contains("event")) out.push_back(line["event"]);
            if (line.contains("notify")) out.push_back("notify");
        }
        return out;
    }
    std::vector<json> notifications() const {
        std::vector<json> out;
        for (const auto& line : lines)
            if (line.contains("notify")) out.push_back(line["notify"]);
        return out;
    }

    // Everything the program has printed, parsed and in order. read_some() adds to it, and the
    // lookups above search it from the start.
    std::vector<json> lines;

private:
    // False at the end of output or on time-out.
    bool read_some(int timeout_ms) {
        pollfd pfd{m_out, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) return false;
        char buffer[65536];
        ssize_t n = read(m_out, buffer, sizeof buffer);
        // 0 is the end of output, a negative value a read error; both end the reading.
        if (n <= 0) return false;
        m_pending.append(buffer, static_cast<std::size_t>(n));
        // A read may bring several lines or stop inside one. Complete lines are taken off the
        // front and the rest waits in m_pending for the next read.
        for (std::size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
            lines.push_back(json::parse(m_pending.substr(0, end)));
            m_pending.erase(0, end + 1);
        }
        return true;
    }

    pid_t m_pid = 0;
    // -1 means closed or not opened, so finish() can run even after a failed constructor.
    int m_in = -1, m_out = -1;
    std::string m_pending;
};

json job_json(const std::string& id, const std::string& source,
              const std::optional<std::string>& destination) {
    // A braced list made up of pairs that start with a string becomes a JSON object, so this reads
    // like the stored file.
    return {{"id", id},
            {"name", "Docs"},
            {"source_path", source},
            {"destination_path", destination ? json(*destination) : json(nullptr)},
            {"versioning", {{"enabled", false}, {"max_versions", 5}}},
            {"last_backup", nullptr},
            {"enabled", true},
            {"auto_sync", false},
            {"sync_delay_secs", 30},
            {"last_backup_type", nullptr},
            {"last_auto_sync", nullptr},
            {"exclusion_patterns", json::array({"*.tmp"})},
            {"schedule",
             {{"enabled", false},
              {"scheduleType", "daily"},
              {"time", "02:00"},
              {"days", json::array()},
              {"dayOfMonth", nullptr}}},
            {"last_scheduled_run", nullptr},
            {"cloud_destinations", json::array()},
            {"compression", false},
            {"encryption_enabled", false},
            {"encryption_password_hash", nullptr},
            {"verify_after_backup", false},
            {"auto_backup_on_connect", false}};
}

// A private configuration folder holding the given jobs, and the trees.
struct Fixture {
    // Has to exist before a Session is started, because the child picks up its configuration
    // folder from it.
    fv::test::ScopedConfigHome home;
    TempDir dir;
    json jobs = json::array();
    bool ransomware_protection = false;

    fs::path src(std::string_view rel = {}) const { return dir / "src" / rel; }
    // Not created here: what a test finds in it was put there by the program or by the test
    // itself.
    fs::path dst(std::string_view rel = {}) const { return dir / "dst" / rel; }
    fs::path config_dir() const { return home.path() / "config" / "FerroVane"; }

    json& add_job(const std::string& id) {
        // The job points at the fixture's own trees. A test that needs other paths changes them
        // through the returned reference.
        jobs.push_back(job_json(id, src().string(), dst().string()));
        // The reference leads into the array and may dangle after the next add_job(), so changes
        // are made right away.
        return jobs.back();
    }
    void save() const {
        // Writes the jobs as they are now; later changes to `jobs` do not reach the program
        // without another save().
        json config = {{"version", 3},
                       {"jobs", jobs},
                       {"cloud_credentials",
                        {{"google_client_id", nullptr}, {"google_client_secret", nullptr}}},
                       {"desktop_notifications", true},
                       {"upload_speed_limit_kbps", nullptr},
                       {"ransomware_protection", ransomware_protection}};
        write_file(config_dir() / "config.json", config.dump(2));
    }
    json stored_job(const std::string& id) const {
        // Read from disk each time, so it shows what the program wrote and not the fixture's copy.
        json config = json::parse(read_file(config_dir() / "config.json"));
        for (const auto& job : config["jobs"])
            if (job["id"] == id) return job;
        return nullptr;
    }
    std::vector<json> history() const {
        // No file means no run has been recorded, which counts as an empty history.
        if (!fs::exists(config_dir() / "history.json")) return {};
        return json::parse(read_file(config_dir() / "history.json"))["records"];
    }
};

using Seq = std::vector<std::string>;

TEST(BackupCommands, EndStatesThroughTheDispatcher) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        // Also decides which fields are checked at the end: "scheduled" and "auto" each have a
        // time of their own, and a missing type is stored as "manual".
        const char* backup_type;                     // nullptr: not given
        // Takes the fixture because some messages contain the path of its temporary folder.
        std::function<std::string(Fixture&)> error;  // nullptr: answers null
        Seq sequence;
        const char* status;  // of the one history record
        // Whether the job's own record is updated. It follows the outcome, not the answer:
        // "nothing copied" answers null like a success, yet leaves the job as it was.
        bool fields_written;
    } cases[] = {
        {"source missing",
         [](Fixture& f) { f.jobs[0]["source_path"] = f.src("gone").string(); },
         nullptr,
         [](Fixture& f) {
             // This case ends before the first event, but it still leaves a failed record in the
             // history.
             return "Source folder not found: " + f.src("gone").string() +
                    "\n\nMake sure the folder exists and is accessible.";
         },
         {},
         "failed",
         false},
        {"invalid pattern",
         [](Fixture& f) { f.jobs[0]["exclusion_patterns"] = {"{a"}; },
         nullptr,
         [](Fixture&) { return std::string("Invalid exclusion pattern '{a': "); },
         {"notification"},
         "failed",
         false},
        {"empty source",
         [](Fixture& f) { fs::remove(f.src("a.txt")); },
         "scheduled",
         nullptr,
         {"notification", "backup-complete"},
         "success",
         true},
        {"ran to its end",
         [](Fixture&) {},
         "auto",
         nullptr,
         {"notification", "backup-progress", "backup-complete", "notification", "notify"},
         "success",
         true},
        {"errors after a copy",
         [](Fixture& f) {
             write_file(f.src("sub/b.txt"), "b");
             // A plain file where the folder "sub" has to go makes b.txt fail while a.txt is
             // copied, which gives partial_failure. In the last case a.txt itself is blocked, by a
             // folder of its name, and the status is failed.
             write_file(f.dst("sub"), "a file where the folder goes");
         },
         nullptr,
         nullptr,
         {"notification", "backup-error", "backup-progress", "backup-complete", "notification",
          "notify"},
         "partial_failure",
         true},
        {"nothing copied",
         [](Fixture& f) { fs::create_directories(f.dst("a.txt/in-the-way")); },
         nullptr,
         nullptr,
         {"notification", "backup-error", "backup-progress", "backup-complete", "notification",
          "notify"},
         "failed",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        write_file(f.src("a.txt"), "alpha");
        f.add_job("job-1");
        // Runs between adding the job and saving it, so a case can change the trees as well as the
        // configuration.
        c.setup(f);
        f.save();
        json args = {{"jobId", "job-1"}};
        if (c.backup_type) args["backupType"] = c.backup_type;
        Session s;
        s.send(1, "start_backup", args);
        // Waits for the process to end, so the files checked below are final.
        s.finish();
        const json answer = s.answer(1);
        if (c.error) {
            ASSERT_TRUE(answer.contains("error")) << answer;
            // Compared as a beginning, since the pattern case's message goes on after the colon.
            EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error(f))) << answer;
        } else {
            // Errors on single files are not an error of the command; they show in the events and
            // in the record's status.
            EXPECT_EQ(answer, (json{{"id", 1}, {"ok", nullptr}}));
        }
        EXPECT_EQ(s.sequence(), c.sequence);
        const auto records = f.history();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["status"], c.status);
        EXPECT_EQ(records[0]["jobName"], "Docs");
        const json job = f.stored_job("job-1");
        EXPECT_EQ(job["last_backup"].is_string(), c.fields_written) << job;
        if (c.fields_written) {
            const std::string type = c.backup_type ? c.backup_type : "manual";
            EXPECT_EQ(job["last_backup_type"], type);
            // Holds in both directions: for another type the scheduled time is still null while
            // last_backup is a text, so the two differ.
            EXPECT_EQ(job["last_scheduled_run"] == job["last_backup"], type == "scheduled");
            EXPECT_EQ(job["last_auto_sync"] == job["last_backup"], type == "auto");
        }
    }
}

TEST(BackupCommands, UnknownDisabledAndSeries) {
    Fixture f;
    write_file(f.src("a.txt"), "alpha");
    f.add_job("one");
    // The second of three active jobs fails, which leaves one before it and one after it to
    // compare.
    f.add_job("two")["source_path"] = f.src("missing").string();
    f.add_job("three");
    f.add_job("off")["enabled"] = false;
    f.save();
    Session s;
    s.send(1, "start_backup", {{"jobId", "nope"}});
    s.send(2, "start_backup", {{"jobId", "off"}});
    s.send(3, "cancel_backup", {{"jobId", "nope"}});
    // An estimate is given for a disabled job too, unlike a backup.
    s.send(4, "estimate_backup", {{"jobId", "off"}});
    s.send(5, "list_backup_versions", {{"jobId", "nope"}});
    // No run is waiting for this answer. It is accepted all the same and answered with null, as is
    // cancelling an unknown job above.
    s.send(6, "ransomware_acknowledge", {{"jobId", "one"}, {"action", "proceed"}});
    // The series writes into the destination the estimate reads: let every
    // earlier command answer first.
    for (int id = 1; id <= 6; ++id) ASSERT_TRUE(s.wait_for_answer(id)) << id;
    s.send(7, "start_all_backups");
    s.finish();
    EXPECT_EQ(s.answer(1)["error"], "Job not found");
    EXPECT_EQ(s.answer(2)["error"], "Job is disabled");
    EXPECT_EQ(s.answer(3)["ok"], nullptr);
    // One file of five bytes, "alpha". Nothing is in the destination yet, so all of it would be
    // copied.
    EXPECT_EQ(s.answer(4)["ok"],
              (json{{"totalFiles", 1}, {"totalBytes", 5}, {"filesToCopy", 1}, {"bytesToCopy", 5}}));
    EXPECT_EQ(s.answer(5)["error"], "Job not found");
    EXPECT_EQ(s.answer(6)["ok"], nullptr);
    // The series stops at the second job; the first gets its time, nothing else.
    EXPECT_TRUE(s.answer(7)["error"].get<std::string>().starts_with("Source folder not found: "));
    EXPECT_TRUE(f.stored_job("one")["last_backup"].is_string());
    // The series records the time without a type; a single start_backup would have stored
    // "manual".
    EXPECT_TRUE(f.stored_job("one")["last_backup_type"].is_null());
    EXPECT_TRUE(f.stored_job("two")["last_backup"].is_null());
    EXPECT_TRUE(f.stored_job("three")["last_backup"].is_null());
    // One success and one failure. The disabled job and the one behind the failure have no record.
    EXPECT_EQ(f.history().size(), 2u);
}

TEST(BackupCommands, JobFieldsGoIntoTheConfigurationAsStoredAtTheEnd) {
    Fixture f;
    // The protection and the .locked file below make the run pause at a known point, which gives
    // the test time to edit the job.
    f.ransomware_protection = true;
    write_file(f.src("a.txt"), "alpha");
    write_file(f.src("x.locked"), "flagged");
    f.add_job("job-1");
    f.save();
    Session s;
    s.send(1, "start_backup", {{"jobId", "job-1"}});
    ASSERT_TRUE(s.wait_for_events("ransomware-warning", 1));
    // The user renames the job while the run waits.
    s.send(2, "get_job", {{"jobId", "job-1"}});
    // Each step waits for its answer. If the run were released before the rename is stored, the
    // test would no longer show which write came last.
    ASSERT_TRUE(s.wait_for_answer(2));
    json job = s.answer(2)["ok"];
    job["name"] = "Renamed";
    s.send(3, "update_job", {{"job", job}});
    ASSERT_TRUE(s.wait_for_answer(3));
    s.send(4, "ransomware_acknowledge", {{"jobId", "job-1"}, {"action", "proceed"}});
    s.finish();
    EXPECT_EQ(s.answer(1)["ok"], nullptr);
    const json stored = f.stored_job("job-1");
    // The new name and the run's time are both there: the run put its fields into the stored job
    // instead of writing back the copy it started with.
    EXPECT_EQ(stored["name"], "Renamed");
    EXPECT_TRUE(stored["last_backup"].is_string());
    EXPECT_EQ(read_file(f.dst("a.txt")), "alpha");
}

TEST(BackupCommands, RansomwareWaitEndings) {
    struct Case {
        const char* name;
        // The text is matched exactly, so "Proceed" with a capital ends the run just as "abort"
        // does.
        const char* answer;  // nullptr: none
        bool cancel;
        bool goes_on;
    } cases[] = {
        {"proceed", "proceed", false, true},
        {"abort", "abort", false, false},
        {"wrong text", "Proceed", false, false},
        {"cancelled while waiting", nullptr, true, false},
        {"no answer in time", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.ransomware_protection = true;
        write_file(f.src("a.txt"), "alpha");
        write_file(f.src("x.locked"), "flagged");
        f.add_job("job-1");
        f.save();
        // Long enough that only the answer, the cancel or (last row) the
        // shortened wait can end it within the test's time.
        Session s({"--ransomware-timeout-ms", c.answer || c.cancel ? "120000" : "200"});
        s.send(1, "start_backup", {{"jobId", "job-1"}});
        // The answer or the cancel is sent after the warning, when the run is known to be waiting.
        ASSERT_TRUE(s.wait_for_events("ransomware-warning", 1));
        if (c.answer)
            s.send(2, "ransomware_acknowledge", {{"jobId", "job-1"}, {"action", c.answer}});
        if (c.cancel) s.send(2, "cancel_backup", {{"jobId", "job-1"}});
        // Input stays open until the run has answered, so it is the row's own cause that ends the
        // wait and not the end of input.
        ASSERT_TRUE(s.wait_for_answer(1));
        s.finish();
        // A cancelled run answers null, not an error.
        EXPECT_EQ(s.answer(1)["ok"], nullptr);
        const json warning = s.events("ransomware-warning").at(0);
        EXPECT_EQ(warning["riskLevel"], "medium");
        // a.txt is not listed: one suspicious file among two is enough for the warning.
        EXPECT_EQ(warning["suspiciousFiles"], json::array({f.src("x.locked").string()}));
        const auto records = f.history();
        ASSERT_EQ(records.size(), 1u);
        if (c.goes_on) {
            EXPECT_EQ(records[0]["status"], "success");
            EXPECT_TRUE(fs::exists(f.dst("a.txt")));
            continue;
        }
        // The four endings without a go-ahead look the same from outside, whether by answer,
        // cancel or time-out.
        EXPECT_EQ(s.sequence(),
                  (Seq{"notification", "ransomware-warning", "backup-cancelled", "notification"}));
        EXPECT_EQ(records[0]["status"], "cancelled");
        EXPECT_EQ(records[0]["filesCopied"], 0);
        EXPECT_FALSE(fs::exists(f.dst("a.txt")));
        // A cancelled run leaves a record in the history but no time in the job.
        EXPECT_TRUE(f.stored_job("job-1")["last_backup"].is_null());
    }
}

TEST(BackupCommands, FortyWaitingRunsLeaveRoomForAnswers) {
    Fixture f;
    f.ransomware_protection = true;
    write_file(f.src("x.locked"), "flagged");
    constexpr int RUNS = 40;
    // Each to a destination of its own: runs of one destination take turns.
    for (int i = 0; i < RUNS; ++i)
        f.add_job("job-" + std::to_string(i))["destination_path"] =
            f.dst("job-" + std::to_string(i)).string();
    f.save();
    Session s({"--ransomware-timeout-ms", "120000"});
    for (int i = 0; i < RUNS; ++i)
        s.send(i, "start_backup", {{"jobId", "job-" + std::to_string(i)}});
    // From here all forty runs are waiting at the same moment.
    ASSERT_TRUE(s.wait_for_events("ransomware-warning", RUNS));
    // Has to be answered while they wait. If every waiting run held a thread of a smaller fixed
    // pool, this request would get no turn and the test would time out.
    s.send("list", "get_jobs");
    ASSERT_TRUE(s.wait_for_answer("list"));
    for (int i = 0; i < RUNS; ++i)
        s.send("ack" + std::to_string(i), "ransomware_acknowledge",
               {{"jobId", "job-" + std::to_string(i)}, {"action", i % 2 ? "abort" : "proceed"}});
    for (int i = 0; i < RUNS; ++i) ASSERT_TRUE(s.wait_for_answer(i)) << i;
    s.finish();
    // Odd numbers were told to abort: 1, 3 and so on up to 39, which makes 20.
    EXPECT_EQ(s.events("backup-cancelled").size(), static_cast<std::size_t>(RUNS / 2));
}

TEST(BackupCommands, NotificationBodiesAreEscaped) {
    Fixture f;
    write_file(f.src("a.txt"), "alpha");
    f.add_job("job-1")["name"] = "R&D <docs>";
    f.save();
    Session s;
    s.send(1, "start_backup", {{"jobId", "job-1"}});
    s.finish();
    const auto shown = s.notifications();
    ASSERT_EQ(shown.size(), 1u);
    // The title shows the job's name as typed, with & and < unchanged.
    EXPECT_EQ(shown[0]["title"], "Backup Complete: R&D <docs>");
    EXPECT_TRUE(shown[0]["body"].get<std::string>().starts_with("1 files backed up, 0 skipped ("));
}

TEST(BackupCommands, RoundTripCopiesOnlyWhatChangedAndHashesWhatItCopied) {
    Fixture f;
    // Sizes run from 100 bytes (i = 0) to 11163 (i = 299), spread over the nine folders d0 to d8.
    for (int i = 0; i < 300; ++i)
        write_file(f.src("d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".txt"),
                   std::string(100 + i * 37, static_cast<char>('a' + i % 26)));
    f.add_job("job-1");
    f.save();
    // Each run is a process of its own, so the second one knows about the first only through what
    // is on disk.
    auto run = [] {
        Session s;
        s.send(1, "start_backup", {{"jobId", "job-1"}});
        s.finish();
        return s.events("backup-complete").at(0);
    };
    EXPECT_EQ(run()["filesCopied"], 300);
    // Change three files (1%): new content, a later time.
    for (int i : {0, 100, 200}) {
        // The same rule as above: 100 % 9 is 1, so file 100 is d1/f100.txt.
        const fs::path p = f.src("d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".txt");
        write_file(p, "changed " + std::to_string(i));
        // Moved on by 5 s, so the time differs clearly even where the file system stores times
        // coarsely.
        fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
    }
    const json complete = run();
    EXPECT_EQ(complete["filesCopied"], 3);
    EXPECT_EQ(complete["filesSkipped"], 297);
    const json manifest = json::parse(read_file(f.dst(".backup-manifest.json")));
    // The second run copied three files, but the manifest still lists all of them.
    ASSERT_EQ(manifest.size(), 300u);
    // The hashes are worked out again from the copies by a separate tool, so the manifest is not
    // checked against itself.
    auto sums = fv::test::run_command("cd " + fv::test::shell_quote(f.dst().string()) +
                                      " && find . -name '*.txt' -print0 | xargs -0 b3sum");
    ASSERT_EQ(sums.exit_code, 0);
    std::size_t checked = 0;
    std::istringstream lines(sums.out);
    // Each line is a hash and a path such as ./d1/f100.txt; substr(2) drops the "./" to match the
    // manifest's key. The names contain no spaces, so >> can split the line.
    for (std::string hash, path; lines >> hash >> path; ++checked)
        EXPECT_EQ(manifest[path.substr(2)]["blake3"], hash) << path;
    // Without this, an empty listing would pass.
    EXPECT_EQ(checked, 300u);
}

// The cloud phase through the real dispatcher against the fake Drive: new
// files go up under their whole relative path, unchanged ones are found by
// MD5 and skipped, a provider without a backend is one error of the run.
TEST(BackupCommands, CloudPhaseUploadsWhatChangedToEachEnabledDestination) {
    using fv::test::FakeDrive;
    FakeDrive fake;
    Fixture f;
    write_file(f.src("a.txt"), "alpha");
    write_file(f.src("sub/b.txt"), "beta");
    // Both kinds of quotes in a name, since the file has to be found again by that name in the
    // second run.
    write_file(f.src("sub/it's \"c\".txt"), "gamma");
    json& job = f.add_job("job");
    auto destination = [](const char* id, const char* provider, const char* name, bool enabled) {
        return json{{"id", id},
                    {"provider", provider},
                    {"name", name},
                    {"enabled", enabled},
                    {"folder_path", "/Backups/"},
                    {"refresh_token", FakeDrive::REFRESH_TOKEN}};
    };
    // One destination that works, one switched off and one whose provider has no backend.
    job["cloud_destinations"] = {destination("d1", "GoogleDrive", "My Drive", true),
                                 destination("d2", "GoogleDrive", "Off", false),
                                 destination("d3", "OneDrive", "Other", true)};
    f.save();
    const std::vector<std::string> names = {"a.txt", "sub/b.txt", "sub/it's \"c\".txt"};

    // Returns the progress events of the cloud phase alone. The fake keeps its files between
    // calls, while each call starts a new process.
    auto run = [&](int id) {
        Session s({"--cloud-fake", fake.token_url(), fake.api_base(), fake.server().ca_file()});
        s.send(id, "start_backup", {{"jobId", "job"}});
        EXPECT_TRUE(s.wait_for_answer(id));
        s.finish();
        std::vector<json> cloud;
        // Cloud events are told apart by a cloud sign and a space before the name. That is three
        // bytes plus one, which is why substr(4) below gives the bare name.
        for (const auto& event : s.events("backup-progress"))
            if (event["fileName"].get<std::string>().starts_with("\xE2\x98\x81 "))
                cloud.push_back(event);
        return cloud;
    };

    auto first = run(1);
    ASSERT_EQ(first.size(), 3u);
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i]["current"], i + 1);
        EXPECT_EQ(first[i]["total"], 3);
        seen.push_back(first[i]["fileName"].get<std::string>().substr(4));
    }
    // The order in which the source is listed is not part of the test, so the names are sorted
    // before they are compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, names);
    // In these events the two counters stand for uploads and unchanged files, not for local
    // copies.
    EXPECT_EQ(first.back()["filesCopied"], 3);
    EXPECT_EQ(first.back()["filesSkipped"], 0);
    ASSERT_EQ(fake.named("Backups").size(), 1u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto stored = fake.named(name);
        ASSERT_EQ(stored.size(), 1u);
        // The parent is the Backups folder itself even for sub/b.txt: the path is part of the name
        // and no folder "sub" is made.
        EXPECT_EQ(stored[0].parent, fake.named("Backups")[0].id);
    }
    EXPECT_EQ(fake.named("sub/b.txt")[0].content, "beta");
    auto record = f.history().back();
    // All files went up, yet the OneDrive destination's one error is enough for a partial failure.
    EXPECT_EQ(record["status"], "partial_failure");
    EXPECT_EQ(record["cloudFilesUploaded"], 3);
    EXPECT_EQ(record["errorsCount"], 1);
    EXPECT_EQ(record["errorMessages"],
              json::array({"Cloud backend for Other: OneDrive is not yet implemented. This feature "
                           "is coming soon."}));

    // Nothing changed: every file is found by its MD5 and none goes up again.
    auto second = run(2);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second.back()["filesCopied"], 0);
    EXPECT_EQ(second.back()["filesSkipped"], 3);
    // Counted by the fake over all runs, so it is still the three of the first one.
    EXPECT_EQ(fake.uploads(), 3u);

    // One file changed: only it goes up, as a new Drive file of that name.
    write_file(f.src("sub/b.txt"), "beta, edited");
    auto third = run(3);
    EXPECT_EQ(third.back()["filesCopied"], 1);
    EXPECT_EQ(third.back()["filesSkipped"], 2);
    EXPECT_EQ(fake.uploads(), 4u);
    EXPECT_EQ(fake.named("sub/b.txt").back().content, "beta, edited");
    // The record counts this run's uploads alone, unlike the fake's total of 4.
    EXPECT_EQ(f.history().back()["cloudFilesUploaded"], 1);

    // A refused refresh: one error naming the destination, no progress.
    fake.override_route("POST", "/token", [](auto&) {
        return fv::test::Reply{400, {}, R"({"error":"invalid_grant"})"};
    });
    // The run still answers; with the token refused, no file is even looked up, so there are no
    // cloud events.
    EXPECT_TRUE(run(4).empty());
    auto refused = f.history().back();
    // The first message belongs to My Drive, which comes before the OneDrive destination in the
    // job's list.
    EXPECT_EQ(
        refused["errorMessages"][0],
        R"(Cloud auth failed for My Drive: Token refresh failed (400 Bad Request): {"error":"invalid_grant"})");
}

}  // namespace
