// Schedule task: a job's timetable checked once a minute; when the job is due
// the task asks the page for a backup with "schedule-triggered".
#pragma once

#include "store/records/schedule.hpp"
#include "triggers/stop_channel.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace fv::triggers {

inline constexpr std::chrono::milliseconds SCHEDULE_CHECK_PERIOD{60'000};
// A schedule never fires twice within this many seconds of real time.
inline constexpr std::int64_t MIN_SECONDS_BETWEEN_RUNS = 82'800;

struct TimeOfDay {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
};

// "HH:MM" on a 24-hour clock: exactly one ':', each side digits only after at
// most one leading '+' (so "7:5", "007:00" and "+2:05" read), fitting 32 bits,
// hour <= 23 and minute <= 59. Anything else is nullopt.
std::optional<TimeOfDay> parse_time(std::string_view text);

// Whether the job is due at `now`, whose local reading is `local_tm`:
// at or after the set time of day, at least MIN_SECONDS_BETWEEN_RUNS after
// `last_run` (an RFC 3339 text; unreadable counts as absent, a future one
// holds the job back), and on a matching weekday (0 = Monday) or day of the
// month. `schedule.enabled` is not looked at. Pure.
bool is_due(const Schedule& schedule, const std::optional<std::string>& last_run,
            const std::tm& local_tm, SystemTime now);

// is_due for the current moment: one clock reading, the local zone read
// afresh, so a changed zone counts from the next check. Logs an unreadable
// time at ERROR and answers false.
bool should_run_now(const Schedule& schedule, const std::optional<std::string>& last_run,
                    const Clock& clock = system_clock());

// Starts the job's schedule task: "Schedule not enabled" when the schedule is
// off. The task checks every SCHEDULE_CHECK_PERIOD, the first time one period
// after the start, and remembers its own triggers as its last run (starting
// from `last_scheduled_run`); it never writes the configuration. `events` and
// `clock` must outlive the task.
Result<StopHandle> start_job_schedule(EventSink& events, const Clock& clock,
                                      const std::string& job_id, const Schedule& schedule,
                                      const std::optional<std::string>& last_scheduled_run);

// The same with another check period (tests).
Result<StopHandle> start_job_schedule(EventSink& events, const Clock& clock,
                                      const std::string& job_id, const Schedule& schedule,
                                      const std::optional<std::string>& last_scheduled_run,
                                      std::chrono::milliseconds check_period);

}  // namespace fv::triggers
