/*
 * Turns config.json into an AppConfig and back, and decides when the file may be written. A load
 * passes parse_config_text to read_recover as its parser; it looks at the version first, then runs
 * the current readers or hands the text to convert_earlier_format. The outcome of the load goes
 * into a process-wide flag that save() consults, so a Degraded load blocks later saves until a
 * reset or a better load. Code that changes the file has to lock, load, change and save in that
 * order, as modify() does.
 */
#include "store/config.hpp"

#include "util/json.hpp"

#include "store/config_formats.hpp"
#include "store/folder_takeover.hpp"
#include "store/persist.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

#include <atomic>
#include <memory>

namespace fv::store {
namespace {

constexpr std::string_view TARGET = "ferrovane_lib::config";

// Process-wide, as the startup warnings must report what the latest load
// found; relaxed ordering is enough for a flag nobody synchronises on.
std::atomic<std::uint8_t> g_recovery_state{0};

// The flag starts at 0, which is Ok, so a save made before the first load is not blocked.
// recovery_state() casts the number straight back, so only values of the enum may be stored.
void set_recovery_state(RecoveryState state) {
    g_recovery_state.store(static_cast<std::uint8_t>(state), std::memory_order_relaxed);
}

// Serialises load-change-save sequences on config.json within the process.
std::mutex& config_mutex() {
    // A function-local static is built on first use, and that is thread-safe, so the mutex exists
    // however early the first caller comes.
    static std::mutex mutex;
    return mutex;
}

using json::read_into;
using Member = json::MemberReader;

// destination_path: null, "" and white space alone all mean "no local
// destination" (destination_or_none).
Member read_destination_path(std::optional<std::string>& target) {
    // The returned reader keeps a reference to `target`, so it may run only while the record being
    // filled is alive; in read_backup_job that is the local job.
    return [&target](json::Reader& r) -> Result<void> {
        if (r.next_is_null()) {
            TRY(r.read_null());
            target.reset();
            return ok();
        }
        Result<std::string> text = r.read_string();
        if (!text) return std::move(text).error();
        // "  " becomes no destination, while "/mnt/a " keeps its trailing space.
        target = destination_or_none(std::move(text).value());
        return ok();
    };
}

// ---- older formats -------------------------------------------------------

struct VersionProbe {
    // Stays empty when the file has no such key; parse_config_text then takes the text for an
    // older format.
    std::optional<std::uint32_t> version;
};

// Lists just the one key and relies on read_struct passing over the others, since a real file
// holds jobs and settings beside it.
Result<VersionProbe> read_version_probe(json::Reader& reader) {
    VersionProbe probe;
    TRY(json::read_struct(reader, "struct VersionProbe",
                          {{"version", false, read_into(probe.version)}}));
    return probe;
}

}  // namespace

// ---- model -----------------------------------------------------------------

std::optional<std::string> destination_or_none(std::optional<std::string> text) {
    if (text && is_blank(*text)) return std::nullopt;
    return text;
}

// The destination is stored as given, so a caller that wants blank text to mean "none" passes it
// through destination_or_none first, as the converters of older formats do.
BackupJob BackupJob::create(std::string name, std::string source_path,
                            std::optional<std::string> destination_path) {
    BackupJob job;
    job.id = new_uuid_v4();
    job.name = std::move(name);
    job.source_path = std::move(source_path);
    job.destination_path = std::move(destination_path);
    // Set here and not as a member default, so a stored job without the key reads as having no
    // exclusions instead of silently gaining these eight.
    job.exclusion_patterns.assign(DEFAULT_EXCLUSION_PATTERNS.begin(),
                                  DEFAULT_EXCLUSION_PATTERNS.end());
    return job;
}

RecoveryState recovery_state() {
    return static_cast<RecoveryState>(g_recovery_state.load(std::memory_order_relaxed));
}

// With no default case, compilers can warn when a new state is added and not handled; the return
// after the switch covers a value outside the enum.
std::string_view recovery_state_text(RecoveryState state) {
    switch (state) {
        case RecoveryState::Ok:
            return "ok";
        case RecoveryState::Recovered:
            return "recovered";
        case RecoveryState::Degraded:
            return "degraded";
    }
    return "ok";
}

std::string AppConfig::add_job(BackupJob job) {
    // Copied before the move, which leaves job.id in an unspecified state.
    std::string id = job.id;
    jobs.push_back(std::move(job));
    return id;
}

// An unknown id changes nothing. `id` must not view a string held inside `jobs`: erasing moves the
// remaining jobs forward, which would change the text under the view during the comparison.
void AppConfig::remove_job(std::string_view id) {
    std::erase_if(jobs, [&](const BackupJob& job) { return job.id == id; });
}

// Gives the first match, or null. The pointer leads into the `jobs` vector, so add_job and
// remove_job can invalidate it; look the job up again after either.
BackupJob* AppConfig::find_job(std::string_view id) {
    for (auto& job : jobs)
        if (job.id == id) return &job;
    return nullptr;
}

const BackupJob* AppConfig::find_job(std::string_view id) const {
    for (const auto& job : jobs)
        if (job.id == id) return &job;
    return nullptr;
}

// ---- readers ---------------------------------------------------------------

Result<VersioningSettings> read_versioning(json::Reader& reader) {
    VersioningSettings versioning;
    // Both keys are required once a versioning object is present. A job with no versioning object
    // at all keeps the struct's defaults: off, 5 versions.
    TRY(json::read_struct(reader, "struct VersioningSettings",
                          {
                              {"enabled", true, read_into(versioning.enabled)},
                              {"max_versions", true, read_into(versioning.max_versions)},
                          }));
    return versioning;
}

Result<CloudCredentials> read_cloud_credentials(json::Reader& reader) {
    CloudCredentials credentials;
    TRY(json::read_struct(
        reader, "struct CloudCredentials",
        {
            {"google_client_id", false, read_into(credentials.google_client_id)},
            {"google_client_secret", false, read_into(credentials.google_client_secret)},
        }));
    return credentials;
}

// Only id, name and source_path are required. Each other key, when absent, leaves the default from
// BackupJob in place, so a new setting should be added as not required with a sensible member
// default, or files without it stop loading.
Result<BackupJob> read_backup_job(json::Reader& reader) {
    BackupJob job;
    TRY(json::read_struct(
        reader, "struct BackupJob",
        {
            {"id", true, read_into(job.id)},
            {"name", true, read_into(job.name)},
            {"source_path", true, read_into(job.source_path)},
            {"destination_path", false, read_destination_path(job.destination_path)},
            {"versioning", false,
             [&](json::Reader& r) -> Result<void> {
                 // TRY leaves the lambda with the error, which ends the whole job's reading; the
                 // job never keeps a half-read versioning.
                 job.versioning = TRY(read_versioning(r));
                 return ok();
             }},
            {"last_backup", false, read_into(job.last_backup)},
            {"enabled", false, read_into(job.enabled)},
            {"auto_sync", false, read_into(job.auto_sync)},
            {"sync_delay_secs", false, read_into(job.sync_delay_secs)},
            {"last_backup_type", false, read_into(job.last_backup_type)},
            {"last_auto_sync", false, read_into(job.last_auto_sync)},
            {"exclusion_patterns", false, read_into(job.exclusion_patterns)},
            {"schedule", false,
             [&](json::Reader& r) -> Result<void> {
                 job.schedule = TRY(triggers::read_schedule(r));
                 return ok();
             }},
            {"last_scheduled_run", false, read_into(job.last_scheduled_run)},
            {"cloud_destinations", false,
             [&](json::Reader& r) -> Result<void> {
                 // Emptied first, so the list holds just the elements of the array being read.
                 job.cloud_destinations.clear();
                 return r.read_array("a sequence", [&]() -> Result<void> {
                     job.cloud_destinations.push_back(TRY(cloud::read_cloud_destination(r)));
                     return ok();
                 });
             }},
            {"compression", false, read_into(job.compression)},
            {"encryption_enabled", false, read_into(job.encryption_enabled)},
            {"encryption_password_hash", false, read_into(job.encryption_password_hash)},
            {"verify_after_backup", false, read_into(job.verify_after_backup)},
            {"auto_backup_on_connect", false, read_into(job.auto_backup_on_connect)},
        }));
    return job;
}

// One job that fails to read fails the whole configuration; jobs are not skipped one by one. The
// version is kept as read, so a file marked 4 is written back as 4.
Result<AppConfig> read_app_config(json::Reader& reader) {
    AppConfig config;
    TRY(json::read_struct(
        reader, "struct AppConfig",
        {
            {"version", true, read_into(config.version)},
            {"jobs", true,
             [&](json::Reader& r) -> Result<void> {
                 config.jobs.clear();
                 return r.read_array("a sequence", [&]() -> Result<void> {
                     config.jobs.push_back(TRY(read_backup_job(r)));
                     return ok();
                 });
             }},
            {"cloud_credentials", false,
             [&](json::Reader& r) -> Result<void> {
                 config.cloud_credentials = TRY(read_cloud_credentials(r));
                 return ok();
             }},
            {"desktop_notifications", false, read_into(config.desktop_notifications)},
            {"upload_speed_limit_kbps", false, read_into(config.upload_speed_limit_kbps)},
            {"ransomware_protection", false, read_into(config.ransomware_protection)},
        }));
    return config;
}

Result<BackupJob> parse_job_value(const nlohmann::json& value) {
    return json::parse_value<BackupJob>(value, read_backup_job);
}

Result<AppConfig> parse_config_text(std::string_view text) {
    // Text that is not JSON, or whose version has the wrong type, fails here and never reaches the
    // converters.
    VersionProbe probe = TRY(json::parse_text<VersionProbe>(text, read_version_probe));
    // Version 3 and above use the current readers; 0, 1, 2 or no version go to the conversion. A
    // converted configuration carries AppConfig's default version 3, so once saved it takes the
    // direct path.
    if (probe.version && *probe.version > 2)
        return json::parse_text<AppConfig>(text, read_app_config);

    return convert_earlier_format(text);
}

// ---- writers ---------------------------------------------------------------

nlohmann::ordered_json to_json(const VersioningSettings& versioning) {
    // ordered_json keeps keys in the order they are assigned, so reordering these lines reorders
    // the file.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["enabled"] = versioning.enabled;
    out["max_versions"] = versioning.max_versions;
    return out;
}

nlohmann::ordered_json to_json(const CloudCredentials& credentials) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["google_client_id"] = json::or_null(credentials.google_client_id);
    out["google_client_secret"] = json::or_null(credentials.google_client_secret);
    return out;
}

