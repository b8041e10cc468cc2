/*
 * Checks that runs to one destination take turns through an flock on its root folder, between
 * threads as well as between processes. A run goes through perform_backup with a Host that keeps
 * what it reports and may hand it FileOps of the test's own. Those FileOps turn moments inside a
 * run, a refused lock or a first write, into futures, so the tests order their threads by events
 * and not by sleeping. Threads are joined before their results are asserted, and whatever a thread
 * waits for is released before its join.
 */
#include "engine/destination_lock.hpp"

#include <sys/file.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/backup.hpp"
#include "engine/manifest.hpp"
#include "engine/versioning.hpp"
#include "support/captured_log.hpp"
#include "support/exfat_drive.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/sys_error.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;
using Kind = BackupResult::Kind;

// A bound on the waits for events of another thread or process, so that a
// run that never gets there fails the test instead of hanging it.
constexpr auto EVENT_LIMIT = std::chrono::seconds(60);

// What a run tells the world, kept for one run on one thread.
class Host final : public RunHost {
public:
    // Names only, in the order emitted; the payloads are dropped. Nothing here is locked, so two
    // runs on two threads need a Host each.
    std::vector<std::string> events;
    std::vector<store::BackupRecord> records;
    store::AppConfig config;
    FileOps* ops = nullptr;  // none: the system's
    std::optional<SystemTime> now;

    Host() { config.ransomware_protection = false; }

    void emit(std::string_view event, nlohmann::ordered_json) override {
        events.emplace_back(event);
    }
    void notify(std::string_view, std::string_view) override {}
    store::AppConfig load_config() const override { return config; }
    void add_record(const store::BackupRecord& record) override { records.push_back(record); }
    Result<std::unique_ptr<AnswerWait>> listen_for_answer(const std::string&) override {
        return make_error("These runs never wait for an answer");
    }
    FileOps& file_ops() override { return ops ? *ops : RunHost::file_ops(); }
    SystemTime now_utc() const override { return now ? *now : RunHost::now_utc(); }
};

// Tells the test when the first try for the destination's lock finds it
// held, and notes every other call that would reach the drive.
class WatchesTheLock : public FileOps {
public:
    // Whether a try found the lock held (waiting for that, within the bound).
    bool saw_it_held() { return m_held_seen.wait_for(EVENT_LIMIT) == std::future_status::ready; }

