/*
 * Builds the JavaScript that gives the page one object for calling the back end and hearing its
 * events. The script is two constant pieces with the invoke key spliced between them. Calls go
 * through the native function captured at the start when there is one, and otherwise by POST to
 * the custom scheme with the key in a header. Listening is itself a call: the id it returns files
 * the handler under its event, where delivery from the back end finds it.
 */
#include "platform/linux/bridge_script.h"

#include <nlohmann/json.hpp>

namespace mirelo::linux_shell {
namespace {

// window.__MIRELO__ is defined once, frozen and not configurable, so the page can neither
// replace it nor read the key out of it.
constexpr std::string_view SCRIPT_HEAD = "(() => {\n  const KEY = ";
// The leading semicolon ends the KEY statement that the head leaves open. Both transports reject
// with a string, so callers handle failures alike. A handler is filed after the back end has
// answered with its id, so an event delivered before that does not reach it. Delivery loops over a
// copy of the handlers, which lets one of them stop listening meanwhile.
constexpr std::string_view SCRIPT_BODY = R"JS(;
  const ENDPOINT = 'mirelo://localhost/ipc/';
  // The program's web-process extension hands a whole call over as one message; the page's own
  // scripts never see it. Without it, calls go through the URI scheme.
  const NATIVE = typeof window.__MIRELO_NATIVE__ === 'function' ? window.__MIRELO_NATIVE__ : null;
  delete window.__MIRELO_NATIVE__;
  const handlers = new Map();
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  function invokeNative(command, type, body) {
    return new Promise((resolve, reject) => {
      NATIVE(command, KEY, type, body, (ok, contentType, value) => {
        if (!ok) return reject(String(value));
        if (contentType.startsWith('application/octet-stream')) return resolve(value);
        try {
          resolve(JSON.parse(value));
        } catch (e) {
          reject(String(e && e.message ? e.message : e));
        }
      });
    });
  }
  async function invoke(command, args) {
    let body;
    let type;
    if (isBytes(args)) {
      body = args;
      type = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      type = 'application/json';
    }
    if (NATIVE) return invokeNative(command, type, body);
    let response;
    try {
      response = await fetch(ENDPOINT + encodeURIComponent(command), {
        method: 'POST',
        headers: { 'Content-Type': type, 'Mirelo-Invoke-Key': KEY },
        body,
      });
    } catch (e) {
      throw String(e && e.message ? e.message : e);
    }
    if (!response.ok) throw await response.text();
    const contentType = response.headers.get('Content-Type') || '';
    if (contentType.startsWith('application/octet-stream')) return await response.arrayBuffer();
    return await response.json();
  }
  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', { event });
    let forEvent = handlers.get(event);
    if (!forEvent) handlers.set(event, (forEvent = new Map()));
    forEvent.set(id, handler);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      forEvent.delete(id);
      invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }
  function deliver(event, payload) {
    const forEvent = handlers.get(event);
    if (!forEvent) return;
    for (const handler of [...forEvent.values()]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, '__MIRELO__', {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view invoke_key) {
  std::string script(SCRIPT_HEAD);
  // Dumping the key as JSON yields a quoted, escaped literal: a"b is spliced in as "a\"b". Bytes
  // that are not valid UTF-8 make dump throw.
  script += nlohmann::json(std::string(invoke_key)).dump();
  script += SCRIPT_BODY;
  return script;
}

}  // namespace mirelo::linux_shell
