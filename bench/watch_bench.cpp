// Folder watcher benchmark driver: sets up the watch of a generated tree of
// 20,000 files in 400 folders, measures its memory, its CPU while the tree
// is quiet, and the time from a change to "trigger-backup", each beside
// inotifywait (inotify-tools) on the same tree in the same run.
//
// Usage: watch_bench [--idle-seconds N] [--rounds N] [--dir DIR]
#include "triggers/watcher.hpp"

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fv::StopHandle;

namespace {

// 20 top folders with 19 subfolders each, and 50 files in each of those 400 folders, give the
// 20,000 files. Changing one of these also changes which paths changed_file can name.
constexpr int TOP_FOLDERS = 20;
constexpr int SUBFOLDERS = 19;  // 20 + 20 * 19 = 400 folders
constexpr int FILES_PER_FOLDER = 50;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. Picks the middle value, or the upper of
// the two middle ones: 9 samples give index 4, 4 samples give index 2. No samples give 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Deletes whatever is at root first, so that lines appended by an earlier run's latency rounds
// don't carry over into this one.
void make_tree(const fs::path& root) {
    fs::remove_all(root);
    auto fill = [](const fs::path& folder) {
        fs::create_directories(folder);
        for (int f = 0; f < FILES_PER_FOLDER; ++f)
            std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << "content " << f;
    };
    for (int t = 0; t < TOP_FOLDERS; ++t) {
        fs::path top = root / ("d" + std::to_string(t));
        fill(top);
        for (int s = 0; s < SUBFOLDERS; ++s) fill(top / ("s" + std::to_string(s)));
    }
}

// The label "VmRSS:" is 6 characters long; stol skips the blanks after it and stops at the unit,
// so "VmRSS:   2048 kB" gives 2048. A file that can't be read, or has no such line, gives 0.
long rss_kib(const std::string& status_path) {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Time on CPU (ns) and times scheduled onto a CPU, from a schedstat file.
struct SchedStat {
    double cpu_ms = 0;
    long wakeups = 0;
};

// The three fields are read in file order; the waiting time is read only to get past it to the
// slice count. 2,500,000 ns becomes 2.5 ms. A file that can't be opened gives zeros.
SchedStat schedstat(const std::string& path) {
    std::ifstream in(path);
    long long on_cpu_ns = 0, waiting_ns = 0;
    long slices = 0;
    in >> on_cpu_ns >> waiting_ns >> slices;
    return {static_cast<double>(on_cpu_ns) / 1e6, slices};
}

SchedStat schedstat_of(pid_t pid) {
    return schedstat("/proc/" + std::to_string(pid) + "/schedstat");
}

// This process's threads other than the main one: the watcher's thread
// while only it runs.
SchedStat worker_threads_schedstat() {
    // The counters run from each thread's start, so one reading means little: callers take two and
    // subtract. Other helper threads alive in between would be counted as the watcher's.
    SchedStat total;
    const std::string main_tid = std::to_string(getpid());
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // On Linux the main thread's id equals the process id, which is how its entry is
        // recognised and left out.
        if (task.path().filename() == main_tid) continue;
        SchedStat one = schedstat((task.path() / "schedstat").string());
        total.cpu_ms += one.cpu_ms;
        total.wakeups += one.wakeups;
    }
    return total;
}

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// Counts the triggers and keeps the time of the latest. The watcher emits while the main thread
// waits, so both fields are touched only under the mutex.
class TriggerSink final : public fv::EventSink {
public:
    void emit(std::string_view event, nlohmann::ordered_json) override {
        if (event != "trigger-backup") return;
        {
            std::lock_guard lock(m_mutex);
            // The time is taken here, not in the waiter, so the delay in waking the main thread is
            // not part of the latency.
            m_last = Clock::now();
            ++m_count;
        }
        // Notifies after the lock is released, so the woken waiter doesn't run straight into a
        // held mutex.
        m_cv.notify_all();
    }
    // count is a total since the sink was made, not a number of new triggers. A trigger that came
    // before the call satisfies it at once, so none is missed between the change and the wait.
    // Gives nullopt after 30 seconds.
    std::optional<Clock::time_point> wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_count >= count; }))
            return std::nullopt;
        return m_last;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::size_t m_count = 0;
    Clock::time_point m_last;
};

// inotifywait -r -m on the tree, with its stderr and stdout on pipes.
struct Peer {
    pid_t pid = -1;
    FILE* err = nullptr;
    FILE* out = nullptr;

