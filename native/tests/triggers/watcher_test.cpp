/*
 * Tests the path from a file change to a backup trigger in three layers. Debouncer is driven on
 * invented instants, with no thread or clock, to pin down when a burst fires and what it counts.
 * FolderWatch then runs against a real tree through inotify, where changes are read and watches
 * updated only when drain() is called. Last, the tests run the whole watch task, which joins the
 * two, filters by pattern and emits events to a RecordingSink. Counts of open inotify descriptors
 * show that failed starts and stopped tasks leave none behind.
 */
#include "triggers/watcher.hpp"

#include "fakes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fv::triggers {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- Debouncer -------------------------------------------------------------------

struct Arrival {
    // The offset from the origin that simulate() uses, not a time of day.
    milliseconds at;
    std::uint64_t count;
};
// One expected or observed trigger. The defaulted comparison covers instant, count and reason, so
// a case fails if any of the three differs.
struct Fired {
    milliseconds at;
    Trigger trigger;
    bool operator==(const Fired&) const = default;
};

// Lets a failed comparison print triggers readably, as in 30000ms:1: followed by the reason.
std::ostream& operator<<(std::ostream& out, const Fired& fired) {
    return out << fired.at.count() << "ms:" << fired.trigger.changed_count << ":"
               << reason_text(fired.trigger.reason);
}

// Drives a debouncer as the watch task does: each arrival before the next
// tick is handed over, then the tick runs at its instant.
std::vector<Fired> simulate(Duration delay, std::vector<Arrival> arrivals, milliseconds horizon) {
    // An arbitrary zero point; no clock is read, so the results are exact and the same on each
    // run.
    const MonotonicTime origin{};
    Debouncer debouncer(delay);
    std::vector<Fired> fired;
    std::size_t next = 0;
    for (;;) {
        // Asked anew in each round, because both a change and a tick can move the next instant.
        auto due = debouncer.next_tick();
        // An arrival at the very instant of a tick is handed over after it. With one change a
        // second and a delay of 30 s, the tick at 30 s therefore counts the changes from 0 to 29
        // s, which is 30 and not 31.
        if (next < arrivals.size() && (!due || origin + arrivals[next].at < *due)) {
            debouncer.on_changes(origin + arrivals[next].at, arrivals[next].count);
            ++next;
            continue;
        }
        // With no tick pending and no arrival left nothing more can happen; the horizon bounds a
        // debouncer that keeps asking for ticks.
        if (!due || *due > origin + horizon) break;
        // A tick need not fire: the one that ends a cool-down returns nothing.
        if (auto trigger = debouncer.tick(*due))
            fired.push_back({std::chrono::duration_cast<milliseconds>(*due - origin), *trigger});
    }
    return fired;
}

// Both ends are included: 0 to 60,000 ms in steps of 1000 gives 61 arrivals.
std::vector<Arrival> every(milliseconds from, milliseconds step, milliseconds until) {
    std::vector<Arrival> arrivals;
    for (auto at = from; at <= until; at += step) arrivals.push_back({at, 1});
    return arrivals;
}

