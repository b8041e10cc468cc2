/*
 * Carries out the cloud commands across two stores that share no transaction, the saved
 * configuration and the secret store. A new destination gets its id first, its token is stored
 * under that id, and the job receives the reference that comes back. Each change looks the job up
 * again inside the configuration callback, and an error returned there reaches the caller. Besides
 * what it was constructed with, the object keeps only the pending sign-ins between calls.
 */
#include "cloud/service.hpp"

#include "cloud/token_store.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

#include <algorithm>

namespace fv::cloud {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib";

// The match is exact, so "OneDrive" or an empty text gives nothing, which add_destination reports
// as invalid input.
std::optional<CloudProvider> provider_from_argument(const std::string& text) {
    if (text == "google_drive") return CloudProvider::GoogleDrive;
    if (text == "onedrive") return CloudProvider::OneDrive;
    if (text == "dropbox") return CloudProvider::Dropbox;
    return std::nullopt;
}

}  // namespace

CloudService::CloudService(std::shared_ptr<SecretStore> secrets, OAuthEnvironment environment)
    : m_secrets(std::move(secrets)), m_environment(std::move(environment)) {}

Result<std::string> CloudService::connect_provider(std::stop_token stop,
                                                   const std::string& provider) {
    log(LogLevel::Info, LOG_TARGET, "Starting cloud provider connection", {{"provider", provider}});
    // The browser flow takes this one provider, while add_destination accepts three, so the test
    // does not use provider_from_argument.
    if (provider != "google_drive") return make_error("Unsupported provider");
    return start_oauth_flow(stop, OAuthConfig::google_drive(), m_pending, m_environment);
}

Result<void> CloudService::add_destination(const std::string& job_id, const std::string& provider,
                                           const std::string& name, const std::string& folder_path,
                                           const std::string& refresh_token) {
    log(LogLevel::Info, LOG_TARGET, "Adding cloud destination",
        {{"job_id", job_id}, {"provider", provider}, {"name", name}});
    // The secret store may wait on the desktop (a keyring unlock prompt):
    // it is asked before the configuration lock is taken, so every other
    // write of the configuration, a running backup's end included, goes on
    // meanwhile. The job and provider are checked first, so their errors
    // come before the store is asked.
    if (!store::AppConfig::load().find_job(job_id))
        return make_error("Job not found", ErrorKind::NotFound);
    auto mapped = provider_from_argument(provider);
    if (!mapped) return make_error("Unknown provider", ErrorKind::InvalidInput);
    const std::string id = new_uuid_v4();
    // Leaving early here needs no clean-up in the configuration, as nothing is saved yet. The
    // fresh id gives the item a name of its own, so the token of another destination is not
    // replaced.
    const std::string reference = TRY(store_refresh_token(*m_secrets, id, refresh_token));
    auto saved = store::AppConfig::modify([&](store::AppConfig& config) -> Result<void> {
        // The job may have been deleted while the store was asked.
        store::BackupJob* job = config.find_job(job_id);
        if (!job) return make_error("Job not found", ErrorKind::NotFound);
        // The new destination starts out enabled, and for the id "7f" its token field holds
        // "keyring:cloud_7f".
        job->cloud_destinations.push_back(
            CloudDestination{id, *mapped, name, true, folder_path, reference});
        return ok();
    });
    // A destination that was not saved must not leave its token behind.
    if (!saved) delete_refresh_token(*m_secrets, reference);
    return saved;
}

Result<void> CloudService::remove_destination(const std::string& job_id,
                                              const std::string& destination_id) {
    std::optional<std::string> stored;
    // TRY leaves the method when the job is missing or the save fails, so the token is still there
    // for a destination that stays configured.
    TRY(store::AppConfig::modify([&](store::AppConfig& config) -> Result<void> {
        store::BackupJob* job = config.find_job(job_id);
        if (!job) return make_error("Job not found", ErrorKind::NotFound);
        auto& list = job->cloud_destinations;
        auto first = std::find_if(list.begin(), list.end(),
                                  [&](const auto& d) { return d.id == destination_id; });
        // Copied out before the erase destroys the element. An unknown id leaves this unset,
        // erases nothing and still succeeds, so removing a destination twice is no error.
        if (first != list.end()) stored = first->refresh_token;
        std::erase_if(list, [&](const auto& d) { return d.id == destination_id; });
        return ok();
    }));
    if (stored) delete_refresh_token(*m_secrets, *stored);
    return ok();
}

Result<void> CloudService::toggle_destination(const std::string& job_id,
                                              const std::string& destination_id, bool enabled) {
    return store::AppConfig::modify([&](store::AppConfig& config) -> Result<void> {
        store::BackupJob* job = config.find_job(job_id);
        if (!job) return make_error("Job not found", ErrorKind::NotFound);
        auto& list = job->cloud_destinations;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& d) { return d.id == destination_id; });
        if (it == list.end()) return make_error("Destination not found", ErrorKind::NotFound);
        it->enabled = enabled;
        return ok();
    });
}

store::CloudCredentials CloudService::credentials() const {
    store::CloudCredentials stored = store::AppConfig::load().cloud_credentials;
    // Built from the id alone, so the result does not tell the caller whether a secret is stored.
    return store::CloudCredentials{stored.google_client_id, std::nullopt};
}

Result<void> CloudService::save_credentials(const std::string& client_id,
                                            const std::string& client_secret) {
    return store::AppConfig::modify([&](store::AppConfig& config) -> Result<void> {
        // Both values are replaced together: a caller changing only the id has to supply the
        // secret again.
        config.cloud_credentials.google_client_id = client_id;
        config.cloud_credentials.google_client_secret = client_secret;
        return ok();
    });
}

}  // namespace fv::cloud
