// The page's command names: the fixed set the dispatcher answers (with how
// each is run), whatever subsystem registers its body.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace fv::shell {

// Task: on a worker thread, answered later. Long: a command that lasts as
// long as a run or waits for the user (a backup, restore or verification),
// on a thread of its own, so however many are in flight the short commands
// (cancel, the ransomware answer) still find a worker. Sync: on the caller's
// thread, answered before invoke returns.
enum class CommandMode { Task, Long, Sync };

struct CommandInfo {
    std::string_view name;
    CommandMode mode;
};

// Exact, case-sensitive lookup; nullptr for a name outside the table.
const CommandInfo* find_command(std::string_view name);
std::span<const CommandInfo> all_commands();

// The text the page receives for a name that has no body.
std::string unknown_command_message(std::string_view name);

}  // namespace fv::shell
