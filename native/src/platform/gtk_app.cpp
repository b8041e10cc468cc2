#include "platform/gtk_app.hpp"

#include "platform/main_loop.hpp"
#include "platform/notifications.hpp"
#include "platform/updater/install.hpp"
#include "platform/window.hpp"
#include "util/log.hpp"

#include <unistd.h>

#include <cstdio>

namespace fv::platform {

GtkAppHandle::GtkAppHandle(std::vector<std::string> argv, std::filesystem::path executable)
    : m_argv(std::move(argv)), m_executable(std::move(executable)) {}

void GtkAppHandle::attach_window(MainWindow* window) {
    m_window = window;
}

void GtkAppHandle::emit(std::string_view event, nlohmann::ordered_json payload) {
    post_to_main([this, name = std::string(event), payload = std::move(payload)] {
        if (m_window) m_window->deliver_event(name, payload);
    });
}

void GtkAppHandle::show_window() {
    post_to_main([this] {
        if (m_window) m_window->show();
    });
}

void GtkAppHandle::hide_window() {
    post_to_main([this] {
        if (m_window) m_window->hide();
    });
}

void GtkAppHandle::notify(std::string_view title, std::string_view body) {
    post_to_main(
        [title = std::string(title), body = std::string(body)] { show_notification(title, body); });
}

// Worker threads may still be inside command bodies: end the process without
// running static destructors under them, after the log is on disk.
void GtkAppHandle::exit(int code) {
    fv::log(LogLevel::Info, "ferrovane_lib", "Exiting", {{"code", std::to_string(code)}});
    fv::flush_log();
    std::fflush(nullptr);
    ::_exit(code);
}

// The program file by its path, not /proc/self/exe: after an update that
// link still names the old (replaced) file, and the new one must start.
void GtkAppHandle::restart() {
    const std::filesystem::path program =
        m_executable.empty() ? std::filesystem::path("/proc/self/exe") : m_executable;
    fv::log(LogLevel::Info, "ferrovane_lib", "Restarting", {{"program", program.string()}});
    fv::flush_log();
    std::fflush(nullptr);
    auto restarted = updater::relaunch(program, m_argv);
    fv::log(LogLevel::Error, "ferrovane_lib", "Restart failed",
            {{"error", restarted.error().message}});
}

}  // namespace fv::platform
