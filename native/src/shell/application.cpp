/*
 * Wires the program's stores, shared states, trigger services, updater and cloud parts into one
 * context, and registers the commands that a dispatcher runs against it. Once constructed, setup()
 * clears leftover temporary files, moves cloud tokens into the secret store, then starts watchers
 * and schedules as dispatcher tasks and the drive monitor directly. Those tasks use this object's
 * members, so destruction waits for the dispatcher to go idle first. The trigger services sit
 * behind an interface that can be passed in, with a default that runs on the system clock.
 */
#include "shell/application.hpp"

#include "cloud/secret_service.hpp"
#include "cloud/token_store.hpp"
#include "shell/commands_backup.hpp"
#include "shell/commands_cloud.hpp"
#include "shell/commands_history.hpp"
#include "shell/commands_jobs.hpp"
#include "shell/commands_restore.hpp"
#include "shell/commands_settings.hpp"
#include "shell/commands_triggers.hpp"
#include "shell/commands_update.hpp"
#include "store/config.hpp"
#include "triggers/drive_monitor.hpp"
#include "triggers/scheduler.hpp"
#include "triggers/watcher.hpp"
#include "util/log.hpp"

#include <map>
#include <utility>

namespace fv::shell {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib";

// The triggers run for real, on the system clock. Tokens move into the
// given secret store (none: they stay where they are).
class DeferredStartupServices final : public StartupServices {
public:
    explicit DeferredStartupServices(std::shared_ptr<cloud::SecretStore> secrets)
        : m_secrets(std::move(secrets)) {}

    std::string migrate_token_to_keyring(const std::string& destination_id,
                                         const std::string& stored) override {
        // Returning the input unchanged is how the caller learns that nothing was moved.
        if (!m_secrets) return stored;
        return cloud::migrate_token_to_keyring(*m_secrets, destination_id, stored);
    }
    Result<StopHandle> start_watching(AppHandle& app, const std::string& job_id,
                                      const std::string& source_path,
                                      const std::vector<std::string>& exclusion_patterns,
                                      std::uint32_t delay_secs) override {
        // Uses the system clock even when Application was given another one; that clock reaches
        // only the command context.
        return triggers::start_watching(app, system_clock(), job_id, source_path,
                                        exclusion_patterns, delay_secs);
    }
    // The unnamed argument is the job's name, which this implementation does not need.
    Result<StopHandle> start_job_schedule(
        AppHandle& app, const std::string& job_id, const std::string&,
        const triggers::Schedule& schedule,
        const std::optional<std::string>& last_scheduled_run) override {
        return triggers::start_job_schedule(app, system_clock(), job_id, schedule,
                                            last_scheduled_run);
    }
    void start_drive_monitor(AppHandle& app) override { triggers::start_drive_monitor(app); }

private:
    std::shared_ptr<cloud::SecretStore> m_secrets;
};

}  // namespace

std::unique_ptr<StartupServices> StartupServices::deferred(
    std::shared_ptr<cloud::SecretStore> secrets) {
    return std::make_unique<DeferredStartupServices>(std::move(secrets));
}

// The browser pointer is passed on without taking ownership, so the caller must keep it alive as
// long as these parts are in use.
CloudParts CloudParts::desktop(cloud::Browser* browser) {
    return CloudParts{std::make_shared<cloud::SecretServiceStore>(), cloud::create_backend,
                      cloud::OAuthEnvironment{.browser = browser}};
}

Application::Application(AppHandle& app) : Application(app, nullptr) {}

// Null services or updates select the defaults. The order matters: the secret store is copied out
// of `cloud` for the services before `cloud` is moved into m_cloud_parts, and later members read
// from m_cloud_parts because the parameter is then empty. Members initialise in the order the
// class declares them, so reordering the declarations could hand the services a null store.
Application::Application(AppHandle& app, std::unique_ptr<StartupServices> services,
                         std::unique_ptr<UpdaterService> updates, const Clock& clock,
                         CloudParts cloud)
    : m_app(app),
      m_services(services ? std::move(services) : StartupServices::deferred(cloud.secrets)),
      m_updates(updates ? std::move(updates) : UpdaterService::unavailable()),
      m_cloud_parts(std::move(cloud)),
      m_cloud(m_cloud_parts.secrets, m_cloud_parts.oauth),
      m_upload_phase(m_cloud_parts.secrets, m_cloud_parts.backends),
      m_context{m_states, app, app, clock, m_stores},
      m_dispatcher(m_context) {
    // Set before any command is registered, so no command can run without it.
    m_context.cloud_phase = &m_upload_phase;
    register_commands();
}

