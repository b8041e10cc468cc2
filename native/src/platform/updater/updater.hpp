// The updater service: asks the update endpoint for its manifest, downloads
// an offered package into memory, checks its minisign signature against the
// built-in public key and only then installs it over the program file.
#pragma once

#include "shell/update_service.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace fv::platform::updater {

struct UpdaterSettings {
    std::string endpoint;              // https URL of the manifest
    std::string public_key;            // base64 of the minisign public-key file
    std::string running_version;       // "1.1.0"
    std::filesystem::path executable;  // the program file an update replaces; empty: unknown
    // Trust this certificate instead of the system's (tests' local server).
    std::optional<std::filesystem::path> ca_file{};
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds check_timeout =
        std::chrono::seconds(30);  // the whole manifest request
    std::chrono::seconds stall_timeout =
        std::chrono::seconds(30);  // no byte for this long ends a transfer
    std::uint64_t max_package_size = 512ull * 1024 * 1024;
    std::size_t max_manifest_size = 1024 * 1024;
};

class UpdaterService final : public shell::UpdaterService {
public:
    explicit UpdaterService(UpdaterSettings settings) : m_settings(std::move(settings)) {}

    std::string running_version() const override { return m_settings.running_version; }

    // Fails when the settings cannot make an updater: a public key that is
    // not a minisign Ed25519 key, an endpoint that is not https, or a running
    // version that does not parse.
    Result<std::shared_ptr<shell::Updater>> updater() override;

private:
    UpdaterSettings m_settings;
};

}  // namespace fv::platform::updater
