// CloudService: what the cloud commands do — connect a provider in the
// browser, add, remove and switch a job's destinations with their tokens in
// the secret store, and read and write the OAuth client credentials.
#pragma once

#include "cloud/oauth.hpp"
#include "cloud/secret_store.hpp"
#include "store/config.hpp"
#include "util/result.hpp"

#include <memory>
#include <stop_token>
#include <string>

namespace fv::cloud {

// One per application. Every operation loads config.json afresh and changes
// it under the configuration lock; the secret store and the browser flow are
// reached without holding it. Thread-safe: commands run on worker threads.
class CloudService {
public:
    CloudService(std::shared_ptr<SecretStore> secrets, OAuthEnvironment environment);

    // The refresh token obtained in the browser; never stored or logged here.
    // Errors: "Unsupported provider" or the flow's text.
    Result<std::string> connect_provider(std::stop_token stop, const std::string& provider);

    // Stores the token first, then saves the destination under the lock.
    // Errors: "Job not found", "Unknown provider", the token store's text,
    // the save's text or "Job not found" for a job deleted meanwhile (the
    // stored token is then deleted again).
    Result<void> add_destination(const std::string& job_id, const std::string& provider,
                                 const std::string& name, const std::string& folder_path,
                                 const std::string& refresh_token);
    // Saves first, then deletes the token, so no saved destination ever
    // names a deleted token. Errors: "Job not found", the save's text.
    Result<void> remove_destination(const std::string& job_id, const std::string& destination_id);
    // Errors: "Job not found", "Destination not found", the save's text.
    Result<void> toggle_destination(const std::string& job_id, const std::string& destination_id,
                                    bool enabled);

    // The stored client id; the client secret is never handed back.
    store::CloudCredentials credentials() const;
    Result<void> save_credentials(const std::string& client_id, const std::string& client_secret);

    SecretStore& secrets() { return *m_secrets; }
    PendingAuths& pending() { return m_pending; }

private:
    std::shared_ptr<SecretStore> m_secrets;
    OAuthEnvironment m_environment;
    PendingAuths m_pending;
};

}  // namespace fv::cloud
