// What a command is made of: the context its body runs in (states, event
// sink, clock, stores), its arguments declared beside the body, the decoded
// arguments the body reads, and the shared shape of its answer.
#pragma once

#include "engine/cloud_phase.hpp"
#include "shell/app_handle.hpp"
#include "shell/managed_state.hpp"
#include "store/stores.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fv::shell {

// Everything a body may reach besides its arguments. Built once by the
// application; every member outlives every command. Bodies run on worker
// threads (the two synchronous commands on the caller's), so what they reach
// here is thread-safe.
struct CommandContext {
    ManagedStates& states;
    AppHandle& app;     // window, notifications, exit, restart
    EventSink& events;  // the page's events (the same object as `app`)
    const Clock& clock;
    const store::Stores& stores;
    // How long a manual run waits for the user's answer to a ransomware
    // warning (tests shorten it).
    std::chrono::milliseconds ransomware_answer_timeout = std::chrono::seconds(300);
    // The cloud upload phase of backup runs; null uploads nothing.
    engine::CloudPhase* cloud_phase = nullptr;
};

enum class ArgKind {
    Text,          // a JSON string
    OptionalText,  // a JSON string, null or absent
    Bool,
    OptionalU32,  // a whole number 0..2^32-1, null or absent
    OptionalU64,  // a whole number 0..2^64-1, null or absent
    Record,       // a whole record, read by the argument's own reader
};

// Reads a Record argument with the stored records' reader (no positions in
// its messages).
using RecordReader = std::function<Result<std::any>(json::Reader&)>;

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    RecordReader read_record = {};  // Record only
};

inline ArgSpec text_arg(std::string_view key) {
    return {key, ArgKind::Text};
}
inline ArgSpec optional_text_arg(std::string_view key) {
    return {key, ArgKind::OptionalText};
}
inline ArgSpec bool_arg(std::string_view key) {
    return {key, ArgKind::Bool};
}
inline ArgSpec optional_u32_arg(std::string_view key) {
    return {key, ArgKind::OptionalU32};
}
inline ArgSpec optional_u64_arg(std::string_view key) {
    return {key, ArgKind::OptionalU64};
}
// A record read by `read` (Result<T>(json::Reader&)), such as a BackupJob.
template <typename T, typename Read>
ArgSpec record_arg(std::string_view key, Read read) {
    return {key, ArgKind::Record, [read](json::Reader& reader) -> Result<std::any> {
                Result<T> value = read(reader);
                if (!value) return std::move(value).error();
                return std::any(std::move(value).value());
            }};
}

// The decoded arguments of one invocation. The accessors trust the
// declaration: a body asking for a key or a kind its command does not
// declare is a bug, and throws std::logic_error (answered as an internal
// error).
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
    const T& record(std::string_view key) const {
        const auto* any = std::get_if<std::any>(&find(key));
        const T* value = any ? std::any_cast<T>(any) : nullptr;
        if (!value) throw_bad_kind(key);
        return *value;
    }

    void set(std::string_view key, Value value) { m_values[std::string(key)] = std::move(value); }

private:
    const Value& find(std::string_view key) const;
    [[noreturn]] static void throw_bad_kind(std::string_view key);

    std::map<std::string, Value, std::less<>> m_values;
};

// A command body: its context and decoded arguments in, a JSON answer or an
// error text out. Answers keep their keys in insertion order.
using CommandBody =
    std::function<Result<nlohmann::ordered_json>(const CommandContext&, const CommandArgs&)>;

// One command: its name (one of the page's command names), its arguments in
// decoding order, and its body. Written where the body is written:
//   registry.add({"get_job", {text_arg("jobId")}, [](const CommandContext& ctx,
//                 const CommandArgs& args) -> Result<ordered_json> { ... }});
struct Command {
    std::string_view name;
    std::vector<ArgSpec> args;
    CommandBody body;
};

// Whether a declaration can be registered: a name of the command table, a
// body, arguments with distinct keys, and a reader exactly on Record ones.
Result<void> check_declaration(const Command& command);

// Decodes `args` by the declaration, in declaration order; the first failure
// is the argument error that names the command and the key. Keys not
// declared are ignored, and a command without arguments never looks at the
// value (it may even be something other than an object).
Result<CommandArgs> decode_args(std::string_view command, std::span<const ArgSpec> declared,
                                const nlohmann::ordered_json& args);

// "Invalid argument `key` for command `name`: reason".
std::string argument_error_message(std::string_view command, std::string_view key,
                                   std::string_view reason);

// The answer of a command that returns nothing: null, or the error.
Result<nlohmann::ordered_json> answer_null(Result<void> result);

}  // namespace fv::shell