// The key names must match those in read_backup_job: a renamed optional key would lose its value
// at the next load, a renamed required one would make the file unreadable.
nlohmann::ordered_json to_json(const BackupJob& job) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = job.id;
    out["name"] = job.name;
    out["source_path"] = job.source_path;
    out["destination_path"] = json::or_null(job.destination_path);
    out["versioning"] = to_json(job.versioning);
    out["last_backup"] = json::or_null(job.last_backup);
    out["enabled"] = job.enabled;
    out["auto_sync"] = job.auto_sync;
    out["sync_delay_secs"] = job.sync_delay_secs;
    out["last_backup_type"] = json::or_null(job.last_backup_type);
    out["last_auto_sync"] = json::or_null(job.last_auto_sync);
    // Created as an array up front: with no patterns the loop adds nothing, and the key would
    // otherwise be missing instead of [].
    out["exclusion_patterns"] = nlohmann::ordered_json::array();
    for (const auto& pattern : job.exclusion_patterns) out["exclusion_patterns"].push_back(pattern);
    out["schedule"] = triggers::to_json(job.schedule);
    out["last_scheduled_run"] = json::or_null(job.last_scheduled_run);
    out["cloud_destinations"] = nlohmann::ordered_json::array();
    for (const auto& destination : job.cloud_destinations)
        out["cloud_destinations"].push_back(cloud::to_json(destination));
    out["compression"] = job.compression;
    out["encryption_enabled"] = job.encryption_enabled;
    out["encryption_password_hash"] = json::or_null(job.encryption_password_hash);
    out["verify_after_backup"] = job.verify_after_backup;
    out["auto_backup_on_connect"] = job.auto_backup_on_connect;
    return out;
}

