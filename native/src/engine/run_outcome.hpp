// The output side of a backup run: its counters and outcome, the booking of
// one copy result, the history record, and the payloads of its events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/backup_options.hpp"
#include "engine/copy.hpp"
#include "store/history.hpp"
#include "util/time.hpp"

namespace fv::engine {

// The copied-file list keeps the first this many relative paths.
inline constexpr std::size_t MAX_COPIED_FILES = 200;

// What record_run needs besides the run's identity.
struct RunOutcome {
    std::string status;  // "success", "partial_failure", "failed" or "cancelled"
    std::vector<std::string> error_messages;
    std::vector<std::string> copied_files;  // at most MAX_COPIED_FILES
    std::uint64_t files_copied = 0;
    std::uint64_t files_skipped = 0;
    std::uint64_t bytes_copied = 0;
    std::uint64_t errors = 0;
    std::uint64_t cloud_files_uploaded = 0;

    // A run whose source list is empty: "success", nothing counted.
    static RunOutcome empty_source();
};

// The counters account_for_copy updates.
struct CopyCounters {
    std::uint64_t files_copied = 0;
    std::uint64_t files_skipped = 0;
    std::uint64_t errors = 0;
    std::uint64_t bytes_copied = 0;
};

enum class CopyBooking { Copied, SkippedLocked, SkippedVanished, Failed };

// Books one copy result: copied (bytes added), skipped for a locked or
// vanished source, or failed (an error of the run).
CopyBooking account_for_copy(CopyCounters& counters, const Result<CopiedFile>& result);

// "success" without errors; with errors "partial_failure" when anything was
// copied or uploaded, else "failed".
std::string run_status(std::uint64_t errors, std::uint64_t files_copied,
                       std::uint64_t cloud_files_uploaded);

// Whole seconds from `start` to `end`, truncated, never negative.
std::uint64_t whole_seconds_between(SystemTime start, SystemTime end);

// The history record of a run that started at `started` and ended at `completed`.
store::BackupRecord build_record(std::string_view run_id, const BackupOptions& options,
                                 SystemTime started, SystemTime completed,
                                 const RunOutcome& outcome);

// Adds the record to history.json. Never fails toward the run: a history that
// cannot be opened or written is logged at WARN and passed over.
void record_run(const store::BackupRecord& record);

// The outcome of a run that failed before copying: "failed", one error.
RunOutcome failed_before_copying(std::string message);

// current / total × 100 in floating point, limited to 0..255, truncated.
std::uint8_t progress_percentage(std::uint64_t current, std::uint64_t total);

struct ProgressPayload {
    std::string_view job_id;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string file_name;
    std::uint64_t files_copied = 0;
    std::uint64_t files_skipped = 0;
};
// "backup-progress": {jobId, current, total, fileName, percentage, filesCopied, filesSkipped}.
nlohmann::ordered_json to_json(const ProgressPayload& progress);

// "backup-complete": {jobId, status, filesCopied, filesSkipped, errorsCount,
// errorMessages, cloudFilesUploaded}.
nlohmann::ordered_json backup_complete_payload(std::string_view job_id, const RunOutcome& outcome);

// "backup-warning": {jobId, message}.
nlohmann::ordered_json backup_warning_payload(std::string_view job_id, std::string_view message);

}  // namespace fv::engine
