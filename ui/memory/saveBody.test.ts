import { describe, expect, it, vi } from "vitest";
import { fixedSources } from "../data/ids";
import { PreviewStore } from "../data/previewStore";
import { createDataService } from "../data/service";
import { answerLayout, answerLayoutInParts, prepareSaveBody, prepareSaveRecipe, saveSnapshotBody, saveSnapshotRecipe } from "../data/snapshotBody";
import type { Snapshot } from "../data/types";
import { createBackend } from "../host/bridge";
import type { ArgumentRecipe, HeldAnswer } from "../host/modes";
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

  it("notes where each element's own id lies, not a nested record's nor a value that reads id", () => {
    const elements = [
      ['{"fields":[{"id":"f1"}],"id":"own"}', '"own"'],
      ['{ "name" : "id" , "id" : "x\\"y" }', '"x\\"y"'],
      ['{"id":"first","links":{"id":"inner"}}', '"first"'],
      ['{"note":{"id":"inner"}}', null],
      ['{"id":7}', null],
      ["12", null],
      ['"id"', null],
    ] as const;
    const text = `{"ok":true,"data":{"list":[${elements.map(([e]) => e).join(",")}]}}`;
    const bytes = new TextEncoder().encode(text);
    const list = answerLayout(bytes)!.members.get("list")!;
    const found = [...list.ids!].map((at, i) =>
      at < 0 ? null : new TextDecoder().decode(bytes.subarray(at, list.ends![i])).match(/^"(?:[^"\\]|\\.)*"/)![0],
    );
    expect(found).toEqual(elements.map(([, id]) => id));
  });

  it("reads in parts, pausing between them, the layout it reads at once", async () => {
    const texts = [serverText(memory(600)), '{"ok":true,"data":{"a":[1,2,{"b":"]"}],"n":1}}', '{"ok":true,"data":{"a":[1,2'];
    const flat = (layout: ReturnType<typeof answerLayout>) =>
      layout &&
      [...layout.members].map(([k, v]) => [k, v.start, v.end, v.starts && [...v.starts], v.ends && [...v.ends], v.ids && [...v.ids]]);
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

// The window writes its answers as JSON in the records' own order, every
// character outside ASCII as a \u escape.
const windowText = (value: unknown) =>
  JSON.stringify(value).replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`);

/** The held answer of `text` under the call id `id`, as the window's bridge keeps it. */
const heldOf = (text: string, id = "load-1"): HeldAnswer & { value: Snapshot } => ({ id, text, value: JSON.parse(text) as Snapshot });

/** The text the window rebuilds from `recipe` over its own copy of the held answer. */
const rebuild = (recipe: ArgumentRecipe, held: string) =>
  recipe.parts.map((part) => (typeof part === "string" ? part : held.slice(part[0], part[1]))).join("");

/** The memory with every character outside ASCII made "?", so that the window's text of it is JSON.stringify's. */
const asciiMemory = () => JSON.parse(JSON.stringify(memory()).replace(/[^\u0000-\u007f]/gu, "?")) as Snapshot;

describe("the save arguments as a recipe over the answer the window holds", () => {
  it.each(edits)("$name: the rebuilt text is the whole argument", async ({ edit, unlink }) => {
    for (const source of [memory(), asciiMemory()]) {
      const held = heldOf(windowText(source));
      const next = edit(held.value);
      const unlinkIds = unlink?.(held.value) ?? [];
      const recipe = await saveSnapshotRecipe(held, next, unlinkIds);
      expect(recipe?.held).toBe("load-1");
      const whole = JSON.stringify({ snapshot: next, unlinkIds });
      const text = rebuild(recipe!, held.text);
      expect(JSON.parse(text)).toEqual(JSON.parse(whole));
      // Where the window's text is JSON.stringify's, byte for byte.
      if (held.text === JSON.stringify(held.value)) expect(text).toBe(whole);
    }
  });

  it("names only a few runs of the answer and writes only what changed", async () => {
    const held = heldOf(windowText(memory()));
    const next = rename("e5", '改名 "新"')(held.value);
    const recipe = (await saveSnapshotRecipe(held, next, []))!;
    const written = recipe.parts.filter((p) => typeof p === "string").join("");
    expect(written).toContain('"name":"改名 \\"新\\""');
    expect(written.length).toBeLessThan(2000);
    // Runs next to each other in the answer, or with its own text between them, are one.
    // One run before the record and one after it, one more for each of its
    // relations the editor takes out of its place and writes at the end, and
    // one after those: runs next to each other in the answer, or with the
    // answer's own text between them, are one.
    const moved = held.value.relations.filter((r) => r.sourceId === "e5" || r.targetId === "e5").length;
    expect(moved).toBeGreaterThan(0);
    expect(recipe.parts.filter((p) => typeof p !== "string").length).toBeLessThanOrEqual(3 + moved);
    for (const part of recipe.parts) {
      if (typeof part !== "string") expect(0 <= part[0] && part[0] < part[1] && part[1] <= held.text.length).toBe(true);
    }
  });

  it("finishes at once a reading begun in the background when the save comes before it is done", async () => {
    const held = heldOf(windowText(memory(600)));
    const next = rename("e5", "改名")(held.value);
    prepareSaveRecipe(held);
    const recipe = (await saveSnapshotRecipe(held, next, []))!;
    expect(JSON.parse(rebuild(recipe, held.text))).toEqual(JSON.parse(JSON.stringify({ snapshot: next, unlinkIds: [] })));
    expect(recipe.parts.filter((p) => typeof p !== "string").length).toBeGreaterThan(0);
  });

  it("leaves the arguments whole with no held answer, one that is no memory or not ASCII, or a snapshot sharing nothing", async () => {
    const held = heldOf(windowText(memory()));
    const next = rename("e5", "改名")(held.value);
    expect(await saveSnapshotRecipe(null, next, [])).toBeNull();
    expect(await saveSnapshotRecipe(heldOf("[1,2]"), next, [])).toBeNull();
    expect(await saveSnapshotRecipe(held, memory(), [])).toBeNull();
    const raw = heldOf(JSON.stringify(memory()));
    expect(await saveSnapshotRecipe(raw, rename("e5", "改名")(raw.value), [])).toBeNull();
  });
});

describe("an editor save in the window", () => {
  /**
   * A window double: it answers each memory as its own text and holds the
   * last, as the page's bridge does, and rebuilds recipes over its own copy.
   */
  function window() {
    let stored = memory(150);
    let pageHeld: HeldAnswer | null = null;
    let windowHeld: HeldAnswer | null = null;
    let calls = 0;
    const sent: ("recipe" | "refused" | "whole")[] = [];
    const answer = () => {
      calls += 1;
      windowHeld = pageHeld = heldOf(windowText(stored), `call-${calls}`);
      return pageHeld.value;
    };
    const run = (command: string, args: { snapshot?: Snapshot }) => {
      if (command === "save_snapshot") stored = { ...args.snapshot!, revision: stored.revision + 1 };
      return answer();
    };
    const bridge = {
      invoke: async (command: string, args: { snapshot?: Snapshot }) => {
        sent.push("whole");
        return run(command, JSON.parse(JSON.stringify(args)));
      },
      listen: async () => () => {},
      held: () => pageHeld,
      forget: () => void (pageHeld = windowHeld = null),
      invokeFrom: async (command: string, args: Record<string, unknown>, recipe: ArgumentRecipe) => {
        // A recipe over an answer the window no longer holds: sent whole.
        if (windowHeld === null || recipe.held !== windowHeld.id) {
          sent.push("refused");
          return bridge.invoke(command, args);
        }
        sent.push("recipe");
        return run(command, JSON.parse(rebuild(recipe, windowHeld.text)));
      },
    };
    const backend = createBackend({ modes: modesOf("desktop"), fetch: undefined as never, storage: memoryStorage(), bridge } as never);
    const data = createDataService({ modes: modesOf("desktop"), backend, preview: new PreviewStore(fixedSources()), readBrowserClipboard: async () => "" });
    // A newer long answer reaches the window before the page's recipe does.
    const newer = () => void (windowHeld = heldOf(windowText(stored), "newer"));
    return { data, backend, sent, stored: () => stored, newer };
  }

  it("stores every edit of a row of saves, each sent as a recipe over the answer of the one before", async () => {
    const { data, sent, stored } = window();
    let page = await data.loadSnapshot();
    for (const [id, name] of [["e3", '引号"和\\'], ["e3", "🐼\u2028尾"], ["e20", "第三次"]] as const) {
      page = await data.saveSnapshot(rename(id, name)(page));
      expect(page).toEqual(stored());
      expect(page.entities.find((e) => e.id === id)?.name).toBe(name);
    }
    const deleted = await data.saveSnapshot(deletedSnapshot(page, "e1"), ["e1"]);
    expect(deleted.entities.map((e) => e.id)).not.toContain("e1");
    expect(sent).toEqual(["whole", "recipe", "recipe", "recipe", "recipe"]);
    expect(stored().revision).toBe(13);
  });

  it("sends the arguments whole once the answer is forgotten, or when the window holds another", async () => {
    const { data, backend, sent, stored, newer } = window();
    const page = await data.loadSnapshot();
    backend.forgetAnswers();
    await data.saveSnapshot(rename("e3", "锁后")(page));
    const again = await data.loadSnapshot();
    newer();
    const saved = await data.saveSnapshot(rename("e4", "换了")(again));
    expect(sent).toEqual(["whole", "whole", "whole", "refused", "whole"]);
    expect(saved).toEqual(stored());
    expect(saved.entities.find((e) => e.id === "e4")?.name).toBe("换了");
    expect(saved.entities.find((e) => e.id === "e3")?.name).toBe("锁后");
  });
});
