import { describe, expect, it } from "vitest";
import { createAnswerReader, endBytes, keptFrom, sameBytes } from "./answers";
import { createBackend } from "./bridge";
import { memoryStorage, modesOf, scriptedFetch } from "./testing";

/**
 * An answer envelope of a memory long enough to be kept, of one length for
 * every one-digit `revision` and every `firstName` of one length. The
 * revision stands at the end, as the server writes it; the first record's
 * name far from it.
 */
function memoryAnswer(revision: number, firstName = "邮箱 A") {
  const entities = Array.from({ length: Math.ceil(keptFrom / 20) }, (_, i) => ({
    id: `e-${String(i).padStart(6, "0")}`,
    name: i === 0 ? firstName : "邮箱",
  }));
  return { data: { entities, events: [], relations: [], revision }, ok: true };
}

const blobOf = (value: unknown) => new Blob([JSON.stringify(value)], { type: "application/json" });

describe("sameBytes", () => {
  const bytes = (...values: number[]) => new Uint8Array(values).buffer;
  const cases = [
    { name: "equal, whole words", a: bytes(1, 2, 3, 4, 5, 6, 7, 8), b: bytes(1, 2, 3, 4, 5, 6, 7, 8), want: true },
    { name: "equal, with a tail", a: bytes(1, 2, 3, 4, 5, 6, 7), b: bytes(1, 2, 3, 4, 5, 6, 7), want: true },
    { name: "differ in the first word", a: bytes(1, 2, 3, 4, 5), b: bytes(9, 2, 3, 4, 5), want: false },
    { name: "differ in the tail only", a: bytes(1, 2, 3, 4, 5, 6, 7), b: bytes(1, 2, 3, 4, 5, 6, 8), want: false },
    { name: "differ in length", a: bytes(1, 2, 3, 4), b: bytes(1, 2, 3, 4, 0), want: false },
    { name: "both empty", a: bytes(), b: bytes(), want: true },
    { name: "shorter than a word", a: bytes(7, 7), b: bytes(7, 8), want: false },
  ];
  it.each(cases)("$name", ({ a, b, want }) => {
    expect(sameBytes(a, b)).toBe(want);
    expect(sameBytes(b, a)).toBe(want);
  });
});

describe("reading answers", () => {
  it("hands out the value already parsed for the same long answer, and parses every changed one", async () => {
    const reader = createAnswerReader();
    const first = await reader.read(blobOf(memoryAnswer(7)));
    expect(await reader.read(blobOf(memoryAnswer(7)))).toBe(first);

    // Same length, one character apart: the revision at the end, a name far from it.
    expect(blobOf(memoryAnswer(8)).size).toBe(blobOf(memoryAnswer(7)).size);
    expect(blobOf(memoryAnswer(8, "邮箱 B")).size).toBe(blobOf(memoryAnswer(7)).size);
    expect(JSON.stringify(memoryAnswer(8)).indexOf("邮箱 A")).toBeLessThan(JSON.stringify(memoryAnswer(8)).length - endBytes);
    const revised = await reader.read(blobOf(memoryAnswer(8)));
    expect(revised).not.toBe(first);
    expect(revised).toEqual(memoryAnswer(8));
    const renamed = await reader.read(blobOf(memoryAnswer(8, "邮箱 B")));
    expect(renamed).toEqual(memoryAnswer(8, "邮箱 B"));
    // The kept answer is now the renamed one, and an earlier text is read anew.
    expect(await reader.read(blobOf(memoryAnswer(8, "邮箱 B")))).toBe(renamed);
    const again = await reader.read(blobOf(memoryAnswer(7)));
    expect(again).not.toBe(first);
    expect(again).toEqual(memoryAnswer(7));

    // A different length is read as text at once, then recognised when it comes again.
    const longer = await reader.read(blobOf(memoryAnswer(12345)));
    expect(longer).toEqual(memoryAnswer(12345));
    expect(await reader.read(blobOf(memoryAnswer(12345)))).toBe(longer);
  });

  it("never shares short answers", async () => {
    const reader = createAnswerReader();
    const a = await reader.read(blobOf({ data: { exists: true }, ok: true }));
    const b = await reader.read(blobOf({ data: { exists: true }, ok: true }));
    expect(b).toEqual(a);
    expect(b).not.toBe(a);
  });

  it("keeps nothing across forget, even an answer read while it came", async () => {
    const reader = createAnswerReader();
    const first = await reader.read(blobOf(memoryAnswer(1)));
    reader.forget();
    const second = await reader.read(blobOf(memoryAnswer(1)));
    expect(second).not.toBe(first);
    expect(second).toEqual(first);

    const reading = reader.read(blobOf(memoryAnswer(2)));
    reader.forget();
    const third = await reading;
    expect(await reader.read(blobOf(memoryAnswer(2)))).not.toBe(third);
  });

  it("through the web-host bridge: the memory loaded again is the same object until it changes or the page forgets it", async () => {
    let revision = 3;
    const { fetch } = scriptedFetch(() => ({ status: 200, body: memoryAnswer(revision) }));
    const backend = createBackend({ modes: modesOf("web"), fetch, storage: memoryStorage() });
    const loaded = await backend.invoke("load_snapshot");
    expect(await backend.invoke("load_snapshot")).toBe(loaded);
    revision = 4;
    const changed = await backend.invoke("load_snapshot");
    expect(changed).toEqual(memoryAnswer(4).data);
    backend.forgetAnswers();
    expect(await backend.invoke("load_snapshot")).not.toBe(changed);
  });
});
