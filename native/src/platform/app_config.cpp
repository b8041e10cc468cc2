/*
 * Supplies the updater's address and public key from two build-time macros, and stops the
 * compilation when either is not defined.
 */
#include "platform/app_config.hpp"

#ifndef FV_UPDATE_HOST
#error "FV_UPDATE_HOST must be set by the build (native/tools/CMakeLists.txt)"
#endif
#ifndef FV_UPDATE_PUBKEY
#error "FV_UPDATE_PUBKEY must be set by the build (native/tools/CMakeLists.txt)"
#endif

namespace fv::platform {

std::string_view update_endpoint() {
    // Adjacent literals join at compile time, so the host macro must expand to a string literal.
    static constexpr std::string_view endpoint =
        "https://" FV_UPDATE_HOST "/showcase/apps/ferrovane/latest.json";
    return endpoint;
}

std::string_view update_public_key() {
    return FV_UPDATE_PUBKEY;
}

}  // namespace fv::platform
