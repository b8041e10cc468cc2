#include "shell/application.hpp"

#include "shell/commands_jobs.hpp"
#include "shell/commands_settings.hpp"
#include "util/log.hpp"

namespace fv::shell {
namespace {

// Until the trigger and cloud subsystems plug in, the set-up step has nothing
// of theirs to start. The drive monitor never does anything on Linux.
class DeferredStartupServices final : public StartupServices {
public:
    void start_drive_monitor(AppHandle&) override {
        log(LogLevel::Debug, "ferrovane_lib::drive_monitor",
            "Drive monitor: not supported on this platform, skipping");
    }
};

}  // namespace

std::unique_ptr<StartupServices> StartupServices::deferred() {
    return std::make_unique<DeferredStartupServices>();
}

Application::Application(AppHandle& app) : Application(app, StartupServices::deferred()) {}

Application::Application(AppHandle& app, std::unique_ptr<StartupServices> services)
    : m_app(app), m_services(services ? std::move(services) : StartupServices::deferred()) {
    register_commands();
}

Application::~Application() {
    m_dispatcher.wait_idle();
}

void Application::setup() {
    m_services->start_drive_monitor(m_app);
}

void Application::register_commands() {
    register_job_commands(m_dispatcher);
    register_settings_commands(m_dispatcher);
    register_history_commands(m_dispatcher);
}

}  // namespace fv::shell
