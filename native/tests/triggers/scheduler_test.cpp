/*
 * Checks when a backup schedule is due and how the background task acts on it. The first part
 * feeds fixed instants, zones and last runs to parse_time and is_due, with TZ set by ScopedTz so
 * that local time does not depend on the machine. The second part runs the task of
 * start_job_schedule under a fake clock, while a recording sink takes its events and CapturingLog
 * its log lines. Where a test must wait, it waits for a count of events, clock readings or lines,
 * with a time limit only as a last resort.
 */
#include "triggers/scheduler.hpp"

#include "fakes.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fv::triggers {
namespace {

// Sets TZ for the lifetime of the object.
class ScopedTz {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
    // then makes the C library take up the new zone.
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Puts back what this object found, so nested objects unwind correctly as long as they are
    // destroyed in reverse order, as locals are.
    ~ScopedTz() {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which the destructor must restore with unsetenv and not
    // with an empty value.
    std::optional<std::string> m_old;
};

// POSIX zone rules, so the tests need no time zone database.
constexpr const char* UTC = "UTC0";
// POSIX offsets count westward, so -1 is one hour ahead of UTC. Summer time runs from the last
// Sunday of March, at the default 02:00, to the last Sunday of October at 03:00.
constexpr const char* BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";
// Five hours behind UTC, four in summer, which runs from the second Sunday of March to the first
// Sunday of November.
constexpr const char* NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";
// Nine hours ahead of UTC all year.
constexpr const char* TOKYO = "JST-9";

// Both steps can fail and are unwrapped unchecked, so pass only readable timestamps that
// SystemTime can hold.
SystemTime at(const char* rfc3339) {
    return parse_rfc3339(rfc3339).value().to_system_time().value();
}

// The schedule starts out enabled; a test of a disabled one clears the flag itself.
Schedule make(ScheduleType type, const char* time) {
    Schedule schedule;
    schedule.enabled = true;
    schedule.schedule_type = type;
    schedule.time = time;
    return schedule;
}
Schedule daily(const char* time) {
    return make(ScheduleType::Daily, time);
}
// Days count from Monday as 0 to Sunday as 6. Values outside that range are passed on as they are,
// for the cases that expect them to match no day.
Schedule weekly(const char* time, std::vector<std::uint8_t> days) {
    Schedule schedule = make(ScheduleType::Weekly, time);
    schedule.days = std::move(days);
    return schedule;
}
// The day may be absent or out of range, such as 0 or 32; the cases expect such a schedule not to
// fire.
Schedule monthly(const char* time, std::optional<std::uint8_t> day) {
    Schedule schedule = make(ScheduleType::Monthly, time);
    schedule.day_of_month = day;
    return schedule;
}

// The accepted form is two numbers around a single colon, each with an optional plus sign and any
// leading zeros, within 0 to 23 and 0 to 59. Blanks, a minus sign, a second colon and non-ASCII
// digits are refused. 4294967296 is 2^32, one more than 32 bits hold, and must be refused and not
// wrap round to hour 0.
TEST(ParseTime, ReadsHoursAndMinutesAsTheScheduleStoresThem) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
    } cases[] = {
        {"02:00", std::pair(2u, 0u)}, {"23:59", std::pair(23u, 59u)},
        {"7:5", std::pair(7u, 5u)},   {"007:00", std::pair(7u, 0u)},
        {"+2:05", std::pair(2u, 5u)}, {"00000000000000000002:+0", std::pair(2u, 0u)},
        {"24:00", std::nullopt},      {"2:60", std::nullopt},
        {" 02:00", std::nullopt},     {"02:00 ", std::nullopt},
        {"02:00:00", std::nullopt},   {"0200", std::nullopt},
        {"", std::nullopt},           {":", std::nullopt},
        {"+:00", std::nullopt},       {"++2:00", std::nullopt},
        {"-0:00", std::nullopt},      {"4294967296:00", std::nullopt},
        {"２:00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        auto parsed = parse_time(c.text);
        // Ends the test on a mismatch, so c.expected is read below only when it holds a value.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->hour, c.expected->first);
            EXPECT_EQ(parsed->minute, c.expected->second);
        }
    }
}

