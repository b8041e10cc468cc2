// The GTK side of the application handle: events to the page, the window,
// desktop notifications and the end of the process, callable from any thread.
#pragma once

#include "shell/app_handle.hpp"

#include <string>
#include <vector>

namespace fv::platform {

class MainWindow;

class GtkAppHandle final : public shell::AppHandle {
public:
    // `argv` is kept for restart().
    explicit GtkAppHandle(std::vector<std::string> argv);

    // Main thread. Until a window is attached, events and window requests are dropped.
    void attach_window(MainWindow* window);

    void emit(std::string_view event, nlohmann::ordered_json payload) override;
    void show_window() override;
    void hide_window() override;
    void notify(std::string_view title, std::string_view body) override;
    [[noreturn]] void exit(int code) override;
    [[noreturn]] void restart() override;

private:
    MainWindow* m_window = nullptr;  // main thread only
    std::vector<std::string> m_argv;
};

}  // namespace fv::platform
