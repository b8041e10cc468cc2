/*
 * Decodes a minisign public key and checks a package against a signature text, with libsodium
 * doing the base64, hashing and Ed25519 work. Text is cut into lines by split_lines, and
 * decode_base64 turns a line into bytes of one exact length, which keeps the fixed offsets used
 * afterwards in range. decode_public_key removes an outer base64 layer and passes the result to
 * parse_public_key. verify_signature looks at the form of the text first, then the key id, and
 * returns ok only after two separate signatures have held. Between calls nothing is kept but the
 * result of starting libsodium.
 */
#include "platform/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace fv::platform::updater {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Sizes of the decoded lines.
constexpr std::size_t ALGORITHM_SIZE = 2;
constexpr std::size_t KEY_ID_SIZE = 8;
// 2 + 8 + 32 = 42 bytes once decoded: algorithm, key id, key, in that order.
constexpr std::size_t PUBLIC_KEY_LINE_SIZE =
    ALGORITHM_SIZE + KEY_ID_SIZE + crypto_sign_PUBLICKEYBYTES;
// 2 + 8 + 64 = 74 bytes once decoded: algorithm, key id, Ed25519 signature.
constexpr std::size_t SIGNATURE_LINE_SIZE = ALGORITHM_SIZE + KEY_ID_SIZE + crypto_sign_BYTES;
constexpr std::size_t DIGEST_SIZE = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

// A real signature file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t MAX_SIGNATURE_TEXT = 16 * 1024;

Error malformed(std::string_view detail) {
    return make_error("The update signature is malformed: " + std::string(detail),
                      ErrorKind::InvalidInput);
}

Error bad_key(std::string_view detail) {
    return make_error("Invalid update public key: " + std::string(detail), ErrorKind::InvalidInput);
}

bool sodium_ready() {
    // Thread-safe and idempotent; -1 only when no random source exists.
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

// Strict standard base64 with padding; the decoded length must be exactly `size`.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t size) {
    // The three spare bytes leave room for a slightly longer text to decode; the length comparison
    // below then refuses it, and a much longer one makes the decoder itself fail.
    std::vector<std::uint8_t> out(size + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Because `end` is passed, libsodium reports where it stopped instead of failing on trailing
    // text. Comparing it with the end of the input is what refuses valid base64 followed by a
    // stray character.
    if (::sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                            &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != size) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Splits into lines at "\n", dropping one "\r" before each; trailing empty
// lines are dropped, so a final newline (or several) does not count.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into the caller's text, which must outlive them. "a\r\nb\n" gives "a"
    // and "b"; an empty line in the middle is kept and counts.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr shortens itself to the text's length, so a text shorter than the prefix compares
    // unequal instead of reading past its end.
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    // The stored bytes 01 02 03 04 05 06 07 08 come out as "0807060504030201".
    std::string out;
    // Minisign prints the little-endian number, most significant byte first.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        // Two hexadecimal digits and the terminating zero.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(*it));
        out += digits;
    }
    return out;
}

Result<MinisignPublicKey> parse_public_key(std::string_view file_text) {
    std::vector<std::string_view> lines = split_lines(file_text);
    std::string_view key_line;
    if (lines.size() == 1) {
        // A lone line is taken as the key itself; if it is really a comment, the base64 decoding
        // below refuses it.
        key_line = lines[0];
    } else if (lines.size() == 2 && starts_with(lines[0], UNTRUSTED_PREFIX)) {
        key_line = lines[1];
    } else {
        return bad_key("expected a comment line and a key line");
    }
    auto bytes = decode_base64(key_line, PUBLIC_KEY_LINE_SIZE);
    if (!bytes) return bad_key("the key line is not a minisign key");
    // A key has the one form "Ed". The "ED" form exists for signatures and is refused here.
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return bad_key("unsupported key algorithm");

    MinisignPublicKey key;
    std::copy_n(bytes->begin() + ALGORITHM_SIZE, KEY_ID_SIZE, key.key_id.begin());
    // The key takes the remaining 32 of the 42 bytes, so the copy ends exactly at the end of the
    // decoded line.
    std::copy_n(bytes->begin() + ALGORITHM_SIZE + KEY_ID_SIZE, key.key.size(), key.key.begin());
    return key;
}

