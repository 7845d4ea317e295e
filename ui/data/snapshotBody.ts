// The body of a `save_snapshot` written from the answer the page holds.
// A save sends the whole memory (20 MB at 10,000 records) although the
// editor changed one record: writing it with JSON.stringify and turning that
// text into bytes costs the page more than half a second. The records the
// save shares with the last long answer (the very objects parsed from it)
// are sent as that answer's own bytes instead; only what changed is written.
// The server reads the body as JSON, so the bytes it gets parse to the same
// snapshot JSON.stringify would have sent.
//
// This rests on what ./host/answers.ts rests on: the page never changes a
// parsed answer in place. As a guard, each shared record is checked against
// the id its bytes hold under their own "id" key (noted when the answer's
// layout is read); a record that does not match is written afresh.

import type { ArgumentRecipe, HeldAnswer } from "../host/modes";

/** Where the members of the answer's `data` object lie in its bytes, and the elements of those that are arrays. */
export interface AnswerLayout {
  /** The bytes of the whole answer (the envelope `{"ok":true,"data":{…}}`). */
  bytes: Uint8Array<ArrayBuffer>;
  /**
   * The answer as the browser received it, when known: a request made of its
   * slices refers to it instead of copying 20 MB into a new Blob.
   */
  body?: Blob;
  /**
   * Each member of `data`: the range of its value, and for an array its
   * elements' ranges and where the value of each element's own "id" key
   * starts (its opening quote; -1 for an element without one).
   */
  members: Map<string, { start: number; end: number; starts?: Int32Array; ends?: Int32Array; ids?: Int32Array }>;
}

const quote = 0x22;
const backslash = 0x5c;

const isSpace = (b: number) => b === 0x20 || b === 0x0a || b === 0x0d || b === 0x09;

class Bad extends Error {}

function skipSpace(bytes: Uint8Array, at: number): number {
  while (at < bytes.length && isSpace(bytes[at])) at++;
  return at;
}

/** The index just past the string whose opening quote is at `at`. */
function stringEnd(bytes: Uint8Array, at: number): number {
  let from = at + 1;
  for (;;) {
    const q = bytes.indexOf(quote, from);
    if (q < 0) throw new Bad();
    // A quote preceded by an odd number of backslashes is escaped.
    let slashes = 0;
    while (bytes[q - 1 - slashes] === backslash) slashes++;
    if (slashes % 2 === 0) return q + 1;
    from = q + 1;
  }
}

/** The index just past the JSON value that starts at `at` (no space before it). */
function valueEnd(bytes: Uint8Array, at: number): number {
  const first = bytes[at];
  if (first === quote) return stringEnd(bytes, at);
  if (first !== 0x7b && first !== 0x5b) {
    // A number, true, false or null: up to the next delimiter.
    let i = at;
    while (i < bytes.length) {
      const b = bytes[i];
      if (b === 0x2c || b === 0x7d || b === 0x5d || isSpace(b)) break;
      i++;
    }
    if (i === at) throw new Bad();
    return i;
  }
  let depth = 0;
  let i = at;
  while (i < bytes.length) {
    const b = bytes[i];
    if (b === quote) {
      i = stringEnd(bytes, i);
      continue;
    }
    if (b === 0x7b || b === 0x5b) depth++;
    else if (b === 0x7d || b === 0x5d) {
      depth--;
      if (depth === 0) return i + 1;
    }
    i++;
  }
  throw new Bad();
}

/** Set by `elementEnd`: where the value of the element's own "id" key starts, -1 when it has none. */
let ownIdAt = -1;

/**
 * `valueEnd` for an element of an array, noting in `ownIdAt` where its own
 * "id" (a key of the element itself, not of a record nested in it) holds
 * its string, so that a save can check the element by that id alone.
 */
