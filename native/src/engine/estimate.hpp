// The backup estimate: how many files a job covers and how many a run would
// copy, judged from the source and the destination's manifest alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace fv::engine {

struct BackupEstimate {
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t files_to_copy = 0;  // files the manifest does not show as unchanged
    std::uint64_t bytes_to_copy = 0;

    bool operator==(const BackupEstimate&) const = default;
};

// {"totalFiles","totalBytes","filesToCopy","bytesToCopy"} in that order.
nlohmann::ordered_json to_json(const BackupEstimate& estimate);

// Scans `source` as a run would (same exclusions, the destination skipped
// when it lies inside the source) and compares each file's size and
// modification time with the manifest of `destination_root` (none: every
// file is to be copied). Touches no copy and changes nothing on disk. Fails
// only on an invalid exclusion pattern, with the matcher's error text.
// Blocking; runs on the caller's thread.
Result<BackupEstimate> estimate_backup_size(
    const std::filesystem::path& source,
    const std::optional<std::filesystem::path>& destination_root,
    const std::vector<std::string>& exclusion_patterns);

}  // namespace fv::engine
