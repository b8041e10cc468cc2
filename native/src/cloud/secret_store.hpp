// SecretStore: the seam to the desktop secret store that keeps cloud refresh
// tokens. The Secret Service client implements it; tests use an in-memory one.
#pragma once

#include "util/result.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace fv::cloud {

// One entry of the store, named by a service ("FerroVane") and a user name
// ("cloud_<destination id>"). A missing item is an error with the store's
// own text. May block; used by one thread.
class SecretEntry {
public:
    virtual ~SecretEntry() = default;
    // Creates the item or replaces its secret.
    virtual Result<void> set_secret(std::string_view secret) = 0;
    virtual Result<std::string> get_secret() = 0;
    virtual Result<void> delete_item() = 0;
};

// Opening reaches the store (its daemon, its session); it fails when the
// store is absent. Implementations keep no state between opens and may be
// called from any thread at the same time.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual Result<std::unique_ptr<SecretEntry>> open(std::string_view service,
                                                      std::string_view user) = 0;
};

}  // namespace fv::cloud