function elementEnd(bytes: Uint8Array, at: number): number {
  ownIdAt = -1;
  if (bytes[at] !== 0x7b) return valueEnd(bytes, at);
  let depth = 0;
  let i = at;
  while (i < bytes.length) {
    const b = bytes[i];
    if (b === quote) {
      const end = stringEnd(bytes, i);
      // "id" directly in the element, followed by a colon: a key, not a value.
      if (depth === 1 && end - i === 4 && bytes[i + 1] === 0x69 && bytes[i + 2] === 0x64 && ownIdAt < 0) {
        let k = skipSpace(bytes, end);
        if (bytes[k] === 0x3a) {
          k = skipSpace(bytes, k + 1);
          if (bytes[k] === quote) ownIdAt = k;
        }
      }
      i = end;
      continue;
    }
    if (b === 0x7b || b === 0x5b) depth++;
    else if (b === 0x7d || b === 0x5d) {
      depth--;
      if (depth === 0) return i + 1;
    }
    i++;
  }
  throw new Bad();
}

const keyDecoder = new TextDecoder();

/**
 * Reads the members of the object whose "{" is at `at` into `members`, each
 * array element by element, yielding now and then; answers the index just
 * past the object.
 */
function* dataSteps(bytes: Uint8Array<ArrayBuffer>, at: number, members: AnswerLayout["members"]): Generator<void, number> {
  let i = skipSpace(bytes, at + 1);
  if (bytes[i] === 0x7d) i += 1;
  else
    for (;;) {
      if (bytes[i] !== quote) throw new Bad();
      const nameEnd = stringEnd(bytes, i);
      const name = JSON.parse(keyDecoder.decode(bytes.subarray(i, nameEnd))) as string;
      i = skipSpace(bytes, nameEnd);
      if (bytes[i] !== 0x3a) throw new Bad();
      const from = skipSpace(bytes, i + 1);
      if (bytes[from] !== 0x5b) {
        i = valueEnd(bytes, from);
        members.set(name, { start: from, end: i });
      } else {
        const starts: number[] = [];
        const ends: number[] = [];
        const ids: number[] = [];
        i = skipSpace(bytes, from + 1);
        if (bytes[i] !== 0x5d) {
          for (;;) {
            starts.push(i);
            const end = elementEnd(bytes, i);
            ends.push(end);
            ids.push(ownIdAt);
            if (starts.length % 256 === 0) yield;
            i = skipSpace(bytes, end);
            if (bytes[i] === 0x5d) break;
            if (bytes[i] !== 0x2c) throw new Bad();
            i = skipSpace(bytes, i + 1);
          }
        }
        i += 1;
        members.set(name, {
          start: from,
          end: i,
          starts: Int32Array.from(starts),
          ends: Int32Array.from(ends),
          ids: Int32Array.from(ids),
        });
      }
      i = skipSpace(bytes, i);
      if (bytes[i] === 0x7d) {
        i += 1;
        break;
      }
      if (bytes[i] !== 0x2c) throw new Bad();
      i = skipSpace(bytes, i + 1);
    }
  return i;
}

/**
 * The steps of reading an answer's layout: the generator yields now and then
 * (every few hundred elements) so that a caller may pause between steps, and
 * returns the layout, or null when the bytes are not such an answer. With
 * `bare`, the bytes are the `data` object itself, as the window hands its
 * answers over.
 */
function* layoutSteps(bytes: Uint8Array<ArrayBuffer>, bare = false): Generator<void, AnswerLayout | null> {
  const members: AnswerLayout["members"] = new Map();
  try {
    let i = skipSpace(bytes, 0);
    if (bytes[i] !== 0x7b) return null;
    if (bare) {
      i = yield* dataSteps(bytes, i, members);
      // Nothing but the object, space aside.
      return skipSpace(bytes, i) === bytes.length ? { bytes, members } : null;
    }
    i = skipSpace(bytes, i + 1);
    if (bytes[i] === 0x7d) return null;
    let found = false;
    // The envelope's members, `data` read member by member and element by element.
    for (;;) {
      if (bytes[i] !== quote) throw new Bad();
      const keyEnd = stringEnd(bytes, i);
      const key = JSON.parse(keyDecoder.decode(bytes.subarray(i, keyEnd))) as string;
      i = skipSpace(bytes, keyEnd);
      if (bytes[i] !== 0x3a) throw new Bad();
      i = skipSpace(bytes, i + 1);
      if (key !== "data" || bytes[i] !== 0x7b) {
        i = valueEnd(bytes, i);
      } else {
        found = true;
        members.clear();
        i = yield* dataSteps(bytes, i, members);
      }
      i = skipSpace(bytes, i);
      if (bytes[i] === 0x7d) break;
      if (bytes[i] !== 0x2c) throw new Bad();
      i = skipSpace(bytes, i + 1);
    }
    return found ? { bytes, members } : null;
  } catch (failure) {
    if (failure instanceof Bad) return null;
    throw failure;
  }
}

