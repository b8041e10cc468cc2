// The settings and history commands: application-wide switches in
// config.json, the run history's listing, deletion and health summary, the
// reset to defaults and the start-up recovery warning.
#pragma once

#include "shell/dispatcher.hpp"

namespace fv::shell {

// toggle/get_desktop_notifications, get/set_upload_speed_limit,
// toggle/get_ransomware_protection, reset_settings, get_startup_warnings.
void register_settings_commands(Dispatcher& dispatcher);

// get_backup_history, delete_history_record, get_health_summary.
void register_history_commands(Dispatcher& dispatcher);

}  // namespace fv::shell
