/*
 * Holds the fixed list of command names with the way each is run, and looks names up in it. The
 * list is a compile-time constant that nothing modifies, so threads can read it without a lock,
 * and the pointers and spans handed out stay valid for the whole program.
 */
#include "shell/command_table.hpp"

#include <array>

namespace fv::shell {
namespace {

constexpr CommandMode TASK = CommandMode::Task;
constexpr CommandMode LONG = CommandMode::Long;
constexpr CommandMode SYNC = CommandMode::Sync;

// The size is part of the type: a 43rd entry does not compile until it is raised, while a size
// larger than the list leaves entries with an empty name, which find_command("") would then match.
constexpr std::array<CommandInfo, 42> COMMANDS = {{
    {"get_jobs", TASK},
    {"get_job", TASK},
    {"create_job", TASK},
    {"update_job", TASK},
    {"delete_job", TASK},
    {"start_backup", LONG},
    {"start_all_backups", LONG},
    {"cancel_backup", TASK},
    {"cancel_all_backups", TASK},
    {"estimate_backup", TASK},
    {"list_backup_versions", TASK},
    {"start_restore", LONG},
    {"cancel_restore", TASK},
    {"verify_backup", LONG},
    {"set_encryption_password", TASK},
    {"verify_encryption_password", TASK},
    {"ransomware_acknowledge", TASK},
    {"start_watching_job", TASK},
    {"stop_watching_job", TASK},
    {"get_watching_jobs", TASK},
    {"start_all_watchers", TASK},
    {"start_scheduler", TASK},
    {"stop_scheduler", TASK},
    {"connect_cloud_provider", TASK},
    {"add_cloud_destination", TASK},
    {"remove_cloud_destination", TASK},
    {"toggle_cloud_destination", TASK},
    {"get_cloud_credentials", TASK},
    {"save_cloud_credentials", TASK},
    {"get_backup_history", TASK},
    {"delete_history_record", TASK},
    {"get_health_summary", TASK},
    {"toggle_desktop_notifications", TASK},
    {"get_desktop_notifications", TASK},
    {"get_upload_speed_limit", TASK},
    {"set_upload_speed_limit", TASK},
    {"toggle_ransomware_protection", TASK},
    {"get_ransomware_protection", TASK},
    {"reset_settings", SYNC},
    {"get_startup_warnings", SYNC},
    {"check_for_update", TASK},
    {"install_update", TASK},
}};

}  // namespace

// A linear scan that returns the first match, so a name listed twice would only ever use its first
// mode.
const CommandInfo* find_command(std::string_view name) {
    for (const auto& command : COMMANDS) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

std::span<const CommandInfo> all_commands() {
    return COMMANDS;
}

std::string unknown_command_message(std::string_view name) {
    return "Command `" + std::string(name) + "` not found";
}

}  // namespace fv::shell
