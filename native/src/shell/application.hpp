// The application object built in main: the managed states, the command
// dispatcher with its registered bodies, and the non-GUI part of the set-up
// step (token migration, trigger restarts, drive monitor).
#pragma once

#include "cloud/service.hpp"
#include "cloud/upload_phase.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/dispatcher.hpp"
#include "shell/managed_state.hpp"
#include "shell/update_service.hpp"
#include "store/records/schedule.hpp"
#include "store/stores.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fv::shell {

// What the set-up step and the trigger commands need of the cloud and trigger
// subsystems. The default (StartupServices::deferred) starts the real
// triggers and moves no token until the cloud subsystem plugs in here.
// Called from the main thread (migration, drive monitor) and from worker
// threads (the two start-up tasks, the trigger commands).
class StartupServices {
public:
    virtual ~StartupServices() = default;

    // The refresh-token value to keep in place of `stored`: unchanged when it
    // is empty, already a secret-store reference, or cannot be moved. Never fails.
    virtual std::string migrate_token_to_keyring(const std::string& destination_id,
                                                 const std::string& stored) = 0;
    // Start a job's watch or schedule task: its stop handle, or why none runs.
    virtual Result<StopHandle> start_watching(AppHandle& app, const std::string& job_id,
                                              const std::string& source_path,
                                              const std::vector<std::string>& exclusion_patterns,
                                              std::uint32_t delay_secs) = 0;
    virtual Result<StopHandle> start_job_schedule(
        AppHandle& app, const std::string& job_id, const std::string& job_name,
        const triggers::Schedule& schedule,
        const std::optional<std::string>& last_scheduled_run) = 0;
    // Must not fail.
    virtual void start_drive_monitor(AppHandle& app) = 0;

    // Starts no trigger; moves tokens into `secrets` when one is given.
    static std::unique_ptr<StartupServices> deferred(
        std::shared_ptr<cloud::SecretStore> secrets = nullptr);
};

// The cloud subsystem as the application uses it: where refresh tokens
// live, how a run reaches a provider, and the browser authorization.
struct CloudParts {
    std::shared_ptr<cloud::SecretStore> secrets;
    cloud::BackendFactory backends;
    cloud::OAuthEnvironment oauth;

    // The desktop's Secret Service, the production endpoints and `browser`
    // (the platform's, outliving the application; none in a headless
    // program, whose authorizations then fail to open it).
    static CloudParts desktop(cloud::Browser* browser = nullptr);
};

class Application {
public:
    // Registers the managed states and the commands; starts nothing yet.
    // `app` and `clock` must outlive the application.
    explicit Application(AppHandle& app);
    // `services` null: StartupServices::deferred(); `updates` null:
    // UpdaterService::unavailable().
    Application(AppHandle& app, std::unique_ptr<StartupServices> services,
                std::unique_ptr<UpdaterService> updates = nullptr,
                const Clock& clock = system_clock(), CloudParts cloud = CloudParts::desktop());
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    CommandDispatcher& dispatcher() { return m_dispatcher; }
    Dispatcher& command_dispatcher() { return m_dispatcher; }
    ManagedStates& states() { return m_states; }
    AppHandle& app() { return m_app; }
    const CommandContext& context() const { return m_context; }

    // Before the first command: how long a manual run waits for the answer
    // to a ransomware warning (300 s unless a test shortens it).
    void set_ransomware_answer_timeout(std::chrono::milliseconds timeout) {
        m_context.ransomware_answer_timeout = timeout;
    }

    // The non-GUI part of the set-up step, on the main thread once the event
    // loop is ready: removal of what a killed save left, token migration, then the two start-up
    // tasks (on the workers, not awaited), then the drive monitor. Never fails.
    void setup();

    // Blocks until the commands and start-up tasks in flight have ended.
    void wait_idle() { m_dispatcher.wait_idle(); }

private:
    void register_commands();
    void migrate_tokens();
    void restart_watchers();
    void restart_schedules();

    AppHandle& m_app;
    std::unique_ptr<StartupServices> m_services;
    std::unique_ptr<UpdaterService> m_updates;
    ManagedStates m_states;
    store::Stores m_stores;
    CloudParts m_cloud_parts;
    cloud::CloudService m_cloud;
    cloud::UploadPhase m_upload_phase;
    CommandContext m_context;
    // Last: its workers are joined first on destruction, while the states
    // they use still exist.
    Dispatcher m_dispatcher;
};

}  // namespace fv::shell