// A burst fires one delay after its first change. The reason is Quiet if the last change is by
// then a full delay old, else MaxWait: changes at 0, 50 and 99 ms with a delay of 1 s fire at 1000
// ms, only 901 ms after the last. A trigger starts a cool-down of 120 s. In the endless burst the
// trigger at 30 s blocks until 150 s, the next burst starts there and fires at 180 s, with 60
// changes at two a second.
TEST(Debouncer, TurnsEachBurstIntoOneTrigger) {
    using R = TriggerReason;
    struct Case {
        const char* what;
        Duration delay;
        std::vector<Arrival> arrivals;
        std::vector<Fired> expected;
    } cases[] = {
        {"one change: quiet, at the first tick a delay after it",
         seconds(30),
         {{milliseconds(0), 1}},
         {{milliseconds(30'000), {1, R::Quiet}}}},
        {"a delay off any tick grid: exactly the delay",
         milliseconds(1050),
         {{milliseconds(0), 1}},
         {{milliseconds(1050), {1, R::Quiet}}}},
        {"a change every second: max-wait, counting the changes taken so far",
         seconds(30),
         every(milliseconds(0), milliseconds(1000), milliseconds(60'000)),
         {{milliseconds(30'000), {30, R::MaxWait}}}},
        {"delay 0: one tick after the change",
         seconds(0),
         {{milliseconds(5), 1}},
         {{milliseconds(105), {1, R::Quiet}}}},
        {"a save reported as modify and close counts 2",
         seconds(1),
         {{milliseconds(0), 2}},
         {{milliseconds(1000), {2, R::Quiet}}}},
        {"a short burst: counted whole, a delay after its first change",
         seconds(1),
         {{milliseconds(0), 1}, {milliseconds(50), 1}, {milliseconds(99), 1}},
         {{milliseconds(1000), {3, R::MaxWait}}}},
        {"the cool-down drops changes, up to the tick that ends it",
         seconds(0),
         {{milliseconds(0), 1},
          {milliseconds(60'000), 4},
          {milliseconds(120'099), 1},
          {milliseconds(121'000), 2}},
         {{milliseconds(100), {1, R::Quiet}}, {milliseconds(121'100), {2, R::Quiet}}}},
        {"changes only in the cool-down lead to nothing later",
         seconds(10),
         {{milliseconds(0), 1}, {milliseconds(20'000), 3}, {milliseconds(100'000), 3}},
         {{milliseconds(10'000), {1, R::Quiet}}}},
        {"a burst that never ends triggers once per delay plus cool-down",
         seconds(30),
         every(milliseconds(0), milliseconds(500), milliseconds(400'000)),
         {{milliseconds(30'000), {60, R::MaxWait}},
          {milliseconds(180'000), {60, R::MaxWait}},
          {milliseconds(330'000), {60, R::MaxWait}}}},
        {"no change, no tick and no trigger", seconds(1), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The horizon lies far beyond the last expected trigger, so a surplus late one would show
        // up as a difference.
        EXPECT_EQ(simulate(c.delay, c.arrivals, milliseconds(1'000'000)), c.expected);
    }
}

// The same debouncer goes through a burst, its cool-down and a new burst. An empty next_tick()
// means that the caller may sleep until a change comes.
TEST(Debouncer, WakesOnlyWhenSomethingCanHappen) {
    const MonotonicTime t0{};
    Debouncer debouncer(seconds(30), milliseconds(100), seconds(120));
    EXPECT_FALSE(debouncer.next_tick());
    debouncer.on_changes(t0, 0);  // nothing that counts
    EXPECT_FALSE(debouncer.next_tick());
    debouncer.on_changes(t0, 1);
    debouncer.on_changes(t0 + seconds(10), 1);  // a later change moves nothing
    // Due 30 s after the first change at 0, not after the second at 10 s.
    EXPECT_EQ(debouncer.next_tick(), t0 + seconds(30));
    ASSERT_TRUE(debouncer.tick(t0 + seconds(30)));
    // The trigger at 30 s starts the 120 s cool-down, whose end is the next instant worth waking
    // for.
    EXPECT_EQ(debouncer.next_tick(), t0 + seconds(150));
    debouncer.on_changes(t0 + seconds(40), 7);
    EXPECT_EQ(debouncer.next_tick(), t0 + seconds(150));
    // The seven changes at 40 s fell into the cool-down, so its end neither fires nor leaves a
    // burst behind.
    EXPECT_FALSE(debouncer.tick(t0 + seconds(150)));
    EXPECT_FALSE(debouncer.next_tick());

    // A tick before the burst is due (a late wake-up of the previous one)
    // waits for the rest of the delay.
    debouncer.on_changes(t0 + seconds(200), 1);
    EXPECT_FALSE(debouncer.tick(t0 + seconds(210)));
    // The early tick neither fires nor restarts the delay: 200 s + 30 s still holds.
    EXPECT_EQ(debouncer.next_tick(), t0 + seconds(230));
}

// Compares the written text and not the parsed value, because the order of the keys is part of
// what is tested.
TEST(FileChangeEvent, IsWrittenWithItsTwoKeysInOrder) {
    EXPECT_EQ(file_change_event("j1", 3).dump(), R"({"jobId":"j1","changedCount":3})");
}

// ---- FolderWatch on a real tree ----------------------------------------------------

std::vector<FolderChange> drain(FolderWatch& watch) {
    // No wait is needed before draining: the kernel queues the events of a file operation by the
    // time the call returns.
    std::vector<FolderChange> changes;
    watch.drain([&](const FolderChange& change) { changes.push_back(change); });
    return changes;
}

std::vector<std::string> paths_of(const std::vector<FolderChange>& changes) {
    std::vector<std::string> paths;
    for (const auto& change : changes) paths.push_back(change.path);
    return paths;
}

// Looks for at least one change, since a single write can report the same path several times.
bool has_path(const std::vector<FolderChange>& changes, const std::string& path) {
    return std::any_of(changes.begin(), changes.end(),
                       [&](const FolderChange& c) { return c.path == path; });
}

// This process's open inotify descriptors.
std::vector<int> inotify_fds() {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed between listing and reading its link; the error code skips it
        // where the other overload would throw.
        std::error_code ec;
        auto target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.string() == "anon_inode:inotify")
            fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// Tests compare this count before and after an action, not with zero, so descriptors opened
// elsewhere in the process do not disturb them.
std::size_t open_inotify_instances() {
    return inotify_fds().size();
}

class FolderWatchTest : public ::testing::Test {
protected:
    // The link leads back to a folder inside the tree, so following it would show up as extra
    // watched paths starting with "link".
    void SetUp() override {
        fv::test::make_tree(root(), {{"a/b/c/file.txt", "x"}, {"top.txt", "y"}});
        fs::create_directory_symlink(root() / "a", root() / "link");
    }
    // One level below the temporary folder, which leaves room beside it for folders moved in from
    // outside or out of the tree.
    fs::path root() const { return m_dir / "src"; }

    fv::test::TempDir m_dir;
};

TEST_F(FolderWatchTest, WatchesEveryFolderButFollowsNoLinkBelowTheRoot) {
    auto watch = FolderWatch::create(root().string());
    ASSERT_TRUE(watch.has_value()) << watch.error().message;
    // Paths are relative to the root, which is the empty string itself. Files get no watch of
    // their own; their folder reports for them.
    EXPECT_EQ(watch->watched_paths(), (std::vector<std::string>{"", "a", "a/b", "a/b/c"}));
}

TEST_F(FolderWatchTest, ReportsChangesByTheirPathBelowTheRootButNotReads) {
    auto watch = FolderWatch::create(root().string());
    ASSERT_TRUE(watch.has_value());
    (void)fv::test::read_file(root() / "a/b/c/file.txt");
    // Opening and reading a file must not count, or a backup that reads the tree would trigger the
    // next one.
    EXPECT_TRUE(drain(*watch).empty());

    fv::test::write_file(root() / "a/b/c/file.txt", "changed");
    auto changes = drain(*watch);
    ASSERT_FALSE(changes.empty());
    // One write gives several changes, all of which have to carry the same path.
    for (const auto& change : changes) EXPECT_EQ(change.path, "a/b/c/file.txt");
    EXPECT_TRUE(std::any_of(changes.begin(), changes.end(),
                            [](const FolderChange& c) { return (c.mask & IN_CLOSE_WRITE) != 0; }));

    ASSERT_EQ(::chmod((root() / "top.txt").c_str(), 0600), 0);
    // A change of permissions alone is reported too, and just once.
    EXPECT_EQ(paths_of(drain(*watch)), std::vector<std::string>{"top.txt"});
}

TEST_F(FolderWatchTest, WatchesFoldersCreatedOrMovedInAfterTheStart) {
    auto watch = FolderWatch::create(root().string());
    ASSERT_TRUE(watch.has_value());
    // "deeper" is made before "new" has a watch, so no event tells of it. It is found only if
    // handling the event for "new" also walks what the folder already holds.
    fs::create_directories(root() / "new/deeper");
    fv::test::make_tree(m_dir / "outside", {{"in/sub/f.txt", "z"}});
    // A rename brings in a whole subtree with one event for its top folder; "sub" has to be found
    // by a walk as well.
    fs::rename(m_dir / "outside/in", root() / "moved-in");
    // Draining is what places the new watches, so it has to come before the writes below.
    auto changes = drain(*watch);
    EXPECT_TRUE(has_path(changes, "new"));
    EXPECT_TRUE(has_path(changes, "moved-in"));
    EXPECT_EQ(watch->watched_paths(),
              (std::vector<std::string>{"", "a", "a/b", "a/b/c", "moved-in", "moved-in/sub", "new",
                                        "new/deeper"}));

    fv::test::write_file(root() / "new/deeper/f.txt", "1");
    fv::test::write_file(root() / "moved-in/sub/f.txt", "2");
    auto later = drain(*watch);
    EXPECT_TRUE(has_path(later, "new/deeper/f.txt"));
    EXPECT_TRUE(has_path(later, "moved-in/sub/f.txt"));
}

TEST_F(FolderWatchTest, FollowsFoldersMovedInsideAndDropsFoldersMovedOut) {
    auto watch = FolderWatch::create(root().string());
    ASSERT_TRUE(watch.has_value());
    // An inotify watch stays with the folder and not with its name. The stored paths of the folder
    // and of those below it have to be rewritten, or changes would be reported under "a/b".
    fs::rename(root() / "a/b", root() / "renamed");
    // Called for its effect on the watches; the changes themselves are not needed.
    drain(*watch);
    EXPECT_EQ(watch->watched_paths(), (std::vector<std::string>{"", "a", "renamed", "renamed/c"}));
    fv::test::write_file(root() / "renamed/c/file.txt", "moved");
    EXPECT_TRUE(has_path(drain(*watch), "renamed/c/file.txt"));

    // The kernel would go on reporting from the folder's new place, so leaving the tree must
    // remove the watches on it and on "c" below.
    fs::rename(root() / "renamed", m_dir / "gone");
    EXPECT_TRUE(has_path(drain(*watch), "renamed"));
    EXPECT_EQ(watch->watched_paths(), (std::vector<std::string>{"", "a"}));
    fv::test::write_file(m_dir / "gone/c/file.txt", "outside now");
    EXPECT_TRUE(drain(*watch).empty());
}

// The root reports its own deletion under the empty path. The watches of the folders below must be
// gone as well, hence the count of zero.
TEST_F(FolderWatchTest, RootDeletionIsReportedAndLeavesNoWatch) {
    auto watch = FolderWatch::create(root().string());
    ASSERT_TRUE(watch.has_value());
    fs::remove_all(root());
    auto changes = drain(*watch);
    EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const FolderChange& c) {
        return c.path.empty() && (c.mask & IN_DELETE_SELF);
    }));
    EXPECT_EQ(watch->watch_count(), 0u);
}

TEST_F(FolderWatchTest, QueueOverflowCountsAsAChangeOfTheRootAndRereadsTheTree) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    std::size_t limit = 0;
    limit_file >> limit;
    // Zero means that the limit could not be read. Above 200,000 the test would have to create
    // more than 100,000 files, so it is skipped.
    if (limit == 0 || limit > 200'000) GTEST_SKIP() << "queue limit " << limit;

    auto watch = FolderWatch::create(root().string());
    ASSERT_TRUE(watch.has_value());
    fs::create_directory(root() / "burst");  // its creation event is lost in the overflow
    // Two events per file overfill the queue by at least 32: a limit of 16,384 gives 8208 files
    // and 16,416 events. Nothing is drained in between, or the queue would not fill up.
    for (std::size_t i = 0; i < limit / 2 + 16; ++i) {
        // Each file is one creation and one close after writing.
        int fd = ::open((root() / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    auto changes = drain(*watch);
    EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const FolderChange& c) {
        return c.path.empty() && (c.mask & IN_Q_OVERFLOW);
    }));
    auto watched = watch->watched_paths();
    EXPECT_TRUE(std::find(watched.begin(), watched.end(), "burst") != watched.end());
}

// With a file as the source there is one watch, and its changes carry the empty path because the
// file is itself the root.
TEST_F(FolderWatchTest, ASourceFileIsWatchedOnItsOwn) {
    auto watch = FolderWatch::create((root() / "top.txt").string());
    ASSERT_TRUE(watch.has_value());
    EXPECT_EQ(watch->watch_count(), 1u);
    fv::test::write_file(root() / "top.txt", "new");
    auto changes = drain(*watch);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front().path, "");
}

// The tree has four folders to watch, so a limit of two is reached in the middle of the walk. The
// watches placed by then must go with the descriptor.
TEST_F(FolderWatchTest, ReachingTheWatchLimitPartWayKeepsNoWatch) {
    const std::size_t before = open_inotify_instances();
    auto watch = FolderWatch::create(root().string(), {.max_watches = 2});
    ASSERT_FALSE(watch.has_value());
    EXPECT_TRUE(watch.error().message.starts_with(
        "Failed to watch path: OS file watch limit reached (fs.inotify.max_user_watches): "))
        << watch.error().message;
    EXPECT_EQ(open_inotify_instances(), before);
}

// ---- The watch task --------------------------------------------------------------------

WatchTiming timing(Duration tick, Duration cool_down, std::optional<std::size_t> max_watches = {}) {
    // Fills in only the fields that the tests vary; the rest keep their defaults.
    WatchTiming timing;
    timing.tick = tick;
    timing.cool_down = cool_down;
    timing.folder.max_watches = max_watches;
    return timing;
}

// The short cool-down keeps tests on the real clock quick, in place of two minutes.
const WatchTiming FAST = timing(milliseconds(10), milliseconds(300));

// Holds both wildcard patterns and plain names. The exclusion test below relies on "*.log",
// "node_modules", "target" and "dist" being among them.
const std::vector<std::string> DEFAULT_PATTERNS = {"*.tmp",  "*.log", "node_modules", "**/.git",
                                                   "target", ".next", ".turbo",       "dist"};

class WatchTaskTest : public ::testing::Test {
protected:
    // Starts a task on the fixture's sink, which outlives it because the returned handle belongs
    // to the test body. Without a clock argument the task runs on real time.
    Result<StopHandle> start(const fs::path& source, Duration delay = milliseconds(50),
                             const std::vector<std::string>& patterns = DEFAULT_PATTERNS,
                             const WatchTiming& timing = FAST,
                             const Clock& clock = system_clock()) {
        return start_watching(m_sink, clock, "job-1", source.string(), patterns, delay, timing);
    }

    // The events of the burst of changes made so far, all of them: waits
    // until the task has read every change the kernel queued for it (its one
    // notifier holds nothing more), and only then lets the stopped `clock`
    // run on until the task fires. However slowly the changes came, none
    // can miss the trigger.
    std::vector<test::Emitted> fire_after_every_change_is_read(fv::test::FakeClock& clock) {
        // Relies on exactly one watch being open in the process; with a second one there would be
        // no telling which queue belongs to the task.
        const std::vector<int> notifiers = inotify_fds();
        if (notifiers.size() != 1) {
            ADD_FAILURE() << notifiers.size() << " inotify descriptors, expected the task's one";
            return {};
        }
        // Bounds for a task that never gets there, not times it should take.
        const auto give_up = std::chrono::steady_clock::now() + seconds(60);
        // Starts at 1 only to enter the loop; the first ioctl replaces it.
        for (int queued = 1; queued > 0;) {
            // FIONREAD tells how many bytes wait to be read without taking any, so the task still
            // gets every event.
            if (::ioctl(notifiers[0], FIONREAD, &queued) != 0) {
                ADD_FAILURE() << "FIONREAD: " << std::strerror(errno);
                return {};
            }
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "the task left " << queued << " bytes of changes unread";
                return {};
            }
            if (queued > 0) std::this_thread::yield();
        }
        // A change read last may be booked at the moved time, a tick later.
        std::vector<test::Emitted> events;
        // One trigger sends two events. A single step of the clock may not be enough: a change
        // booked after the step needs a further one to reach its delay, so the clock moves on each
        // time the short wait ends without both.
        while (events.size() < 2 && std::chrono::steady_clock::now() < give_up) {
            clock.advance(seconds(1));
            events = m_sink.wait_for(2, milliseconds(50));
        }
        return events;
    }

    fv::test::TempDir m_dir;
    test::RecordingSink m_sink;
};

// Each case fails at a later stage than the one before: the path, then the second of two patterns,
// then the watches, where three folders meet a limit of one. None may leave an inotify descriptor
// open.
TEST_F(WatchTaskTest, StartFailuresLeaveNothingRunning) {
    fv::test::make_tree(m_dir.path(), {{"src/a/b/f.txt", "x"}});
    const auto missing = (m_dir / "missing").string();
    const std::size_t before = open_inotify_instances();
    struct Case {
        fs::path source;
        std::vector<std::string> patterns;
        WatchTiming timing;
        // Only the start is compared where the rest of the message is detail from a lower layer.
        std::string message_start;
    } cases[] = {
        {missing, {}, FAST, "Source path does not exist: " + missing},
        {m_dir / "src", {"ok", "[z-a]"}, FAST, "Invalid exclusion pattern '[z-a]': "},
        {m_dir / "src",
         {},
         timing(milliseconds(10), milliseconds(10), 1),
         "Failed to watch path: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_start);
        auto task = start(c.source, milliseconds(0), c.patterns, c.timing);
        ASSERT_FALSE(task.has_value());
        EXPECT_TRUE(task.error().message.starts_with(c.message_start)) << task.error().message;
    }
    EXPECT_EQ(open_inotify_instances(), before);
}

TEST_F(WatchTaskTest, AChangeSendsFileChangedThenTriggerBackup) {
    fv::test::make_tree(m_dir.path(), {{"src/docs/a.txt", "x"}});
    fv::test::FakeClock clock;  // stands still: the task fires when the test moves it
    auto task = start(m_dir / "src", milliseconds(50), DEFAULT_PATTERNS, FAST, clock);
    ASSERT_TRUE(task.has_value()) << task.error().message;

    // Created, modified, closed after writing: three events of one save.
    fv::test::write_file(m_dir / "src/docs/new.txt", "hello");
    auto events = fire_after_every_change_is_read(clock);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "file-changed");
    // The count is of events and not of files: this one new file counts three.
    EXPECT_EQ(events[0].payload.dump(), R"({"jobId":"job-1","changedCount":3})");
    // The notice with the count comes first, then the request for the backup, whose payload is the
    // bare job id.
    EXPECT_EQ(events[1].event, "trigger-backup");
    EXPECT_EQ(events[1].payload, "job-1");
    stop_watching(std::move(task).value());
}

// Three files are written, with three events each. Only "keep/b.txt" may count, giving 3 and not
// 9: "new.js" is excluded by a folder above it and "build.log" by its ending. If the patterns were
// tested on the full path, "target" would exclude all three and nothing would fire.
TEST_F(WatchTaskTest, ExcludedPathsDoNotCountButASourceInsideAnExcludedNameDoes) {
    // The source itself lies below "target" and "dist": only paths below the
    // source are tested against the patterns.
    const fs::path source = m_dir / "target/dist/src";
    fv::test::make_tree(source, {{"node_modules/pkg/index.js", "x"}, {"keep/a.txt", "y"}});
    fv::test::FakeClock clock;
    auto task = start(source, milliseconds(50), DEFAULT_PATTERNS, FAST, clock);
    ASSERT_TRUE(task.has_value()) << task.error().message;

    fv::test::write_file(source / "node_modules/pkg/new.js", "new");
    fv::test::write_file(source / "build.log", "new");
    fv::test::write_file(source / "keep/b.txt", "new");
    auto events = fire_after_every_change_is_read(clock);
    ASSERT_EQ(events.size(), 2u);
    // Only the kept file's creation, modification and close after writing.
    EXPECT_EQ(events[0].payload["changedCount"], 3);
    stop_watching(std::move(task).value());
}

TEST_F(WatchTaskTest, AFolderCreatedAfterTheStartIsWatched) {
    fv::test::make_tree(m_dir.path(), {{"src/a.txt", "x"}});
    auto task =
        start(m_dir / "src", milliseconds(0), {}, timing(milliseconds(10), milliseconds(50)));
    ASSERT_TRUE(task.has_value());
    fs::create_directories(m_dir / "src/later/deeper");
    // Creating the folders is itself a change and fires the first pair of events, which starts the
    // cool-down.
    ASSERT_EQ(m_sink.wait_for(2).size(), 2u);
    // A write inside the cool-down is dropped; the next one after it counts,
    // which it can only do when the new folder is watched.
    std::vector<test::Emitted> events;
    // Writes again until a second pair arrives, as the end of the cool-down cannot be seen from
    // here. 3000 attempts of 20 ms bound the loop at about a minute.
    for (int attempt = 0; attempt < 3000 && events.size() < 4; ++attempt) {
        fv::test::write_file(m_dir / "src/later/deeper/f.txt", std::to_string(attempt));
        events = m_sink.wait_for(4, milliseconds(20));
    }
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].event, "file-changed");
    stop_watching(std::move(task).value());
}

TEST_F(WatchTaskTest, StopEndsTheTaskAndDropsTheWatch) {
    fv::test::make_tree(m_dir.path(), {{"src/a.txt", "x"}});
    const std::size_t before = open_inotify_instances();
    auto task = start(m_dir / "src");
    ASSERT_TRUE(task.has_value());
    // One task holds one descriptor, however many folders it watches.
    EXPECT_EQ(open_inotify_instances(), before + 1);
    stop_watching(std::move(task).value());
    // Read right after the stop, so stop_watching has to wait until the watch is closed.
    EXPECT_EQ(open_inotify_instances(), before);
    // The task's thread is gone: nothing can emit any more.
    fv::test::write_file(m_dir / "src/a.txt", "changed");
    EXPECT_TRUE(m_sink.events().empty());
}

}  // namespace
}  // namespace fv::triggers
