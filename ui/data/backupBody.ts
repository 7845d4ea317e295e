// The body of an `import_backup` envelope made from a chosen file without
// ever holding the backup as one string: a backup of 100 MB read whole,
// turned into the envelope's JSON text and handed to the browser as one
// string kept the page's script thread busy for many seconds. The file is
// read, escaped as the JSON string `payload` and encoded piece by piece,
// waiting for the browser between pieces, and the pieces become one Blob.
//
// The body is the text `JSON.stringify({ command: "import_backup", args:
// { payload, password } })` gives for the file's text (read as UTF-8, a
// leading byte-order mark dropped, as `File.text()` does).

/** Bytes read, escaped and encoded at a time. */
export const pieceBytes = 4 * 1024 * 1024;

/** Anything but printable ASCII. */
const unusual = /[^\x20-\x7e]/;
const quote = 0x22;
const backslash = 0x5c;

/**
 * Printable ASCII bytes as the inside of a JSON string: what JSON.stringify
 * writes for them, a reverse solidus before each quotation mark and
 * reverse solidus, every other byte as it is.
 */
function escapedAscii(bytes: Uint8Array<ArrayBuffer>): Uint8Array<ArrayBuffer> {
  const marks: number[] = [];
  for (const mark of [quote, backslash]) {
    for (let at = bytes.indexOf(mark); at >= 0; at = bytes.indexOf(mark, at + 1)) marks.push(at);
  }
  if (marks.length === 0) return bytes;
  marks.sort((a, b) => a - b);
  const out = new Uint8Array(bytes.length + marks.length);
  let from = 0;
  let to = 0;
  for (const at of marks) {
    out.set(bytes.subarray(from, at), to);
    to += at - from;
    out[to++] = backslash;
    out[to++] = bytes[at];
    from = at + 1;
  }
  out.set(bytes.subarray(from), to);
  return out;
}

export async function backupBody(
  file: Blob,
  password: string,
  onRead: (read: number, total: number) => void = () => {},
  piece = pieceBytes,
): Promise<Blob> {
  const encoder = new TextEncoder();
  const decoder = new TextDecoder("utf-8");
  const parts: BlobPart[] = ['{"command":"import_backup","args":{"payload":"'];
  // An escaped piece is a JSON string without its quotation marks. A piece
  // ends on a whole character (the decoder keeps a cut one for the next),
  // so escaping piece by piece is escaping the whole.
  const escaped = (text: string) => encoder.encode(JSON.stringify(text).slice(1, -1));
  onRead(0, file.size);
  for (let at = 0; at < file.size; at += piece) {
    const bytes = new Uint8Array(await file.slice(at, at + piece).arrayBuffer());
    const text = decoder.decode(bytes, { stream: true });
    // A backup is printable ASCII throughout (numbers, names, quotation
    // marks): such a piece is escaped in its own bytes, and encoding 100 MB
    // of escaped text back into bytes, which took seconds, is not needed.
    parts.push(text.length === bytes.length && !unusual.test(text) ? escapedAscii(bytes) : escaped(text));
    onRead(Math.min(at + piece, file.size), file.size);
    // Lets the page draw and answer between pieces.
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  parts.push(escaped(decoder.decode()));
  parts.push(`","password":${JSON.stringify(password)}}}`);
  return new Blob(parts, { type: "application/json" });
}
