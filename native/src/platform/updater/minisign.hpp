// Minisign signatures: the release key's public half and the check that an
// update package was signed with it. Verification only; nothing here signs.
#pragma once

#include "util/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fv::platform::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};  // as stored: little-endian
    std::array<std::uint8_t, 32> key{};    // Ed25519 public key
};

// The key id the way minisign prints it (16 upper-case hexadecimal digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Reads a minisign public-key file: an "untrusted comment:" line and the
// base64 key line ("Ed", key id, key). A bare key line is accepted too.
Result<MinisignPublicKey> parse_public_key(std::string_view file_text);

// Reads the key in the form the build carries it: the whole public-key file,
// base64 encoded on one line.
Result<MinisignPublicKey> decode_public_key(std::string_view base64_file);

// Checks `message` against the text of a minisign signature file. Both forms
// of the file signature are accepted ("Ed": over the bytes, "ED": over their
// BLAKE2b-512 digest); the key id must be the key's, and the global signature
// over the file signature and the trusted comment must hold as well. Every
// other case fails: there is no way to skip the check. The error text says
// what did not hold.
Result<void> verify_signature(const MinisignPublicKey& key, std::span<const std::byte> message,
                              std::string_view signature_text);

}  // namespace fv::platform::updater
