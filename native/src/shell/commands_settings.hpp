// The settings commands: application-wide switches in config.json, the reset
// to defaults and the start-up recovery warning.
#pragma once

#include "shell/dispatcher.hpp"

namespace fv::shell {

// toggle/get_desktop_notifications, get/set_upload_speed_limit,
// toggle/get_ransomware_protection, reset_settings, get_startup_warnings.
void register_settings_commands(Dispatcher& dispatcher);

}  // namespace fv::shell