// Two conditions meet here: the local time of day, with its weekday or day of the month, and at
// least 82,800 s (23 hours) since the last run. From 13:00:01 on 1 June to 12:00:00 on 2 June is
// 82,799 s, so nothing fires; one second more and it does. Fractions are cut only after the
// subtraction: 12:00:00.75 less 13:00:00.5 the day before leaves 82,800.25 s, which is due, while
// 12:00:00.25 leaves 82,799.75 s, which is not.
TEST(IsDue, FollowsTimeCadenceLastRunAndLocalZone) {
    struct Case {
        const char* what;
        const char* tz;
        const char* now;  // UTC
        Schedule schedule;
        // Kept as text, as is_due takes it: absent means no earlier run, and text that cannot be
        // read is expected to count the same.
        std::optional<std::string> last_run;
        bool due;
    } cases[] = {
        // Time of day, seconds not looked at; a missed time fires later that day.
        {"a minute early", UTC, "2025-06-02T01:59:59Z", daily("02:00"), {}, false},
        {"on the minute", UTC, "2025-06-02T02:00:00Z", daily("02:00"), {}, true},
        {"late that day", UTC, "2025-06-02T23:59:59Z", daily("02:00"), {}, true},
        {"hour past, minute earlier", UTC, "2025-06-02T03:10:00Z", daily("02:30"), {}, true},
        {"same hour, minute earlier", UTC, "2025-06-02T02:29:00Z", daily("02:30"), {}, false},
        {"local, not UTC (New York summer)",
         NEW_YORK,
         "2025-06-02T05:59:00Z",
         daily("02:00"),
         {},
         false},
        {"local 02:00 EDT", NEW_YORK, "2025-06-02T06:00:00Z", daily("02:00"), {}, true},
        {"local 02:00 EST", NEW_YORK, "2025-01-06T07:00:00Z", daily("02:00"), {}, true},
        {"local 01:00 EST", NEW_YORK, "2025-01-06T06:00:00Z", daily("02:00"), {}, false},
        // Clocks go forward: 02:30 never happens and still fires at 03:00.
        {"before the jump", BERLIN, "2025-03-30T00:59:00Z", daily("02:30"), {}, false},
        {"after the jump", BERLIN, "2025-03-30T01:00:00Z", daily("02:30"), {}, true},
        // Clocks go back: 02:30 happens twice and fires once.
        {"first 02:30", BERLIN, "2025-10-26T00:30:00Z", daily("02:30"), "2025-10-25T00:30:00+00:00",
         true},
        {"second 02:30", BERLIN, "2025-10-26T01:30:00Z", daily("02:30"),
         "2025-10-26T00:30:00+00:00", false},
        // Unreadable times never fire.
        {"hour 24", UTC, "2025-06-02T23:59:00Z", daily("24:00"), {}, false},
        {"leading blank", UTC, "2025-06-02T23:59:00Z", daily(" 02:00"), {}, false},
        {"minute 60", UTC, "2025-06-02T23:59:00Z", daily("2:60"), {}, false},
        {"plus sign reads", UTC, "2025-06-02T02:05:00Z", daily("+2:05"), {}, true},
        {"plus sign, early", UTC, "2025-06-02T02:04:00Z", daily("+2:05"), {}, false},
        {"extra zeros read", UTC, "2025-06-02T07:00:00Z", daily("007:00"), {}, true},
        {"seconds given", UTC, "2025-06-02T23:59:00Z", daily("02:00:00"), {}, false},
        {"empty", UTC, "2025-06-02T23:59:00Z", daily(""), {}, false},
        // 23 hours of real time between two runs.
        {"82,799 s after", UTC, "2025-06-02T12:00:00Z", daily("02:00"), "2025-06-01T13:00:01+00:00",
         false},
        {"82,800 s after", UTC, "2025-06-02T12:00:00Z", daily("02:00"), "2025-06-01T13:00:00+00:00",
         true},
        {"fraction cut toward zero", UTC, "2025-06-02T12:00:00Z", daily("02:00"),
         "2025-06-01T13:00:00.5+00:00", false},
        {"offset counted", UTC, "2025-06-02T12:00:00Z", daily("02:00"), "2025-06-01T15:00:00+02:00",
         true},
        {"last run in the future", UTC, "2025-06-02T12:00:00Z", daily("02:00"),
         "2025-06-02T13:00:00+00:00", false},
        {"unreadable last run", UTC, "2025-06-02T12:00:00Z", daily("02:00"), "yesterday", true},
        // Years a nanosecond count cannot hold still compare by their seconds.
        {"last run in year 1", UTC, "2025-06-02T12:00:00Z", daily("02:00"), "0001-01-01T00:00:00Z",
         true},
        {"last run in year 9999", UTC, "2025-06-02T12:00:00Z", daily("02:00"),
         "9999-12-31T23:59:59.999Z", false},
        {"fraction just short", UTC, "2025-06-02T12:00:00.25Z", daily("02:00"),
         "2025-06-01T13:00:00.5Z", false},
        {"fraction just past", UTC, "2025-06-02T12:00:00.75Z", daily("02:00"),
         "2025-06-01T13:00:00.5Z", true},
        // Weekly: 2025-06-02 is a Monday (0), 2025-06-08 a Sunday (6).
        {"weekly Monday", UTC, "2025-06-02T12:00:00Z", weekly("02:00", {0, 4}), {}, true},
        {"weekly not Monday", UTC, "2025-06-02T12:00:00Z", weekly("02:00", {1, 6}), {}, false},
        {"weekly Sunday", UTC, "2025-06-08T12:00:00Z", weekly("02:00", {6}), {}, true},
        {"weekly no days", UTC, "2025-06-08T12:00:00Z", weekly("02:00", {}), {}, false},
        {"weekly day 7", UTC, "2025-06-08T12:00:00Z", weekly("02:00", {7, 200}), {}, false},
        {"local weekday: Sunday in UTC",
         UTC,
         "2025-06-01T23:30:00Z",
         weekly("08:00", {0}),
         {},
         false},
        {"local weekday: Monday in Tokyo",
         TOKYO,
         "2025-06-01T23:30:00Z",
         weekly("08:00", {0}),
         {},
         true},
        // Monthly: no fall-back to a shorter month's last day.
        {"monthly the day", UTC, "2025-07-31T12:00:00Z", monthly("02:00", 31), {}, true},
        {"monthly 31 in June", UTC, "2025-06-30T12:00:00Z", monthly("02:00", 31), {}, false},
        {"monthly day 0", UTC, "2025-06-30T12:00:00Z", monthly("02:00", 0), {}, false},
        {"monthly day 32", UTC, "2025-06-30T12:00:00Z", monthly("02:00", 32), {}, false},
        {"monthly absent", UTC, "2025-06-30T12:00:00Z", monthly("02:00", std::nullopt), {}, false},
        {"monthly local day", TOKYO, "2025-06-30T20:00:00Z", monthly("02:00", 1), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (TZ=" + c.tz + ", " + c.now + ")");
        // Must be in place before local_time() below, which converts by the TZ of that moment.
        ScopedTz tz(c.tz);
        const SystemTime now = at(c.now);
        // is_due gets the same instant twice: as local calendar fields for the time and day, and
        // as an absolute time for the gap since the last run, which a clock change must not
        // stretch or shrink.
        EXPECT_EQ(is_due(c.schedule, c.last_run, system_clock().local_time(now), now), c.due);
    }
}

// is_due does not look at the enabled flag; start_job_schedule is what turns a disabled schedule
// away.
TEST(IsDue, DisabledScheduleIsStillJudgedByItsTimes) {
    ScopedTz tz(UTC);
    Schedule schedule = daily("02:00");
    schedule.enabled = false;
    const SystemTime now = at("2025-06-02T12:00:00Z");
    EXPECT_TRUE(is_due(schedule, std::nullopt, system_clock().local_time(now), now));
}

// The second ScopedTz takes over while the first still lives, so a zone remembered from the first
// call would give 12 again and not 12 + 9 = 21.
TEST(SystemClock, ReadsTheLocalZoneAfreshOnEachCall) {
    const SystemTime now = at("2025-06-02T12:00:00Z");
    ScopedTz first(UTC);
    EXPECT_EQ(system_clock().local_time(now).tm_hour, 12);
    ScopedTz second(TOKYO);
    EXPECT_EQ(system_clock().local_time(now).tm_hour, 21);
}

// Captures the lines of one log target.
class CapturingLog final : public LogSink {
public:
    explicit CapturingLog(std::string target) : m_target(std::move(target)) {}
    // Filters by exact target and lets every level through, so tests can check errors and
    // information alike.
    bool enabled(LogLevel, std::string_view target) const override { return target == m_target; }
    void write(LogLevel level, std::string_view, std::string_view message,
               const std::vector<LogField>& fields) override {
        // Builds "<level> <message> key=value ...", with the level as its number. The tests below
        // match this text exactly or by its level prefix, so a change of format here breaks them.
        std::string line = std::to_string(static_cast<int>(level)) + " " + std::string(message);
        for (const auto& field : fields) line += " " + std::string(field.key) + "=" + field.value;
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::move(line));
        }
        // Notifies after the lock is released, so that a woken waiter can take the mutex at once.
        m_cv.notify_all();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Waits (at most 60 s) until `count` lines start with `prefix`.
    void wait_for(std::string_view prefix, std::size_t count) {
        // Recounts all lines at each wake-up, with the mutex held. Running out of time is not
        // reported, so the caller has to check the lines afterwards.
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(60), [&] {
            std::size_t found = 0;
            for (const auto& line : m_lines) found += line.starts_with(prefix);
            return found >= count;
        });
    }

