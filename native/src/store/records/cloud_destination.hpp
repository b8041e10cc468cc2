// CloudDestination: one cloud target of a job, and its JSON forms. It names the
// cloud's vocabulary, but the store's job record embeds it, so it lives with
// the store.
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
Result<CloudDestination> read_cloud_destination(json::Reader& reader);

nlohmann::ordered_json to_json(const CloudDestination& destination);

}  // namespace fv::cloud
