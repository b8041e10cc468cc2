// Test doubles for the trigger tasks: an event sink that records and lets a
// test wait for events, and a clock whose time the test sets.
#pragma once

#include "triggers/seams.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fv::triggers::test {

struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;
};

class RecordingSink final : public EventSink {
public:
    void emit(std::string_view event, nlohmann::ordered_json payload) override {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(event), std::move(payload)});
        }
        m_cv.notify_all();
    }

    // Waits (at most `limit`) until `count` events were emitted; a copy of them all.
    std::vector<Emitted> wait_for(std::size_t count,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, limit, [&] { return m_events.size() >= count; });
        return m_events;
    }
    std::vector<Emitted> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Emitted> m_events;
};

// UTC time set by the test; monotonic time is real; the local zone is the
// process's (TZ). Counts the readings of UTC time, so a test can wait for
// a task's next check.
class FakeClock final : public Clock {
public:
    explicit FakeClock(SystemTime now) : m_now(now) {}

    void set(SystemTime now) {
        std::lock_guard lock(m_mutex);
        m_now = now;
    }
    SystemTime now_utc() const override {
        std::lock_guard lock(m_mutex);
        ++m_readings;
        m_cv.notify_all();
        return m_now;
    }
    MonotonicTime now_monotonic() const override { return std::chrono::steady_clock::now(); }
    std::tm local_time(SystemTime time) const override { return system_clock().local_time(time); }

    std::size_t readings() const {
        std::lock_guard lock(m_mutex);
        return m_readings;
    }
    // Waits (at most 10 s) until UTC time was read `count` times in all.
    void wait_for_readings(std::size_t count) const {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_readings >= count; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    mutable std::size_t m_readings = 0;
    SystemTime m_now;
};

}  // namespace fv::triggers::test
