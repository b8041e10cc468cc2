// TrayHostWatch: follows whether the desktop has a StatusNotifier host, the
// panel that shows tray icons and so the only way back to a hidden window.
// Main thread only.
#pragma once

#include <functional>
#include <memory>

namespace fv::platform {

class TrayHostWatch {
public:
    // `changed` runs on the main thread each time a host appears or goes away.
    explicit TrayHostWatch(std::function<void(bool present)> changed);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // Whether a host shows tray icons now; false until the session bus answers.
    bool present() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace fv::platform
