import { describe, expect, it, vi } from "vitest";
import { fixedSources } from "../data/ids";
import { PreviewStore } from "../data/previewStore";
import { createDataService } from "../data/service";
import { answerLayout, answerLayoutInParts, prepareSaveBody, saveSnapshotBody } from "../data/snapshotBody";
import type { Snapshot } from "../data/types";
import { createBackend } from "../host/bridge";
import { memoryStorage, modesOf } from "../host/testing";
import { deletedSnapshot, openDraft, savedSnapshot } from "./editor";
import { entity, event, relation } from "./fixtures";

const sources = fixedSources(Date.UTC(2026, 4, 1, 8));

function memory(count = 40): Snapshot {
  // One id the server has to escape, with a quote and Chinese in it.
  const id = (i: number) => (i === 2 ? 'e2-记"' : `e${i}`);
  const entities = Array.from({ length: count }, (_, i) =>
    entity(id(i), i % 3 === 0 ? `邮箱 ${i} 📮` : `Account "${i}" \\ path`, {
      values: { note: `第 ${i} 条\u2028下一行`, cost: i * 1.5 },
      tags: i % 2 ? ["家庭", "a\"b"] : [],
    }),
  );
  const relations = Array.from({ length: 30 }, (_, i) => relation(id(i), "USES", id((i * 7 + 1) % count)));
  const events = Array.from({ length: 20 }, (_, i) => event(`v${i}`, id(i * 2)));
  return {
    revision: 9,
    entities,
    relations,
    events,
    captures: [{ id: "c1", rawText: "原文 \"引号\" \\ 😀", status: "PENDING", inputType: "text", createdAt: "2026-01-01T00:00:00.000Z" }],
    proposals: [],
  } as unknown as Snapshot;
}

