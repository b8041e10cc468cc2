// Start at log-in: a desktop entry in the user's autostart folder that starts
// the program with "--minimized". No GTK; callable from any thread.
#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace fv::platform {

// $XDG_CONFIG_HOME/autostart/FerroVane.desktop ($HOME/.config when the
// variable is unset, empty or relative).
Result<std::filesystem::path> autostart_entry_path();

// The entry's text for `program` (an absolute path), Exec quoted as desktop
// entries require.
std::string autostart_entry_text(const std::filesystem::path& program);

Result<bool> autostart_is_enabled();
Result<void> autostart_enable(const std::filesystem::path& program);
// Removing an entry that does not exist succeeds.
Result<void> autostart_disable();

// The running program's own path (/proc/self/exe).
Result<std::filesystem::path> current_program_path();

}  // namespace fv::platform
