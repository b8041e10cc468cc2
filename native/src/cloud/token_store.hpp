// The refresh-token store: a destination's long-lived token lives in the
// desktop secret store, and config.json keeps only "keyring:cloud_<id>".
// Tokens are never logged.
#pragma once

#include "cloud/secret_store.hpp"
#include "util/result.hpp"

#include <string>
#include <string_view>

namespace fv::cloud {

inline constexpr std::string_view KEYRING_SERVICE = "FerroVane";
inline constexpr std::string_view KEYRING_PREFIX = "keyring:";

// A stored value is a reference when it starts with exactly "keyring:";
// anything else (the empty text included) is a plain token.
bool is_keyring_reference(std::string_view stored);

// Stores `token` under "cloud_<destination_id>" and returns the reference to
// save. Errors: "Keyring unavailable: {}", "Failed to store token in keyring: {}".
Result<std::string> store_refresh_token(SecretStore& store, std::string_view destination_id,
                                        std::string_view token);

// The token a stored value stands for: a plain value unchanged, a reference
// looked up. Errors: "Keyring unavailable: {}",
// "Failed to retrieve token from keyring: {}".
Result<std::string> retrieve_refresh_token(SecretStore& store, std::string_view stored);

// Deletes the item a reference names; plain values and every failure are
// ignored.
void delete_refresh_token(SecretStore& store, std::string_view stored);

// The value to keep from now on: a plain token moved into the store becomes
// its reference; empty values, references and tokens the store refused come
// back unchanged. Never fails.
std::string migrate_token_to_keyring(SecretStore& store, std::string_view destination_id,
                                     std::string_view stored);

}  // namespace fv::cloud
