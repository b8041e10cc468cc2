// The update commands: check_for_update reports whether a newer version is
// offered; install_update downloads, verifies and installs it, then restarts.
#pragma once

#include "shell/app_handle.hpp"
#include "shell/dispatcher.hpp"
#include "shell/managed_state.hpp"
#include "shell/update_service.hpp"

#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

namespace fv::shell {

inline constexpr std::string_view UPDATE_PROGRESS_EVENT = "update-download-progress";
inline constexpr std::string_view BACKUP_LOCK_POISONED = "Backup state lock poisoned";
inline constexpr std::string_view BACKUP_RUNNING =
    "A backup is running. Wait for it to finish, or cancel it, then update.";
inline constexpr std::string_view NO_UPDATE = "No update is available.";

// UpdateInfo: {available, currentVersion, newVersion, notes}, keys in that order.
Result<nlohmann::ordered_json> check_for_update(UpdaterService& service, std::stop_token stop);

// Refuses while any backup, restore or verification is registered; checks
// again (an earlier check is not reused); downloads with one
// "update-download-progress" event per chunk; installs and restarts. Returns
// only on failure: the program then goes on as it was.
Result<nlohmann::ordered_json> install_update(UpdaterService& service,
                                              Guarded<BackupState>& backups, AppHandle& app,
                                              std::stop_token stop);

// Registers both bodies; `service` outlives the dispatcher.
void register_update_commands(Dispatcher& dispatcher, UpdaterService& service);

}  // namespace fv::shell
