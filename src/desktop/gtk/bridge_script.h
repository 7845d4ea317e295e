// The script injected at the start of every top-frame app page: the bridge
// object `window.vellamorBridge` (desktop/gtk/webview.h tells its contract).
//
// Arguments travel as one JSON text and results come back as one, so the
// page's values cross the channel exactly as JSON.stringify writes them. The
// channel is captured before any page script runs, and the bridge object can
// be neither replaced nor changed by the page.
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

  const invoke = (command, args) => {
    let text;
    try {
      text = args === undefined || args === null ? '{}' : JSON.stringify(args);
    } catch (e) {
      return Promise.reject(reason(e));
    }
    return post({ command: String(command), args: String(text) }).then(
      (reply) => JSON.parse(reply),
      (e) => {
        throw reason(e);
      },
    );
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
    value: Object.freeze({ invoke, listen, deliver }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
)js";

// The body of the function call that hands an event to the bridge; `name`
// and `payload` are its arguments.
inline constexpr std::string_view deliver_call = "window.vellamorBridge?.deliver(name, payload);";

}  // namespace desktop::gtk
