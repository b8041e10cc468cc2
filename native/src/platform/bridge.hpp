// The page bridge: the script that gives the page its one global object,
// `window.ferrovane`, and the shape of the messages it posts to the native side.
#pragma once

#include "platform/app_config.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace fv::platform {

// Name of the WebKit script message handler the bridge script posts to.
inline constexpr std::string_view BRIDGE_HANDLER = "ferrovane";

// Name of the hidden page function through which events are delivered.
inline constexpr std::string_view BRIDGE_EMIT_FUNCTION = "__ferrovaneEmit";

// Whether `uri` is a page or asset of our one origin, ORIGIN (our scheme's
// host "localhost"), followed by the end, "/", "?" or "#". Any other host of
// the scheme is refused everywhere: page loads, assets, bridge messages.
bool is_app_uri(std::string_view uri);

// A new random key for one window's bridge (32 hexadecimal digits).
std::string new_bridge_key();

// The script injected at document start into the top frame of our pages. It
// signs every message with `key`, which only that script holds: a script in
// another frame that posts to the handler directly has no key and is refused.
std::string bridge_script(std::string_view key);

// One message of the bridge script: a program command, or a command of one of
// the framework's own services ("dialog", "open").
struct BridgeRequest {
    enum class Kind { Command, Service };
    Kind kind = Kind::Command;
    std::string service;           // Service only
    std::string name;              // command name, or the service's command
    std::string args_json = "{}";  // the arguments' JSON text, as written
    std::string key;               // the bridge key the message carries
};

// Reads a message with the JSON layer's reader (its nesting limit applies to
// the arguments too). Malformed messages are an InvalidInput error. Any thread.
Result<BridgeRequest> parse_bridge_message(std::string_view text);

// Whether the message carries the window's key (compared in constant time).
bool has_bridge_key(const BridgeRequest& request, std::string_view key);

// The text the bridge script receives as the answer: {"ok": value} or
// {"error": text}. Invalid UTF-8 in texts is replaced, never thrown on.
std::string encode_bridge_answer(const Result<nlohmann::ordered_json>& answer);

}  // namespace fv::platform
