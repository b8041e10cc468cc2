// The application object built in main: the managed states, the command
// dispatcher with its registered bodies, and the non-GUI part of the set-up
// step (token migration, trigger restarts, drive monitor).
#pragma once

#include "shell/app_handle.hpp"
#include "shell/dispatcher.hpp"
#include "shell/managed_state.hpp"
#include "util/result.hpp"

#include <memory>
#include <string>

namespace fv::shell {

// What the set-up step needs of the cloud and trigger subsystems. The default
// (StartupServices::deferred) starts nothing: those subsystems plug in here.
class StartupServices {
public:
    virtual ~StartupServices() = default;

    // Called once from the set-up step; must not fail.
    virtual void start_drive_monitor(AppHandle& app) = 0;

    static std::unique_ptr<StartupServices> deferred();
};

class Application {
public:
    // Registers the managed states and the commands; starts nothing yet.
    explicit Application(AppHandle& app);
    Application(AppHandle& app, std::unique_ptr<StartupServices> services);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    CommandDispatcher& dispatcher() { return m_dispatcher; }
    Dispatcher& command_dispatcher() { return m_dispatcher; }
    ManagedStates& states() { return m_states; }
    AppHandle& app() { return m_app; }

    // The non-GUI part of the set-up step, on the main thread once the event
    // loop is ready: token migration, then the two start-up tasks (on the
    // workers, not awaited), then the drive monitor. Never fails.
    void setup();

    // Blocks until the commands and start-up tasks in flight have ended.
    void wait_idle() { m_dispatcher.wait_idle(); }

private:
    void register_commands();

    AppHandle& m_app;
    std::unique_ptr<StartupServices> m_services;
    ManagedStates m_states;
    // Last: its workers are joined first on destruction, while the states
    // they use still exist.
    Dispatcher m_dispatcher;
};

}  // namespace fv::shell