// The server writes its answers its own way: keys in alphabetical order (a
// record's id after its nested fields' ids), spaces, every non-ASCII
// character and "/" escaped. The parsed value is what counts.
function serverText(value: unknown): string {
  const sorted = (v: unknown): unknown =>
    Array.isArray(v)
      ? v.map(sorted)
      : typeof v === "object" && v !== null
        ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : 1)).map(([k, x]) => [k, sorted(x)]))
        : v;
  return JSON.stringify({ data: sorted(value), ok: true }, null, 1)
    .replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`)
    .replace(/\//g, "\\/");
}

/** The kept answer of `text`: the value the page parsed from it and its bytes. */
function keptOf(text: string) {
  const bytes = new TextEncoder().encode(text);
  const value = JSON.parse(text) as { data: Snapshot };
  return { value, kept: { value, bytes: async () => bytes.buffer as ArrayBuffer } };
}

const envelope = (snapshot: unknown, unlinkIds: string[]) => JSON.stringify({ command: "save_snapshot", args: { snapshot, unlinkIds } });

type Edit = { name: string; edit: (base: Snapshot) => Snapshot; unlink?: (base: Snapshot) => string[] };

const rename = (id: string, name: string) => (base: Snapshot) => {
  const draft = openDraft(base, base.entities.find((e) => e.id === id) ?? null, sources);
  draft.entity.name = name;
  return savedSnapshot(draft, sources);
};

const edits: Edit[] = [
  { name: "a name with quotes and backslashes", edit: rename("e5", 'He said "hi" \\ C:\\path\\') },
  { name: "a name with a line separator, an emoji and Chinese", edit: rename("e0", "新名\u2028第二行 🐼 家") },
  { name: "the last record renamed", edit: rename("e39", "最后") },
  {
    name: "relations and events replaced by the editor's rows",
    edit: (base) => {
      const draft = openDraft(base, base.entities[7], sources);
      draft.relations = draft.relations.slice(1);
      draft.events = [{ ...event("v-new", "e7"), note: "带\"引号\"的提醒" }];
      draft.fields = draft.fields.map((f) => (f.key === "note" ? { ...f, value: "😀\\n" } : f));
      return savedSnapshot(draft, sources);
    },
  },
  {
    name: "a new record appended",
    edit: (base) => {
      const draft = openDraft(base, null, sources);
      draft.entity.name = "新的 \"记录\"";
      return savedSnapshot(draft, sources);
    },
  },
  { name: "a record deleted with its links", edit: (base) => deletedSnapshot(base, "e1"), unlink: () => ["e1"] },
  { name: "nothing changed but the revision", edit: (base) => ({ ...base, revision: 10 }) },
  { name: "an extra member and an undefined one", edit: (base) => ({ ...base, aiConfig: undefined, extra: { a: [1, "二"] } }) as Snapshot },
];

describe("the save body written from the kept answer", () => {
  it.each(edits)("$name: the body is the snapshot JSON.stringify would send", async ({ edit, unlink }) => {
    for (const text of [serverText(memory()), JSON.stringify({ ok: true, data: memory() })]) {
      const { value, kept } = keptOf(text);
      const next = edit(value.data);
      const unlinkIds = unlink?.(value.data) ?? [];
      const body = await saveSnapshotBody(kept, next, unlinkIds);
      expect(body).not.toBeNull();
      const sent = await body!.text();
      expect(JSON.parse(sent)).toEqual(JSON.parse(envelope(next, unlinkIds)));
      // From an answer written as JSON.stringify writes, the very same bytes.
      if (!text.includes("\n")) expect(sent).toBe(envelope(next, unlinkIds));
    }
  });

  it("takes the unchanged records from the answer's bytes", async () => {
    const { value, kept } = keptOf(serverText(memory()));
    const next = rename("e5", "改名")(value.data);
    const sent = await (await saveSnapshotBody(kept, next, []))!.text();
    // The server's own escapes survive for records the save did not touch...
    expect(sent).toContain("\\u90ae\\u7bb1 0");
    // ...and the changed record is written afresh.
    expect(sent).toContain('"name":"改名"');
  });

  it.each([
    ["its id after its nested fields", serverText],
    ["its id first", (v: Snapshot) => JSON.stringify({ ok: true, data: v })],
  ])("writes afresh records changed in place after the answer was read, a record's bytes holding %s", async (_, write) => {
    const { value, kept } = keptOf(write(memory()));
    const entities = value.data.entities;
    // Swapped in place: each object sits where the bytes hold the other.
    [entities[3], entities[4]] = [entities[4], entities[3]];
    const next = rename("e10", "改名")(value.data);
    const sent = await (await saveSnapshotBody(kept, next, []))!.text();
    expect(JSON.parse(sent)).toEqual(JSON.parse(envelope(next, [])));
  });

  it("reads the layout again for a save after a body that could not be read", async () => {
    const { value, kept } = keptOf(serverText(memory()));
    let fail = true;
    const flaky = {
      value,
      bytes: async () => {
        if (fail) throw new Error("读取失败");
        return kept.bytes();
      },
    };
    prepareSaveBody(flaky);
    const next = rename("e5", "改名")(value.data);
    await expect(saveSnapshotBody(flaky, next, [])).rejects.toThrow("读取失败");
    fail = false;
    expect(JSON.parse(await (await saveSnapshotBody(flaky, next, []))!.text())).toEqual(JSON.parse(envelope(next, [])));
  });

  it("takes the unchanged records as slices of the received body, and writes what they hold", async () => {
    const text = serverText(memory());
    const { value } = keptOf(text);
    const received = new Blob([text]);
    const kept = { value, body: received, bytes: () => received.arrayBuffer() };
    const next = rename("e5", "改名")(value.data);
    const sent = await (await saveSnapshotBody(kept, next, []))!.text();
    expect(JSON.parse(sent)).toEqual(JSON.parse(envelope(next, [])));
    expect(sent).toContain("\\u90ae\\u7bb1 0");
  });

  it("leaves to the caller a snapshot that shares nothing with the answer, or an answer that is no memory", async () => {
    const { kept } = keptOf(serverText(memory()));
    expect(await saveSnapshotBody(kept, memory(), [])).toBeNull();
    expect(await saveSnapshotBody(null, memory(), [])).toBeNull();
    const list = keptOf(JSON.stringify({ ok: true, data: [1, 2] }));
    expect(await saveSnapshotBody(list.kept, memory(), [])).toBeNull();
  });
});

describe("answerLayout", () => {
  it.each([
    ["no data member", '{"ok":true}'],
    ["cut short", '{"ok":true,"data":{"entities":[{"id":"a","name":"x\\"'],
    ["not an object", '[{"data":{}}]'],
  ])("finds no memory in an answer with %s", (_, text) => {
    expect(answerLayout(new TextEncoder().encode(text))).toBeNull();
  });

  it("reads in parts, pausing between them, the layout it reads at once", async () => {
    const texts = [serverText(memory(600)), '{"ok":true,"data":{"a":[1,2,{"b":"]"}],"n":1}}', '{"ok":true,"data":{"a":[1,2'];
    const flat = (layout: ReturnType<typeof answerLayout>) =>
      layout && [...layout.members].map(([k, v]) => [k, v.start, v.end, v.starts && [...v.starts], v.ends && [...v.ends]]);
    // A clock that runs fast: every part ends at its first chance.
    let now = 0;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => (now += 10));
    let pauses = 0;
    try {
      for (const text of texts) {
        const bytes = new TextEncoder().encode(text);
        expect(flat(await answerLayoutInParts(bytes, async () => void pauses++))).toEqual(flat(answerLayout(bytes)));
      }
    } finally {
      clock.mockRestore();
    }
    // 600 records, 30 relations and 20 events read in parts of 256 elements.
    expect(pauses).toBe(2);
    expect(answerLayout(new TextEncoder().encode(texts[0]))!.members.get("entities")!.starts).toHaveLength(600);
  });

  it("finds each member and element, strings holding brackets, quotes and backslashes included", () => {
    const text = '{ "ok" : true , "data" : { "a" : [ {"s":"]}\\\\"} , "x\\"[" , 3 ] , "b" : {"c":"}"} , "n":-1.5e3 } }';
    const bytes = new TextEncoder().encode(text);
    const layout = answerLayout(bytes)!;
    const slice = (s: number, e: number) => new TextDecoder().decode(bytes.subarray(s, e));
    const a = layout.members.get("a")!;
    expect([...a.starts!].map((s, i) => slice(s, a.ends![i]))).toEqual(['{"s":"]}\\\\"}', '"x\\"["', "3"]);
    expect(slice(layout.members.get("b")!.start, layout.members.get("b")!.end)).toBe('{"c":"}"}');
    expect(slice(layout.members.get("n")!.start, layout.members.get("n")!.end)).toBe("-1.5e3");
  });
});

describe("an editor save in the browser", () => {
  /** A web server double that keeps the memory it is sent and answers it as the server writes it. */
  function server(mode: "web" | "desktop" = "web") {
    // Long enough for its answer to be kept.
    let stored = memory(150);
    const sent: string[] = [];
    const fetch = (async (_url: string, init: RequestInit) => {
      const text = typeof init.body === "string" ? init.body : await (init.body as Blob).text();
      sent.push(text);
      const { command, args } = JSON.parse(text) as { command: string; args: { snapshot: Snapshot } };
      if (command === "save_snapshot") stored = { ...args.snapshot, revision: stored.revision + 1 };
      return new Response(serverText(stored), { status: 200 });
    }) as typeof globalThis.fetch;
    const bridge = { invoke: async (_command: string, args: { snapshot: Snapshot }) => ({ ...args.snapshot }) };
    const backend = createBackend({ modes: modesOf(mode), fetch, storage: memoryStorage({ "vellamor-access": "t" }), bridge } as never);
    const data = createDataService({ modes: modesOf(mode), backend, preview: new PreviewStore(fixedSources()), readBrowserClipboard: async () => "" });
    return { data, backend, sent, stored: () => stored };
  }

  it("stores every edit of a row of saves, each written from the answer of the one before", async () => {
    const { data, sent, stored } = server();
    let page = await data.loadSnapshot();
    for (const [id, name] of [["e3", '引号"和\\'], ["e3", "🐼\u2028尾"], ["e20", "第三次"]] as const) {
      // The editor opens (the layout is read ahead), then saves.
      data.prepareSave();
      page = await data.saveSnapshot(rename(id, name)(page));
      expect(page).toEqual(stored());
      expect(page.entities.find((e) => e.id === id)?.name).toBe(name);
      // Records the save did not touch went as the server's own bytes.
      expect(sent.at(-1)).toContain("\\u90ae\\u7bb1 0");
    }
    expect(stored().revision).toBe(12);
    expect(stored().entities).toHaveLength(150);
  });

  it("writes the whole snapshot afresh after a lock, and in the window sends the snapshot itself", async () => {
    const web = server();
    const page = await web.data.loadSnapshot();
    web.backend.forgetAnswers();
    const next = rename("e3", "锁后")(page);
    await web.data.saveSnapshot(next);
    expect(web.sent.at(-1)).toBe(envelope(next, []));

    const window = server("desktop");
    const saved = await window.data.saveSnapshot(next, ["e1"]);
    expect(saved).toEqual(next);
    expect(window.sent).toEqual([]);
  });
});