    // All the changes the watcher counts, or only closes after writing (one
    // line per write, for the latency rounds).
    static std::optional<Peer> start(const fs::path& root, bool close_write_only = false) {
        int err_pipe[2], out_pipe[2];
        if (pipe(err_pipe) != 0 || pipe(out_pipe) != 0) return std::nullopt;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stderr and stdout become the write ends of the pipes. It has no use for the
        // read ends, so they are closed there.
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
        posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
        std::string path = root.string();
        std::vector<const char*> argv = {"inotifywait", "-r", "-m", "-e", "close_write"};
        if (!close_write_only) {
            for (const char* event : {"modify", "attrib", "move", "create", "delete"}) {
                argv.push_back("-e");
                argv.push_back(event);
            }
        }
        // argv holds plain pointers, so path has to live until the spawn call; the null entry ends
        // the list.
        argv.push_back(path.c_str());
        argv.push_back(nullptr);
        Peer peer;
        int rc = posix_spawnp(&peer.pid, "inotifywait", &actions, nullptr,
                              const_cast<char**>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its copies of the write ends. While it held them, the reads
        // below would never see end of file after the child exits, and would block for good.
        close(err_pipe[1]);
        close(out_pipe[1]);
        if (rc != 0) {
            close(err_pipe[0]);
            close(out_pipe[0]);
            return std::nullopt;
        }
        peer.err = fdopen(err_pipe[0], "r");
        peer.out = fdopen(out_pipe[0], "r");
        return peer;
    }
    // Blocks until the peer says its watches are set up.
    bool wait_established() {
        char line[512];
        while (std::fgets(line, sizeof line, err)) {
            if (std::string(line).find("Watches established") != std::string::npos) return true;
        }
        return false;
    }
    // One line counts as one event. That holds for a peer started with close_write_only; with the
    // full event list one write prints several lines, and the leftovers would answer later rounds
    // at once.
    bool wait_event() {
        char line[4096];
        return std::fgets(line, sizeof line, out) != nullptr;
    }
    // Waits for the child after the signal so that no zombie is left, then resets the fields,
    // which makes a second call harmless.
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (err) std::fclose(err);
        if (out) std::fclose(out);
        pid = -1;
        err = out = nullptr;
    }
};

}  // namespace

