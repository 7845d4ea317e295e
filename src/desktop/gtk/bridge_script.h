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
// Long texts cross in pieces (desktop/gtk/webview.h): long arguments are
// sent in slices, as request bodies but the last, which goes with the call
// (a long string member is written a slice at a time); a long answer comes
// as calls of `piece` and a last `settle` with its kind. A long JSON answer
// may come as its changes against the last one the page holds (kind
// "delta"): the new text in pieces, and with the last of them the held
// answer's call id and where its runs lie. `settle` tells the view the call
// id of the long answer the page holds then, or "resend" when it cannot
// join the changes, the call still waiting for its whole answer.
// Both sides keep the last long answer, and `invokeFrom` sends arguments
// as a recipe over it.
#pragma once

#include <string_view>

namespace desktop::gtk {

inline constexpr std::string_view bridge_handler = "vellamor";

inline constexpr std::string_view bridge_script = R"js((() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'vellamor:' || 'vellamorBridge' in window) return;
  const channel = window.webkit.messageHandlers.vellamor;
  const post = channel.postMessage.bind(channel);
  const fetchBody = window.fetch.bind(window);
  const reason = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
  const listeners = new Map();
  const calls = new Map();
  const load = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(16)).join('');
  let last = 0;

  // Arguments whose JSON text is longer than this many characters, or with
  // a string member longer than that, are written and sent in slices. At
  // most `ahead` slices wait to be taken at once: the page writes the next
  // while the view takes the one before, and answers in between.
  const pieceChars = PIECE_CHARS;
  const ahead = PIECES_AHEAD;
  const long = (args) =>
    typeof args === 'object' && args !== null && !Array.isArray(args) && typeof args.toJSON !== 'function' &&
    Object.values(args).some((v) => typeof v === 'string' && v.length > pieceChars);

  // Where a slice of `text` from `at` ends: `pieceChars` on, or the end,
  // never between the two halves of a surrogate pair.
  const sliceEnd = (text, at) => {
    const end = Math.min(at + pieceChars, text.length);
    const unit = text.charCodeAt(end - 1);
    return end < text.length && unit >= 0xd800 && unit <= 0xdbff ? end - 1 : end;
  };

  // The JSON text of `args` as JSON.stringify writes it, in pieces, each
  // with the characters of the long string members written so far: a long
  // member is escaped a slice at a time, so that a backup of 100 MB never
  // holds the page for the whole of it.
  function* write(args) {
    let written = 0;
    let head = '{';
    for (const [key, value] of Object.entries(args)) {
      const comma = head === '{' ? '' : ',';
      if (typeof value !== 'string' || value.length <= pieceChars) {
        const text = JSON.stringify(value);
        if (text !== undefined) head += `${comma}${JSON.stringify(key)}:${text}`;
        continue;
      }
      yield [`${head}${comma}${JSON.stringify(key)}:"`, written];
      for (let at = 0; at < value.length; ) {
        const end = sliceEnd(value, at);
        written += end - at;
        yield [JSON.stringify(value.slice(at, end)).slice(1, -1), written];
        at = end;
      }
      head = '"';
    }
    yield [`${head}}`, written];
  }

  // A JSON text already written, in slices.
  function* slices(text) {
    for (let at = 0; at < text.length; ) {
      const end = sliceEnd(text, at);
      yield [text.slice(at, end), 0];
      at = end;
    }
  }

  // A promise kept in a task of its own, after the tasks already waiting.
  const turns = new MessageChannel();
  const nextTask = () =>
    new Promise((resolve) => {
      turns.port1.addEventListener('message', resolve, { once: true });
      turns.port2.postMessage(null);
    });
  turns.port1.start();

  // One slice of the arguments of call `id`, the `index`th, as the body of
  // a request to the command channel's scheme: the engine hands a body over
  // as its UTF-8 bytes, where a text in a message is copied and converted
  // on its way. A refusal's text is the body of the answer.
  const sendSlice = (id, index, text) =>
    fetchBody(`ipc://localhost/slice/${encodeURIComponent(id)}/${index}`, { method: 'POST', body: text, cache: 'no-store' }).then(
      async (response) => {
        if (!response.ok) throw await response.text();
      },
    );

  // Sends the pieces of call `id` as slices of at least `pieceChars`
  // characters, then the call itself with the last of them, the number of
  // slices before it and the members of `more`; `heard` gets (characters of
  // the long members taken, `total`) after each slice the view has taken,
  // and (total, total) when all are in. Answers the view's reply to the call.
  async function send(name, id, pieces, total, heard, more = {}) {
    const waiting = [];
    let failure;
    let pending = '';
    let written = 0;
    let count = 0;
    const flush = async () => {
      const sent = written;
      const text = pending;
      pending = '';
      waiting.push(
        sendSlice(id, count, text).then(
          () => {
            if (sent < total) heard(sent, total);
          },
          (e) => {
            failure ??= { e };
          },
        ),
      );
      count += 1;
      while (waiting.length >= ahead) await waiting.shift();
      // The page's other tasks run between two slices, even when the view
      // took the earlier ones before the page came back.
      await nextTask();
    };
    for (const [piece, upTo] of pieces) {
      pending += piece;
      written = upTo;
      if (pending.length >= pieceChars) await flush();
      // A refused slice ends the call: nothing more is sent.
      if (failure) throw failure.e;
    }
    // The call goes once every slice is in.
    await Promise.all(waiting);
    if (failure) throw failure.e;
    const reply = await post({ command: name, args: pending, id, slices: count, ...more });
    heard(total, total);
    return reply;
  }

  // A new call of `command`: its id, its name, the promise its answer
  // settles and `fail`, which ends it with an error before any answer.
  const open = (command) => {
    last += 1;
    const id = `${load}-${last}`;
    const result = new Promise((resolve, reject) => calls.set(id, { resolve, reject, era: forgotten }));
    const fail = (e) => {
      const call = calls.get(id);
      calls.delete(id);
      pieces.delete(id);
      call?.reject(reason(e));
    };
    return { id, name: String(command), result, fail };
  };

  // `onSent`, when given, hears (sent, total) after each slice the view has
  // taken: characters of the long string members, and once all is in, total
  // of total (0 of 0 for a call without a long member).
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
    const { id, name, result, fail } = open(command);
    if (text !== undefined) {
      text = String(text);
      if (text.length <= pieceChars) post({ command: name, args: text, id }).then(() => heard(0, 0), fail);
      else send(name, id, slices(text), 0, heard).catch(fail);
      return result;
    }
    const total = Object.values(args).reduce(
      (sum, v) => sum + (typeof v === 'string' && v.length > pieceChars ? v.length : 0),
      0,
    );
    send(name, id, write(args), total, heard).catch(fail);
    return result;
  };

  // The last long answer: its text, the value parsed from it and the id of
  // the call it answered. A long answer (a whole memory runs to 20 MB) is
  // often the very text received just before: the memory loaded again after
  // a capture was stored, or refreshed unchanged. The value parsed then is
  // handed out again, so the page neither parses it nor draws anything from
  // it twice; the page never changes an answer in place. The view keeps the
  // same answer under the same id. `forget` drops it, here and in the view
  // (a lock: the page keeps nothing of the memory), and an answer to a call
  // made before that is not kept.
  let lastLong = null;
  let forgotten = 0;
  const parseLong = (text, era, id) => {
    if (lastLong !== null && lastLong.text === text) {
      if (era === forgotten) lastLong.id = id;
      return lastLong.value;
    }
    const value = JSON.parse(text);
    if (era === forgotten) lastLong = { text, value, id };
    return value;
  };
  const forget = () => {
    forgotten += 1;
    lastLong = null;
    post({ forget: true }).catch(() => {});
  };

  // The text of an answer given as changes against `held`: for each step
  // ("from,copied,added" in `runs`), `copied` characters of `held` from
  // `from`, then the next `added` ones of `added`; null when they do not
  // fit. The texts are ASCII, a character a byte.
  const rebuild = (held, runs, added) => {
    const n = runs === '' ? [] : String(runs).split(',').map(Number);
    if (n.length % 3 !== 0) return null;
    const parts = [];
    let at = 0;
    for (let i = 0; i < n.length; i += 3) {
      const [from, copied, more] = [n[i], n[i + 1], n[i + 2]];
      if (!(from >= 0 && copied >= 0 && more >= 0 && from + copied <= held.length && at + more <= added.length)) return null;
      if (copied > 0) parts.push(held.slice(from, from + copied));
      if (more > 0) parts.push(added.slice(at, at + more));
      at += more;
    }
    return at === added.length ? parts.join('') : null;
  };

  // That last long answer, which the view holds too, under the same id.
  const held = () => (lastLong === null ? null : { id: lastLong.id, text: lastLong.text, value: lastLong.value });

  // A call whose arguments' JSON text is given by `recipe`: its `parts` are
  // new text and runs [start, end) of the text of the last long answer,
  // named by `recipe.held`, the id it came with. The view rebuilds the text
  // from its own copy of that answer (desktop/gtk/recipe.h), so a whole
  // memory saved with one record changed sends little more than that
  // record. When either side no longer holds that answer, `args` go whole,
  // and the page sees no difference.
  const invokeFrom = (command, args, recipe) => {
    const answer = lastLong;
    const parts = typeof recipe === 'object' && recipe !== null && Array.isArray(recipe.parts) ? recipe.parts : null;
    if (answer === null || parts === null || recipe.held !== answer.id) return invoke(command, args);
    // The header: the units of new text before each run, the run's start
    // and length, and the units of new text after the last.
    const numbers = [];
    const texts = [];
    let units = 0;
    for (const part of parts) {
      if (typeof part === 'string') {
        texts.push(part);
        units += part.length;
        continue;
      }
      const [start, end] = Array.isArray(part) ? part : [];
      if (!Number.isInteger(start) || !Number.isInteger(end) || start < 0 || end < start || end > answer.text.length) {
        return invoke(command, args);
      }
      numbers.push(units, start, end - start);
      units = 0;
    }
    numbers.push(units);
    const text = `${numbers.join(',')}\n${texts.join('')}`;
    const { id, name, result, fail } = open(command);
    const taken = (reply) => {
      if (reply !== false) return;
      // The view holds another answer, or none: nothing ran.
      const call = calls.get(id);
      calls.delete(id);
      if (call) invoke(command, args).then(call.resolve, call.reject);
    };
    const more = { held: answer.id };
    const sent =
      text.length <= pieceChars
        ? post({ command: name, args: text, id, ...more })
        : send(name, id, slices(text), 0, () => {}, more);
    sent.then(taken, fail);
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
  // With `kind` "delta", `text` is the last piece of the new text, `base`
  // the call id of the held answer and `runs` the steps.
  const settle = (id, ok, text, kind, base, runs) => {
    const call = calls.get(id);
    const before = pieces.get(id) ?? [];
    pieces.delete(id);
    const held = () => lastLong?.id ?? '';
    if (!call) return held();
    if (ok && kind === 'delta') {
      const whole = lastLong !== null && lastLong.id === base ? rebuild(lastLong.text, runs, [...before, text].join('')) : null;
      // The call waits for its whole answer.
      if (whole === null) return 'resend';
      calls.delete(id);
      try {
        call.resolve(parseLong(whole, call.era, id));
      } catch (e) {
        call.reject(reason(e));
      }
      return held();
    }
    calls.delete(id);
    if (!ok) {
      call.reject(String(text));
      return held();
    }
    try {
      if (kind === 'string') call.resolve([...before, JSON.parse(`"${text}"`)].join(''));
      else if (kind === 'json') call.resolve(parseLong([...before, text].join(''), call.era, id));
      else call.resolve(JSON.parse(text));
    } catch (e) {
      call.reject(reason(e));
    }
    return held();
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
    value: Object.freeze({ invoke, invokeFrom, held, listen, deliver, piece, settle, forget }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
)js";

// Where the view writes the size of the page's slices, in characters, and
// how many may wait to be taken at once.
inline constexpr std::string_view piece_marker = "PIECE_CHARS";
inline constexpr std::string_view ahead_marker = "PIECES_AHEAD";

// The body of the function call that hands an event to the bridge; `name`
// and `payload` are its arguments.
inline constexpr std::string_view deliver_call = "window.vellamorBridge?.deliver(name, payload);";

// The bodies of the function calls that hand a call's result to the bridge:
// `id` is the call's, `text` the command's JSON or its error text.
inline constexpr std::string_view resolve_call = "window.vellamorBridge?.settle(id, true, text);";
// A piece of a long answer (`kind` "json", or "string" for the inside of an
// answer that is one JSON string), and the last one.
inline constexpr std::string_view piece_call = "window.vellamorBridge?.piece(id, text, kind);";
inline constexpr std::string_view last_piece_call = "return window.vellamorBridge?.settle(id, true, text, kind);";
// The last call of a long answer given as changes: `base` is the held
// answer's call id, `runs` the steps.
inline constexpr std::string_view changes_call =
    "return window.vellamorBridge?.settle(id, true, text, 'delta', base, runs);";
// What the last call of changes returns when the page cannot join them.
inline constexpr std::string_view resend_answer = "resend";
inline constexpr std::string_view reject_call = "window.vellamorBridge?.settle(id, false, text);";
// The scheme of the command channel, which the window's content policy lets
// the page connect to, and where the page sends the slices of long
// arguments: "<call id>/<index>".
inline constexpr std::string_view channel_scheme = "ipc";
inline constexpr std::string_view slice_path = "/slice/";

}  // namespace desktop::gtk
