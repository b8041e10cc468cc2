// The outside world as the trigger tasks see it: where their events go and
// which clock they read. Stand-ins until the shared util seams land.
#pragma once

#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <string_view>

namespace fv::triggers {

// Events to every listener of the page. Any thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
};

using MonotonicTime = std::chrono::steady_clock::time_point;

// Any thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual SystemTime now_utc() const = 0;
    virtual MonotonicTime now_monotonic() const = 0;
    // `time` broken down in the local zone as it is set right now.
    virtual std::tm local_time(SystemTime time) const = 0;
};

const Clock& system_clock();

}  // namespace fv::triggers
