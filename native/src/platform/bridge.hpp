// The page bridge: the script that gives the page its one global object,
// `window.ferrovane`, and the shape of the messages it posts to the native side.
#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace fv::platform {

// Name of the WebKit script message handler the bridge script posts to.
inline constexpr std::string_view BRIDGE_HANDLER = "ferrovane";

// Name of the hidden page function through which events are delivered.
inline constexpr std::string_view BRIDGE_EMIT_FUNCTION = "__ferrovaneEmit";

// The script injected at document start into the top frame of our pages.
std::string_view bridge_script();

// One message of the bridge script: a program command, or a command of one of
// the framework's own services ("dialog", "open").
struct BridgeRequest {
    enum class Kind { Command, Service };
    Kind kind = Kind::Command;
    std::string service;  // Service only
    std::string name;     // command name, or the service's command
    nlohmann::json args = nlohmann::json::object();
};

Result<BridgeRequest> parse_bridge_message(std::string_view text);

// The text the bridge script receives as the answer: {"ok": value} or
// {"error": text}. Invalid UTF-8 in texts is replaced, never thrown on.
std::string encode_bridge_answer(const Result<nlohmann::ordered_json>& answer);
// The same for an answer already written as compact JSON text.
std::string encode_bridge_text_answer(const Result<std::string>& answer);

}  // namespace fv::platform
