// The backup commands: start one job's run or every enabled job's, cancel
// runs, estimate a run, list a job's kept versions, and carry the user's
// answer to a run waiting after a ransomware warning.
#pragma once

#include "shell/dispatcher.hpp"

namespace fv::shell {

// start_backup, start_all_backups, cancel_backup, cancel_all_backups,
// estimate_backup, list_backup_versions, ransomware_acknowledge.
void register_backup_commands(Dispatcher& dispatcher);

}  // namespace fv::shell