    // Forwards first and then looks at the outcome, so the lock is really tried. A waiting run may
    // try many times, but a promise can be set only once and a second set_value would throw, hence
    // the call_once. The tries are not noted in m_calls, as their number depends on timing.
    int flock(int fd, int operation) override {
        const int result = FileOps::flock(fd, operation);
        if (result != 0 && errno == EWOULDBLOCK) {
            std::call_once(m_once, [this] { m_waiting.set_value(); });
            // Waking the test may change errno, and the caller needs it to tell a held lock from a
            // drive that cannot lock.
            errno = EWOULDBLOCK;
        }
        return result;
    }
    int open(const char* path, int flags, mode_t mode) override {
        note(path);
        return FileOps::open(path, flags, mode);
    }
    int openat(int folder, const char* path, int flags, mode_t mode) override {
        note(path);
        return FileOps::openat(folder, path, flags, mode);
    }
    ssize_t write(int fd, const void* buffer, std::size_t count) override {
        note("write");
        return FileOps::write(fd, buffer, count);
    }
    int rename(const char* from, const char* to) override {
        note(from);
        return FileOps::rename(from, to);
    }
    int renameat(int from_folder, const char* from, int to_folder, const char* to) override {
        note(from);
        return FileOps::renameat(from_folder, from, to_folder, to);
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void note(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }

    std::promise<void> m_waiting;
    // Taken from m_waiting, so it has to be declared after it: members are initialized in the
    // order of declaration.
    std::future<void> m_held_seen = m_waiting.get_future();
    std::once_flag m_once;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// Holds every copy of a run at its first byte until the test lets it go.
class StallsTheCopies final : public FileOps {
public:
    // Whether a copy began (waiting for that, within the bound).
    bool saw_it_stall() { return m_stall_seen.wait_for(EVENT_LIMIT) == std::future_status::ready; }
    // To be called once: a second set_value throws, and without the first the copying thread waits
    // with no time limit.
    void let_go() { m_go.set_value(); }

    ssize_t write(int fd, const void* buffer, std::size_t count) override {
        stall();
        return FileOps::write(fd, buffer, count);
    }
    ssize_t copy_file_range(int in_fd, int out_fd, std::size_t count) override {
        stall();
        return FileOps::copy_file_range(in_fd, out_fd, count);
    }

private:
    void stall() {
        std::call_once(m_once, [this] { m_stalled.set_value(); });
        m_let_go.wait();
    }

    std::promise<void> m_stalled;
    std::future<void> m_stall_seen = m_stalled.get_future();
    std::once_flag m_once;
    std::promise<void> m_go;
    std::shared_future<void> m_let_go = m_go.get_future().share();
};

// Fails every flock as a drive without locks does.
class CannotLock final : public FileOps {
public:
    int flock(int, int) override {
        errno = ENOLCK;
        return -1;
    }
};

// The lock taken by the test itself, through the module.
std::optional<DestinationLock> hold(const fs::path& root) {
    // The empty token never asks for a stop, so this would wait if another held the lock. take can
    // also succeed without a lock, which held() tells; the tests need a real one and get nullopt
    // then. The lock lasts until the returned optional is reset.
    auto taken = DestinationLock::take(system_file_ops(), root, "holder", {});
    if (!taken || !taken->held()) return std::nullopt;
    return std::move(*taken);
}

// Whether someone holds the lock on `root`: a try that never waits.
bool held_elsewhere(const fs::path& root) {
    // With the stop asked for beforehand, take gives up with Cancelled when it finds the lock
    // held. Any other outcome counts as free, and a lock gained by the probe goes away with
    // `taken` on return.
    std::stop_source stopped;
    stopped.request_stop();
    auto taken = DestinationLock::take(system_file_ops(), root, "probe", stopped.get_token());
    return !taken && taken.error().kind == ErrorKind::Cancelled;
}

BackupOptions options_for(const TempDir& dir) {
    BackupOptions options;
    options.job_id = "job-1";
    options.job_name = "Docs";
    options.source_path = (dir / "src").string();
    options.local_destination = (dir / "dst").string();
    return options;
}

// Source files (relative path -> content) of `folders` folders.
std::map<std::string, std::string> make_source(const TempDir& dir, int folders, int per_folder) {
    std::map<std::string, std::string> files;
    for (int d = 0; d < folders; ++d) {
        for (int i = 0; i < per_folder; ++i) {
            const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt";
            files[rel] = rel + " first " + std::string(static_cast<std::size_t>(i % 7), 'x');
            write_file(dir / "src" / rel, files[rel]);
        }
    }
    return files;
}

// Every source file has an identical copy and a manifest entry that
// matches it.
void expect_whole_backup(const TempDir& dir) {
    // Counting the source files lets the last check catch manifest entries for files that do not
    // exist. An ASSERT here leaves only this helper, not the calling test.
    const fs::path src = dir / "src", dst = dir / "dst";
    const Manifest manifest = load_manifest(dst);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string rel = entry.path().lexically_relative(src).string();
        SCOPED_TRACE(rel);
        EXPECT_EQ(read_file(dst / rel), read_file(entry.path()));
        const auto recorded = manifest.find(rel);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->size(), entry.file_size());
    }
    EXPECT_EQ(manifest.size(), files);
}

// The same steps on two file systems: the test holds the lock, a second take on another thread
// finds it held, and letting go of the first lets the second have it. An flock belongs to the open
// file and not to the process, so two takes in one process exclude each other as two processes
// would.
TEST(DestinationLock, AHeldLockKeepsOthersWaitingUntilItGoes) {
    for (bool exfat : {false, true}) {
        SCOPED_TRACE(exfat ? "an exFAT drive" : "a local folder");
        TempDir dir;
        std::optional<fv::test::ExfatDrive> drive;
        if (exfat) {
            drive.emplace(dir.path());
            if (!drive->mounted()) {
                std::cout << "[  SKIPPED ] no exFAT drive to test on: " << drive->why_not() << "\n";
                continue;
            }
        }
        const fs::path root = (exfat ? drive->path() : dir.path()) / "dst";
        fs::create_directories(root);
        fv::test::CapturedLog log;

        std::optional<DestinationLock> first = hold(root);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(held_elsewhere(root));

        WatchesTheLock watch;
        std::optional<Result<DestinationLock>> second;
        std::thread waiter([&] {
            second.emplace(DestinationLock::take(watch, root, "job-2", std::stop_token()));
        });
        // Kept in a variable and asserted after the join, because a failed ASSERT returns at once
        // and destroying a thread not yet joined ends the whole program. The reset has to come
        // before the join, or the waiter would never get the lock.
        const bool waited = watch.saw_it_held();
        first.reset();
        waiter.join();
        ASSERT_TRUE(waited);
        ASSERT_TRUE(second.has_value() && second->has_value());
        EXPECT_TRUE((*second)->held());
        EXPECT_TRUE(held_elsewhere(root));
        // Exactly one line, however many tries the wait took. The probes of held_elsewhere also
        // met a held lock but must leave no line, since they never wait.
        EXPECT_EQ(
            log.lines(LogLevel::Info),
            std::vector<std::string>{"Waiting for another backup to the same destination to finish "
                                     "job_id=job-2 destination=" +
                                     root.string()});
        second.reset();
        EXPECT_FALSE(held_elsewhere(root));
    }
}

