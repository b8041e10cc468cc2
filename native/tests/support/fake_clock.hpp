// FakeClock: a Clock that tests set and move by hand. Local time is UTC
// shifted by a settable offset, so calendar results do not depend on the
// machine's zone.
#pragma once

#include "util/clock.hpp"

#include <chrono>
#include <ctime>
#include <mutex>

namespace fv::test {

class FakeClock final : public Clock {
public:
    using SystemTime = std::chrono::system_clock::time_point;

    // Starts at 2025-01-01T00:00:00Z, UTC as its local zone.
    FakeClock() : m_utc(std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}) {}

    void set_utc(SystemTime utc) {
        std::lock_guard lock(m_mutex);
        m_utc = utc;
    }
    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(m_mutex);
        m_utc += std::chrono::duration_cast<SystemTime::duration>(by);
        m_monotonic += by;
    }
    void set_utc_offset(std::chrono::seconds offset) {
        std::lock_guard lock(m_mutex);
        m_offset = offset;
    }

    SystemTime now_utc() const override {
        std::lock_guard lock(m_mutex);
        return m_utc;
    }
    std::chrono::steady_clock::time_point now_monotonic() const override {
        std::lock_guard lock(m_mutex);
        return std::chrono::steady_clock::time_point(m_monotonic);
    }
    std::tm local_time(SystemTime instant) const override {
        std::lock_guard lock(m_mutex);
        std::time_t seconds = std::chrono::system_clock::to_time_t(instant) + m_offset.count();
        std::tm out{};
        ::gmtime_r(&seconds, &out);
        out.tm_gmtoff = m_offset.count();
        return out;
    }

private:
    mutable std::mutex m_mutex;
    SystemTime m_utc;
    std::chrono::nanoseconds m_monotonic{std::chrono::hours(1)};
    std::chrono::seconds m_offset{0};
};

}  // namespace fv::test
