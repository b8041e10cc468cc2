/*
 * Predicts what a backup would copy by walking the source once and comparing each file found with
 * the destination's manifest. The patterns are compiled first, so a bad one ends the call before
 * the scan. Each scanned file then adds to the totals, and to the copy counts unless size and time
 * both match its entry. to_json turns the four counters into an object.
 */
#include "engine/estimate.hpp"

#include <sys/stat.h>

#include "engine/copy.hpp"
#include "engine/exclusion.hpp"
#include "engine/manifest.hpp"
#include "engine/scan.hpp"

namespace fv::engine {

nlohmann::ordered_json to_json(const BackupEstimate& estimate) {
    nlohmann::ordered_json out;
    out["totalFiles"] = estimate.total_files;
    out["totalBytes"] = estimate.total_bytes;
    out["filesToCopy"] = estimate.files_to_copy;
    out["bytesToCopy"] = estimate.bytes_to_copy;
    return out;
}

Result<BackupEstimate> estimate_backup_size(
    const std::filesystem::path& source,
    const std::optional<std::filesystem::path>& destination_root,
    const std::vector<std::string>& exclusion_patterns) {
    const ExclusionMatcher matcher = TRY(build_exclusion_matcher(exclusion_patterns));
    ScanOptions options;
    options.skip_folder = destination_root;
    const SourceScan scan = collect_source_files(std::stop_token{}, source, matcher, options);
    // Without a destination the manifest stays empty, so the loop below finds nothing unchanged
    // and counts every file as one to copy.
    const Manifest manifest = destination_root ? load_manifest(*destination_root) : Manifest{};

    BackupEstimate estimate;
    for (const SourceFile file : scan.files) {
        const std::optional<ManifestEntry> meta =
            get_file_meta(std::filesystem::path(file.full_path));
        // Stays 0 when both lookups fail: the file still counts in total_files and files_to_copy
        // but adds no bytes.
        std::uint64_t size = 0;
        if (meta) {
            size = meta->size;
        } else if (struct stat st{}; ::stat(file.c_path(), &st) == 0) {
            // Readable, but dated before 1970: it has a size, yet no time to compare.
            size = static_cast<std::uint64_t>(st.st_size);
        }
        bool unchanged = false;
        if (meta && !manifest.empty()) {
            const auto entry = manifest.find(manifest_key(file.relative_path));
            unchanged = entry && entry->size() == meta->size && entry->mtime() == meta->mtime;
        }
        ++estimate.total_files;
        estimate.total_bytes += size;
        if (!unchanged) {
            ++estimate.files_to_copy;
            estimate.bytes_to_copy += size;
        }
    }
    return estimate;
}

}  // namespace fv::engine
