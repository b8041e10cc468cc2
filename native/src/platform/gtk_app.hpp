// The GTK side of the application handle: events to the page, the window,
// desktop notifications and the end of the process, callable from any thread.
#pragma once

#include "shell/app_handle.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace fv::platform {

class MainWindow;

class GtkAppHandle final : public shell::AppHandle {
public:
    // restart() starts `executable` (the program file as found at start-up,
    // see updater::current_executable; empty: unknown) again with `argv`.
    GtkAppHandle(std::vector<std::string> argv, std::filesystem::path executable);

    // Main thread. Until a window is attached, events and window requests are dropped.
    void attach_window(MainWindow* window);

    void emit(std::string_view event, nlohmann::ordered_json payload) override;
    void show_window() override;
    void hide_window() override;
    void notify(std::string_view title, std::string_view body) override;
    [[noreturn]] void exit(int code) override;
    // Returns only when the program could not be started again (logged);
    // the running one then simply goes on.
    void restart() override;

private:
    MainWindow* m_window = nullptr;  // main thread only
    std::vector<std::string> m_argv;
    std::filesystem::path m_executable;
};

}  // namespace fv::platform