/**
 * The layout of an answer's bytes whose `data` is an object (a snapshot);
 * null when the bytes are not such an answer. With `bare`, the bytes are
 * the object itself.
 */
export function answerLayout(bytes: Uint8Array<ArrayBuffer>, bare = false): AnswerLayout | null {
  const steps = layoutSteps(bytes, bare);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

/** A pause that lets the page answer input and draw before the next part of a long reading. */
export const pause = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

/** How long one part of a reading runs before it pauses. */
const partMs = 8;

/** `answerLayout`, read in parts of a few milliseconds with a pause between them. */
export async function answerLayoutInParts(
  bytes: Uint8Array<ArrayBuffer>,
  wait: () => Promise<void> = pause,
  bare = false,
): Promise<AnswerLayout | null> {
  const steps = layoutSteps(bytes, bare);
  let since = performance.now();
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
    if (performance.now() - since >= partMs) {
      await wait();
      since = performance.now();
    }
  }
}

/** Whether the element whose own id starts at `idAt` (-1: it has none) is the record `value` (by its id, for a record that has one). */
function sameRecord(layout: AnswerLayout, idAt: number, value: unknown): boolean {
  const id = typeof value === "object" && value !== null ? (value as { id?: unknown }).id : undefined;
  if (typeof id !== "string") return true;
  return idAt >= 0 && sameText(layout.bytes, idAt, id);
}

/**
 * Whether the string whose quote is at `at` in `bytes` is `text`. Ids are
 * ASCII and written unescaped, and are compared byte by byte; any other
 * text is decoded.
 */
function sameText(bytes: Uint8Array, at: number, text: string): boolean {
  let k = 0;
  for (; k < text.length; k++) {
    const c = text.charCodeAt(k);
    if (c >= 0x80 || c === quote || c === backslash || c < 0x20) break;
    if (bytes[at + 1 + k] !== c) {
      // A differing byte that starts an escape may still spell the same text.
      if (bytes[at + 1 + k] === backslash) break;
      return false;
    }
  }
  if (k === text.length && bytes[at + 1 + k] === quote) return true;
  if (k === text.length) return false;
  try {
    return JSON.parse(keyDecoder.decode(bytes.subarray(at, stringEnd(bytes, at)))) === text;
  } catch {
    return false;
  }
}


/** The answer's bytes from `start` to `end`: a slice of the received body when there is one, not a copy. */
const piece = (layout: AnswerLayout, start: number, end: number): BlobPart =>
  layout.body ? layout.body.slice(start, end) : layout.bytes.subarray(start, end);

/** The parts of an array: runs of elements shared with the answer's array as its bytes, the rest written. */
function arrayParts(
  parts: BlobPart[],
  value: unknown[],
  held: unknown[],
  layout: AnswerLayout,
  starts: Int32Array,
  ends: Int32Array,
  ids: Int32Array,
): void {
  parts.push("[");
  let index: Map<unknown, number> | null = null;
  let next = 0;
  let i = 0;
  while (i < value.length) {
    if (i > 0) parts.push(",");
    const item = value[i];
    // The arrays a save makes keep the answer's order: look ahead first.
    let j = -1;
    if (typeof item === "object" && item !== null) {
      for (let k = next; k < held.length && k < next + 64; k++) {
        if (held[k] === item) {
          j = k;
          break;
        }
      }
      if (j < 0) {
        index ??= new Map(held.map((h, k) => [h, k]));
        j = index.get(item) ?? -1;
      }
    }
    if (j < 0 || j >= starts.length) {
      parts.push(JSON.stringify(item) ?? "null");
      i += 1;
      continue;
    }
    // A run of records the save shares with the answer, in the answer's
    // order, each found in the bytes where the answer had it.
    let run = 0;
    while (
      i + run < value.length &&
      j + run < starts.length &&
      value[i + run] === held[j + run] &&
      sameRecord(layout, ids[j + run], held[j + run])
    )
      run++;
    if (run === 0) {
      parts.push(JSON.stringify(item) ?? "null");
      i += 1;
      continue;
    }
    parts.push(piece(layout, starts[j], ends[j + run - 1]));
    i += run;
    next = j + run;
  }
  parts.push("]");
}

