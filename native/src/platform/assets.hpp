// The page's files, packed at build time: a sorted table of Brotli streams
// keyed by path ("/index.html", "/js/api.js"), decoded anew per request, with
// the SHA-256 sources of every script for the content security policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fv::platform {

// One packed file; the generated table holds these sorted by key.
struct PackedAsset {
    std::string_view key;
    const std::uint8_t* data;
    std::size_t size;          // bytes of the Brotli stream
    std::size_t decoded_size;  // bytes of the file
};

struct Asset {
    std::string key;
    std::string content_type;
    std::vector<std::uint8_t> bytes;
};

// Every packed file, sorted by key.
std::span<const PackedAsset> packed_assets();

// "'sha256-<base64>'" for each script, in key order.
std::span<const std::string_view> script_hash_sources();

// Maps a request path ("", "/", "index.html", "/js/x.js", percent-encoded or
// not) to its table key; the root and the empty path name the document.
std::string asset_key_for_path(std::string_view path);

// The decoded file under `key`, or nothing when the key is unknown or its
// stream does not decode.
std::optional<Asset> load_asset(std::string_view key);

std::string content_type_for_key(std::string_view key);

// The policy sent with an HTML document: the base policy with every script
// hash added to script-src.
std::string document_policy();

}  // namespace fv::platform
