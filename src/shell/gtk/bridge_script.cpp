/*
 * Builds the JavaScript that links the page with the program. One function fills a script template
 * with the message handler's name, the launch's token, the bound method names and the broadcast
 * event's name; the other writes a statement that calls the `_deliver` function which that script
 * defines. Values enter as JSON literals, so quotes in them cannot break the syntax.
 */
#include "shell/gtk/bridge_script.h"

#include "base/json/value.h"
#include "shell/desktop.h"

namespace shell {

namespace {

// A JSON text is a JavaScript literal too; the writer escapes '<', so no part of it can
// close a script element around it.
std::string literal(const base::json::Value& v) { return v.to_string(); }

// The script does nothing without the message handler or when `window.varnic` already exists.
// Calls, emits and file offers share `send`, which adds the token and turns a reply without `ok`
// into a rejection; `emit` swallows that rejection. Listeners sit in a Set per event, so adding
// one function twice still calls it once. `_deliver` walks a copy of the set, so listeners may
// unsubscribe while it runs, and one that throws does not stop the rest.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[HANDLER];
  if (!handler || Object.prototype.hasOwnProperty.call(window, "varnic")) return;
  const token = TOKEN;
  const names = NAMES;
  const listeners = new Map();
  const send = (message) =>
    handler.postMessage(JSON.stringify(Object.assign({ token: token }, message))).then((text) => {
      const reply = JSON.parse(text);
      if (!reply.ok) throw reply.error;
      return reply.result;
    });
  const call = (name, ...args) => send({ kind: "call", name: String(name), args: args });
  const api = {
    call: call,
    // The one-time offer of a file the user chose in this window's chooser, for a request that
    // names it in place of its body; null for any other file.
    chosenFile(file) {
      return send({ kind: "chosen", name: String(file.name), size: Number(file.size) });
    },
    emit(name, data) {
      send({ kind: "emit", name: String(name), data: data === undefined ? null : data }).catch(() => {});
    },
    on(name, fn) {
      name = String(name);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => api.off(name, fn);
    },
    off(name, fn) {
      const set = listeners.get(String(name));
      if (set) set.delete(fn);
    },
  };
  for (const name of names) api[name] = (...args) => call(name, ...args);
  Object.defineProperty(api, "_deliver", {
    value(name, data) {
      if (name === BROADCAST_EVENT && data !== null && typeof data === "object" && typeof data.channel === "string") {
        try {
          const channel = new BroadcastChannel(data.channel);
          channel.postMessage(data.message);
          channel.close();
        } catch (e) {
          console.error(e);
        }
      }
      const set = listeners.get(name);
      if (!set) return;
      for (const fn of [...set]) {
        try {
          fn(data);
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  Object.defineProperty(window, "varnic", { value: Object.freeze(api) });
})();
)JS";

// Replaces the first match only, case-sensitively, so a placeholder must stand once in the script
// and not appear earlier, even in its comments.
void replace(std::string& text, std::string_view key, const std::string& value) {
  auto at = text.find(key);
  if (at != std::string::npos) text.replace(at, key.size(), value);
}

}  // namespace

std::string bridge_script(std::string_view token, const std::vector<std::string>& method_names) {
  std::string out(kScript);
  base::json::Array names(method_names.begin(), method_names.end());
  replace(out, "HANDLER", literal(base::json::Value(kBridgeHandlerName)));
  replace(out, "TOKEN", literal(base::json::Value(token)));
  replace(out, "NAMES", literal(base::json::Value(std::move(names))));
  replace(out, "BROADCAST_EVENT", literal(base::json::Value(kBroadcastEvent)));
  return out;
}

// Only the name is escaped here; the data is spliced in as code. Name "tick" with data {"n":1}
// gives window.varnic && window.varnic._deliver("tick", {"n":1}); which does nothing where the
// bridge is not defined.
std::string bridge_delivery(std::string_view name, std::string_view data_json) {
  return "window.varnic && window.varnic._deliver(" + literal(base::json::Value(name)) + ", " +
         std::string(data_json) + ");";
}

}  // namespace shell