/**
 * The parts of the JSON text of `snapshot`, taking from `layout` (the bytes
 * of the answer whose parsed `data` is `held`) every member and record that
 * `snapshot` shares with `held`. Parsed, the parts equal
 * JSON.parse(JSON.stringify(snapshot)).
 */
export function snapshotParts(snapshot: object, held: Record<string, unknown>, layout: AnswerLayout): BlobPart[] {
  const parts: BlobPart[] = ["{"];
  let first = true;
  for (const [key, value] of Object.entries(snapshot)) {
    // What JSON.stringify leaves out stays out.
    if (value === undefined || typeof value === "function" || typeof value === "symbol") continue;
    parts.push(`${first ? "" : ","}${JSON.stringify(key)}:`);
    first = false;
    const place = layout.members.get(key);
    const was = Object.hasOwn(held, key) ? held[key] : undefined;
    if (place && value === was && typeof value === "object" && value !== null) {
      parts.push(piece(layout, place.start, place.end));
    } else if (place?.starts && place.ends && place.ids && Array.isArray(value) && Array.isArray(was)) {
      arrayParts(parts, value, was, layout, place.starts, place.ends, place.ids);
    } else {
      parts.push(JSON.stringify(value));
    }
  }
  parts.push("}");
  return parts;
}

/** What the page keeps of the last long answer (../host/answers.ts). */
export interface KeptBody {
  readonly value: unknown;
  bytes(): Promise<ArrayBuffer>;
  /** The received body itself, when the reader kept it. */
  readonly body?: Blob;
}

// The layout of each kept answer, by its parsed envelope: read once, in parts.
const layouts = new WeakMap<object, Promise<AnswerLayout | null>>();

function layoutOf(kept: KeptBody, envelope: object): Promise<AnswerLayout | null> {
  let layout = layouts.get(envelope);
  if (layout === undefined) {
    layout = (async () => {
      const read = await answerLayoutInParts(new Uint8Array(await kept.bytes()));
      return read && kept.body && kept.body.size === read.bytes.length ? { ...read, body: kept.body } : read;
    })();
    // A body that could not be read is tried again by the next save.
    layout.catch(() => layouts.delete(envelope));
    layouts.set(envelope, layout);
  }
  return layout;
}

/**
 * Begins reading the layout of the kept answer, in parts between which the
 * page stays responsive, so that a save soon after (the editor is open)
 * finds it read.
 */
export function prepareSaveBody(kept: KeptBody | null): void {
  const envelope = kept?.value;
  if (kept == null || typeof envelope !== "object" || envelope === null) return;
  void layoutOf(kept, envelope).catch(() => {});
}

/** Whether `snapshot` shares a member or a record with `held`, the parsed snapshot of the kept answer. */
function sharesWith(snapshot: object, held: Record<string, unknown>): boolean {
  return Object.entries(snapshot).some(([key, value]) => {
    const was = Object.hasOwn(held, key) ? held[key] : undefined;
    if (typeof value !== "object" || value === null) return false;
    if (value === was) return true;
    return Array.isArray(value) && Array.isArray(was) && value.length > 0 && was.includes(value[0]);
  });
}

/**
 * The written envelope of `save_snapshot` for `snapshot` and `unlinkIds`,
 * its unchanged records taken from the kept answer; null when the snapshot
 * shares nothing with that answer (the caller writes it as usual).
 */
