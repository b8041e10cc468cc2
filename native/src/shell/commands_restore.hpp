// The restore, verification and password commands: start_restore and
// cancel_restore, verify_backup, set_encryption_password and
// verify_encryption_password, with the restore run's set-up around the
// engine's restore.
#pragma once

#include "engine/verification.hpp"
#include "shell/dispatcher.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

#include <optional>
#include <string>

namespace fv::shell {

// The keys of a restore's and a verification's cancellation token in
// BackupState, apart from the plain job id of a backup run.
std::string restore_run_key(std::string_view job_id);
std::string verify_run_key(std::string_view job_id);

struct RestoreRequest {
    std::string job_id;
    std::optional<std::string> restore_to;  // blank counts as none
    std::optional<std::string> conflict_resolution;
    std::optional<SecretText> encryption_password;
};

// Runs one restore of the job's local backup from start to end: finds the
// job, registers its token under restore_run_key, restores into
// `restore_to` or the job's source, and unregisters. A completed restore
// (with or without file errors) and a cancelled one both succeed; the error
// texts are those of the set-up ("Job not found", "Cannot restore: no local
// backup destination configured for this job.", the engine's). Blocking.
Result<void> start_restore(const CommandContext& ctx, const RestoreRequest& request);

// Verifies the job's local destination against its manifest, registered
// under verify_run_key while it runs. Blocking.
Result<engine::VerificationResult> run_verification(const CommandContext& ctx,
                                                    const std::string& job_id);

// start_restore, cancel_restore, verify_backup, set_encryption_password,
// verify_encryption_password.
void register_restore_commands(Dispatcher& dispatcher);

}  // namespace fv::shell