Application::~Application() {
    // The start-up tasks capture `this`; members destroyed while one still ran would leave it with
    // dangling references.
    m_dispatcher.wait_idle();
}

// Migration runs on the calling thread and ends before the tasks are spawned, so they load the
// configuration after its save, not during it.
void Application::setup() {
    m_stores.remove_stale_temp_files();
    migrate_tokens();
    m_dispatcher.spawn("watcher start-up", [this] { restart_watchers(); });
    m_dispatcher.spawn("schedule start-up", [this] { restart_schedules(); });
    m_services->start_drive_monitor(m_app);
}

void Application::migrate_tokens() {
    // The secret store is asked without holding the config lock (it may
    // block on D-Bus); the moved values are then written under the lock, each
    // only where the stored text is still the one that was moved.
    std::map<std::string, std::pair<std::string, std::string>> moved;  // id -> (old, new)
    for (const auto& job : m_stores.load_config().jobs) {
        for (const auto& destination : job.cloud_destinations) {
            std::string kept =
                m_services->migrate_token_to_keyring(destination.id, destination.refresh_token);
            if (kept != destination.refresh_token) {
                moved.emplace(destination.id, std::pair(destination.refresh_token, kept));
            }
        }
    }
    if (moved.empty()) return;

    // Held until the function returns, so the reload, the edit and the save form one step for
    // others who take this lock.
    auto guard = m_stores.lock_config();
    store::AppConfig config = m_stores.load_config();
    for (auto& job : config.jobs) {
        for (auto& destination : job.cloud_destinations) {
            auto it = moved.find(destination.id);
            // For example, if "A" was moved but the user has since reconnected and "B" is stored,
            // "B" differs from the recorded old text and stays. A destination deleted meanwhile is
            // simply not found.
            if (it != moved.end() && destination.refresh_token == it->second.first) {
                destination.refresh_token = it->second.second;
            }
        }
    }
    // A failed save leaves the plain tokens for the next start to move again
    // (the secret store holds them too by then, which does no harm).
    auto saved = config.save();
    if (!saved) {
        log(LogLevel::Warn, LOG_TARGET, "Failed to save migrated cloud tokens",
            {{"error", saved.error().message}});
        return;
    }
    log(LogLevel::Info, LOG_TARGET, "Migrated plaintext cloud tokens to OS keyring");
}

void Application::restart_watchers() {
    for (const auto& job : m_stores.load_config().jobs) {
        // Both flags are needed: a disabled job keeps its auto_sync setting but gets no watcher.
        if (!job.enabled || !job.auto_sync) continue;
        auto handle = m_services->start_watching(m_app, job.id, job.source_path,
                                                 job.exclusion_patterns, job.sync_delay_secs);
        // A job whose watch cannot start is skipped silently; the next one still gets
        // its own. A poisoned state ends the new task and is not reported either.
        if (handle) {
            (void)register_stop_handle(m_states.watcher, job.id, std::move(handle).value(),
                                       WhenRegistered::ReplaceIt);
        }
    }
}

void Application::restart_schedules() {
    for (const auto& job : m_stores.load_config().jobs) {
        if (!job.enabled || !job.schedule.enabled) continue;
        // The last scheduled run comes from the saved configuration, so the schedule can take
        // account of runs made before this start.
        auto handle = m_services->start_job_schedule(m_app, job.id, job.name, job.schedule,
                                                     job.last_scheduled_run);
        // A schedule that fails to start is passed over without a log entry, and the loop goes on
        // to the next job.
        if (handle) {
            (void)register_stop_handle(m_states.scheduler, job.id, std::move(handle).value(),
                                       WhenRegistered::ReplaceIt);
        }
    }
}

// Trigger commands receive the same services object that setup() uses, so a trigger started by a
// command and one restored at start-up go through the same implementation.
void Application::register_commands() {
    register_backup_commands(m_dispatcher);
    register_job_commands(m_dispatcher);
    register_settings_commands(m_dispatcher);
    register_history_commands(m_dispatcher);
    register_restore_commands(m_dispatcher);
    register_update_commands(m_dispatcher, *m_updates);
    register_trigger_commands(m_dispatcher, *m_services);
    register_cloud_commands(m_dispatcher, m_cloud);
}

}  // namespace fv::shell
