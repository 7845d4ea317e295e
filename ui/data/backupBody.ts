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
    parts.push(escaped(decoder.decode(bytes, { stream: true })));
    onRead(Math.min(at + piece, file.size), file.size);
    // Lets the page draw and answer between pieces.
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  parts.push(escaped(decoder.decode()));
  parts.push(`","password":${JSON.stringify(password)}}}`);
  return new Blob(parts, { type: "application/json" });
}