nlohmann::ordered_json to_json(const AppConfig& config) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = config.version;
    out["jobs"] = nlohmann::ordered_json::array();
    for (const auto& job : config.jobs) out["jobs"].push_back(to_json(job));
    out["cloud_credentials"] = to_json(config.cloud_credentials);
    out["desktop_notifications"] = config.desktop_notifications;
    out["upload_speed_limit_kbps"] = json::or_null(config.upload_speed_limit_kbps);
    out["ransomware_protection"] = config.ransomware_protection;
    return out;
}

// ---- load and save ---------------------------------------------------------

std::filesystem::path AppConfig::config_path() {
    return user_config_dir().value_or(".") / APP_FOLDER_NAME / "config.json";
}

AppConfig AppConfig::load() {
    std::filesystem::path path = config_path();
    // Has to come before the read, which would otherwise find no file and return defaults although
    // an earlier folder could be taken over.
    take_over_earlier_folder(path);
    return load_from_path(path);
}

// Takes over no folder, but still sets the process-wide state, so reading any other file through
// it also decides whether save() may write config.json.
AppConfig AppConfig::load_from_path(const std::filesystem::path& path) {
    const TextParser<AppConfig> parser = [](std::string_view text) {
        return parse_config_text(text);
    };
    RecoveryOutcome<AppConfig> outcome = read_recover(path, parser);
    switch (outcome.kind) {
        case RecoveryKind::Loaded:
            set_recovery_state(RecoveryState::Ok);
            // Loaded and Recovered are the two outcomes whose value is used; it is moved out, so
            // `outcome` must not be read afterwards.
            return std::move(*outcome.value);
        case RecoveryKind::Missing:
            // A missing file counts as Ok, so the first save is allowed to create it.
            set_recovery_state(RecoveryState::Ok);
            return AppConfig{};
        case RecoveryKind::Recovered:
            // Does not block saving, as save() tests for Degraded alone.
            set_recovery_state(RecoveryState::Recovered);
            log(LogLevel::Warn, TARGET, "config.json was corrupt; recovered from .bak");
            return std::move(*outcome.value);
        case RecoveryKind::Corrupt:
            break;
    }
    // Set before the defaults are handed out, so a caller that changes and saves them cannot write
    // over the damaged file.
    set_recovery_state(RecoveryState::Degraded);
    log(LogLevel::Error, TARGET,
        "config.json was corrupt and no good backup existed; running with defaults (saves "
        "blocked until reset). Original preserved as .corrupt-*");
    return AppConfig{};
}

