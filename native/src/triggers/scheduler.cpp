/*
 * Decides when a job's timetable is due and runs the task that announces it. The task wakes once
 * per check period, asks should_run_now, and on a yes emits "schedule-triggered" with the job id
 * and notes the time as its last run. The decision itself lies in is_due, which works only from
 * the times passed to it, so the clock is read outside it. That last run is what keeps later
 * checks on the same day from firing again.
 */
#include "triggers/scheduler.hpp"

#include "util/log.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace fv::triggers {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::scheduler";

// Digits after at most one '+', as an unsigned 32-bit number.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // "+5" reads as 5, while "++5", "-5" and a lone "+" are refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// now - since in whole seconds, cut toward zero (negative when `since` is
// later). Seconds and nanoseconds apart, so a last run of any four-digit year
// does not overflow.
std::int64_t elapsed_whole_seconds(SystemTime now, const UtcInstant& since) {
    // Rounding down keeps the part left over at zero or more, also for times before 1970.
    const auto now_whole = std::chrono::floor<std::chrono::seconds>(now);
    std::int64_t seconds = (now_whole - since.whole).count();
    const std::int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_whole).count() -
        static_cast<std::int64_t>(since.fraction_ns);
    // The whole-second difference can be one too far from zero. From 8.9 to 10.2 it is 2 with -0.7
    // s left, so 1; from 10.2 back to 8.9 it is -2 with +0.7 s left, so -1.
    if (seconds > 0 && nanos < 0) --seconds;
    if (seconds < 0 && nanos > 0) ++seconds;
    return seconds;
}

// The type as the log names it: "Daily", "Weekly", "Monthly".
std::string type_name(ScheduleType type) {
    std::string name(schedule_type_text(type));
    // Relies on each type text starting with a lowercase ASCII letter.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

}  // namespace

std::optional<TimeOfDay> parse_time(std::string_view text) {
    const std::size_t colon = text.find(':');
    // Exactly one colon is allowed, so "02:00:00" is refused. Leading zeros are not required:
    // "2:5" reads as 02:05.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    auto hour = parse_u32(text.substr(0, colon));
    auto minute = parse_u32(text.substr(colon + 1));
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    return TimeOfDay{*hour, *minute};
}

bool is_due(const Schedule& schedule, const std::optional<std::string>& last_run,
            const std::tm& local_tm, SystemTime now) {
    auto at = parse_time(schedule.time);
    if (!at) return false;
    const auto hour = static_cast<std::uint32_t>(local_tm.tm_hour);
    const auto minute = static_cast<std::uint32_t>(local_tm.tm_min);
    // Due from the set minute until local midnight, not just in that minute, so a late check still
    // fires. With "22:30", 22:29 is too early and 23:05 is not; after midnight the wait begins
    // anew.
    if (hour < at->hour || (hour == at->hour && minute < at->minute)) return false;

    if (last_run) {
        // A last run that cannot be parsed counts as none. One later than `now` gives a negative
        // span, which holds the job back as a recent run does.
        if (auto last = parse_rfc3339(*last_run)) {
            if (elapsed_whole_seconds(now, *last) < MIN_SECONDS_BETWEEN_RUNS) return false;
        }
    }

    switch (schedule.schedule_type) {
        case ScheduleType::Daily:
            return true;
        case ScheduleType::Weekly: {
            // Shifts to the schedule's count from Monday: Sunday 0 becomes 6, Monday 1 becomes 0.
            // An empty list of days never matches.
            const int weekday = (local_tm.tm_wday + 6) % 7;  // tm counts from Sunday
            return std::find(schedule.days.begin(), schedule.days.end(), weekday) !=
                   schedule.days.end();
        }
        case ScheduleType::Monthly:
            // The day must match exactly: 31 is skipped in shorter months rather than moved to
            // their last day, and an absent day never fires.
            return schedule.day_of_month && *schedule.day_of_month == local_tm.tm_mday;
    }
    return false;
}

bool should_run_now(const Schedule& schedule, const std::optional<std::string>& last_run,
                    const Clock& clock) {
    // is_due also refuses a bad time, but silently; testing it here first gets it logged, once per
    // check.
    if (!parse_time(schedule.time)) {
        log(LogLevel::Error, LOG_TARGET, "Invalid schedule time format", {{"time", schedule.time}});
        return false;
    }
    // One reading serves both the local time and the elapsed time, so they cannot disagree across
    // a minute or day boundary.
    const SystemTime now = clock.now_utc();
    return is_due(schedule, last_run, clock.local_time(now), now);
}

Result<StopHandle> start_job_schedule(EventSink& events, const Clock& clock,
                                      const std::string& job_id, const Schedule& schedule,
                                      const std::optional<std::string>& last_scheduled_run) {
    return start_job_schedule(events, clock, job_id, schedule, last_scheduled_run,
                              SCHEDULE_CHECK_PERIOD);
}

Result<StopHandle> start_job_schedule(EventSink& events, const Clock& clock,
                                      const std::string& job_id, const Schedule& schedule,
                                      const std::optional<std::string>& last_scheduled_run,
                                      std::chrono::milliseconds check_period) {
    if (!schedule.enabled) return make_error("Schedule not enabled");
    log(LogLevel::Info, LOG_TARGET, "Starting job scheduler",
        {{"job_id", job_id},
         {"schedule_type", type_name(schedule.schedule_type)},
         {"time", schedule.time}});

    // `events` and `clock` are held by reference and must outlive the task; the job id, schedule
    // and last run are its own copies, so later changes by the caller do not reach it.
    auto task = spawn_task([&events, &clock, job_id, schedule, last_run = last_scheduled_run,
                            check_period](const StopReceiver& stop) mutable {
        // Each wait starts after the previous check ended, so checks drift by
        // the time a check takes; a stop ends the wait at once.
        while (!stop.wait_for(check_period)) {
            if (!should_run_now(schedule, last_run, clock)) continue;
            log(LogLevel::Info, LOG_TARGET, "Triggering scheduled backup", {{"job_id", job_id}});
            events.emit("schedule-triggered", job_id);
            // A trigger the page drops still counts: no second one for 23 hours.
            last_run = format_rfc3339(clock.now_utc());
        }
        log(LogLevel::Info, LOG_TARGET, "Stopping scheduler", {{"job_id", job_id}});
    });
    if (!task) return task.error().prefixed("Failed to start scheduler: ");
    return task;
}

}  // namespace fv::triggers
