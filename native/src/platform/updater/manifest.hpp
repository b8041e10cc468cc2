// The update manifest served at the update endpoint: the offered version, its
// release notes and, per platform, the package's address and signature.
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// `signature` is the whole text of the package's minisign signature file.
#pragma once

#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace fv::platform::updater {

// The one platform this program is built for.
inline constexpr std::string_view UPDATE_PLATFORM = "linux-x86_64";

struct UpdatePackage {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    std::string version;  // as written; the updater parses it
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<UpdatePackage> package;  // the entry for UPDATE_PLATFORM, when present
};

// Reads the manifest with the strict JSON layer: `version` and `platforms`
// are required, `notes` and `pub_date` are texts or null, unknown keys and
// other platforms' entries are skipped, a repeated key is refused. The error
// is "Invalid update manifest: " followed by the reader's message.
Result<UpdateManifest> parse_update_manifest(std::string_view text);

}  // namespace fv::platform::updater
