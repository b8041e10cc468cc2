/*
 * Builds the two kinds of failure report, each with its own fixed type and severity, and turns
 * either into JSON with its keys in a set order.
 */
#include "store/errors.hpp"

#include "util/json.hpp"

namespace fv::store {

BackupError BackupError::file_copy_error(std::string job_id, std::string file_path,
                                         std::string message) {
    return BackupError{std::move(job_id), "file_copy", std::move(file_path), std::move(message),
                       "warning"};
}

BackupError BackupError::io_error(std::string job_id, std::string message) {
    // There is no path field to fill here, so the JSON carries a null filePath and only the
    // message can name the folder.
    return BackupError{std::move(job_id), "io", std::nullopt, std::move(message), "error"};
}

nlohmann::ordered_json to_json(const BackupError& error) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["jobId"] = error.job_id;
    out["errorType"] = error.error_type;
    out["filePath"] = json::or_null(error.file_path);
    out["message"] = error.message;
    out["severity"] = error.severity;
    return out;
}

}  // namespace fv::store
