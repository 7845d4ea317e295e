import { describe, expect, it } from "vitest";
import { backupBody } from "./backupBody";

describe("backupBody", () => {
  // Quotation marks, reverse solidi, control characters, characters beyond
  // ASCII and beyond the basic plane, each cut by the small pieces.
  const text = `{"records":[{"id":"a\\"b","note":"行\n\t${"\u0001"}😀 é"}]}`.repeat(5);
  // Printable ASCII alone, as a backup is: quotation marks and reverse
  // solidi, also side by side and at the ends of pieces.
  const ascii = `{"format":"x","records":[{"id":"a\\\\\\"b\\","nonce":[1,2,3]}]}"`.repeat(7);
  const cases = [
    { name: "in one piece", piece: 1 << 20, file: text },
    { name: "printable ASCII in one piece", piece: 1 << 20, file: ascii },
    { name: "printable ASCII in pieces of two bytes", piece: 2, file: ascii },
    { name: "printable ASCII in pieces of five bytes", piece: 5, file: ascii },
    { name: "ASCII pieces after and before others", piece: 4, file: ascii + text + ascii },
    { name: "in pieces of one byte", piece: 1, file: text },
    { name: "in pieces of three bytes", piece: 3, file: text },
    { name: "an empty file", piece: 4, file: "" },
    { name: "a byte-order mark dropped", piece: 2, file: "\uFEFF" + text },
  ];
  for (const c of cases) {
    it(`is the envelope JSON.stringify writes, ${c.name}`, async () => {
      const reads: [number, number][] = [];
      const file = new Blob([c.file]);
      const body = await backupBody(file, 'pass "word"', (read, total) => reads.push([read, total]), c.piece);
      const payload = c.file.replace(/^\uFEFF/, "");
      expect(await body.text()).toBe(JSON.stringify({ command: "import_backup", args: { payload, password: 'pass "word"' } }));
      expect(reads[0]).toEqual([0, file.size]);
      expect(reads[reads.length - 1]).toEqual([file.size, file.size]);
    });
  }
});
