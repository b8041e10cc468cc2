#include "platform/bridge.hpp"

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

  const toText = (error) => {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  };

  // Every call is one message; the answer is {"ok": value} or {"error": text}.
  const post = (message) =>
    channel.postMessage(JSON.stringify(message)).then(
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

std::string_view bridge_script() {
    return SCRIPT;
}

Result<BridgeRequest> parse_bridge_message(std::string_view text) {
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return make_error("Malformed bridge message", ErrorKind::InvalidInput);

    BridgeRequest request;
    const auto kind = message.value("kind", std::string());
    if (kind == "command") {
        request.kind = BridgeRequest::Kind::Command;
        if (!message.contains("cmd") || !message["cmd"].is_string())
            return make_error("Malformed bridge message: no command name", ErrorKind::InvalidInput);
        request.name = message["cmd"].get<std::string>();
    } else if (kind == "service") {
        request.kind = BridgeRequest::Kind::Service;
        if (!message.contains("service") || !message["service"].is_string() ||
            !message.contains("command") || !message["command"].is_string())
            return make_error("Malformed bridge message: no service command",
                              ErrorKind::InvalidInput);
        request.service = message["service"].get<std::string>();
        request.name = message["command"].get<std::string>();
    } else {
        return make_error("Malformed bridge message: unknown kind", ErrorKind::InvalidInput);
    }
    if (message.contains("args")) request.args = std::move(message["args"]);
    return request;
}

std::string encode_bridge_answer(const Result<nlohmann::ordered_json>& answer) {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    if (answer.has_value())
        envelope["ok"] = answer.value();
    else
        envelope["error"] = answer.error().message;
    return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string encode_bridge_text_answer(const Result<std::string>& answer) {
    if (!answer.has_value())
        return encode_bridge_answer(Result<nlohmann::ordered_json>(answer.error()));
    std::string envelope;
    envelope.reserve(answer.value().size() + 8);
    envelope += "{\"ok\":";
    envelope += answer.value();
    envelope += '}';
    return envelope;
}

}  // namespace fv::platform
