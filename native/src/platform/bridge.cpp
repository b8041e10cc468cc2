/*
 * Holds both ends of the page bridge's message format. The injected script wraps each page call in
 * a JSON text carrying the window's key, and parse_bridge_message turns that text into a
 * BridgeRequest. Parsing does not check the key, so has_bridge_key has to be asked before a
 * request is acted on. The result travels back through encode_bridge_answer, whose "ok" or "error"
 * member settles the page's promise. Member names, kinds and the placeholder in the script must
 * stay in step with the C++ code below it.
 */
#include "platform/bridge.hpp"

#include "util/json.hpp"
#include "util/random.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <optional>

namespace fv::platform {

namespace {

// The page relies on these names; they are the whole bridge.
constexpr std::string_view SCRIPT = R"JS(
// window.ferrovane: the page's only way to the native side.
//   invoke(cmd, args)                -> Promise(result), rejected with the error text (a string)
//   listen(event, handler)           -> Promise(unlisten function); handler({event, payload})
//   dialog.openFolder({title})       -> Promise(path | null)
//   app.getVersion()                 -> Promise(version text)
//   autostart.isEnabled()            -> Promise(boolean)
//   autostart.enable() / disable()   -> Promise(null)
//   window.setFocus()                -> Promise, refused by the window's permissions
// window.alert() shows a native message box and returns at once; the web
// Notification interface shows desktop notifications (permission granted).
(() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.ferrovane;
  if (!channel || window.ferrovane) return;
  const key = '@BRIDGE_KEY@';

  const toText = (error) => {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  };

  // Every call is one message; the answer is {"ok": value} or {"error": text}.
  const post = (message) =>
    channel.postMessage(JSON.stringify(Object.assign({ key }, message))).then(
      (answer) => {
        const parsed = JSON.parse(answer);
        if (Object.prototype.hasOwnProperty.call(parsed, 'error')) throw parsed.error;
        return parsed.ok;
      },
      (error) => { throw toText(error); });

  const service = (name, command, args) =>
    post({ kind: 'service', service: name, command, args: args || {} });

  const listeners = new Map();  // event name -> Set of handlers
  let nextListener = 1;

  const emit = (event, payloadText) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (e) { console.error('ferrovane: bad event payload', e); return; }
    for (const handler of Array.from(handlers)) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__ferrovaneEmit', { value: emit });

  const listen = (event, handler) => {
    if (typeof event !== 'string' || typeof handler !== 'function')
      return Promise.reject('listen expects an event name and a handler');
    const id = nextListener++;
    return service('event', 'listen', { event, id }).then(() => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const wrapped = (e) => handler(e);
      listeners.get(event).add(wrapped);
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        const set = listeners.get(event);
        if (set) { set.delete(wrapped); if (set.size === 0) listeners.delete(event); }
        service('event', 'unlisten', { event, id }).catch(() => {});
      };
    });
  };

  const bridge = {
    invoke: (cmd, args) => post({ kind: 'command', cmd: String(cmd), args: args == null ? {} : args }),
    listen,
    event: { listen },
    dialog: {
      openFolder: (options) => service('dialog', 'open', {
        directory: true,
        title: options && options.title != null ? String(options.title) : null,
      }),
    },
    app: { getVersion: () => service('app', 'version') },
    autostart: {
      isEnabled: () => service('autostart', 'is_enabled'),
      enable: () => service('autostart', 'enable'),
      disable: () => service('autostart', 'disable'),
    },
    window: { setFocus: () => service('window', 'set_focus') },
  };
  Object.freeze(bridge.event); Object.freeze(bridge.dialog); Object.freeze(bridge.app);
  Object.freeze(bridge.autostart); Object.freeze(bridge.window);
  Object.defineProperty(window, 'ferrovane', { value: Object.freeze(bridge), enumerable: true });
})();
)JS";

}  // namespace

