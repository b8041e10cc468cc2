// The main window: a GTK window labelled "main" holding the web view that
// shows the packed page under our own scheme, with the page bridge, the
// navigation lock and the page's framework services. Main thread only.
#pragma once

#include "shell/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace fv::platform {

struct WindowOptions {
    // Lets WebKitWebDriver drive the window (never on by default).
    bool automation = false;
    // Tests only, honoured with `automation` alone: the folder dialog answers
    // the text of this file (a folder path; empty for a cancelled choice),
    // read afresh at each request, instead of asking. The native chooser
    // cannot be clicked under a virtual display.
    std::filesystem::path folder_answer_file;
    // Base folders of the web view's persistent storage (localStorage).
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
};

class MainWindow {
public:
    MainWindow(shell::CommandDispatcher& dispatcher, const WindowOptions& options, GdkPixbuf* icon);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    void show();  // show, unminimise and focus
    void hide();
    // Minimises the window; a hidden one comes back minimised, in the task bar.
    void iconify();
    bool is_hidden() const;

    // What closing the window does instead of hiding it: without a tray icon
    // to bring a hidden window back, closing quits or only minimises.
    void set_close_action(std::function<void()> action);

    // Hands an event to the page's listeners. Dropped when the page is not ours.
    void deliver_event(std::string_view event, const nlohmann::ordered_json& payload);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace fv::platform
