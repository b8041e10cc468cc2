// AppHandle: what command bodies, runs and triggers may ask of the desktop
// application (events to the page, the window, notifications, exit). The GTK
// layer implements it; tests and fv-dispatch use headless implementations.
#pragma once

#include "util/event_sink.hpp"

#include <string_view>

namespace fv::shell {

// emit() (from EventSink) broadcasts to the page: events and command answers
// reach the page in the order they were emitted and answered.
class AppHandle : public EventSink {
public:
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