Result<MinisignPublicKey> decode_public_key(std::string_view base64_file) {
    if (base64_file.empty()) return bad_key("no key is configured");
    if (!sodium_ready()) return bad_key("the cryptography library could not start");
    // A public-key file is two short lines; 1 KiB of base64 is plenty.
    if (base64_file.size() > 1024) return bad_key("the key is too long");
    // Base64 text is longer than what it decodes to, so a buffer of the text's own size is enough;
    // it is cut to the real length afterwards.
    std::string file(base64_file.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (::sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                            base64_file.data(), base64_file.size(), nullptr, &length, &end,
                            sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != base64_file.data() + base64_file.size()) {
        return bad_key("not base64");
    }
    file.resize(length);
    // parse_public_key copies the bytes out, so the key it returns does not depend on this local
    // string.
    return parse_public_key(file);
}

Result<void> verify_signature(const MinisignPublicKey& key, std::span<const std::byte> message,
                              std::string_view signature_text) {
    if (signature_text.empty()) {
        return make_error("The update has no signature", ErrorKind::InvalidInput);
    }
    // Refused before the text is split or decoded, which bounds the work spent on it.
    if (signature_text.size() > MAX_SIGNATURE_TEXT) return malformed("it is too long");
    if (!sodium_ready()) {
        return make_error(
            "The update signature cannot be checked: the cryptography library "
            "could not start");
    }

    std::vector<std::string_view> lines = split_lines(signature_text);
    // The order is fixed: untrusted comment, file signature, trusted comment, global signature.
    if (lines.size() != 4) return malformed("expected four lines");
    if (!starts_with(lines[0], UNTRUSTED_PREFIX)) {
        return malformed("the first line is not an untrusted comment");
    }
    if (!starts_with(lines[2], TRUSTED_PREFIX)) {
        return malformed("the third line is not a trusted comment");
    }
    auto signature = decode_base64(lines[1], SIGNATURE_LINE_SIZE);
    if (!signature) return malformed("the signature line is not a minisign signature");
    // This line holds the 64 signature bytes alone, with no algorithm or key id in front.
    auto global_signature = decode_base64(lines[3], crypto_sign_BYTES);
    if (!global_signature) return malformed("the trusted comment's signature is not valid base64");

    const std::uint8_t* algorithm = signature->data();
    const bool prehashed = algorithm[0] == 'E' && algorithm[1] == 'D';
    const bool legacy = algorithm[0] == 'E' && algorithm[1] == 'd';
    if (!prehashed && !legacy) {
        return make_error("The update signature uses an unsupported algorithm",
                          ErrorKind::InvalidInput);
    }

    std::array<std::uint8_t, KEY_ID_SIZE> key_id{};
    std::copy_n(signature->begin() + ALGORITHM_SIZE, KEY_ID_SIZE, key_id.begin());
    // The id is a label read from the text. Comparing it first gives a signature by another key
    // its own message; the Ed25519 check below is what ties the package to the key.
    if (key_id != key.key_id) {
        return make_error("The update was signed with another key (key id " + key_id_text(key_id) +
                              ", expected " + key_id_text(key.key_id) + ")",
                          ErrorKind::InvalidInput);
    }

    const std::uint8_t* file_signature = signature->data() + ALGORITHM_SIZE + KEY_ID_SIZE;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    // Starts as a failure; 0 is the one value that means the signature holds.
    int verified = -1;
    if (prehashed) {
        // The signature covers these 64 digest bytes, not the package, so the same digest size and
        // no hashing key must be used as when signing.
        std::array<std::uint8_t, DIGEST_SIZE> digest{};
        if (::crypto_generichash(digest.data(), digest.size(), bytes, message.size(), nullptr, 0) !=
            0) {
            return make_error("The update signature cannot be checked: hashing failed");
        }
        verified = ::crypto_sign_verify_detached(file_signature, digest.data(), digest.size(),
                                                 key.key.data());
    } else {
        verified =
            ::crypto_sign_verify_detached(file_signature, bytes, message.size(), key.key.data());
    }
    if (verified != 0) {
        return make_error("The update package does not match its signature",
                          ErrorKind::InvalidInput);
    }

    // The trusted comment is bound to the file signature by the global one.
    std::string_view trusted_comment = lines[2].substr(TRUSTED_PREFIX.size());
    // The signed bytes are the 64 of the file signature followed by the comment without its prefix
    // or line end: "trusted comment: abc" gives 64 + 3 = 67 bytes. Including the prefix or a "\r"
    // would make a good signature fail.
    std::vector<std::uint8_t> signed_comment(file_signature, file_signature + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
    if (::crypto_sign_verify_detached(global_signature->data(), signed_comment.data(),
                                      signed_comment.size(), key.key.data()) != 0) {
        return make_error("The update signature's trusted comment does not match its signature",
                          ErrorKind::InvalidInput);
    }
    return ok();
}

}  // namespace fv::platform::updater
