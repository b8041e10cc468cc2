// Test doubles for the trigger tasks: an event sink that records and lets a
// test wait for events, and a clock that counts how often a task read it.
#pragma once

#include "support/fake_clock.hpp"
#include "util/event_sink.hpp"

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

    // Waits (at most `limit`, a bound for a task that never gets there, not
    // a time it should take) until `count` events were emitted; a copy of them all.
    std::vector<Emitted> wait_for(std::size_t count,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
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

// A FakeClock whose readings of UTC time are counted, so a test can wait for
// a task's next check.
class CountingClock final : public Clock {
public:
    explicit CountingClock(const fv::test::FakeClock& inner) : m_inner(inner) {}

    std::chrono::system_clock::time_point now_utc() const override {
        {
            std::lock_guard lock(m_mutex);
            ++m_readings;
        }
        m_cv.notify_all();
        return m_inner.now_utc();
    }
    std::chrono::steady_clock::time_point now_monotonic() const override {
        return m_inner.now_monotonic();
    }
    std::tm local_time(std::chrono::system_clock::time_point instant) const override {
        return m_inner.local_time(instant);
    }

    std::size_t readings() const {
        std::lock_guard lock(m_mutex);
        return m_readings;
    }
    // Waits (at most 60 s) until UTC time was read `count` times in all.
    void wait_for_readings(std::size_t count) const {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_readings >= count; });
    }

private:
    const fv::test::FakeClock& m_inner;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    mutable std::size_t m_readings = 0;
};

}  // namespace fv::triggers::test
