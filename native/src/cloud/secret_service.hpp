// SecretServiceStore: the SecretStore on the freedesktop.org Secret Service
// (libsecret), where the user's desktop keyring keeps cloud refresh tokens.
#pragma once

#include "cloud/secret_store.hpp"

namespace fv::cloud {

// Items carry the attributes service, username and target ("default") and
// the secret as text/plain; new items go to the default collection, and a
// locked collection is unlocked through the desktop's own prompt.
//
// Each open() connects afresh on the session bus. Safe to use from several
// threads; every call blocks until the service answers.
class SecretServiceStore final : public SecretStore {
public:
    Result<std::unique_ptr<SecretEntry>> open(std::string_view service,
                                              std::string_view user) override;
};

}  // namespace fv::cloud
