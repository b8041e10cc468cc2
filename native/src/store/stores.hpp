// Stores: the stored files a command or a run works on (config.json and
// history.json), reached through one object handed to them rather than
// through static calls, so what a body touches is visible in its context.
#pragma once

#include "store/config.hpp"
#include "store/history.hpp"
#include "util/file_ops.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <functional>
#include <mutex>

namespace fv::store {

// Any thread. The configuration's process-wide lock and recovery state stay
// inside AppConfig; this object only names where the commands reach them.
class Stores {
public:
    // The configuration as stored now (never fails; see AppConfig::load).
    AppConfig load_config() const { return AppConfig::load(); }

    // Load, change and save under the configuration lock (AppConfig::modify).
    template <typename T>
    Result<T> modify_config(const std::function<Result<T>(AppConfig&)>& change) const {
        return AppConfig::modify<T>(change);
    }
    Result<void> modify_config(const std::function<Result<void>(AppConfig&)>& change) const {
        return AppConfig::modify(change);
    }
    // For a sequence that loads and saves itself while holding the lock.
    [[nodiscard]] AppConfig::Lock lock_config() const { return AppConfig::lock(); }

    // The run history ("Failed to get config directory" without one).
    Result<HistoryManager> history() const { return HistoryManager::create(); }

    // Removes the temporary files that a save killed half-way left beside
    // config.json, history.json and their `.bak` copies. Failures are ignored.
    void remove_stale_temp_files() const {
        const std::filesystem::path folder = AppConfig::config_path().parent_path();
        for (const char* name :
             {"config.json", "config.json.bak", "history.json", "history.json.bak"})
            fv::remove_stale_temp_files(folder / name);
    }
};

}  // namespace fv::store
