// The four process-wide managed states (cancellation tokens, ransomware
// answers, trigger stop handles), each one map behind one Guarded lock.
#pragma once

#include "util/guarded.hpp"
#include "util/result.hpp"

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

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

// How a freshly started trigger task's handle meets one already registered
// for the same job (the lock is not held while a task starts, so two starts
// can race): the newer one replaces it, or the registered one is kept.
enum class WhenRegistered { ReplaceIt, KeepIt };

// Registers `handle` under `job_id` in a WatcherState or SchedulerState.
// Whichever handle loses is dropped after the lock is released, which ends
// its task; with a poisoned state the new handle is dropped (ending the new
// task) and the poisoned-lock error returned.
template <typename State>
Result<void> register_stop_handle(Guarded<State>& state, const std::string& job_id,
                                  StopHandle handle, WhenRegistered rule) {
    StopHandle loser;
    auto registered = state.with_locked([&](State& s) {
        auto [it, inserted] = s.stop_handles.try_emplace(job_id);
        if (!inserted && rule == WhenRegistered::KeepIt) {
            loser = std::move(handle);
        } else {
            loser = std::move(it->second);
            it->second = std::move(handle);
        }
    });
    return registered;
}

// Whether a task is registered under `job_id`.
template <typename State>
Result<bool> has_stop_handle(Guarded<State>& state, const std::string& job_id) {
    return state.with_locked([&](State& s) { return s.stop_handles.contains(job_id); });
}

// Takes the handle registered under `job_id` out of the map (an empty
// handle when there is none), so that it is stopped with the lock released.
template <typename State>
Result<StopHandle> take_stop_handle(Guarded<State>& state, const std::string& job_id) {
    return state.with_locked([&](State& s) {
        StopHandle handle;
        if (auto it = s.stop_handles.find(job_id); it != s.stop_handles.end()) {
            handle = std::move(it->second);
            s.stop_handles.erase(it);
        }
        return handle;
    });
}

}  // namespace fv::shell
