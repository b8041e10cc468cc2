// The tray icon and its menu ("Show", "Hide", "Backup All", "Quit"), as a
// StatusNotifier item. A desktop without a tray host simply shows none.
// Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace fv::platform {

struct TrayActions {
    std::function<void()> show;
    std::function<void()> hide;
    std::function<void()> backup_all;
    std::function<void()> quit;
};

class Tray {
public:
    // `icon_png` is the icon file the tray host is pointed at.
    Tray(const std::filesystem::path& icon_png, TrayActions actions);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace fv::platform