Result<void> AppConfig::save() const {
    std::filesystem::path path = config_path();
    // Tested before anything touches the disk. Since the result is still success, a caller that
    // must know whether its change was stored has to ask recovery_state().
    if (recovery_state() == RecoveryState::Degraded) {
        log(LogLevel::Warn, TARGET,
            "config is in degraded mode; skipping save to protect the preserved .corrupt file");
        return ok();
    }
    if (auto created = create_private_dirs(path.parent_path()); !created)
        return created.error().prefixed("Failed to create config directory: ");
    // The whole text is built before the file is opened for writing, so an exception from the JSON
    // library becomes an error result and leaves the stored file untouched.
    std::string text;
    try {
        text = json::dump_pretty(to_json(*this));
    } catch (const std::exception& e) {
        return make_error(std::string("Failed to serialize config: ") + e.what());
    }
    if (auto written = write_durable(path, text); !written)
        return written.error().prefixed("Failed to persist config: ");
    return ok();
}

Result<void> AppConfig::clear_degraded_and_reset() {
    // Must precede the save, which would skip the write while the state is Degraded.
    set_recovery_state(RecoveryState::Ok);
    return AppConfig{}.save();
}

AppConfig::Lock AppConfig::lock() {
    // Mutex first, then file: threads of this process queue here, so one at a time asks for the
    // file lock. std::mutex is not recursive, so a thread holding a Lock must call neither lock()
    // nor modify().
    std::unique_lock guard(config_mutex());
    // The folder is not made here: a missing one is taken over from the
    // earlier product by the load that follows. Until it exists there is no
    // lock file, and only this process's mutex holds.
    return Lock(std::move(guard), FileLock::acquire(sibling(config_path(), ".lock")));
}

Result<void> AppConfig::modify(const std::function<Result<void>(AppConfig&)>& change) {
    // Held in a named local so that it lives until after the save; a temporary would release both
    // locks before the load.
    auto guard = lock();
    AppConfig config = load();
    // An error returns before the save, and the partly changed copy is dropped with it.
    TRY(change(config));
    return config.save();
}

}  // namespace fv::store