bool is_app_uri(std::string_view uri) {
    if (!uri.starts_with(ORIGIN)) return false;
    const std::string_view rest = uri.substr(ORIGIN.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Each of the 16 random bytes gives two digits, high half first, so 0xA7 becomes "a7". The
// hexadecimal alphabet also lets the key stand inside the script's quoted literal without
// escaping.
std::string new_bridge_key() {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string key;
    for (std::uint8_t b : bytes) {
        key.push_back(DIGITS[b >> 4]);
        key.push_back(DIGITS[b & 0x0F]);
    }
    return key;
}

std::string bridge_script(std::string_view key) {
    static constexpr std::string_view PLACEHOLDER = "@BRIDGE_KEY@";
    std::string script(SCRIPT);
    // Replaces the first occurrence only, so the placeholder must not appear earlier in the
    // script, for instance in a comment. It must also be present, because replace throws when find
    // returns npos. The key goes in unescaped and must not contain a quote or backslash.
    script.replace(script.find(PLACEHOLDER), PLACEHOLDER.size(), key);
    return script;
}

Result<BridgeRequest> parse_bridge_message(std::string_view text) {
    auto malformed = [](std::string_view why) {
        return make_error("Malformed bridge message" + std::string(why), ErrorKind::InvalidInput);
    };
    BridgeRequest request;
    // Left empty when the member is absent or is not a text, so both cases meet the same checks
    // after the reading is done.
    std::optional<std::string> kind, cmd, service, command, key;
    bool has_args = false;
    json::Reader reader(text, false);
    // Texts only where a text is expected; anything else there is malformed.
    auto read_text = [&](std::optional<std::string>& out) -> Result<void> {
        // The value still has to be consumed to keep the reader in step. Resetting lets the last
        // of several equal members decide: after "cmd":"a","cmd":5 there is no command name.
        if (auto next = TRY(reader.peek()); next != json::Reader::Kind::String) {
            TRY(reader.skip_value());
            out.reset();
            return ok();
        }
        out = TRY(reader.read_string());
        return ok();
    };
    auto read = reader.read_object("a map", [&](std::string_view member) -> Result<void> {
        if (member == "kind") return read_text(kind);
        if (member == "cmd") return read_text(cmd);
        if (member == "service") return read_text(service);
        if (member == "command") return read_text(command);
        if (member == "key") return read_text(key);
        if (member == "args") {
            // The arguments stay as JSON text, so the command that receives them decides how to
            // read them. Any JSON value is accepted here, not just an object.
            request.args_json = std::string(TRY(reader.read_raw()));
            has_args = true;
            return ok();
        }
        // Unknown members are passed over, so an extra one does not make the message malformed.
        return reader.skip_value();
    });
    // The closing check makes sense only after the object was read in full; otherwise the first
    // error is kept and reported.
    if (read) read = reader.finish();
    if (!read) return malformed(": " + read.error().message);

    // An empty optional equals neither name, so a missing or non-text kind ends as an unknown
    // kind.
    if (kind == "command") {
        request.kind = BridgeRequest::Kind::Command;
        if (!cmd) return malformed(": no command name");
        request.name = std::move(*cmd);
    } else if (kind == "service") {
        request.kind = BridgeRequest::Kind::Service;
        // A service call needs both names: the service and its command. A cmd member is ignored
        // here, just as these two are for a program command.
        if (!service || !command) return malformed(": no service command");
        request.service = std::move(*service);
        request.name = std::move(*command);
    } else {
        return malformed(": unknown kind");
    }
    if (!has_args) request.args_json = "{}";
    // A missing key is not a parse error; it becomes an empty one, which has_bridge_key refuses.
    request.key = key.value_or("");
    return request;
}

bool has_bridge_key(const BridgeRequest& request, std::string_view key) {
    // The lengths must match before the comparison, which reads key.size() bytes from both sides.
    // An empty window key is refused first, or a message without a key would match it.
    if (key.empty() || request.key.size() != key.size()) return false;
    return CRYPTO_memcmp(request.key.data(), key.data(), key.size()) == 0;
}

// The script takes the mere presence of "error" as failure, so exactly one of the two members is
// set. A command without a result can answer {"ok":null}, which resolves the promise with null.
std::string encode_bridge_answer(const Result<nlohmann::ordered_json>& answer) {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    if (answer.has_value())
        envelope["ok"] = answer.value();
    else
        envelope["error"] = answer.error().message;
    // The indent of -1 gives compact text on one line, and non-ASCII characters are written as
    // they are rather than as escapes.
    return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace fv::platform
