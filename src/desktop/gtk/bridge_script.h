// The script injected at the start of every top-frame app page: the bridge
// object `window.vellamorBridge` (desktop/gtk/webview.h tells its contract).
//
// Arguments travel as one JSON text and results come back as one, so the
// page's values cross the channel exactly as JSON.stringify writes them. The
// channel is captured before any page script runs, and the bridge object can
// be neither replaced nor changed by the page.
//
// A call's message is answered at once (null: taken, or the refusal's text);
// its result comes later as a call of `settle` with the call's id. The
// engine's script values live in a context it throws away after ten idle
// seconds: a result built, minutes later, in the context its call arrived in
// would be sent from a context the engine no longer uses, and tearing the two
// down crashes the program. A function call with plain arguments builds its
// values in the engine's context of the moment. Ids carry a random prefix
// drawn per page load, so a result meant for a page that was reloaded since
// settles nothing.
#pragma once

#include <string_view>

namespace desktop::gtk {

inline constexpr std::string_view bridge_handler = "vellamor";

inline constexpr std::string_view bridge_script = R"js((() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'vellamor:' || 'vellamorBridge' in window) return;
  const channel = window.webkit.messageHandlers.vellamor;
  const post = channel.postMessage.bind(channel);
  const reason = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
  const listeners = new Map();
  const calls = new Map();
  const load = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(16)).join('');
  let last = 0;

  const invoke = (command, args) => {
    let text;
    try {
      text = args === undefined || args === null ? '{}' : JSON.stringify(args);
    } catch (e) {
      return Promise.reject(reason(e));
    }
    last += 1;
    const id = `${load}-${last}`;
    const result = new Promise((resolve, reject) => calls.set(id, { resolve, reject }));
    post({ command: String(command), args: String(text), id }).catch((e) => {
      const call = calls.get(id);
      calls.delete(id);
      call?.reject(reason(e));
    });
    return result.then((reply) => JSON.parse(reply));
  };

  const settle = (id, ok, text) => {
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    if (ok) call.resolve(text);
    else call.reject(String(text));
  };

  const listen = (event, handler) => {
    const name = String(event);
    const entry = { handler };
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    return Promise.resolve(() => {
      listeners.get(name)?.delete(entry);
    });
  };

  const deliver = (event, payloadText) => {
    const entries = listeners.get(event);
    if (!entries) return;
    const payload = JSON.parse(payloadText);
    for (const entry of [...entries]) {
      try {
        entry.handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };

  Object.defineProperty(window, 'vellamorBridge', {
    value: Object.freeze({ invoke, listen, deliver, settle }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
)js";

// The body of the function call that hands an event to the bridge; `name`
// and `payload` are its arguments.
inline constexpr std::string_view deliver_call = "window.vellamorBridge?.deliver(name, payload);";

// The bodies of the function calls that hand a call's result to the bridge:
// `id` is the call's, `text` the command's JSON or its error text.
inline constexpr std::string_view resolve_call = "window.vellamorBridge?.settle(id, true, text);";
inline constexpr std::string_view reject_call = "window.vellamorBridge?.settle(id, false, text);";

}  // namespace desktop::gtk
