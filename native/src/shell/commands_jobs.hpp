// The job commands: list, read, create, change and delete backup jobs in
// config.json, refusing a job whose source and destination are one folder.
#pragma once

#include "shell/dispatcher.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace fv::shell {

// How two job paths are compared: backslashes become slashes, trailing
// slashes go, then the full Unicode lower-case mapping (a final capital sigma
// becomes the final small sigma). Nothing else: no dot segments, no links.
std::string path_key(std::string_view path);

// Fails when either path holds a NUL character, and with "Source and
// destination cannot be the same folder" when the two path keys are equal;
// no destination always passes the second check.
Result<void> validate_paths(std::string_view source, const std::optional<std::string>& destination);

// get_jobs, get_job, create_job, update_job, delete_job.
void register_job_commands(Dispatcher& dispatcher);

}  // namespace fv::shell
