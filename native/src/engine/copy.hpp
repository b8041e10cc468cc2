// Per-file steps of a backup run: change detection and writing one copy
// (plain, zstd-compressed or encrypted) into the destination tree.
#pragma once

#include <filesystem>
#include <optional>

#include "engine/manifest_entry.hpp"

namespace fv::engine {

// Size and modification time of `path` (symbolic links followed), without a
// hash; nothing when the file cannot be examined or is dated before 1970.
std::optional<ManifestEntry> get_file_meta(const std::filesystem::path& path);

// Whether `source` must be copied over `destination`, judged from metadata
// alone: a missing or unreadable destination, another size, or a source
// modified later than the destination (to the nanosecond) asks for a copy.
// A plain copy takes the time of copying as its modification time, so an
// unchanged source compared with its own copy gives false.
bool needs_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace fv::engine
