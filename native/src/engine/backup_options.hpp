// BackupOptions and BackupResult: the input and the outcome of one backup run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/records/cloud_destination.hpp"

namespace fv::engine {

// Built by the backup commands from a stored job; it has no JSON form.
struct BackupOptions {
    std::string job_id;
    std::string job_name;
    std::string source_path;  // a folder, or a single file
    std::vector<std::string> exclusion_patterns;
    // "manual", "auto" or "scheduled" as the command passed it; any other text
    // is carried along unchanged (only "manual" waits for a ransomware answer).
    std::string backup_type = "manual";
    // Every cloud destination of the job, enabled or not.
    std::vector<cloud::CloudDestination> cloud_destinations;
    // Absent for a job that only uploads.
    std::optional<std::string> local_destination;
    std::optional<std::string> encryption_password;  // never given in this version
    std::uint32_t max_versions = 5;
    bool versioning = false;
    bool compression = false;
    bool encryption = false;

    bool has_enabled_cloud_destination() const {
        for (const auto& destination : cloud_destinations)
            if (destination.enabled) return true;
        return false;
    }
};

// The outcome of a run that got past its checks (a run that failed before
// copying returns its error text instead).
struct BackupResult {
    enum class Kind {
        Completed,            // no errors (also an empty source)
        Cancelled,            // cancelled, or aborted after a ransomware warning
        CompletedWithErrors,  // errors, and at least one local copy
        NothingCopied,        // errors, and no local copy; `text` says how many
    };
    Kind kind = Kind::Completed;
    std::uint64_t files_copied = 0;
    std::uint64_t files_skipped = 0;
    std::uint64_t errors = 0;
    std::string text;  // NothingCopied: "{} errors, no files backed up"

    bool operator==(const BackupResult&) const = default;
};

}  // namespace fv::engine
