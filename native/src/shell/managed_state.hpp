// The four process-wide managed states (cancellation tokens, ransomware
// answers, trigger stop handles), each one map behind one Guarded lock.
#pragma once

#include "util/guarded.hpp"

#include <map>
#include <memory>
#include <stop_token>
#include <string>

namespace fv::shell {

// Maps are keyed by job id ("restore_"/"verify_" + job id for those runs in
// BackupState). std::map: iteration order is not part of any contract.
struct BackupState {
    std::map<std::string, std::stop_source> cancel_tokens;
};
struct WatcherState {
    std::map<std::string, StopHandle> stop_handles;
};
struct SchedulerState {
    std::map<std::string, StopHandle> stop_handles;
};
struct RansomwareWaitState {
    std::map<std::string, std::shared_ptr<AnswerChannel>> pending_answers;
};

// The four states, registered empty at start-up and kept until the process ends.
struct ManagedStates {
    Guarded<BackupState> backup;
    Guarded<WatcherState> watcher;
    Guarded<SchedulerState> scheduler;
    Guarded<RansomwareWaitState> ransomware_wait;
};

}  // namespace fv::shell