// Both children run the same job on the same folders in each round. Runs that overlapped could
// lose manifest entries or keep a version twice, so the end state is compared with what a single
// run per round would leave.
TEST(DestinationLock, TwoProcessesRunningOneJobAtOnceTakeTurns) {
    TempDir dir;
    BackupOptions options = options_for(dir);
    options.backup_type = "scheduled";
    options.versioning = true;
    options.max_versions = 10;
    std::map<std::string, std::string> files = make_source(dir, 6, 50);
    // Every content each file has had, oldest first.
    std::map<std::string, std::vector<std::string>> history;
    for (const auto& [rel, content] : files) history[rel].push_back(content);
    Host host;
    // The screen reads the manifest too: it must not read it before its turn.
    host.config.ransomware_protection = true;
    const SystemTime start = SystemTime(std::chrono::seconds(1'797'421'693));

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            int i = 0;
            for (auto& [rel, content] : files) {
                // Picks every fifth file in map order, with another remainder each round: round 1
                // takes files 1, 6, 11 and so on, 60 of the 300. With rounds 1 to 3 no file
                // changes twice, so each has at most one earlier content, far below max_versions.
                if (++i % 5 != round % 5) continue;
                content += " changed in round " + std::to_string(round);
                write_file(dir / "src" / rel, content);
                history[rel].push_back(content);
            }
        }
        // Each round at another hour, so each kept version gets a name of its own.
        host.now = start + std::chrono::hours(round);
        // Runs in the forked child, on its own copy of `host`. The parent's records therefore stay
        // empty, and the count of exactly one holds in each round. A failed check in a child would
        // not reach the parent's test, so the outcome travels as one line of text.
        auto run = [&](int report_fd) {
            auto result = perform_backup(host, options, std::stop_token());
            std::string outcome = "ok";
            if (!result)
                outcome = result.error().message;
            else if (result->kind != Kind::Completed || host.records.size() != 1 ||
                     host.records[0].status != "success" || !host.records[0].error_messages.empty())
                outcome = std::to_string(result->errors) + " errors, first: " +
                          (host.records.empty() || host.records[0].error_messages.empty()
                               ? std::string("none")
                               : std::string(host.records[0].error_messages[0]));
            fv::test::report_line(report_fd, outcome);
        };
        // Both children exist before either may go, so their runs start close together.
        fv::test::ForkedChild first(run), second(run);
        first.go();
        second.go();
        EXPECT_EQ(first.read_line(), "ok");
        EXPECT_EQ(second.read_line(), "ok");
        expect_whole_backup(dir);
    }

    // The versions one run per round would keep: every earlier content of
    // each changed file, once.
    std::map<std::string, std::vector<std::string>> kept;
    for (const std::string& version : list_versions(dir / "dst")) {
        // A version's name is the file's relative path, one separator and the stamp. Cutting
        // VERSION_STAMP_LENGTH + 1 characters off the end turns the version of "d0/f1.txt" back
        // into those 9 characters.
        const std::string file = version.substr(0, version.size() - VERSION_STAMP_LENGTH - 1);
        kept[file].push_back(read_file(dir / "dst" / ".versions" / version));
    }
    for (const auto& [rel, contents] : history) {
        SCOPED_TRACE(rel);
        // The last content is the current one and lives in the destination itself. A file that
        // never changed gets an empty list here, and `kept[rel]` makes an empty one to match.
        const std::vector<std::string> earlier(contents.begin(), contents.end() - 1);
        EXPECT_EQ(kept[rel], earlier);
    }
}

