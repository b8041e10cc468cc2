// CloudDestination: one cloud target of a job, and its JSON forms.
//
// Header-only on purpose: the store's job record embeds it, and the store
// library sits below the cloud library, so nothing here may need linking.
#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <array>
#include <string>
#include <string_view>

namespace fv::cloud {

enum class CloudProvider { GoogleDrive, OneDrive, Dropbox };

// The stored texts; the commands' argument texts ("google_drive") differ.
inline constexpr std::array<std::string_view, 3> CLOUD_PROVIDER_TEXTS = {"GoogleDrive", "OneDrive",
                                                                         "Dropbox"};

inline std::string_view provider_text(CloudProvider provider) {
    return CLOUD_PROVIDER_TEXTS[static_cast<std::size_t>(provider)];
}

struct CloudDestination {
    std::string id;
    CloudProvider provider = CloudProvider::GoogleDrive;
    std::string name;
    bool enabled = true;
    std::string folder_path;
    // Normally "keyring:cloud_<id>", a reference into the secret store; older
    // configurations may still hold the token itself. Never log it.
    std::string refresh_token;

    bool operator==(const CloudDestination&) const = default;
};

// Reads one destination; every key is required.
inline Result<CloudDestination> read_cloud_destination(json::Reader& reader) {
    CloudDestination destination;
    auto text = [&](std::string& target) {
        return [&target](json::Reader& r) -> Result<void> {
            target = TRY(r.read_string());
            return ok();
        };
    };
    TRY(json::read_struct(reader, "struct CloudDestination",
                          {
                              {"id", true, text(destination.id)},
                              {"provider", true,
                               [&](json::Reader& r) -> Result<void> {
                                   std::size_t index = TRY(r.read_variant(CLOUD_PROVIDER_TEXTS));
                                   destination.provider = static_cast<CloudProvider>(index);
                                   return ok();
                               }},
                              {"name", true, text(destination.name)},
                              {"enabled", true,
                               [&](json::Reader& r) -> Result<void> {
                                   destination.enabled = TRY(r.read_bool());
                                   return ok();
                               }},
                              {"folder_path", true, text(destination.folder_path)},
                              {"refresh_token", true, text(destination.refresh_token)},
                          }));
    return destination;
}

inline nlohmann::ordered_json to_json(const CloudDestination& destination) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = destination.id;
    out["provider"] = std::string(provider_text(destination.provider));
    out["name"] = destination.name;
    out["enabled"] = destination.enabled;
    out["folder_path"] = destination.folder_path;
    out["refresh_token"] = destination.refresh_token;
    return out;
}

}  // namespace fv::cloud
