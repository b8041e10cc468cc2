/*
 * Moves refresh tokens between the text kept in the configuration and the secret store, using a
 * prefix to tell a reference from a plain token. Storing builds the reference, and looking up or
 * deleting cuts the prefix off again to find the item, so both directions must agree on the
 * format.
 */
#include "cloud/token_store.hpp"

#include "util/log.hpp"

namespace fv::cloud {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::cloud";

std::string user_name(std::string_view destination_id) {
    return "cloud_" + std::string(destination_id);
}

}  // namespace

bool is_keyring_reference(std::string_view stored) {
    return stored.starts_with(KEYRING_PREFIX);
}

Result<std::string> store_refresh_token(SecretStore& store, std::string_view destination_id,
                                        std::string_view token) {
    std::string user = user_name(destination_id);
    auto entry = store.open(KEYRING_SERVICE, user);
    if (!entry) return entry.error().prefixed("Keyring unavailable: ");
    Result<void> stored = (*entry)->set_secret(token);
    if (!stored) return stored.error().prefixed("Failed to store token in keyring: ");
    log(LogLevel::Info, LOG_TARGET, "Stored refresh token in OS keyring",
        {{"dest_id", std::string(destination_id)}});
    // Returned only after the secret was written: the id "7f" gives "keyring:cloud_7f".
    return std::string(KEYRING_PREFIX) + user;
}

Result<std::string> retrieve_refresh_token(SecretStore& store, std::string_view stored) {
    if (!is_keyring_reference(stored)) return std::string(stored);
    // Dropping the eight characters of the prefix turns "keyring:cloud_7f" into the user name
    // "cloud_7f", so no destination id is needed here.
    auto entry = store.open(KEYRING_SERVICE, stored.substr(KEYRING_PREFIX.size()));
    if (!entry) return entry.error().prefixed("Keyring unavailable: ");
    auto secret = (*entry)->get_secret();
    if (!secret) return secret.error().prefixed("Failed to retrieve token from keyring: ");
    return std::move(secret).value();
}

void delete_refresh_token(SecretStore& store, std::string_view stored) {
    if (!is_keyring_reference(stored)) return;
    auto entry = store.open(KEYRING_SERVICE, stored.substr(KEYRING_PREFIX.size()));
    if (entry) (void)(*entry)->delete_item();
}

std::string migrate_token_to_keyring(SecretStore& store, std::string_view destination_id,
                                     std::string_view stored) {
    // Without this test an empty value would be stored as a secret, and a reference would be
    // stored as if it were the token.
    if (stored.empty() || is_keyring_reference(stored)) return std::string(stored);
    auto reference = store_refresh_token(store, destination_id, stored);
    if (!reference) return std::string(stored);
    return std::move(reference).value();
}

}  // namespace fv::cloud
