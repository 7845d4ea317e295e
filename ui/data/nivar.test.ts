import { describe, expect, it } from "vitest";
import { demoSnapshot } from "./demo";
import { fixedSources } from "./ids";
import { countImport, importLocally, maxImportUnits, readNivarFile, redactLocally } from "./nivar";
import type { Snapshot } from "./types";

const file = (snapshot: unknown, extra: Record<string, unknown> = {}) =>
  JSON.stringify({ format: "pemko-nivar", version: 1, snapshot, ...extra });
const lists = { entities: [], relations: [], events: [] };

describe("readNivarFile", () => {
  const cases: { name: string; text: string; error?: string; revision?: number }[] = [
    { name: "a file", text: file({ ...lists, revision: 7 }), revision: 7 },
    { name: "revision absent", text: file(lists), revision: 0 },
    { name: "exactly 32 MiB is read", text: file(lists).padEnd(maxImportUnits, " "), revision: 0 },
    { name: "one unit more", text: file(lists).padEnd(maxImportUnits + 1, " "), error: "导入文件超过 32 MiB" },
    { name: "not JSON", text: "{format:", error: "不是有效 Nivar JSON；请检查文件格式" },
    { name: "null", text: "null", error: "不是有效 Nivar JSON；请检查文件格式" },
    { name: "a number", text: "3", error: "不是有效 Nivar JSON；请检查文件格式" },
    { name: "a list", text: "[]", error: "不支持的 Nivar 文件版本" },
    { name: "another format", text: file(lists, { format: "nivar" }), error: "不支持的 Nivar 文件版本" },
    { name: "version as text", text: file(lists, { version: "1" }), error: "不支持的 Nivar 文件版本" },
    { name: "version 2", text: file(lists, { version: 2 }), error: "不支持的 Nivar 文件版本" },
    { name: "snapshot a list", text: file([]), error: "不支持的 Nivar 文件版本" },
    { name: "snapshot missing", text: JSON.stringify({ format: "pemko-nivar", version: 1 }), error: "不支持的 Nivar 文件版本" },
    { name: "events missing", text: file({ entities: [], relations: [] }), error: "Nivar JSON 缺少实体、关系或事件列表" },
    { name: "entities an object", text: file({ ...lists, entities: {} }), error: "Nivar JSON 缺少实体、关系或事件列表" },
  ];
  it.each(cases)("$name", ({ text, error, revision }) => {
    if (error) expect(() => readNivarFile(text)).toThrow(error);
    else expect(readNivarFile(text).revision).toBe(revision);
  });
});

describe("preview import and export", () => {
  const store = () => demoSnapshot(fixedSources());

  it("importing the store's own export adds nothing and raises the revision by one", () => {
    const before = store();
    const after = importLocally(before, redactLocally(before, false));
    expect(after).toEqual({ ...before, revision: before.revision + 1 });
  });

  it("a masked export does not come back in over the records it masked", () => {
    const before = store();
    expect(() => importLocally(before, redactLocally(before, true))).toThrow("导入 ID 与现有数据冲突");
  });

  const conflicts: { name: string; change: (s: Snapshot) => void; error: string }[] = [
    { name: "entity", change: (s) => (s.entities[0].name = "别的名字"), error: "导入 ID 与现有数据冲突" },
    { name: "relation", change: (s) => (s.relations[0].type = "USES"), error: "导入关系 ID 冲突" },
    { name: "event", change: (s) => (s.events[0].policy = "MANUAL"), error: "导入事件 ID 冲突" },
    {
      name: "key order counts",
      change: (s) => {
        const { id, ...rest } = s.events[0];
        s.events[0] = { ...rest, id };
      },
      error: "导入事件 ID 冲突",
    },
  ];
  it.each(conflicts)("a different $name under a stored id refuses the whole file", ({ change, error }) => {
    const before = store();
    const incoming = store();
    change(incoming);
    incoming.entities.push({ ...incoming.entities[0], id: "new-one" });
    expect(() => importLocally(before, file(incoming))).toThrow(error);
  });

  it("adds new records in file order and skips a relation that links the same ends again", () => {
    const before = store();
    const a = { ...before.entities[0], id: "a", name: "A" };
    const b = { ...before.entities[0], id: "b", name: "B" };
    const again = { ...before.relations[0], id: "rel-again" };
    const fresh = { ...before.relations[0], id: "rel-new", sourceId: "a", targetId: "b" };
    const twin = { ...fresh, id: "rel-twin" };
    const after = importLocally(before, file({ entities: [b, a], relations: [again, fresh, twin], events: [] }));
    expect(after.entities.slice(-2).map((e) => e.id)).toEqual(["b", "a"]);
    expect(after.relations.slice(before.relations.length).map((r) => r.id)).toEqual(["rel-new"]);
    expect(countImport(readNivarFile(file({ entities: [b, a], relations: [again, fresh], events: before.events })), before)).toEqual({
      entityCount: 2,
      relationCount: 2,
      eventCount: 3,
      duplicateEntityCount: 0,
      duplicateRelationCount: 1,
      duplicateEventCount: 3,
    });
  });

  it("a masked export keeps names and ids, and holds no events, private values or secrets", () => {
    const s = store();
    s.entities[0].privacy = "SECRET";
    s.entities[1].fields[0].privacy = "SECRET";
    s.entities[2].fields[0].privacy = "PUBLIC";
    s.entities[2].fields[0].sourceOfTruth = { kind: "vault" };
    s.aiConfig = { kind: "ollama", baseUrl: "http://localhost:11434", model: "m", apiKey: "", responseFormat: "json_object" };
    s.captures = [{ id: "c", rawText: "x", inputType: "text", timestamp: "t", status: "PENDING" }];
    const out = JSON.parse(redactLocally(s, true));
    expect(Object.keys(out)).toEqual(["format", "version", "snapshot"]);
    expect(Object.keys(out.snapshot)).toEqual(["revision", "entities", "relations", "events"]);
    expect(out.snapshot.events).toEqual([]);
    expect(out.snapshot.entities.map((e: { id: string }) => e.id)).toEqual(s.entities.slice(1).map((e) => e.id));
    expect(out.snapshot.entities.map((e: { name: string }) => e.name)).toEqual(s.entities.slice(1).map((e) => e.name));
    expect(out.snapshot.relations.some((r: { sourceId: string }) => r.sourceId === s.entities[0].id)).toBe(false);
    const fields = out.snapshot.entities.flatMap((e: { fields: unknown[] }) => e.fields);
    expect(fields.filter((f: { privacy: string }) => f.privacy === "SECRET")).toEqual([]);
    expect(fields.filter((f: { privacy: string; value: unknown }) => f.privacy === "PRIVATE" && f.value !== "")).toEqual([]);
    expect(fields.some((f: object) => "sourceOfTruth" in f)).toBe(false);
    expect(fields.find((f: { id: string }) => f.id === s.entities[2].fields[0].id).value).toBe(s.entities[2].fields[0].value);
    expect(redactLocally(s, true)).toContain('\n  "format": "pemko-nivar"');
    const unmasked = JSON.parse(redactLocally(s, false));
    expect(unmasked.snapshot.events).toHaveLength(3 - s.events.filter((e) => e.entityId === s.entities[0].id).length);
  });
});
