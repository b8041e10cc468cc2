// AppHandle: what command bodies, runs and triggers may ask of the desktop
// application (events to the page, the window, notifications, exit). The GTK
// layer implements it; tests and fv-dispatch use headless implementations.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace fv::shell {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Broadcasts an event to the page. Callable from any thread; events and
    // command answers reach the page in the order they were emitted/answered.
    virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;

    // Window control; callable from any thread (the GTK layer hops to the main loop).
    virtual void show_window() = 0;  // show, unminimise and focus "main"
    virtual void hide_window() = 0;

    // A desktop notification (freedesktop Notifications). Never fails loudly:
    // a missing notification server is logged and ignored.
    virtual void notify(std::string_view title, std::string_view body) = 0;

    // Ends the process with `code` after flushing the log. Does not return to
    // the caller's logic in a useful way; worker threads are not joined.
    virtual void exit(int code) = 0;
    // Replaces the process with a fresh start of the program.
    virtual void restart() = 0;
};

}  // namespace fv::shell
