// BackupError: the payload of the "backup-error" event for one failure that a
// run counts and goes past.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace fv::store {

struct BackupError {
    std::string job_id;
    std::string error_type;  // "file_copy" or "io"
    std::optional<std::string> file_path;
    std::string message;
    std::string severity;  // "warning" for file_copy, "error" for io

    // A source file that failed to copy; shown only in the run's summary.
    static BackupError file_copy_error(std::string job_id, std::string file_path,
                                       std::string message);
    // A destination folder that failed to be created; the page shows it.
    static BackupError io_error(std::string job_id, std::string message);

    bool operator==(const BackupError&) const = default;
};

// {"jobId","errorType","filePath","message","severity"}, filePath null when absent.
nlohmann::ordered_json to_json(const BackupError& error);

}  // namespace fv::store