TEST(DestinationLock, TwoRunsOfOneProcessTakeTurns) {
    TempDir dir;
    const BackupOptions options = options_for(dir);
    const std::size_t files = make_source(dir, 4, 25).size();
    fs::create_directories(dir / "dst");
    // Both runs start while the test holds the lock, so they meet for sure.
    std::optional<DestinationLock> held = hold(dir / "dst");
    ASSERT_TRUE(held.has_value());

    Host hosts[2];
    WatchesTheLock watches[2];
    std::optional<Result<BackupResult>> results[2];
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; ++i) {
        hosts[i].ops = &watches[i];
        runs.emplace_back(
            [&, i] { results[i].emplace(perform_backup(hosts[i], options, std::stop_token())); });
    }
    bool both_waited = true;
    // The wait stands before the &&, so the second watch is waited for even when the first timed
    // out.
    for (auto& watch : watches) both_waited = watch.saw_it_held() && both_waited;
    held.reset();
    for (auto& run : runs) run.join();
    ASSERT_TRUE(both_waited);

    // One copies everything; the other finds it all done by then.
    std::vector<BackupResult> outcomes;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(results[i].has_value() && results[i]->has_value());
        outcomes.push_back(**results[i]);
        ASSERT_EQ(hosts[i].records.size(), 1u);
        EXPECT_EQ(hosts[i].records[0].status, "success");
    }
    // Either run may get the lock first, so the one that copied is put in front: 100 files copied
    // by it and none by the other.
    if (outcomes[0].files_copied == 0) std::swap(outcomes[0], outcomes[1]);
    EXPECT_EQ(outcomes[0], (BackupResult{Kind::Completed, files, 0, 0, {}}));
    EXPECT_EQ(outcomes[1], (BackupResult{Kind::Completed, 0, files, 0, {}}));
    expect_whole_backup(dir);
}

TEST(DestinationLock, AWaitingRunCancelledEndsAsCancelledAndTheHolderGoesOn) {
    TempDir dir;
    const BackupOptions options = options_for(dir);
    const std::size_t files = make_source(dir, 3, 20).size();

    Host holder_host;
    StallsTheCopies stalls;
    holder_host.ops = &stalls;
    std::optional<Result<BackupResult>> holder;
    std::thread holder_run(
        [&] { holder.emplace(perform_backup(holder_host, options, std::stop_token())); });
    // The holder reaches its first write with the lock already taken, so a second run started
    // after this is sure to find it held.
    const bool stalled = stalls.saw_it_stall();

    Host waiter_host;
    WatchesTheLock watch;
    waiter_host.ops = &watch;
    std::stop_source stop;
    std::optional<Result<BackupResult>> waiter;
    std::thread waiter_run(
        [&] { waiter.emplace(perform_backup(waiter_host, options, stop.get_token())); });
    const bool waited = watch.saw_it_held();
    stop.request_stop();
    // Joined while the holder is still stalled: the waiter ends because of the stop and not
    // because the lock came free.
    waiter_run.join();
    stalls.let_go();
    holder_run.join();
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(waited);

    ASSERT_TRUE(waiter.has_value() && waiter->has_value());
    EXPECT_EQ(**waiter, (BackupResult{Kind::Cancelled, 0, 0, 0, {}}));
    ASSERT_EQ(waiter_host.records.size(), 1u);
    EXPECT_EQ(waiter_host.records[0].status, "cancelled");
    EXPECT_EQ(waiter_host.records[0].files_copied, 0u);
    EXPECT_EQ(waiter_host.events,
              (std::vector<std::string>{"notification", "backup-cancelled", "notification"}));
    // Nothing but the root, opened for the lock.
    EXPECT_EQ(watch.calls(), std::vector<std::string>{options.local_destination.value()});

    ASSERT_TRUE(holder.has_value() && holder->has_value());
    EXPECT_EQ(**holder, (BackupResult{Kind::Completed, files, 0, 0, {}}));
    EXPECT_EQ(holder_host.records.at(0).status, "success");
    expect_whole_backup(dir);
}

// A drive that offers no locks still gets its backup: the refusal costs one warning, and the
// result, the copies and the manifest are the same as with a lock.
TEST(DestinationLock, ADriveThatCannotLockIsBackedUpWithoutIt) {
    TempDir dir;
    const BackupOptions options = options_for(dir);
    const std::size_t files = make_source(dir, 2, 3).size();
    Host host;
    CannotLock ops;
    host.ops = &ops;
    fv::test::CapturedLog log;
    auto result = perform_backup(host, options, std::stop_token());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, files, 0, 0, {}}));
    EXPECT_EQ(log.lines(LogLevel::Warn),
              std::vector<std::string>{
                  "Cannot lock the backup destination; another run may write to it at the same "
                  "time job_id=job-1 destination=" +
                  options.local_destination.value() + " error=" + errno_text(ENOLCK)});
    expect_whole_backup(dir);
}

}  // namespace
}  // namespace fv::engine