export async function saveSnapshotBody(
  kept: KeptBody | null,
  snapshot: object,
  unlinkIds: string[],
): Promise<Blob | null> {
  const envelope = kept?.value;
  if (kept == null || typeof envelope !== "object" || envelope === null) return null;
  const held = (envelope as { data?: unknown }).data;
  if (typeof held !== "object" || held === null || Array.isArray(held)) return null;
  const data = held as Record<string, unknown>;
  if (!sharesWith(snapshot, data)) return null;
  const layout = await layoutOf(kept, envelope);
  if (layout === null) return null;
  return new Blob(
    [
      '{"command":"save_snapshot","args":{"snapshot":',
      ...snapshotParts(snapshot, data, layout),
      `,"unlinkIds":${JSON.stringify(unlinkIds)}}}`,
    ],
    { type: "application/json" },
  );
}

// The layout of the answer the window's bridge holds, by its parsed value:
// read once, in parts while the user edits; a save that comes before it is
// read asks for the rest at once.
const heldLayouts = new WeakMap<object, { layout: Promise<AnswerLayout | null>; hurry: () => void }>();

function heldLayoutOf(held: HeldAnswer, data: object, now: boolean): Promise<AnswerLayout | null> {
  let reading = heldLayouts.get(data);
  if (reading === undefined) {
    let hurried = now;
    const wait = () => (hurried ? Promise.resolve() : pause());
    const bytes = new TextEncoder().encode(held.text);
    // Offsets in its bytes are offsets in the text only for ASCII, which is
    // how the window hands its answers over.
    const layout = bytes.length === held.text.length ? answerLayoutInParts(bytes, wait, true) : Promise.resolve(null);
    reading = { layout, hurry: () => void (hurried = true) };
    heldLayouts.set(data, reading);
  }
  if (now) reading.hurry();
  return reading.layout;
}

/** The held answer's parsed memory, when it is one. */
const heldData = (held: HeldAnswer | null) =>
  held != null && typeof held.value === "object" && held.value !== null && !Array.isArray(held.value) ? held.value : null;

/** Begins reading the layout of the answer the window's bridge holds, as `prepareSaveBody` does in the browser. */
export function prepareSaveRecipe(held: HeldAnswer | null): void {
  const data = heldData(held);
  if (held != null && data !== null) void heldLayoutOf(held, data, false).catch(() => {});
}

/**
 * The arguments of `save_snapshot` for `snapshot` and `unlinkIds` as a recipe
 * over the answer the window's bridge holds (the memory last received, as
 * its ASCII JSON text): the records the save shares with it are runs of that
 * text, the rest written. Joined, the recipe's parts are the JSON text of the
 * arguments, parsing to what JSON.stringify would send. Null when there is
 * no held answer, it is no memory, or the snapshot shares nothing with it
 * (the caller sends the arguments whole).
 */
export async function saveSnapshotRecipe(held: HeldAnswer | null, snapshot: object, unlinkIds: string[]): Promise<ArgumentRecipe | null> {
  const data = heldData(held) as Record<string, unknown> | null;
  if (held == null || data === null || !sharesWith(snapshot, data)) return null;
  const layout = await heldLayoutOf(held, data, true);
  if (layout === null) return null;
  const base = layout.bytes.byteOffset;
  const parts: (string | [number, number])[] = [];
  const add = (part: string | [number, number]) => {
    const before = parts.at(-1);
    const two = parts.at(-2);
    if (typeof part === "string") {
      if (part === "") return;
      if (typeof before === "string") parts[parts.length - 1] = before + part;
      else parts.push(part);
    } else if (Array.isArray(before) && before[1] === part[0]) {
      // Runs that follow each other in the answer are one.
      before[1] = part[1];
    } else if (typeof before === "string" && Array.isArray(two) && two[1] + before.length === part[0] && held.text.startsWith(before, two[1])) {
      // So are two runs with the answer's own text between them.
      parts.pop();
      two[1] = part[1];
    } else {
      parts.push(part);
    }
  };
  add('{"snapshot":');
  for (const part of snapshotParts(snapshot, data, layout)) {
    if (typeof part === "string") add(part);
    else {
      const view = part as Uint8Array;
      add([view.byteOffset - base, view.byteOffset - base + view.byteLength]);
    }
  }
  add(`,"unlinkIds":${JSON.stringify(unlinkIds)}}`);
  return { held: held.id, parts };
}