int main(int argc, char** argv) {
    int idle_seconds = 60;
    int rounds = 9;
    fs::path dir = fs::temp_directory_path() / "fv-watch-bench";
    // Options come in pairs of name and value. An unknown name is skipped along with its value,
    // and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
        if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (arg == "--dir") dir = argv[i + 1];
    }
    const fs::path root = dir / "tree";
    make_tree(root);
    std::printf("tree: %d folders, %d files in %s\n", TOP_FOLDERS * (SUBFOLDERS + 1),
                TOP_FOLDERS * (SUBFOLDERS + 1) * FILES_PER_FOLDER, root.c_str());

    TriggerSink sink;
    const auto& clock = fv::system_clock();
    const std::vector<std::string> patterns = {"*.tmp",  "*.log", "node_modules", "**/.git",
                                               "target", ".next", ".turbo",       "dist"};
    // Returns a running watch or ends the program, so callers need no check of their own.
    auto start_ours = [&](std::chrono::milliseconds delay, fv::triggers::WatchTiming timing) {
        auto task = fv::triggers::start_watching(sink, clock, "bench", root.string(), patterns,
                                                 delay, timing);
        if (!task) {
            std::fprintf(stderr, "start_watching: %s\n", task.error().message.c_str());
            std::exit(1);
        }
        return std::move(task).value();
    };

    // 1. Setting up the watches (interleaved rounds, medians).
    std::vector<double> ours_setup, peer_setup;
    // Each round times both tools in turn, so a drift in the machine's load falls on both alike.
    // Each is stopped before the other starts.
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        StopHandle task = start_ours(std::chrono::seconds(30), {});
        ours_setup.push_back(ms_since(start));
        task.stop();

        start = Clock::now();
        auto peer = Peer::start(root);
        if (!peer || !peer->wait_established()) {
            std::fprintf(stderr, "inotifywait did not start (apt-get install inotify-tools)\n");
            return 1;
        }
        peer_setup.push_back(ms_since(start));
        peer->stop();
    }
    std::printf("set-up: ours %.1f ms, inotifywait %.1f ms (medians of %d)\n", median(ours_setup),
                median(peer_setup), rounds);

    // 2. Memory and 3. CPU while the tree is quiet, both watching at once.
    const std::size_t heap_before = heap_in_use();
    StopHandle idle_task = start_ours(std::chrono::seconds(30), {});
    // Read before the peer is started, so that its pipes and buffers don't count as the watch's
    // heap.
    const std::size_t heap_after = heap_in_use();
    auto peer = Peer::start(root);
    if (!peer || !peer->wait_established()) return 1;
    const long peer_rss = rss_kib("/proc/" + std::to_string(peer->pid) + "/status");
    std::printf(
        "memory: ours +%.1f KiB of heap for the watch (one thread, stack reserved, not "
        "touched), inotifywait %ld KiB RSS in all\n",
        static_cast<double>(heap_after - heap_before) / 1024.0, peer_rss);

    // Both are set up by now, so the differences below hold only the quiet period and not the
    // set-up work.
    const SchedStat ours_start = worker_threads_schedstat();
    const SchedStat peer_start = schedstat_of(peer->pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const SchedStat ours_end = worker_threads_schedstat();
    const SchedStat peer_end = schedstat_of(peer->pid);
    // Scales to one minute: a run of 30 seconds doubles its figures. The percentage divides by 600
    // because a minute is 60,000 ms: 6 ms per minute is 0.01% of a core.
    const double per_minute = 60.0 / idle_seconds;
    const double ours_ms = (ours_end.cpu_ms - ours_start.cpu_ms) * per_minute;
    std::printf(
        "idle CPU per minute: ours %.4f ms, %.1f wake-ups (%.6f%% of one core; the watch "
        "thread), inotifywait %.4f ms, %.1f wake-ups; over %d s\n",
        ours_ms, static_cast<double>(ours_end.wakeups - ours_start.wakeups) * per_minute,
        ours_ms / 600.0, (peer_end.cpu_ms - peer_start.cpu_ms) * per_minute,
        static_cast<double>(peer_end.wakeups - peer_start.wakeups) * per_minute, idle_seconds);
    idle_task.stop();
    peer->stop();

    // 4. From a change to "trigger-backup": production tick, delay 1 s, no
    // pause after a trigger so that rounds can follow each other. The tick
    // that ends even a pause of zero drops what it finds, so each round
    // waits a little after the previous trigger before it changes the file.
    fv::triggers::WatchTiming timing;
    timing.cool_down = std::chrono::milliseconds(0);
    const auto delay = std::chrono::milliseconds(1000);
    // Walks through the top folders, so rounds 0 to 19 each change a different file and round 20
    // returns to d0.
    auto changed_file = [&](int r) {
        return root / ("d" + std::to_string(r % TOP_FOLDERS)) / "s3" / "file7.txt";
    };
    std::vector<double> over_delay, peer_latency;
    {
        StopHandle task = start_ours(delay, timing);
        for (int r = 0; r < rounds; ++r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto start = Clock::now();
            // The temporary stream is closed at the end of this statement, so the change is on the
            // file before the wait begins.
            std::ofstream(changed_file(r), std::ios::app) << "change " << r;
            // Round 0 waits for a total of 1, round 1 for 2. This relies on the watches of the
            // earlier steps having triggered nothing.
            auto fired = sink.wait_for(static_cast<std::size_t>(r) + 1);
            if (!fired) {
                std::fprintf(stderr, "no trigger\n");
                return 1;
            }
            // Keeps only what comes on top of the configured delay: a trigger 1,080 ms after the
            // change is recorded as 80 ms.
            over_delay.push_back(std::chrono::duration<double, std::milli>(*fired - start).count() -
                                 static_cast<double>(delay.count()));
        }
    }
    // The peer's own report of a change: the notification floor.
    auto latency_peer = Peer::start(root, true);
    if (!latency_peer || !latency_peer->wait_established()) return 1;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        std::ofstream(changed_file(r), std::ios::app) << "peer " << r;
        if (!latency_peer->wait_event()) return 1;
        peer_latency.push_back(ms_since(start));
    }
    latency_peer->stop();
    std::printf(
        "change -> trigger-backup: delay + %.1f ms (median), + %.1f ms (worst) of %d; "
        "inotifywait reports the change after %.2f ms (median)\n",
        median(over_delay), *std::max_element(over_delay.begin(), over_delay.end()), rounds,
        median(peer_latency));

    // 5. A source of 100,000 folders: set-up time (3 interleaved rounds,
    // medians) and heap.
    const fs::path big = dir / "big";
    fs::remove_all(big);
    // 10 × 100 × 100 gives 100,000 innermost folders; their parents come on top of that. They hold
    // no files, as only the folders matter here.
    for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 100; ++b)
            for (int c = 0; c < 100; ++c)
                fs::create_directories(big / std::to_string(a) / std::to_string(b) /
                                       std::to_string(c));
    std::vector<double> big_ours, big_peer;
    double big_heap_mib = 0;
    for (int r = 0; r < 3; ++r) {
        const std::size_t heap_start = heap_in_use();
        auto start = Clock::now();
        auto big_task = fv::triggers::start_watching(sink, clock, "big", big.string(), patterns,
                                                     std::chrono::milliseconds(30'000), {});
        big_ours.push_back(ms_since(start));
        if (!big_task) {
            std::printf("100,000 folders: %s\n", big_task.error().message.c_str());
            // Leaves the loop instead of the program, so the summary is still printed and the
            // trees are removed.
            break;
        }
        big_heap_mib = static_cast<double>(heap_in_use() - heap_start) / (1024.0 * 1024.0);
        big_task->stop();
        start = Clock::now();
        auto big_peer_run = Peer::start(big);
        if (big_peer_run && big_peer_run->wait_established()) big_peer.push_back(ms_since(start));
        if (big_peer_run) big_peer_run->stop();
    }
    std::printf(
        "100,000 folders: ours %.0f ms (+%.1f MiB of heap), inotifywait %.0f ms (medians of 3)\n",
        median(big_ours), big_heap_mib, median(big_peer));
    // Removes the whole folder given with --dir, not only the two trees made in it, so it must be
    // a folder that holds nothing else.
    fs::remove_all(dir);
    return 0;
}
