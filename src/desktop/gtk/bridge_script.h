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
//
// Long texts cross in pieces (desktop/gtk/webview.h): arguments with a long
// string member are written a slice at a time and sent as messages marked
// `more`; a long answer comes as calls of `piece` and a last `settle` with
// its kind.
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

  // Arguments with a string member longer than this many characters are
  // written and sent in pieces, each taken before the next is written.
  const pieceChars = PIECE_CHARS;
  const long = (args) =>
    typeof args === 'object' && args !== null && !Array.isArray(args) && typeof args.toJSON !== 'function' &&
    Object.values(args).some((v) => typeof v === 'string' && v.length > pieceChars);

  // The JSON text of `args` as JSON.stringify writes it, in pieces: a long
  // string member is escaped a slice at a time, so that a backup of 100 MB
  // never holds the page for the whole of it. `done` hears the characters of
  // the long members written so far.
  function* write(args, done) {
    let written = 0;
    let head = '{';
    for (const [key, value] of Object.entries(args)) {
      const comma = head === '{' ? '' : ',';
      if (typeof value !== 'string' || value.length <= pieceChars) {
        const text = JSON.stringify(value);
        if (text !== undefined) head += `${comma}${JSON.stringify(key)}:${text}`;
        continue;
      }
      yield `${head}${comma}${JSON.stringify(key)}:"`;
      for (let at = 0; at < value.length; ) {
        let end = Math.min(at + pieceChars, value.length);
        // Never between the two halves of a surrogate pair.
        const unit = value.charCodeAt(end - 1);
        if (end < value.length && unit >= 0xd800 && unit <= 0xdbff) end -= 1;
        written += end - at;
        done(written);
        yield JSON.stringify(value.slice(at, end)).slice(1, -1);
        at = end;
      }
      head = '"';
    }
    yield `${head}}`;
  }

  // `onSent`, when given, hears (sent, total) after each slice the view has
  // taken: characters of the long members, and once all is in, total of
  // total (0 of 0 for a call without a long member).
  const invoke = (command, args, onSent) => {
    const heard = (sent, total) => {
      try {
        if (typeof onSent === 'function') onSent(sent, total);
      } catch (e) {
        console.error(e);
      }
    };
    let text;
    if (!long(args)) {
      try {
        text = args === undefined || args === null ? '{}' : JSON.stringify(args);
      } catch (e) {
        return Promise.reject(reason(e));
      }
    }
    last += 1;
    const id = `${load}-${last}`;
    const name = String(command);
    const result = new Promise((resolve, reject) => calls.set(id, { resolve, reject }));
    const fail = (e) => {
      const call = calls.get(id);
      calls.delete(id);
      pieces.delete(id);
      call?.reject(reason(e));
    };
    if (text !== undefined || !long(args)) {
      post({ command: name, args: String(text), id }).then(() => heard(0, 0), fail);
      return result;
    }
    const total = Object.values(args).reduce(
      (sum, v) => sum + (typeof v === 'string' && v.length > pieceChars ? v.length : 0),
      0,
    );
    (async () => {
      let pending = '';
      let written = 0;
      let taken = 0;
      for (const piece of write(args, (n) => (written = n))) {
        pending += piece;
        if (pending.length >= pieceChars) {
          // Taken before the next piece is written; the page answers meanwhile.
          const sent = written;
          await post({ command: name, args: pending, id, more: true });
          pending = '';
          if (sent > taken && sent < total) heard((taken = sent), total);
        }
      }
      await post({ command: name, args: pending, id });
      heard(total, total);
    })().catch(fail);
    return result;
  };

  // The pieces of long answers, by call id, until their last one comes.
  const pieces = new Map();
  const piece = (id, text, kind) => {
    const call = calls.get(id);
    if (!call) return;
    if (!pieces.has(id)) pieces.set(id, []);
    try {
      // The inside of a JSON string is read piece by piece, as it comes.
      pieces.get(id).push(kind === 'string' ? JSON.parse(`"${text}"`) : text);
    } catch (e) {
      // A piece that cannot be read fails the call; no later piece is kept.
      calls.delete(id);
      pieces.delete(id);
      call.reject(reason(e));
    }
  };

  // The answer of call `id`: its whole JSON text, or with `kind` the last
  // piece of it; or, when not `ok`, the error text.
  const settle = (id, ok, text, kind) => {
    const call = calls.get(id);
    const before = pieces.get(id) ?? [];
    pieces.delete(id);
    if (!call) return;
    calls.delete(id);
    if (!ok) {
      call.reject(String(text));
      return;
    }
    try {
      if (kind === 'string') call.resolve([...before, JSON.parse(`"${text}"`)].join(''));
      else if (kind === 'json') call.resolve(JSON.parse([...before, text].join('')));
      else call.resolve(JSON.parse(text));
    } catch (e) {
      call.reject(reason(e));
    }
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
    value: Object.freeze({ invoke, listen, deliver, piece, settle }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
)js";

// Where the view writes the size of the page's pieces, in characters.
inline constexpr std::string_view piece_marker = "PIECE_CHARS";

// The body of the function call that hands an event to the bridge; `name`
// and `payload` are its arguments.
inline constexpr std::string_view deliver_call = "window.vellamorBridge?.deliver(name, payload);";

// The bodies of the function calls that hand a call's result to the bridge:
// `id` is the call's, `text` the command's JSON or its error text.
inline constexpr std::string_view resolve_call = "window.vellamorBridge?.settle(id, true, text);";
// A piece of a long answer (`kind` "json", or "string" for the inside of an
// answer that is one JSON string), and the last one.
inline constexpr std::string_view piece_call = "window.vellamorBridge?.piece(id, text, kind);";
inline constexpr std::string_view last_piece_call = "window.vellamorBridge?.settle(id, true, text, kind);";
inline constexpr std::string_view reject_call = "window.vellamorBridge?.settle(id, false, text);";

}  // namespace desktop::gtk
