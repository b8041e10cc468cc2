// The history commands: the run history's listing, deletion of one record,
// and the health summary of the jobs.
#pragma once

#include "shell/dispatcher.hpp"

namespace fv::shell {

// get_backup_history, delete_history_record, get_health_summary.
void register_history_commands(Dispatcher& dispatcher);

}  // namespace fv::shell
