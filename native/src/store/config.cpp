#include "store/config.hpp"

#include "util/json.hpp"

#include "store/persist.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace fv::store {
namespace {

constexpr std::string_view TARGET = "ferrovane_lib::config";

// Process-wide, as the startup warnings must report what the latest load
// found; relaxed ordering is enough for a flag nobody synchronises on.
std::atomic<std::uint8_t> g_recovery_state{0};

void set_recovery_state(RecoveryState state) {
    g_recovery_state.store(static_cast<std::uint8_t>(state), std::memory_order_relaxed);
}

// Serialises load-change-save sequences on config.json within the process.
std::mutex& config_mutex() {
    static std::mutex mutex;
    return mutex;
}

using json::read_into;
using Member = json::MemberReader;

// A destination path as the model keeps it: "" and white space alone mean
// "no local destination"; any other text is kept exactly, spaces included.
std::optional<std::string> destination_or_none(std::optional<std::string> text) {
    if (text && is_blank(*text)) return std::nullopt;
    return text;
}

// destination_path: null, "" and white space alone all mean "no local
// destination" (destination_or_none).
Member read_destination_path(std::optional<std::string>& target) {
    return [&target](json::Reader& r) -> Result<void> {
        if (r.next_is_null()) {
            TRY(r.read_null());
            target.reset();
            return ok();
        }
        Result<std::string> text = r.read_string();
        if (!text) return std::move(text).error();
        target = destination_or_none(std::move(text).value());
        return ok();
    };
}

// ---- older formats -------------------------------------------------------

struct VersionProbe {
    std::optional<std::uint32_t> version;
};

struct LegacyProfile {
    std::string key;
    std::vector<std::string> source_paths;
    std::optional<std::string> destination_path;
    VersioningSettings versioning;
    std::optional<std::string> last_backup;
};

struct LegacyProfileConfig {
    std::uint32_t version = 0;
    std::vector<LegacyProfile> profiles;  // in file order
};

struct LegacyV1Config {
    std::optional<std::string> source_path;
    std::optional<std::string> destination_path;
    std::optional<std::string> last_backup;
};

Result<VersionProbe> read_version_probe(json::Reader& reader) {
    VersionProbe probe;
    TRY(json::read_struct(reader, "struct VersionProbe",
                          {{"version", false, read_into(probe.version)}}));
    return probe;
}

Result<LegacyProfile> read_legacy_profile(json::Reader& reader) {
    LegacyProfile profile;
    std::string id, name;
    TRY(json::read_struct(reader, "struct LegacyProfile",
                          {
                              {"id", true, read_into(id)},
                              {"name", true, read_into(name)},
                              {"source_paths", true, read_into(profile.source_paths)},
                              {"destination_path", false, read_into(profile.destination_path)},
                              {"versioning", true,
                               [&](json::Reader& r) -> Result<void> {
                                   profile.versioning = TRY(read_versioning(r));
                                   return ok();
                               }},
                              {"last_backup", false, read_into(profile.last_backup)},
                          }));
    return profile;
}

Result<LegacyProfileConfig> read_legacy_profile_config(json::Reader& reader) {
    LegacyProfileConfig config;
    std::optional<std::string> active_profile_id;
    TRY(json::read_struct(reader, "struct LegacyProfileConfig",
                          {
                              {"version", true, read_into(config.version)},
                              {"profiles", true,
                               [&](json::Reader& r) -> Result<void> {
                                   config.profiles.clear();
                                   return r.read_object(
                                       "a map", [&](std::string_view key) -> Result<void> {
                                           LegacyProfile profile = TRY(read_legacy_profile(r));
                                           profile.key = std::string(key);
                                           // A repeated id: the later profile wins, in the earlier
                                           // place.
                                           for (auto& existing : config.profiles) {
                                               if (existing.key == key) {
                                                   existing = std::move(profile);
                                                   return ok();
                                               }
                                           }
                                           config.profiles.push_back(std::move(profile));
                                           return ok();
                                       });
                               }},
                              {"active_profile_id", false, read_into(active_profile_id)},
                          }));
    return config;
}

Result<LegacyV1Config> read_legacy_v1(json::Reader& reader) {
    LegacyV1Config config;
    TRY(json::read_struct(reader, "struct LegacyV1Config",
                          {
                              {"source_path", false, read_into(config.source_path)},
                              {"destination_path", false, read_into(config.destination_path)},
                              {"last_backup", false, read_into(config.last_backup)},
                          }));
    return config;
}

// The job name of a converted source path: its last component, ignoring
// trailing separators and "." components; "Backup" when there is none.
std::string job_name_for(std::string_view source_path) {
    std::string_view last;
    std::size_t pos = 0;
    while (pos <= source_path.size()) {
        std::size_t next = source_path.find('/', pos);
        if (next == std::string_view::npos) next = source_path.size();
        std::string_view part = source_path.substr(pos, next - pos);
        if (!part.empty() && part != ".") last = part;
        pos = next + 1;
    }
    if (last.empty() || last == "..") return "Backup";
    return std::string(last);
}

// Ids of converted jobs are derived from the file's text, so every load of
// the same older-format file gives the page the same ids until it is saved.
std::string derived_job_id(std::string_view text, std::string_view profile_key, std::size_t index) {
    std::string material;
    material.reserve(text.size() + profile_key.size() + 24);
    material.append(text);
    material.push_back('\0');
    material.append(profile_key);
    material.push_back('\0');
    material.append(std::to_string(index));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    std::array<std::uint8_t, 16> bytes{};
    if (EVP_Digest(material.data(), material.size(), digest.data(), &length, EVP_sha256(),
                   nullptr) == 1 &&
        length >= bytes.size()) {
        std::copy_n(digest.begin(), bytes.size(), bytes.begin());
        return format_uuid_v4(bytes);
    }
    return new_uuid_v4();
}

AppConfig convert_profiles(const LegacyProfileConfig& legacy, std::string_view text) {
    AppConfig config;
    for (const auto& profile : legacy.profiles) {
        if (!profile.destination_path || profile.source_paths.empty()) continue;
        for (std::size_t i = 0; i < profile.source_paths.size(); ++i) {
            const std::string& source = profile.source_paths[i];
            BackupJob job = BackupJob::create(job_name_for(source), source,
                                              destination_or_none(profile.destination_path));
            job.id = derived_job_id(text, profile.key, i);
            job.versioning = profile.versioning;
            job.last_backup = profile.last_backup;
            config.jobs.push_back(std::move(job));
        }
    }
    return config;
}

AppConfig convert_v1(const LegacyV1Config& legacy, std::string_view text) {
    AppConfig config;
    BackupJob job = BackupJob::create(job_name_for(*legacy.source_path), *legacy.source_path,
                                      destination_or_none(legacy.destination_path));
    job.id = derived_job_id(text, "", 0);
    job.last_backup = legacy.last_backup;
    config.jobs.push_back(std::move(job));
    return config;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// When config.json is missing and only the earlier product's folder exists,
// that folder becomes ours (renamed, or its top-level files copied).
void take_over_earlier_folder() {
    std::filesystem::path base = user_config_dir().value_or(".");
    std::filesystem::path earlier = base / LEGACY_FOLDER_NAME;
    std::filesystem::path ours = base / APP_FOLDER_NAME;
    if (!path_exists(earlier) || path_exists(ours)) return;
    if (::rename(earlier.c_str(), ours.c_str()) == 0) return;
    log(LogLevel::Warn, TARGET,
        "Failed to migrate config from Quarrymint to FerroVane, copying instead",
        {{"error", errno_text(errno)}});
    (void)create_private_dirs(ours);
    std::error_code ec;
    std::filesystem::directory_iterator it(earlier, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        // Only regular files (through links) are copied; a FIFO would block.
        if (!std::filesystem::is_regular_file(it->path(), entry_ec)) continue;
        std::filesystem::copy_file(it->path(), ours / it->path().filename(),
                                   std::filesystem::copy_options::overwrite_existing, entry_ec);
    }
}

}  // namespace

// ---- model -----------------------------------------------------------------

BackupJob BackupJob::create(std::string name, std::string source_path,
                            std::optional<std::string> destination_path) {
    BackupJob job;
    job.id = new_uuid_v4();
    job.name = std::move(name);
    job.source_path = std::move(source_path);
    job.destination_path = std::move(destination_path);
    job.exclusion_patterns.assign(DEFAULT_EXCLUSION_PATTERNS.begin(),
                                  DEFAULT_EXCLUSION_PATTERNS.end());
    return job;
}

RecoveryState recovery_state() {
    return static_cast<RecoveryState>(g_recovery_state.load(std::memory_order_relaxed));
}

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
    std::string id = job.id;
    jobs.push_back(std::move(job));
    return id;
}

