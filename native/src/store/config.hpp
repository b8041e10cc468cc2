// The stored configuration: jobs and settings (AppConfig, BackupJob,
// VersioningSettings, CloudCredentials), their JSON forms, and the loading
// (with recovery, degraded mode and conversion of older formats) and saving of
// config.json.
#pragma once

#include "store/persist.hpp"
#include "store/records/cloud_destination.hpp"
#include "store/records/schedule.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fv::store {

struct VersioningSettings {
    bool enabled = false;
    std::uint32_t max_versions = 5;

    bool operator==(const VersioningSettings&) const = default;
};

struct CloudCredentials {
    std::optional<std::string> google_client_id;
    std::optional<std::string> google_client_secret;

    bool operator==(const CloudCredentials&) const = default;
};

// One backup job. The member defaults are those of a job read without the
// key; BackupJob::create gives a new job its own defaults (eight exclusion
// patterns, a fresh id).
struct BackupJob {
    std::string id;
    std::string name;
    std::string source_path;
    std::optional<std::string> destination_path;
    VersioningSettings versioning;
    std::optional<std::string> last_backup;
    bool enabled = true;
    bool auto_sync = false;
    std::uint32_t sync_delay_secs = 30;
    std::optional<std::string> last_backup_type;
    std::optional<std::string> last_auto_sync;
    std::vector<std::string> exclusion_patterns;
    triggers::Schedule schedule;
    std::optional<std::string> last_scheduled_run;
    std::vector<cloud::CloudDestination> cloud_destinations;
    bool compression = false;
    bool encryption_enabled = false;
    std::optional<std::string> encryption_password_hash;
    bool verify_after_backup = false;
    bool auto_backup_on_connect = false;

    bool operator==(const BackupJob&) const = default;

    // A new job: random UUID v4 id, the given texts unchanged (an empty
    // destination stays empty here), enabled, 30 s delay, default schedule and
    // the default exclusion patterns.
    static BackupJob create(std::string name, std::string source_path,
                            std::optional<std::string> destination_path);
};

inline constexpr std::array<std::string_view, 8> DEFAULT_EXCLUSION_PATTERNS = {
    "*.tmp", "*.log", "node_modules", "**/.git", "target", ".next", ".turbo", "dist"};

// The configuration's recovery state after the latest load (process-wide).
enum class RecoveryState : std::uint8_t { Ok = 0, Recovered = 1, Degraded = 2 };
RecoveryState recovery_state();
std::string_view recovery_state_text(RecoveryState state);  // "ok", "recovered", "degraded"

struct AppConfig {
    std::uint32_t version = 3;
    std::vector<BackupJob> jobs;
    CloudCredentials cloud_credentials;
    bool desktop_notifications = true;
    std::optional<std::uint32_t> upload_speed_limit_kbps;
    bool ransomware_protection = true;

    bool operator==(const AppConfig&) const = default;

    // <config dir>/FerroVane/config.json, or ./FerroVane/config.json when the
    // user has no configuration directory.
    static std::filesystem::path config_path();

    // Never fails: takes over the earlier product's folder when config.json is
    // missing and no FerroVane folder exists, reads config.json with recovery,
    // converts older formats, and sets the recovery state. Missing or unusable
    // files give the defaults. Never writes config.json.
    static AppConfig load();
    static AppConfig load_from_path(const std::filesystem::path& path);

    // Writes config.json durably (pretty JSON). In degraded mode it writes
    // nothing and still succeeds, so the preserved damaged file is not
    // overwritten until the user resets.
    Result<void> save() const;

    // Leaves degraded mode and saves the defaults over every job and setting.
    static Result<void> clear_degraded_and_reset();

    // The one way to change config.json without losing another thread's
    // change: holds the process-wide config lock from the load to the save.
    // `change` runs under the lock; it must not call modify() itself, and
    // never wraps a backup run. Saves only when `change` succeeds.
    template <typename T>
    static Result<T> modify(const std::function<Result<T>(AppConfig&)>& change);
    static Result<void> modify(const std::function<Result<void>(AppConfig&)>& change);

    // The configuration's lock: this process's mutex and, shared with other
    // FerroVane processes, an advisory lock on "config.json.lock" beside
    // config.json, so no process saves over a change another one made
    // between its load and its save.
    class Lock {
    public:
        Lock(std::unique_lock<std::mutex> guard, FileLock file)
            : m_guard(std::move(guard)), m_file(std::move(file)) {}

    private:
        std::unique_lock<std::mutex> m_guard;
        FileLock m_file;  // released first
    };

    // For sequences that cannot be a single modify() (the caller loads and
    // saves itself while holding the returned lock).
    [[nodiscard]] static Lock lock();

    // Appends the job and returns its id (no check for a repeated id).
    std::string add_job(BackupJob job);
    // Removes every job with exactly this id.
    void remove_job(std::string_view id);

    BackupJob* find_job(std::string_view id);
    const BackupJob* find_job(std::string_view id) const;
};

// A destination path as the model keeps it: "" and white space alone mean
// "no local destination"; any other text is kept exactly, spaces included.
std::optional<std::string> destination_or_none(std::optional<std::string> text);

// Readers, by the shared record rules. The same function reads JSON text and
// an already-parsed argument (through json::parse_value).
Result<VersioningSettings> read_versioning(json::Reader& reader);
Result<CloudCredentials> read_cloud_credentials(json::Reader& reader);
Result<BackupJob> read_backup_job(json::Reader& reader);
Result<AppConfig> read_app_config(json::Reader& reader);

// The `job` argument of update_job: the same rules, messages without position.
Result<BackupJob> parse_job_value(const nlohmann::json& value);

// config.json text in any of the three formats -> the current model. Older
// formats convert into jobs whose ids are derived from the text, so loading
// the same file twice gives the same ids.
Result<AppConfig> parse_config_text(std::string_view text);

// Writers: every key, in declaration order, absent values as null.
nlohmann::ordered_json to_json(const VersioningSettings& versioning);
nlohmann::ordered_json to_json(const CloudCredentials& credentials);
nlohmann::ordered_json to_json(const BackupJob& job);
nlohmann::ordered_json to_json(const AppConfig& config);

template <typename T>
Result<T> AppConfig::modify(const std::function<Result<T>(AppConfig&)>& change) {
    auto guard = lock();
    AppConfig config = load();
    Result<T> result = change(config);
    if (!result) return result;
    TRY(config.save());
    return result;
}

}  // namespace fv::store
