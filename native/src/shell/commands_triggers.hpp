// The trigger commands: start and stop a job's watcher and schedule task, and
// list the watched jobs. Running tasks are known only by their stop handles,
// kept in WatcherState and SchedulerState.
#pragma once

#include "shell/application.hpp"
#include "shell/dispatcher.hpp"

namespace fv::shell {

// start_watching_job, stop_watching_job, get_watching_jobs, start_all_watchers,
// start_scheduler, stop_scheduler. `triggers` starts the tasks and outlives
// the dispatcher.
void register_trigger_commands(Dispatcher& dispatcher, StartupServices& triggers);

}  // namespace fv::shell
