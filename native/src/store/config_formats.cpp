/*
 * Converts two older layouts of config.json into the current AppConfig: one with a map of
 * profiles, and a flat one with a single source and destination. convert_earlier_format tries the
 * profile layout first, then the flat one, and fails when neither fits. Both converters start from
 * BackupJob::create, replace its random id with one derived from the file's text, and copy what
 * the old record holds. Nothing is written here, so the conversion runs again at each load until
 * the configuration is saved.
 */
#include "store/config_formats.hpp"

#include "util/json.hpp"
#include "util/uuid.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fv::store {
namespace {

using json::read_into;

struct LegacyProfile {
    // The profile's key in the map, not the "id" inside the record; derived job ids are built from
    // it.
    std::string key;
    // Each path becomes a job of its own, all sharing this profile's destination, versioning and
    // last backup.
    std::vector<std::string> source_paths;
    std::optional<std::string> destination_path;
    VersioningSettings versioning;
    std::optional<std::string> last_backup;
};

struct LegacyProfileConfig {
    std::uint32_t version = 0;
    // A vector and not a map, because this order becomes the order of the converted jobs.
    std::vector<LegacyProfile> profiles;  // in file order
};

// With all three optional, almost any JSON object reads as this struct, so convert_earlier_format
// has to check for the paths itself.
struct LegacyV1Config {
    std::optional<std::string> source_path;
    std::optional<std::string> destination_path;
    std::optional<std::string> last_backup;
};

Result<LegacyProfile> read_legacy_profile(json::Reader& reader) {
    LegacyProfile profile;
    // Required to be present and readable, then dropped: the map key identifies the profile, and
    // job names come from the source paths.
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
    // Read so that the key is checked, then dropped, as the current model has no active profile.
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
                                               // Keys a, b, a give two profiles, a then b, where a
                                               // holds the data of the third entry.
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
    // `<=` lets a path that ends in a separator take one last pass with an empty part; substr at
    // exactly size() is valid. After the final part pos is size() + 1, which ends the loop.
    while (pos <= source_path.size()) {
        std::size_t next = source_path.find('/', pos);
        if (next == std::string_view::npos) next = source_path.size();
        std::string_view part = source_path.substr(pos, next - pos);
        // "/data/docs/" splits into "", "data", "docs" and "", and the empty parts leave "docs"
        // standing.
        if (!part.empty() && part != ".") last = part;
        pos = next + 1;
    }
    // "/" and "/data/.." both give "Backup", while "../docs" gives "docs".
    if (last.empty() || last == "..") return "Backup";
    return std::string(last);
}

// Ids of converted jobs are derived from the file's text, so every load of
// the same older-format file gives the page the same ids until it is saved.
std::string derived_job_id(std::string_view text, std::string_view profile_key, std::size_t index) {
    std::string material;
    // Beyond the two strings come two separators and at most 20 digits of a 64-bit index, 22 bytes
    // in all, so 24 avoids a reallocation.
    material.reserve(text.size() + profile_key.size() + 24);
    material.append(text);
    material.push_back('\0');
    material.append(profile_key);
    // The zero bytes keep the fields apart: without them key "a" with index 11 and key "a1" with
    // index 1 would both end in "a11" and share an id.
    material.push_back('\0');
    material.append(std::to_string(index));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    std::array<std::uint8_t, 16> bytes{};
    // The id takes the first 16 of SHA-256's 32 bytes. Because the whole text is hashed, any edit
    // to the old file changes all its job ids.
    if (EVP_Digest(material.data(), material.size(), digest.data(), &length, EVP_sha256(),
                   nullptr) == 1 &&
        length >= bytes.size()) {
        std::copy_n(digest.begin(), bytes.size(), bytes.begin());
        return format_uuid_v4(bytes);
    }
    // Reached only when hashing fails; such an id is random and differs at the next load.
    return new_uuid_v4();
}

AppConfig convert_profiles(const LegacyProfileConfig& legacy, std::string_view text) {
    AppConfig config;
    for (const auto& profile : legacy.profiles) {
        // Gives no jobs for a profile without a destination or sources. A blank destination is
        // present, so it passes, and destination_or_none then makes a job with no local
        // destination.
        if (!profile.destination_path || profile.source_paths.empty()) continue;
        for (std::size_t i = 0; i < profile.source_paths.size(); ++i) {
            const std::string& source = profile.source_paths[i];
            BackupJob job = BackupJob::create(job_name_for(source), source,
                                              destination_or_none(profile.destination_path));
            // The index restarts at 0 in each profile; the profile key in the hash keeps the ids
            // of different profiles apart.
            job.id = derived_job_id(text, profile.key, i);
            job.versioning = profile.versioning;
            job.last_backup = profile.last_backup;
            config.jobs.push_back(std::move(job));
        }
    }
    return config;
}

// source_path must be set, as it is dereferenced unchecked; convert_earlier_format makes sure of
// that. Versioning keeps its defaults, since the flat layout has none.
AppConfig convert_v1(const LegacyV1Config& legacy, std::string_view text) {
    AppConfig config;
    BackupJob job = BackupJob::create(job_name_for(*legacy.source_path), *legacy.source_path,
                                      destination_or_none(legacy.destination_path));
    job.id = derived_job_id(text, "", 0);
    job.last_backup = legacy.last_backup;
    config.jobs.push_back(std::move(job));
    return config;
}

}  // namespace

Result<AppConfig> convert_earlier_format(std::string_view text) {
    auto profiles = json::parse_text<LegacyProfileConfig>(text, read_legacy_profile_config);
    // A failed parse and a version other than 2 both fall through to the flat layout without
    // reporting why. A version 2 file whose profiles yield no jobs still succeeds, with an empty
    // job list.
    if (profiles && profiles->version == 2) return convert_profiles(*profiles, text);

    auto v1 = json::parse_text<LegacyV1Config>(text, read_legacy_v1);
    // Both paths must be present, though they may be blank; this is what turns away JSON objects
    // that are no configuration at all.
    if (v1 && v1->source_path && v1->destination_path) return convert_v1(*v1, text);

    return make_error("legacy migration failed", ErrorKind::InvalidInput);
}

}  // namespace fv::store
