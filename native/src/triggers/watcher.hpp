// Folder watcher: a job's source tree watched for changes. Each burst of
// changes that count becomes one request for a backup ("file-changed", then
// "trigger-backup") once the job's delay has passed since the burst's first
// change; a pause follows every trigger.
#pragma once

#include "triggers/folder_watch.hpp"
#include "triggers/stop_channel.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fv::triggers {

using Duration = std::chrono::steady_clock::duration;
using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds WATCH_TICK{100};
inline constexpr std::chrono::seconds WATCH_COOL_DOWN{120};

enum class TriggerReason { Quiet, MaxWait };
// "quiet" (no change counted during the last delay) or "max-wait".
std::string_view reason_text(TriggerReason reason);

struct Trigger {
    std::uint64_t changed_count = 0;  // change events, not distinct files
    TriggerReason reason = TriggerReason::Quiet;
    bool operator==(const Trigger&) const = default;
};

// The change debounce, without threads or clocks: changes and instants in,
// a trigger or nothing out.
//
// Changes that count are queued with the instant they arrived and taken at
// the next tick. A tick triggers once the burst's first change is at least
// the delay old (reason "quiet" when its last one is too), resets the burst
// and starts the cool-down, during which every change is dropped, up to and
// including those taken at the tick that ends it.
//
// Ticks come only when something can happen: none while idle; the first
// change of a burst asks for one when it is the delay old, but never sooner
// than one tick after it, so that the several events of one save are taken
// together; one more at the end of a cool-down. A trigger therefore comes the
// delay after the burst's first change, or one tick after it for a delay
// shorter than a tick, and a quiet folder costs no wake-up at all.
class Debouncer {
public:
    explicit Debouncer(Duration delay, Duration tick = WATCH_TICK,
                       Duration cool_down = WATCH_COOL_DOWN)
        : m_delay(delay), m_tick(tick), m_cool_down(cool_down) {}

    // `count` changes that count arrived at `now`.
    void on_changes(MonotonicTime now, std::uint64_t count);
    // When tick() is due next; nullopt while idle with nothing queued.
    std::optional<MonotonicTime> next_tick() const { return m_next_tick; }
    // The tick at `now` (at or after next_tick()).
    std::optional<Trigger> tick(MonotonicTime now);

private:
    Duration m_delay;
    Duration m_tick;
    Duration m_cool_down;
    std::uint64_t m_queued = 0;
    std::optional<MonotonicTime> m_queued_first;
    std::optional<MonotonicTime> m_queued_last;
    std::uint64_t m_changed = 0;
    std::optional<MonotonicTime> m_first_change;
    std::optional<MonotonicTime> m_last_change;
    std::optional<MonotonicTime> m_cool_down_end;
    std::optional<MonotonicTime> m_next_tick;
};

// The payload of "file-changed": {"jobId":…,"changedCount":…}.
nlohmann::ordered_json file_change_event(const std::string& job_id, std::uint64_t changed_count);

// Shorter periods and an injected watch limit, for tests.
struct WatchTiming {
    Duration tick = WATCH_TICK;
    Duration cool_down = WATCH_COOL_DOWN;
    FolderWatchOptions folder;
};

// Starts the job's watcher: "Source path does not exist: {}" when the source
// cannot be examined, the exclusion matcher's text for an invalid pattern,
// "Failed to create watcher: {}" or "Failed to watch path: {}"; on failure
// nothing keeps running. Changes are tested against the patterns by their
// path below the source, as the backup run tests its files. `events` and
// `clock` must outlive the task.
Result<StopHandle> start_watching(EventSink& events, const Clock& clock, const std::string& job_id,
                                  const std::string& source_path,
                                  const std::vector<std::string>& exclusion_patterns,
                                  std::uint32_t delay_secs);

// The same with any delay and timing (tests).
Result<StopHandle> start_watching(EventSink& events, const Clock& clock, const std::string& job_id,
                                  const std::string& source_path,
                                  const std::vector<std::string>& exclusion_patterns,
                                  Duration delay, const WatchTiming& timing);

// Stops the watcher and waits for its task to end; an ended one is no error.
void stop_watching(StopHandle handle);

}  // namespace fv::triggers
