// An application handle for command tests: records events and restarts,
// ignores the window and notifications.
#pragma once

#include "shell/app_handle.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fv::test {

class RecordingApp final : public shell::AppHandle {
public:
    void emit(std::string_view event, nlohmann::ordered_json payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::move(payload));
    }
    void show_window() override {}
    void hide_window() override {}
    void notify(std::string_view, std::string_view) override {}
    void exit(int) override {}
    // The real handle does not come back from a successful restart; this one
    // always does, which callers see as a restart that failed.
    void restart() override { ++restarts; }

    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    std::atomic<int> restarts = 0;
};

}  // namespace fv::test
