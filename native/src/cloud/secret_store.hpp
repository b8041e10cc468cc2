// SecretStore: the seam to the desktop secret store that keeps cloud refresh
// tokens. The Secret Service client implements it; tests use an in-memory one.
#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace fv::cloud {

// One entry is named by a service ("FerroVane") and a user name
// ("cloud_<destination id>"). Implementations are called from worker threads
// and may block; a missing entry is an error with the store's own text.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Creates the entry or replaces its secret.
    virtual Result<void> set_secret(std::string_view service, std::string_view user,
                                    std::string_view secret) = 0;
    virtual Result<std::string> get_secret(std::string_view service, std::string_view user) = 0;
    virtual Result<void> delete_secret(std::string_view service, std::string_view user) = 0;
};

}  // namespace fv::cloud
