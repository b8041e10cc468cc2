// The table of the page's command names with their arguments, and the
// decoding of an argument object against it.
#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace fv::shell {

enum class ArgKind {
    Text,          // a JSON string
    OptionalText,  // a JSON string, null or absent
    Bool,
    OptionalU32,  // a whole number 0..2^32-1, null or absent
    OptionalU64,  // a whole number 0..2^64-1, null or absent
    Object,       // a whole record, read by the command's own decoder
};

struct ArgInfo {
    std::string_view key;
    ArgKind kind;
};

enum class CommandMode { Task, Sync };

struct CommandInfo {
    std::string_view name;
    CommandMode mode;
    std::span<const ArgInfo> args;  // in decoding order
};

// Exact, case-sensitive lookup; nullptr for a name outside the table.
const CommandInfo* find_command(std::string_view name);
std::span<const CommandInfo> all_commands();

// Reads the one Object argument of a command into its record (a BackupJob for
// update_job). The error text is the record reader's message.
using ObjectDecoder = std::function<Result<std::any>(const nlohmann::json&)>;

// The decoded arguments of one invocation. The accessors trust the table: a
// body asking for a key or a kind its command does not declare is a bug, and
// throws std::logic_error (answered as an internal error).
class CommandArgs {
public:
    using Value =
        std::variant<std::monostate, std::string, bool, std::uint32_t, std::uint64_t, std::any>;

    const std::string& text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<std::uint32_t> optional_u32(std::string_view key) const;
    std::optional<std::uint64_t> optional_u64(std::string_view key) const;
    template <typename T>
    const T& object(std::string_view key) const {
        const T* value = std::any_cast<T>(&std::get<std::any>(find(key)));
        if (!value) throw_bad_kind(key);
        return *value;
    }

    void set(std::string_view key, Value value) { m_values[std::string(key)] = std::move(value); }

private:
    const Value& find(std::string_view key) const;
    [[noreturn]] static void throw_bad_kind(std::string_view key);

    std::map<std::string, Value, std::less<>> m_values;
};

// Decodes `args` by the command's table, in table order; the first failure is
// the argument error that names the command and the key. Keys the command
// does not declare are ignored, and a command without arguments never looks
// at the object (it may even be something other than an object).
Result<CommandArgs> decode_args(const CommandInfo& command, const nlohmann::json& args,
                                const ObjectDecoder& object_decoder);

// The texts the page receives for a name outside the table, and for an
// argument that cannot be decoded.
std::string unknown_command_message(std::string_view name);
std::string argument_error_message(std::string_view command, std::string_view key,
                                   std::string_view reason);

// How a JSON value is named in type errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace fv::shell
