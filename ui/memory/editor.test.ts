import { describe, expect, it } from "vitest";
import { fixedSources } from "../data/ids";
import {
  applyTemplate,
  convertRow,
  datePrecision,
  deletedSnapshot,
  deleteQuestion,
  hasRelations,
  newEventRow,
  newFieldRow,
  openDraft,
  savedSnapshot,
  setDirection,
  setOtherEnd,
  splitTags,
  toggleTag,
  type FieldRow,
} from "./editor";
import { entity, event, relation, snapshotOf } from "./fixtures";

const row = (key: string, valueType: string, text: string): FieldRow => ({
  id: `f-${key}`,
  entityId: "a",
  key,
  valueType,
  value: "",
  privacy: "PRIVATE",
  searchable: true,
  text,
});

describe("field conversions", () => {
  const cases: { valueType: string; text: string; key?: string; value?: unknown; error?: string }[] = [
    { valueType: "number", text: "1e3", value: 1000 },
    { valueType: "number", text: " 12.5 ", value: 12.5 },
    { valueType: "number", text: "abc", key: "cost", error: "cost：请输入数字" },
    { valueType: "number", text: "  ", key: "cost", error: "cost：请输入数字" },
    { valueType: "number", text: "Infinity", key: "cost", error: "cost：请输入数字" },
    { valueType: "boolean", text: "true", value: true },
    { valueType: "boolean", text: "false", value: false },
    { valueType: "boolean", text: "", key: "paid ", error: "paid ：请选择是或否" },
    { valueType: "json", text: '{"a":[1,2]}', value: { a: [1, 2] } },
    { valueType: "json", text: "{a:1}", key: "raw", error: "raw：JSON 格式不正确" },
    { valueType: "date", text: "2026-12", value: "2026-12" },
    { valueType: "url", text: "https://example.com", value: "https://example.com" },
    { valueType: "text", text: " kept as typed ", value: " kept as typed " },
  ];
  it.each(cases)("$valueType '$text'", ({ valueType, text, key = "k", value, error }) => {
    const convert = () => convertRow(row(key, valueType, text));
    if (error) expect(convert).toThrow(error);
    else {
      const field = convert();
      expect(field.value).toEqual(value);
      expect(field).not.toHaveProperty("text");
    }
  });
});

describe("tags", () => {
  it("saves 工作, 个人，工作 as two tags and toggles suggestions", () => {
    expect(splitTags("工作, 个人，工作\n")).toEqual(["工作", "个人"]);
    expect(toggleTag("工作, 个人", "备用")).toBe("工作，个人，备用");
    expect(toggleTag("工作,\n备用", "备用")).toBe("工作");
  });
});

describe("opening, templates and rows", () => {
  const secretField = { value: "s3", privacy: "SECRET" };
  const s = snapshotOf(
    [
      entity("a", "Alpha", { category: "Identity", values: { region: "JP", recovery: secretField, cost: 8 } }),
      entity("b", "Beta"),
      entity("hidden", "Hidden", { privacy: "SECRET" }),
    ],
    [relation("a", "USES", "b"), relation("b", "OWNS", "a", "SECRET"), relation("hidden", "OWNS", "b")],
    [event("e1", "a", { dueAt: "2026-12-15", duePrecision: "day" }), event("e2", "b")],
  );

  it("opens an Identity as a custom type without its SECRET field or relation", () => {
    const draft = openDraft(s, s.entities[0], fixedSources());
    expect(draft.customType).toBe(true);
    expect(draft.fields.map((f) => [f.key, f.text])).toEqual([["region", "JP"], ["cost", "8"]]);
    expect(draft.relations.map((r) => r.id)).toEqual(["a>USES>b"]);
    expect(draft.events.map((e) => e.id)).toEqual(["e1"]);
  });

  it("a new record is an Account without a template", () => {
    const draft = openDraft(s, null, fixedSources());
    expect(draft.entity).toMatchObject({ id: "entity-00000000-0000-4000-8000-000000000001", category: "Account", name: "" });
    expect(draft.entity).not.toHaveProperty("templateId");
    expect(draft.customType).toBe(false);
  });

  const templates: { category: string; templateId?: string; keys: string[] }[] = [
    { category: "Account", templateId: "website-account", keys: ["origin", "username"] },
    { category: "Phone / SIM", templateId: "sim", keys: ["country", "carrier", "role"] },
    { category: "Payment Card", templateId: "payment-card", keys: ["issuer", "last4", "expires"] },
    { category: "Bank Account", keys: [] },
  ];
  it.each(templates)("the template of $category", ({ category, templateId, keys }) => {
    const draft = openDraft(s, { ...s.entities[1], category, templateId: "old" }, fixedSources());
    draft.fields = [newFieldRow("b")];
    applyTemplate(draft, fixedSources());
    expect(draft.entity.templateId).toBe(templateId);
    expect(draft.fields.map((f) => f.key)).toEqual(keys);
    expect(draft.fields.every((f) => f.entityId === "b" && f.text === "" && f.id.startsWith("field-"))).toBe(true);
  });

  it("swaps a relation's direction keeping the other end, and replaces the other end", () => {
    const r = relation("a", "USES", "b");
    setDirection(r, "a", false);
    expect([r.sourceId, r.targetId]).toEqual(["b", "a"]);
    setOtherEnd(r, "a", "c");
    expect([r.sourceId, r.targetId]).toEqual(["c", "a"]);
    setDirection(r, "a", true);
    expect([r.sourceId, r.targetId]).toEqual(["a", "c"]);
  });

  it.each([
    ["2026", "year"],
    ["2026-12", "month"],
    ["2026-12-15", "day"],
  ])("the date %s has the precision %s", (text, precision) => {
    expect(datePrecision(text)).toBe(precision);
  });
});

