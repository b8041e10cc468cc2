#include "shell/command_table.hpp"

#include <array>
#include <limits>
#include <stdexcept>

namespace fv::shell {
namespace {

using enum ArgKind;

constexpr ArgInfo JOB_ID[] = {{"jobId", Text}};
constexpr ArgInfo CREATE_JOB[] = {
    {"name", Text}, {"sourcePath", Text}, {"destinationPath", OptionalText}};
constexpr ArgInfo UPDATE_JOB[] = {{"job", Object}};
constexpr ArgInfo START_BACKUP[] = {{"jobId", Text}, {"backupType", OptionalText}};
constexpr ArgInfo START_RESTORE[] = {{"jobId", Text},
                                     {"restoreTo", OptionalText},
                                     {"conflictResolution", OptionalText},
                                     {"encryptionPassword", OptionalText}};
constexpr ArgInfo JOB_PASSWORD[] = {{"jobId", Text}, {"password", Text}};
constexpr ArgInfo RANSOMWARE_ANSWER[] = {{"jobId", Text}, {"action", Text}};
constexpr ArgInfo PROVIDER[] = {{"provider", Text}};
constexpr ArgInfo ADD_CLOUD[] = {{"jobId", Text},
                                 {"provider", Text},
                                 {"name", Text},
                                 {"folderPath", Text},
                                 {"refreshToken", Text}};
constexpr ArgInfo REMOVE_CLOUD[] = {{"jobId", Text}, {"destinationId", Text}};
constexpr ArgInfo TOGGLE_CLOUD[] = {{"jobId", Text}, {"destinationId", Text}, {"enabled", Bool}};
constexpr ArgInfo CREDENTIALS[] = {{"googleClientId", Text}, {"googleClientSecret", Text}};
constexpr ArgInfo HISTORY[] = {{"jobId", OptionalText}, {"limit", OptionalU64}};
constexpr ArgInfo RECORD_ID[] = {{"recordId", Text}};
constexpr ArgInfo ENABLED[] = {{"enabled", Bool}};
constexpr ArgInfo KBPS[] = {{"kbps", OptionalU32}};

constexpr std::span<const ArgInfo> NONE{};

constexpr CommandMode TASK = CommandMode::Task;

const std::array<CommandInfo, 42> COMMANDS = {{
    {"get_jobs", TASK, NONE},
    {"get_job", TASK, JOB_ID},
    {"create_job", TASK, CREATE_JOB},
    {"update_job", TASK, UPDATE_JOB},
    {"delete_job", TASK, JOB_ID},
    {"start_backup", TASK, START_BACKUP},
    {"start_all_backups", TASK, NONE},
    {"cancel_backup", TASK, JOB_ID},
    {"cancel_all_backups", TASK, NONE},
    {"estimate_backup", TASK, JOB_ID},
    {"list_backup_versions", TASK, JOB_ID},
    {"start_restore", TASK, START_RESTORE},
    {"cancel_restore", TASK, JOB_ID},
    {"verify_backup", TASK, JOB_ID},
    {"set_encryption_password", TASK, JOB_PASSWORD},
    {"verify_encryption_password", TASK, JOB_PASSWORD},
    {"ransomware_acknowledge", TASK, RANSOMWARE_ANSWER},
    {"start_watching_job", TASK, JOB_ID},
    {"stop_watching_job", TASK, JOB_ID},
    {"get_watching_jobs", TASK, NONE},
    {"start_all_watchers", TASK, NONE},
    {"start_scheduler", TASK, JOB_ID},
    {"stop_scheduler", TASK, JOB_ID},
    {"connect_cloud_provider", TASK, PROVIDER},
    {"add_cloud_destination", TASK, ADD_CLOUD},
    {"remove_cloud_destination", TASK, REMOVE_CLOUD},
    {"toggle_cloud_destination", TASK, TOGGLE_CLOUD},
    {"get_cloud_credentials", TASK, NONE},
    {"save_cloud_credentials", TASK, CREDENTIALS},
    {"get_backup_history", TASK, HISTORY},
    {"delete_history_record", TASK, RECORD_ID},
    {"get_health_summary", TASK, NONE},
    {"toggle_desktop_notifications", TASK, ENABLED},
    {"get_desktop_notifications", TASK, NONE},
    {"get_upload_speed_limit", TASK, NONE},
    {"set_upload_speed_limit", TASK, KBPS},
    {"toggle_ransomware_protection", TASK, ENABLED},
    {"get_ransomware_protection", TASK, NONE},
    {"reset_settings", CommandMode::Sync, NONE},
    {"get_startup_warnings", CommandMode::Sync, NONE},
    {"check_for_update", TASK, NONE},
    {"install_update", TASK, NONE},
}};

std::string_view expected_for(ArgKind kind) {
    switch (kind) {
        case Text:
        case OptionalText:
            return "a string";
        case Bool:
            return "a boolean";
        case OptionalU32:
            return "u32";
        case OptionalU64:
            return "u64";
        case Object:
            return "a map";
    }
    return "a value";
}

std::string invalid_type(const nlohmann::json& value, ArgKind kind) {
    return "invalid type: " + describe_json_value(value) + ", expected " +
           std::string(expected_for(kind));
}

// Whole numbers only: nlohmann keeps a number written with a fraction or an
// exponent as floating point, so "5.0" and "1e3" are refused like the reader
// of stored records refuses them.
Result<std::uint64_t> decode_unsigned(const nlohmann::json& value, ArgKind kind,
                                      std::uint64_t max) {
    // Parsed text gives non-negative numbers as unsigned; values built in
    // code may hold them signed.
    if (value.is_number_unsigned() ||
        (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        auto n = value.get<std::uint64_t>();
        if (n > max) {
            return make_error("invalid value: integer `" + std::to_string(n) + "`, expected " +
                                  std::string(expected_for(kind)),
                              ErrorKind::InvalidInput);
        }
        return n;
    }
    if (value.is_number_integer()) {
        return make_error("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) +
                              "`, expected " + std::string(expected_for(kind)),
                          ErrorKind::InvalidInput);
    }
    return make_error(invalid_type(value, kind), ErrorKind::InvalidInput);
}

Result<CommandArgs::Value> decode_one(const ArgInfo& arg, const nlohmann::json& value,
                                      const ObjectDecoder& object_decoder) {
    switch (arg.kind) {
        case Text:
        case OptionalText:
            if (!value.is_string()) return make_error(invalid_type(value, arg.kind));
            return CommandArgs::Value(value.get<std::string>());
        case Bool:
            if (!value.is_boolean()) return make_error(invalid_type(value, arg.kind));
            return CommandArgs::Value(value.get<bool>());
        case OptionalU32: {
            auto n =
                TRY(decode_unsigned(value, arg.kind, std::numeric_limits<std::uint32_t>::max()));
            return CommandArgs::Value(static_cast<std::uint32_t>(n));
        }
        case OptionalU64: {
            auto n =
                TRY(decode_unsigned(value, arg.kind, std::numeric_limits<std::uint64_t>::max()));
            return CommandArgs::Value(n);
        }
        case Object: {
            if (!object_decoder) return make_error("no reader for this argument");
            std::any record = TRY(object_decoder(value));
            return CommandArgs::Value(std::move(record));
        }
    }
    return make_error("unsupported argument kind");
}

bool is_optional(ArgKind kind) {
    return kind == OptionalText || kind == OptionalU32 || kind == OptionalU64;
}

}  // namespace

const CommandInfo* find_command(std::string_view name) {
    for (const auto& command : COMMANDS) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

std::span<const CommandInfo> all_commands() {
    return COMMANDS;
}

std::string describe_json_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::string:
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "a value";
    }
}

std::string unknown_command_message(std::string_view name) {
    return "Command `" + std::string(name) + "` not found";
}

std::string argument_error_message(std::string_view command, std::string_view key,
                                   std::string_view reason) {
    return "Invalid argument `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

Result<CommandArgs> decode_args(const CommandInfo& command, const nlohmann::json& args,
                                const ObjectDecoder& object_decoder) {
    CommandArgs out;
    for (const ArgInfo& arg : command.args) {
        const nlohmann::json* value = nullptr;
        if (args.is_object()) {
            auto it = args.find(arg.key);
            if (it != args.end()) value = &*it;
        }
        if (value == nullptr || value->is_null()) {
            if (is_optional(arg.kind)) {
                out.set(arg.key, std::monostate{});
                continue;
            }
            if (value == nullptr) {
                return make_error(
                    argument_error_message(command.name, arg.key, "missing required key"),
                    ErrorKind::InvalidInput);
            }
        }
        auto decoded = decode_one(arg, *value, object_decoder);
        if (!decoded) {
            return make_error(
                argument_error_message(command.name, arg.key, decoded.error().message),
                ErrorKind::InvalidInput);
        }
        out.set(arg.key, std::move(decoded).value());
    }
    return out;
}

const CommandArgs::Value& CommandArgs::find(std::string_view key) const {
    auto it = m_values.find(key);
    if (it == m_values.end()) throw std::logic_error("command argument not declared");
    return it->second;
}

void CommandArgs::throw_bad_kind(std::string_view) {
    throw std::logic_error("command argument read as the wrong kind");
}

const std::string& CommandArgs::text(std::string_view key) const {
    const auto* value = std::get_if<std::string>(&find(key));
    if (!value) throw_bad_kind(key);
    return *value;
}

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
    const Value& value = find(key);
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    const auto* text = std::get_if<std::string>(&value);
    if (!text) throw_bad_kind(key);
    return *text;
}

bool CommandArgs::boolean(std::string_view key) const {
    const auto* value = std::get_if<bool>(&find(key));
    if (!value) throw_bad_kind(key);
    return *value;
}

std::optional<std::uint32_t> CommandArgs::optional_u32(std::string_view key) const {
    const Value& value = find(key);
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    const auto* n = std::get_if<std::uint32_t>(&value);
    if (!n) throw_bad_kind(key);
    return *n;
}

std::optional<std::uint64_t> CommandArgs::optional_u64(std::string_view key) const {
    const Value& value = find(key);
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    const auto* n = std::get_if<std::uint64_t>(&value);
    if (!n) throw_bad_kind(key);
    return *n;
}

}  // namespace fv::shell
