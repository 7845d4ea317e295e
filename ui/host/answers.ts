// Reading the web server's answers. A long answer (a whole memory runs to
// 20 MB) is often the very bytes the page received just before: the memory
// loaded again right after a capture was stored, loaded once more before the
// model's proposal is staged, the refresh of a memory nobody changed. Such
// an answer is compared byte for byte with the last long one and, when
// equal, the value parsed then is handed out again: it is neither decoded
// nor parsed, and, being the same object, nothing the page derived from it
// is computed or drawn again. Any difference, however small, is read and
// parsed in full. The page never changes an answer in place, so sharing one
// is safe.

/** Answers at least this many bytes long are kept for comparison. */
export const keptFrom = 64 * 1024;

export interface AnswerReader {
  /** The parsed JSON of an answer's body. */
  read(body: Blob): Promise<unknown>;
  /** Drops the kept answer (a lock: the page keeps nothing of the memory). */
  forget(): void;
  /** The kept answer: its parsed value, and its bytes when asked for (read once). */
  last(): KeptAnswer | null;
}

export interface KeptAnswer {
  readonly value: unknown;
  bytes(): Promise<ArrayBuffer>;
  /** The body as received. */
  readonly body: Blob;
}

/** Whether two byte buffers hold the same bytes. */
export function sameBytes(a: ArrayBuffer, b: ArrayBuffer): boolean {
  if (a.byteLength !== b.byteLength) return false;
  // Four bytes at a time, then the last few one by one.
  const words = a.byteLength >>> 2;
  const wa = new Int32Array(a, 0, words);
  const wb = new Int32Array(b, 0, words);
  for (let i = 0; i < words; i++) if (wa[i] !== wb[i]) return false;
  const ta = new Uint8Array(a, words << 2);
  const tb = new Uint8Array(b, words << 2);
  for (let i = 0; i < ta.length; i++) if (ta[i] !== tb[i]) return false;
  return true;
}

/**
 * How many bytes at the end of two answers of one length are compared first.
 * A memory's revision is written at its end and every stored change raises
 * it, so a changed memory is told apart there without reading it whole.
 */
export const endBytes = 4096;

const endOf = (body: Blob) => body.slice(Math.max(0, body.size - endBytes)).arrayBuffer();

async function sameEnd(body: Blob, last: { body: Blob; bytes: ArrayBuffer | null }): Promise<boolean> {
  const [end, lastEnd] = await Promise.all([endOf(body), last.bytes ? last.bytes.slice(-endBytes) : endOf(last.body)]);
  return sameBytes(end, lastEnd);
}

export function createAnswerReader(): AnswerReader {
  // The last long answer: its body, its bytes once they were read, its value.
  let kept: { body: Blob; bytes: ArrayBuffer | null; value: unknown } | null = null;
  // Raised by `forget`: an answer read across a lock is not kept.
  let generation = 0;

  const keep = (at: number, body: Blob, bytes: ArrayBuffer | null, value: unknown) => {
    if (at === generation) kept = { body, bytes, value };
    return value;
  };

  async function read(body: Blob): Promise<unknown> {
    if (body.size < keptFrom) return JSON.parse(await body.text());
    const at = generation;
    const last = kept;
    if (last === null || last.body.size !== body.size || !(await sameEnd(body, last))) {
      // A different length or a different end is a different answer: read as
      // text at once, the quickest way the browser has; its bytes are read
      // only if the next answer looks the same from outside.
      return keep(at, body, null, JSON.parse(await body.text()));
    }
    const [bytes, lastBytes] = await Promise.all([body.arrayBuffer(), last.bytes ?? last.body.arrayBuffer()]);
    if (sameBytes(bytes, lastBytes)) {
      last.bytes = lastBytes;
      return last.value;
    }
    return keep(at, body, bytes, JSON.parse(new TextDecoder().decode(bytes)));
  }

  return {
    read,
    last: () => {
      const held = kept;
      if (held === null) return null;
      return {
        value: held.value,
        body: held.body,
        bytes: async () => (held.bytes ??= await held.body.arrayBuffer()),
      };
    },
    forget: () => {
      generation += 1;
      kept = null;
    },
  };
}
