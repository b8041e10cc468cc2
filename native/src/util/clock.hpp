// Clock: the one way the core reads the time (UTC now, monotonic now, the
// local calendar time of an instant), so tests can set and move it.
#pragma once

#include <chrono>
#include <ctime>

namespace fv {

class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock now (UTC instant). Jumps when the system time is set.
    virtual std::chrono::system_clock::time_point now_utc() const = 0;
    // Monotonic now, for intervals and deadlines; never goes back.
    virtual std::chrono::steady_clock::time_point now_monotonic() const = 0;
    // The broken-down local time of `instant` in the zone in force at the
    // time of the call (a zone change made while the program runs is seen by
    // the next call). tm_gmtoff holds the zone's offset east of UTC, seconds.
    virtual std::tm local_time(std::chrono::system_clock::time_point instant) const = 0;
};

// The system's clocks. Thread-safe; lives as long as the process.
const Clock& system_clock();

}  // namespace fv
