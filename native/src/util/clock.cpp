/*
 * Implements the system Clock with the standard wall and steady clocks and the C library's time
 * zone calls, behind one shared object without state.
 */
#include "util/clock.hpp"

#include <time.h>

namespace fv {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now_utc() const override {
        return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point now_monotonic() const override {
        return std::chrono::steady_clock::now();
    }
    std::tm local_time(std::chrono::system_clock::time_point instant) const override {
        // localtime_r need not look at TZ again; tzset makes it.
        ::tzset();
        std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
        std::tm out{};
        // localtime_r fails when the year does not fit tm_year; gmtime_r is then tried on the same
        // seconds.
        if (::localtime_r(&seconds, &out) == nullptr) ::gmtime_r(&seconds, &out);
        return out;
    }
};

}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace fv