private:
    std::string m_target;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
};

// Gives each test its own log sink, event sink and UTC as local zone. A task is a local of the
// test body and so ends before these members, which it still uses while it stops.
class ScheduleTask : public ::testing::Test {
protected:
    void SetUp() override { install_log_sink(m_log); }
    void TearDown() override { install_log_sink(nullptr); }

    // The target has to equal the one the scheduler logs under, or no line is captured.
    std::shared_ptr<CapturingLog> m_log =
        std::make_shared<CapturingLog>("ferrovane_lib::scheduler");
    test::RecordingSink m_sink;
    ScopedTz m_tz{UTC};
};

// The refusal comes before the "Starting" line is logged, hence the empty log.
TEST_F(ScheduleTask, RefusesADisabledScheduleWithoutALogLine) {
    Schedule schedule = daily("02:00");
    schedule.enabled = false;
    fv::test::FakeClock clock;
    auto task = start_job_schedule(m_sink, clock, "job-1", schedule, std::nullopt);
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().message, "Schedule not enabled");
    EXPECT_TRUE(m_log->lines().empty());
}

// The stored last run is Friday 30 May and the clock shows Monday 2 June at 09:00, so the first
// check is due. The trigger must then replace that last run inside the task, or each later check
// on Monday would fire again.
TEST_F(ScheduleTask, FiresOnceThenRemembersItsOwnTrigger) {
    fv::test::FakeClock time;
    time.set_utc(at("2025-06-02T09:00:00Z"));
    // Both clocks are declared before the task that reads them, so they outlive it.
    test::CountingClock clock(time);
    auto task = start_job_schedule(m_sink, clock, "job-1", weekly("02:00", {0, 1}),
                                   "2025-05-30T02:00:00+00:00", std::chrono::milliseconds(5));
    ASSERT_TRUE(task.has_value()) << task.error().message;

    auto events = m_sink.wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "schedule-triggered");
    EXPECT_EQ(events[0].payload, "job-1");

    // The trigger is the last run now: further checks the same day stay quiet.
    clock.wait_for_readings(clock.readings() + 5);
    // The five further readings prove that the task went on checking, so the single event is not
    // just a test that looked too early.
    EXPECT_EQ(m_sink.events().size(), 1u);

    // A day later (a Tuesday) the 23 hours have passed.
    time.set_utc(at("2025-06-03T09:00:00Z"));
    // 24 hours after the trigger, on day 1 of the schedule, both conditions hold again.
    EXPECT_EQ(m_sink.wait_for(2).size(), 2u);

    // stop() returns once the task has ended, which makes "Stopping" the last line when the log is
    // read.
    task->stop();
    auto lines = m_log->lines();
    // Four lines at least: the start, two triggers and the stop. Fewer would make the indexing
    // below invalid.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(),
              "3 Starting job scheduler job_id=job-1 schedule_type=Weekly time=02:00");
    EXPECT_EQ(lines[1], "3 Triggering scheduled backup job_id=job-1");
    EXPECT_EQ(lines.back(), "3 Stopping scheduler job_id=job-1");
}