void AppConfig::remove_job(std::string_view id) {
    std::erase_if(jobs, [&](const BackupJob& job) { return job.id == id; });
}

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
    VersionProbe probe = TRY(json::parse_text<VersionProbe>(text, read_version_probe));
    if (probe.version && *probe.version > 2)
        return json::parse_text<AppConfig>(text, read_app_config);

    auto profiles = json::parse_text<LegacyProfileConfig>(text, read_legacy_profile_config);
    if (profiles && profiles->version == 2) return convert_profiles(*profiles, text);

    auto v1 = json::parse_text<LegacyV1Config>(text, read_legacy_v1);
    if (v1 && v1->source_path && v1->destination_path) return convert_v1(*v1, text);

    return make_error("legacy migration failed", ErrorKind::InvalidInput);
}

// ---- writers ---------------------------------------------------------------

nlohmann::ordered_json to_json(const VersioningSettings& versioning) {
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
    if (!path_exists(path)) take_over_earlier_folder();
    return load_from_path(path);
}

AppConfig AppConfig::load_from_path(const std::filesystem::path& path) {
    const TextParser<AppConfig> parser = [](std::string_view text) {
        return parse_config_text(text);
    };
    RecoveryOutcome<AppConfig> outcome = read_recover(path, parser);
    switch (outcome.kind) {
        case RecoveryKind::Loaded:
            set_recovery_state(RecoveryState::Ok);
            return std::move(*outcome.value);
        case RecoveryKind::Missing:
            set_recovery_state(RecoveryState::Ok);
            return AppConfig{};
        case RecoveryKind::Recovered:
            set_recovery_state(RecoveryState::Recovered);
            log(LogLevel::Warn, TARGET, "config.json was corrupt; recovered from .bak");
            return std::move(*outcome.value);
        case RecoveryKind::Corrupt:
            break;
    }
    set_recovery_state(RecoveryState::Degraded);
    log(LogLevel::Error, TARGET,
        "config.json was corrupt and no good backup existed; running with defaults (saves "
        "blocked until reset). Original preserved as .corrupt-*");
    return AppConfig{};
}

Result<void> AppConfig::save() const {
    std::filesystem::path path = config_path();
    if (recovery_state() == RecoveryState::Degraded) {
        log(LogLevel::Warn, TARGET,
            "config is in degraded mode; skipping save to protect the preserved .corrupt file");
        return ok();
    }
    if (auto created = create_private_dirs(path.parent_path()); !created)
        return created.error().prefixed("Failed to create config directory: ");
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
    set_recovery_state(RecoveryState::Ok);
    return AppConfig{}.save();
}

AppConfig::Lock AppConfig::lock() {
    std::unique_lock guard(config_mutex());
    // The folder is not made here: a missing one is taken over from the
    // earlier product by the load that follows. Until it exists there is no
    // lock file, and only this process's mutex holds.
    return Lock(std::move(guard), FileLock::acquire(sibling(config_path(), ".lock")));
}

Result<void> AppConfig::modify(const std::function<Result<void>(AppConfig&)>& change) {
    auto guard = lock();
    AppConfig config = load();
    TRY(change(config));
    return config.save();
}

}  // namespace fv::store