describe("saving", () => {
  const s = snapshotOf(
    [
      entity("a", "Alpha", { values: { region: "JP", recovery: { value: "s3", privacy: "SECRET" } } }),
      entity("b", "Beta"),
      entity("c", "Gamma"),
    ],
    [relation("a", "USES", "b"), relation("b", "OWNS", "a", "SECRET"), relation("b", "USES", "c")],
    [event("e1", "a", { dueAt: "2026-12-15", duePrecision: "day" }), event("e2", "b"), event("e3", "a", { dueAt: undefined, duePrecision: "unknown" })],
  );

  it("keeps SECRET fields and relations, replaces the rest, and drops the date and precision of an undated event", () => {
    const opened = structuredClone(s);
    const draft = openDraft(s, s.entities[0], fixedSources());
    draft.entity.name = "  Alpha 2 ";
    draft.tagsText = "工作，个人";
    draft.fields[0].text = "US";
    draft.relations[0].type = "PAID_BY";
    draft.events[0].dueAt = "";
    const saved = savedSnapshot(draft, fixedSources());
    // The page's snapshot, which the draft starts from without a copy, is left as it was.
    expect(s).toEqual(opened);
    const a = saved.entities[0];
    expect(a.name).toBe("Alpha 2");
    expect(a.tags).toEqual(["工作", "个人"]);
    expect(a.fields.map((f) => [f.key, f.value, f.privacy])).toEqual([
      ["region", "US", "PRIVATE"],
      ["recovery", "s3", "SECRET"],
    ]);
    expect(a.updatedAt).toBe("2026-01-15T09:30:00.000Z");
    expect(saved.relations.map((r) => `${r.id}:${r.type}`)).toEqual([
      "b>OWNS>a:OWNS",
      "b>USES>c:USES",
      "a>USES>b:PAID_BY",
    ]);
    expect(saved.events.map((e) => e.id)).toEqual(["e2", "e1", "e3"]);
    expect(saved.events[1]).not.toHaveProperty("dueAt");
    expect(saved.events[1]).not.toHaveProperty("duePrecision");
    expect(saved.events[2]).not.toHaveProperty("duePrecision");
    expect(s.entities[0].name).toBe("Alpha");
  });

  const refusals: { name: string; edit: (d: ReturnType<typeof openDraft>) => void; error: string }[] = [
    { name: "a blank name", edit: (d) => (d.entity.name = "  "), error: "请输入名称" },
    { name: "region and 'region '", edit: (d) => d.fields.push({ ...newFieldRow("a"), key: "region " }), error: "字段名称不能重复" },
    { name: "a key shared with a SECRET field", edit: (d) => (d.fields[0].key = "recovery"), error: "字段名称不能重复" },
    {
      name: "a bad number before a blank name",
      edit: (d) => ((d.entity.name = ""), d.fields.push({ ...newFieldRow("a"), key: "cost", valueType: "number", text: "abc" })),
      error: "cost：请输入数字",
    },
  ];
  it.each(refusals)("refuses $name", ({ edit, error }) => {
    const draft = openDraft(s, s.entities[0], fixedSources());
    edit(draft);
    expect(() => savedSnapshot(draft, fixedSources())).toThrow(error);
  });

  it("appends a new record with its new rows", () => {
    const sources = fixedSources();
    const draft = openDraft(s, null, sources);
    draft.entity.name = "Delta";
    draft.relations.push({ ...relation(draft.entity.id, "RELATED_TO", "c") });
    const reminder = newEventRow(draft.entity.id, sources);
    reminder.dueAt = "2026";
    reminder.duePrecision = datePrecision("2026");
    draft.events.push(reminder);
    const saved = savedSnapshot(draft, sources);
    expect(saved.entities.map((e) => e.name)).toEqual(["Alpha", "Beta", "Gamma", "Delta"]);
    expect(saved.events.at(-1)).toMatchObject({ dueAt: "2026", duePrecision: "year", type: "REMINDER", policy: "MANUAL" });
  });
});

describe("deleting", () => {
  it("removes the record, its relations and events; asks with or without the unlink words", () => {
    const s = snapshotOf(
      [entity("a", "Alpha"), entity("b", "Beta")],
      [relation("b", "OWNS", "a", "SECRET")],
      [event("e1", "a"), event("e2", "b")],
    );
    const after = deletedSnapshot(s, "a");
    expect([after.entities.length, after.relations.length, after.events.map((e) => e.id)]).toEqual([1, 0, ["e2"]]);
    expect(hasRelations(s, "a")).toBe(true);
    expect(hasRelations(after, "b")).toBe(false);
    expect(deleteQuestion("Alpha", true)).toBe("删除“Alpha”并解除它的全部关联？其他记录保留。");
    expect(deleteQuestion("Beta", false)).toBe("删除“Beta”？");
  });
});
