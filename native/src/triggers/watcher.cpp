/*
 * Turns file changes below a source folder into backup requests. start_watching checks the source,
 * builds the matcher and the folder watch, then moves them with a Debouncer into a WatchTask on a
 * thread of its own. There run() sleeps in poll, counts the changes that the patterns let through
 * and hands the count to the debouncer, whose tick() decides when fire() sends the events. Once
 * running, the debouncer is used by that thread alone and so needs no lock.
 */
#include "triggers/watcher.hpp"

#include "engine/exclusion.hpp"
#include "util/log.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace fv::triggers {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::watcher";

// Milliseconds from `now` until `deadline`, rounded up so that a wake-up is
// never early (an early one would find nothing due and poll again at once).
int poll_timeout(std::optional<MonotonicTime> deadline, MonotonicTime now) {
    if (!deadline) return -1;
    if (*deadline <= now) return 0;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    // The cap keeps the cast to int in range. A deadline 150 s away is reached in waits of 60, 60
    // and 30 s; the early wake-ups find no tick due and poll again.
    return wait > 60'000 ? 60'000 : static_cast<int>(wait);
}

struct WatchTask {
    EventSink& events;
    const Clock& clock;
    std::string job_id;
    FolderWatch watch;
    engine::ExclusionMatcher matcher;
    Debouncer debouncer;

    void fire(const Trigger& trigger) {
        log(LogLevel::Debug, LOG_TARGET, "File changes detected, triggering backup",
            {{"job_id", job_id},
             {"event_count", std::to_string(trigger.changed_count)},
             {"reason", std::string(reason_text(trigger.reason))}});
        events.emit("file-changed", file_change_event(job_id, trigger.changed_count));
        events.emit("trigger-backup", job_id);
    }

    // Sleeps in poll until a change, the stop, or the next tick; while idle
    // there is no timeout at all, so a quiet folder costs no wake-ups.
    void run(const StopReceiver& stop) {
        pollfd fds[2] = {{.fd = stop.fd(), .events = POLLIN, .revents = 0},
                         {.fd = watch.fd(), .events = POLLIN, .revents = 0}};
        for (;;) {
            int timeout = poll_timeout(debouncer.next_tick(), clock.now_monotonic());
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
            // Checked before the changes, so a stop wins over changes that arrive with it;
            // whatever the debouncer still holds is then lost without a trigger.
            if (fds[0].revents != 0) return;
            if (fds[1].revents & POLLIN) {
                std::uint64_t counted = 0;
                watch.drain([&](const FolderChange& change) {
                    if (!engine::should_exclude(std::string_view(change.path), matcher)) ++counted;
                });
                debouncer.on_changes(clock.now_monotonic(), counted);
            } else if (fds[1].revents != 0) {
                // poll skips a negative descriptor; left in place, the error would make every poll
                // return at once. A burst already queued still gets its tick.
                fds[1].fd = -1;  // an error on the notifier: keep the stop only
            }
            // Read again after the drain, since on_changes may just have set the tick. The wait
            // can also end before the tick is due, and tick() would then take the queue too soon.
            const MonotonicTime now = clock.now_monotonic();
            if (auto due = debouncer.next_tick(); due && now >= *due) {
                if (auto trigger = debouncer.tick(now)) fire(*trigger);
            }
        }
    }
};

}  // namespace

std::string_view reason_text(TriggerReason reason) {
    return reason == TriggerReason::Quiet ? "quiet" : "max-wait";
}

void Debouncer::on_changes(MonotonicTime now, std::uint64_t count) {
    if (count == 0) return;
    m_queued += count;
    if (!m_queued_first) m_queued_first = now;
    m_queued_last = now;
    // Later changes never move the tick. With a 100 ms tick, a 30 s delay gives first change + 30
    // s, and a zero delay gives + 100 ms. During a cool-down the tick is already set to its end.
    if (!m_next_tick) m_next_tick = now + std::max(m_tick, m_delay);
}

std::optional<Trigger> Debouncer::tick(MonotonicTime now) {
    // The queue is emptied before the cool-down is looked at; that is how changes made during a
    // cool-down are dropped.
    const std::uint64_t taken = std::exchange(m_queued, 0);
    const auto taken_first = std::exchange(m_queued_first, std::nullopt);
    const auto taken_last = std::exchange(m_queued_last, std::nullopt);
    std::optional<Trigger> trigger;
    if (m_cool_down_end) {
        if (now >= *m_cool_down_end) m_cool_down_end.reset();
    } else {
        if (taken > 0) {
            m_changed += taken;
            m_last_change = taken_last;
            if (!m_first_change) m_first_change = taken_first;
        }
        if (m_changed > 0) {
            // The last change is never older than the first, so quiet implies max_wait and only
            // picks the reason. With a 5 s delay and changes at 0 s and 3 s, the tick at 5 s gives
            // MaxWait; with the change at 0 s alone, Quiet.
            const bool quiet = now - *m_last_change >= m_delay;
            const bool max_wait = now - *m_first_change >= m_delay;
            if (quiet || max_wait) {
                trigger = Trigger{m_changed, quiet ? TriggerReason::Quiet : TriggerReason::MaxWait};
                m_changed = 0;
                m_first_change.reset();
                m_last_change.reset();
                m_cool_down_end = now + m_cool_down;
            }
        }
    }
    if (m_cool_down_end) {
        m_next_tick = *m_cool_down_end;
    } else if (m_changed > 0) {  // a tick before the burst was due
        // With a 5 s delay and a first change at 0 s, a tick at 2 s asks for the next one at 5 s.
        m_next_tick = std::max(now + m_tick, *m_first_change + m_delay);
    } else {
        m_next_tick.reset();
    }
    return trigger;
}

nlohmann::ordered_json file_change_event(const std::string& job_id, std::uint64_t changed_count) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["jobId"] = job_id;
    payload["changedCount"] = changed_count;
    return payload;
}

Result<StopHandle> start_watching(EventSink& events, const Clock& clock, const std::string& job_id,
                                  const std::string& source_path,
                                  const std::vector<std::string>& exclusion_patterns,
                                  std::uint32_t delay_secs) {
    return start_watching(events, clock, job_id, source_path, exclusion_patterns,
                          std::chrono::seconds(delay_secs), WatchTiming{});
}

Result<StopHandle> start_watching(EventSink& events, const Clock& clock, const std::string& job_id,
                                  const std::string& source_path,
                                  const std::vector<std::string>& exclusion_patterns,
                                  Duration delay, const WatchTiming& timing) {
    struct stat st {};
    if (::stat(source_path.c_str(), &st) != 0)
        return make_error("Source path does not exist: " + source_path, ErrorKind::NotFound);
    auto matcher = TRY(engine::build_exclusion_matcher(exclusion_patterns));
    auto watch = TRY(FolderWatch::create(source_path, timing.folder));

    log(LogLevel::Info, LOG_TARGET, "Started file system watcher",
        {{"job_id", job_id},
         {"path", source_path},
         {"delay_secs",
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count())},
         {"exclusions", std::to_string(exclusion_patterns.size())}});

    // The watch moves into the task, so run() asks for its descriptor only on the new thread. The
    // lambda is mutable because run() changes the debouncer it carries.
    auto task =
        spawn_task([state = WatchTask{events, clock, job_id, std::move(watch), std::move(matcher),
                                      Debouncer(delay, timing.tick, timing.cool_down)}](
                       const StopReceiver& stop) mutable { state.run(stop); });
    if (!task) return task.error().prefixed("Failed to create watcher: ");
    return task;
}

void stop_watching(StopHandle handle) {
    handle.stop();
}

}  // namespace fv::triggers