// A time that cannot be read does not keep the task from starting. The fault shows up as an error
// line at each check, and the task carries on.
TEST_F(ScheduleTask, UnreadableTimeLogsAtEveryCheckAndNeverFires) {
    fv::test::FakeClock clock;
    // The clock is left unset because 24:00 is out of range at whatever time it shows.
    auto task = start_job_schedule(m_sink, clock, "job-1", daily("24:00"), std::nullopt,
                                   std::chrono::milliseconds(1));
    ASSERT_TRUE(task.has_value());
    m_log->wait_for("1 ", 3);
    task->stop();
    std::size_t errors = 0;
    for (const auto& line : m_log->lines()) {
        if (line.starts_with("1 ")) {
            EXPECT_EQ(line, "1 Invalid schedule time format time=24:00");
            ++errors;
        }
    }
    // This is the real check of the wait above, which gives up silently after its time limit.
    EXPECT_GE(errors, 3u);
    EXPECT_TRUE(m_sink.events().empty());
}

// The handle's destructor has to end the task and wait for it, since the log is read right after
// the scope closes.
TEST_F(ScheduleTask, DroppedHandleEndsTheTask) {
    fv::test::FakeClock clock;
    {
        auto task = start_job_schedule(m_sink, clock, "job-9", daily("02:00"), std::nullopt);
        ASSERT_TRUE(task.has_value());
    }
    EXPECT_EQ(m_log->lines().back(), "3 Stopping scheduler job_id=job-9");
}

}  // namespace
}  // namespace fv::triggers
