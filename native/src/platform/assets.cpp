/*
 * Serves the page's files out of the table that the asset packer generates. A request path is
 * first normalised to a table key, the key is then found by binary search, and its Brotli stream
 * is decoded into a new buffer that the caller owns. The content type comes from the key's
 * extension alone. The policy for HTML documents is built separately, from the base policy and the
 * generated script hashes.
 */
#include "platform/assets.hpp"

#include "platform/app_config.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace fv::platform {

namespace generated {
// Written by the asset packer (native/tools/asset_packer.cpp) at build time.
extern const PackedAsset ASSETS[];
extern const std::size_t ASSET_COUNT;
extern const std::string_view SCRIPT_HASHES[];
extern const std::size_t SCRIPT_HASH_COUNT;
}  // namespace generated

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes are copied through unchanged: "%2F" becomes 2 * 16 + 15 = 47, which is "/",
// while "%zz" or a "%2" at the end stays as written.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::span<const PackedAsset> packed_assets() {
    return {generated::ASSETS, generated::ASSET_COUNT};
}

std::span<const std::string_view> script_hash_sources() {
    return {generated::SCRIPT_HASHES, generated::SCRIPT_HASH_COUNT};
}

std::string asset_key_for_path(std::string_view path) {
    // Query and fragment never name a file.
    path = path.substr(0, path.find_first_of("?#"));
    // Decoding comes after the cut, so an encoded "%3F" stays in the key as a literal "?" instead
    // of starting a query.
    std::string key = percent_decode(path);
    if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
    if (key == "/") key = "/index.html";
    return key;
}

std::string content_type_for_key(std::string_view key) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array TYPES{
        Type{".html", "text/html"},
        Type{".css", "text/css"},
        Type{".js", "text/javascript"},
        Type{".mjs", "text/javascript"},
        Type{".txt", "text/plain"},
        Type{".woff2", "application/font-woff"},
        Type{".woff", "application/font-woff"},
        Type{".json", "application/json"},
        Type{".svg", "image/svg+xml"},
        Type{".png", "image/png"},
        Type{".ico", "image/x-icon"},
    };
    // The match is case-sensitive and on the whole ending, so "a.json" does not match ".js";
    // unknown endings fall through to the generic binary type.
    for (const auto& type : TYPES) {
        if (key.ends_with(type.extension)) return std::string(type.type);
    }
    return "application/octet-stream";
}

std::optional<Asset> load_asset(std::string_view key) {
    const auto table = packed_assets();
    // The binary search depends on the table being sorted by key. It yields the first key not less
    // than the wanted one, hence the equality check that follows.
    const auto it = std::ranges::lower_bound(table, key, {}, &PackedAsset::key);
    if (it == table.end() || it->key != key) return std::nullopt;

    Asset asset;
    asset.key = std::string(key);
    asset.content_type = content_type_for_key(key);
    asset.bytes.resize(it->decoded_size);
    // Goes in as the buffer's capacity and comes back as the number of bytes written; a stream
    // that yields fewer bytes than the table promises is rejected too.
    std::size_t decoded = it->decoded_size;
    // Empty files still carry a (tiny) stream; the output buffer must exist.
    std::uint8_t sentinel = 0;
    std::uint8_t* out = asset.bytes.empty() ? &sentinel : asset.bytes.data();
    if (BrotliDecoderDecompress(it->size, it->data, &decoded, out) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != it->decoded_size)
        return std::nullopt;
    return asset;
}

std::string document_policy() {
    std::string policy(CONTENT_SECURITY_POLICY);
    const std::string_view directive = "script-src 'self'";
    const auto at = policy.find(directive);
    std::string sources;
    for (const auto source : script_hash_sources()) {
        sources += ' ';
        sources += source;
    }
    // Inserting right after 'self' keeps the hashes inside script-src, ahead of its closing
    // semicolon. The search text must match the base policy exactly, or no hash is added.
    if (at != std::string::npos) policy.insert(at + directive.size(), sources);
    return policy;
}

}  // namespace fv::platform
