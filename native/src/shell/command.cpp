/*
 * Checks command declarations and turns the JSON arguments of one invocation into typed values
 * that a body reads by key. decode_args walks the declared arguments in order and stores one
 * variant value under each key; the accessors of CommandArgs read that variant back. Decoder and
 * accessors have to agree on the alternative each kind is stored as, because an accessor throws
 * when it finds another one. Bad input from the page is returned as an error value, while a body
 * that misreads its own declaration raises std::logic_error.
 */
#include "shell/command.hpp"

#include "shell/command_table.hpp"

#include <set>
#include <stdexcept>

namespace fv::shell {
namespace {

// Decides whether decode_args accepts an absent or null value, so a new optional kind must be
// listed here too.
bool is_optional(ArgKind kind) {
    return kind == ArgKind::OptionalText || kind == ArgKind::OptionalU32 ||
           kind == ArgKind::OptionalU64;
}

// One argument's value through the stored records' reader, so both apply
// one set of rules and one wording ("invalid type: …, expected …").
Result<CommandArgs::Value> decode_one(const ArgSpec& arg, const nlohmann::ordered_json& value) {
    using Value = CommandArgs::Value;
    // Optional kinds arrive here only with a value that is present and not null, so they share the
    // readers of plain values.
    switch (arg.kind) {
        case ArgKind::Text:
        case ArgKind::OptionalText:
            return json::parse_value<Value>(value, [](json::Reader& r) -> Result<Value> {
                return Value(TRY(r.read_string()));
            });
        case ArgKind::Bool:
            return json::parse_value<Value>(
                value, [](json::Reader& r) -> Result<Value> { return Value(TRY(r.read_bool())); });
        case ArgKind::OptionalU32:
            return json::parse_value<Value>(
                value, [](json::Reader& r) -> Result<Value> { return Value(TRY(r.read_u32())); });
        case ArgKind::OptionalU64:
            return json::parse_value<Value>(
                value, [](json::Reader& r) -> Result<Value> { return Value(TRY(r.read_u64())); });
        case ArgKind::Record:
            // The record arrives as a std::any, and record<T>() later needs exactly the T that was
            // given to record_arg.
            return json::parse_value<Value>(value, [&](json::Reader& r) -> Result<Value> {
                return Value(TRY(arg.read_record(r)));
            });
    }
    return make_error("unsupported argument kind");
}

}  // namespace

Result<void> check_declaration(const Command& command) {
    const std::string name(command.name);
    if (find_command(command.name) == nullptr) return make_error("No such command: " + name);
    if (!command.body) return make_error("Command `" + name + "` has no body");
    std::set<std::string_view> keys;
    for (const ArgSpec& arg : command.args) {
        const std::string key(arg.key);
        if (arg.key.empty()) return make_error("Command `" + name + "` declares an empty key");
        // A key declared twice would make the second decoded value overwrite the first in
        // CommandArgs. The set holds views only, which stay valid while `command` lives.
        if (!keys.insert(arg.key).second)
            return make_error("Command `" + name + "` declares `" + key + "` twice");
        // Both sides are booleans, so this catches a Record without a reader as well as, say, a
        // Text argument that carries one.
        if ((arg.kind == ArgKind::Record) != static_cast<bool>(arg.read_record)) {
            return make_error("Command `" + name + "` argument `" + key +
                              "`: a reader belongs to a record argument, and only there");
        }
    }
    return ok();
}

Result<CommandArgs> decode_args(std::string_view command, std::span<const ArgSpec> declared,
                                const nlohmann::ordered_json& args) {
    CommandArgs out;
    for (const ArgSpec& arg : declared) {
        const nlohmann::ordered_json* value = nullptr;
        // Arguments that are not an object count as having no keys: optional ones become empty and
        // the first required one is reported as missing.
        if (args.is_object()) {
            auto it = args.find(arg.key);
            if (it != args.end()) value = &*it;
        }
        if (value == nullptr || value->is_null()) {
            if (is_optional(arg.kind)) {
                // The empty marker is stored rather than skipped, since find() throws for a key
                // that has no entry.
                out.set(arg.key, std::monostate{});
                continue;
            }
            // Only an absent key is called missing. A null for a required key, as in {"jobId":
            // null}, goes on to the reader, whose own rules and wording apply.
            if (value == nullptr) {
                return make_error(argument_error_message(command, arg.key, "missing required key"),
                                  ErrorKind::InvalidInput);
            }
        }
        auto decoded = decode_one(arg, *value);
        if (!decoded) {
            return make_error(argument_error_message(command, arg.key, decoded.error().message),
                              ErrorKind::InvalidInput);
        }
        out.set(arg.key, std::move(decoded).value());
    }
    return out;
}

std::string argument_error_message(std::string_view command, std::string_view key,
                                   std::string_view reason) {
    return "Invalid argument `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

Result<nlohmann::ordered_json> answer_null(Result<void> result) {
    if (!result) return std::move(result).error();
    return nlohmann::ordered_json(nullptr);
}

const CommandArgs::Value& CommandArgs::find(std::string_view key) const {
    auto it = m_values.find(key);
    if (it == m_values.end()) throw std::logic_error("command argument not declared");
    return it->second;
}

void CommandArgs::throw_bad_kind(std::string_view) {
    throw std::logic_error("command argument read as the wrong kind");
}

// The reference points into this object, so it must not outlive the CommandArgs or a later set()
// of the same key.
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

// The stored alternative must match exactly: a 5 declared as OptionalU64 is held as a 64-bit value
// and throws here instead of being narrowed.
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
