// A headless command context for the shell's tests: empty states, an app
// handle that records events, a fake clock and the stores.
#pragma once

#include "shell/command.hpp"
#include "support/fake_clock.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fv::shell::test {

class RecordingApp final : public AppHandle {
public:
    void emit(std::string_view event, nlohmann::ordered_json payload) override {
        std::lock_guard lock(m_mutex);
        events.emplace_back(std::string(event), std::move(payload));
    }
    void show_window() override {}
    void hide_window() override {}
    void notify(std::string_view, std::string_view) override {}
    void exit(int) override {}
    void restart() override {}

    std::mutex m_mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

struct TestContext {
    ManagedStates states;
    RecordingApp app;
    fv::test::FakeClock clock;
    store::Stores stores;
    CommandContext context{states, app, app, clock, stores};
};

}  // namespace fv::shell::test
