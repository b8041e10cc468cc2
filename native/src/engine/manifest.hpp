// The destination manifest: ".backup-manifest.json" in a destination root,
// recording per source file the size and modification time a run saw and the
// BLAKE3 hash of its plain copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/manifest_entry.hpp"
#include "util/file_ops.hpp"
#include "util/result.hpp"

namespace fv::engine {

inline constexpr std::string_view MANIFEST_FILE_NAME = ".backup-manifest.json";

// Relative-path text (lossy UTF-8, "/" between components) -> entry.
using Manifest = std::unordered_map<std::string, ManifestEntry>;

// A manifest larger than this is treated as unreadable: reading it would cost
// more memory than any real backup's manifest needs.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1ull << 30;

// Parses manifest text: one JSON object of entries, each with required
// non-negative whole `size` and `mtime` and an optional `blake3` (text or
// null); other keys inside an entry are skipped, a repeated key inside an
// entry or a missing required key is an error of the whole text. Of two
// equal paths the later entry is kept. `record` names an entry in type
// errors ("invalid type: ..., expected struct ManifestEntry").
Result<Manifest> parse_manifest(std::string_view text,
                                std::string_view record = "struct ManifestEntry");

// Compact JSON of the map (no white space, no final newline).
std::string serialize_manifest(const Manifest& manifest);

// The manifest of `destination_root`; empty when it is missing, cannot be
// read, is not UTF-8, is larger than MAX_MANIFEST_BYTES or does not parse.
// Never fails; logs nothing.
Manifest load_manifest(const std::filesystem::path& destination_root);

// Replaces the manifest of `destination_root` atomically and durably, so a
// full or disconnected drive leaves the previous manifest rather than a
// truncated one. Returns the system's error text; the run carries on either
// way.
Result<void> save_manifest(const std::filesystem::path& destination_root, const Manifest& manifest,
                           FileOps& ops = system_file_ops());

// The manifest key of a relative path.
std::string manifest_key(const std::filesystem::path& relative_path);

// Whether a run may record a hash for a copy: only for a copy it wrote to the
// plain destination path in this step (a compressed copy leaves whatever
// stale file lies at the plain path, whose hash would describe another
// content), and only for a name that is valid UTF-8 (the lossy key may name
// two files, and verification would then check the wrong one).
bool manifest_may_hash(bool wrote_plain_copy, const std::filesystem::path& relative_path);

}  // namespace fv::engine
