// A recording event sink and a clock stopped at a known instant for the
// engine's run tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_clock.hpp"
#include "util/event_sink.hpp"

namespace fv::engine::test {

// Keeps every event in order; `on_event` (optional) runs after each, on the
// emitting thread, so a test can act at a chosen point of a run.
class RecordingSink final : public EventSink {
public:
    std::function<void(std::string_view, const nlohmann::ordered_json&)> on_event;

    void emit(std::string_view event, nlohmann::ordered_json payload) override {
        {
            std::lock_guard lock(m_mutex);
            m_events.emplace_back(std::string(event), payload);
        }
        if (on_event) on_event(event, payload);
    }

    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<nlohmann::ordered_json> payloads(std::string_view event) const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [name, payload] : events())
            if (name == event) out.push_back(payload);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> m_events;
};

// 2024-01-31 14:25:01, in a local zone of UTC.
inline const fv::test::FakeClock& stamp_clock() {
    static fv::test::FakeClock clock;
    clock.set_utc(std::chrono::system_clock::from_time_t(1'706'711'101));
    return clock;
}

}  // namespace fv::engine::test
