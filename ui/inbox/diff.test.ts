// The change preview and the review card's rules over one small memory: an
// old SIM with a relation and an event, a card, and a SECRET entity.
import { describe, expect, it } from "vitest";
import type { Entity, Snapshot } from "../data/types";
import { diffRows, rowLabel, shownValue, type ChangeCard } from "./diff";
import { dropChange, isStale, readAttributeInput, removeEntity } from "./review";
import type { Proposal } from "../proposal/schema";

const entity = (id: string, name: string, category: string, fields: [string, unknown, string?][] = [], privacy = "PRIVATE"): Entity => ({
  id,
  name,
  category,
  status: "ACTIVE",
  privacy,
  tags: [],
  fields: fields.map(([key, value, p = "PRIVATE"]) => ({ id: `${id}-${key}`, entityId: id, key, valueType: "text", value, privacy: p, searchable: true })),
  createdAt: "2026-01-01T00:00:00.000Z",
  updatedAt: "2026-01-02T00:00:00.000Z",
});

const memory = (): Snapshot => ({
  revision: 7,
  entities: [
    entity("sim-old", "Old SIM", "Phone / SIM", [["carrier", "Kumo"], ["pin", "1234", "SECRET"], ["roles", ["短信", "备用"]]]),
    entity("card", "Daily Card", "Payment Card"),
    entity("vault", "Hidden Vault", "Service", [], "SECRET"),
  ],
  relations: [
    { id: "r-paid", sourceId: "sim-old", type: "PAID_BY", targetId: "card", privacy: "PRIVATE", createdAt: "", note: "自动扣费" },
    { id: "r-secret", sourceId: "sim-old", type: "RELATED_TO", targetId: "vault", privacy: "PRIVATE", createdAt: "" },
  ],
  events: [
    { id: "e-exp", entityId: "sim-old", type: "EXPIRY", dueAt: "2026-12-15T09:30:00.000Z", policy: "MANUAL", status: "OPEN" },
  ],
});

const empty = (): Proposal => ({ entitiesToCreate: [], entitiesToUpdate: [], relationsToCreate: [], eventsToCreate: [], uncertainty: [] });
const ev = "原文";
const create = (ref: string, name: string, attributes: Record<string, string | number | string[]> = {}, notes = "") => ({
  ref, name, type: "Phone / SIM" as const, status: "ACTIVE" as const, attributes, notes, evidence: ev,
});
const update = (id: string, attributes: Record<string, string | number>, extra: Partial<Proposal["entitiesToUpdate"][number]> = {}) => ({
  id, name: "Old SIM", type: "Phone / SIM" as const, status: "ACTIVE" as const, attributes, notes: "", evidence: ev,
  expectedUpdatedAt: "2026-01-02T00:00:00.000Z", ...extra,
});
const brief = (cards: ChangeCard[]) => cards.map((c) => `${c.kind} ${c.category} ${c.label}${c.automatic ? " auto" : ""}`);

describe("diffRows", () => {
  it.each<[string, Proposal, string[]]>([
    ["a create", { ...empty(), entitiesToCreate: [create("n1", "New SIM", { roles: ["a", "b"] }, "夜里买的")] }, ["add 记忆 New SIM"]],
    ["an update that changes nothing visible", { ...empty(), entitiesToUpdate: [update("sim-old", { carrier: "Kumo" })] }, []],
    ["an update of a SECRET entity", { ...empty(), entitiesToUpdate: [update("vault", { carrier: "x" })] }, []],
    ["an update overwriting a SECRET field", { ...empty(), entitiesToUpdate: [update("sim-old", { pin: "0000" })] }, []],
    [
      "an existing relation and event proposed again",
      {
        ...empty(),
        relationsToCreate: [{ from: "sim-old", to: "card", type: "PAID_BY", note: "", evidence: ev }],
        eventsToCreate: [{ entityRef: "sim-old", type: "EXPIRY", dueAt: "2026-12-15T09:30:00.000Z", precision: "day", policy: "MANUAL", note: "", evidence: ev }],
      },
      [],
    ],
    [
      "an entity removal with what follows from it, the SECRET end left out",
      { ...empty(), entitiesToDelete: [{ id: "sim-old", evidence: ev }] },
      ["remove 记忆 Old SIM", "remove 关联 Old SIM → Daily Card auto", "remove 生命周期 Old SIM auto"],
    ],
    [
      "a new relation and a new undated event named by a ref",
      {
        ...empty(),
        entitiesToCreate: [create("n1", "New SIM")],
        relationsToCreate: [{ from: "n1", to: "card", type: "PAID_BY", note: "", evidence: ev }],
        eventsToCreate: [{ entityRef: "n1", type: "RENEWAL", dueAt: "", precision: "unknown", policy: "REVIEW", note: "", evidence: ev }],
      },
      ["add 记忆 New SIM", "add 关联 New SIM → Daily Card", "add 生命周期 New SIM"],
    ],
  ])("%s", (_, proposal, cards) => {
    expect(brief(diffRows(proposal, memory()))).toEqual(cards);
  });

  it("names relation ends as the snapshot given names them, also after a rename or a hiding", () => {
    const proposal: Proposal = { ...empty(), relationsToCreate: [{ from: "sim-old", to: "card", type: "USES", note: "", evidence: ev }] };
    const first = memory();
    expect(brief(diffRows(proposal, first))).toEqual(["add 关联 Old SIM → Daily Card"]);
    const renamed = { ...first, entities: first.entities.map((e) => (e.id === "card" ? { ...e, name: "Night Card" } : e)) };
    expect(brief(diffRows(proposal, renamed))).toEqual(["add 关联 Old SIM → Night Card"]);
    const hidden = { ...first, entities: first.entities.map((e) => (e.id === "card" ? { ...e, privacy: "SECRET" } : e)) };
    expect(brief(diffRows(proposal, hidden))).toEqual(["add 关联 Old SIM → card"]);
    // A create's ref names its own record, before any stored one of that id.
    const shadowing: Proposal = { ...proposal, entitiesToCreate: [create("card", "Fresh Card")] };
    expect(brief(diffRows(shadowing, first))).toEqual(["add 记忆 Fresh Card", "add 关联 Old SIM → Fresh Card"]);
  });

  it("shows a create's rows: trimmed name, type, status label, lists joined, notes", () => {
    const [card] = diffRows({ ...empty(), entitiesToCreate: [create("n1", " New SIM ", { roles: ["a", "b"] }, "夜里买的")] }, memory());
    expect(card.rows).toEqual([
      { key: "name", after: "New SIM" },
      { key: "type", after: "Phone / SIM" },
      { key: "status", after: "使用中" },
      { key: "attribute:roles", after: "a、b" },
      { key: "attribute:notes", after: "夜里买的" },
    ]);
  });

  it("shows an update's changed rows only, never the SECRET field", () => {
    const [card] = diffRows({ ...empty(), entitiesToUpdate: [update("sim-old", { carrier: "Orrin" }, { status: "INACTIVE" })] }, memory());
    expect(card).toMatchObject({ id: "sim-old", kind: "update", label: "Old SIM" });
    expect(card.rows).toEqual([
      { key: "status", before: "使用中", after: "已停用" },
      { key: "attribute:carrier", before: "Kumo", after: "Orrin" },
    ]);
  });

  it("shows a removal with every row before and the event's date as stored", () => {
    const cards = diffRows({ ...empty(), entitiesToDelete: [{ id: "sim-old", evidence: ev }] }, memory());
    expect(cards[0].rows.map((r) => [r.key, r.before, r.after])).toEqual([
      ["name", "Old SIM", undefined],
      ["type", "Phone / SIM", undefined],
      ["status", "使用中", undefined],
      ["attribute:carrier", "Kumo", undefined],
      ["attribute:roles", "短信、备用", undefined],
    ]);
    expect(cards[1].rows).toEqual([{ key: "relation", before: "PAID_BY" }, { key: "notes", before: "自动扣费" }]);
    expect(cards[2].rows).toEqual([
      { key: "event", before: "EXPIRY" },
      { key: "dueAt", before: "2026-12-15T09:30:00.000Z" },
      { key: "policy", before: "MANUAL" },
    ]);
  });

  it.each([
    ["relation", "PAID_BY", "付款方式"],
    ["event", "RENEWAL", "续费"],
    ["policy", "DO_NOT_RENEW", "不续费"],
    ["policy", "REVIEW", "复查"],
    ["dueAt", "2026-12", "2026-12"],
    ["dueAt", "日期待定", "日期待定"],
    ["attribute:carrier", "PAID_BY", "PAID_BY"],
  ])("shows %s %s as %s", (key, value, shown) => {
    expect(shownValue(key, value)).toBe(shown);
  });

  it("shows a full date-time in the local form and labels rows", () => {
    expect(shownValue("dueAt", "2026-12-15T09:30:00.000Z")).toBe(new Date("2026-12-15T09:30:00.000Z").toLocaleString("zh-CN", { hour12: false }));
    expect(["dueAt", "recurrence", "attribute:monthly_cost", "notes", "attribute:odd"].map(rowLabel)).toEqual(["日期", "重复规则", "月费", "备注", "odd"]);
  });
});

describe("the review card's rules", () => {
  const stored = { baseRevision: 7 };
  it.each<[string, Proposal, Partial<Snapshot>, boolean]>([
    ["a create after other changes", { ...empty(), entitiesToCreate: [create("n1", "X")] }, { revision: 9 }, false],
    ["an update whose entity is unchanged", { ...empty(), entitiesToUpdate: [update("sim-old", { carrier: "O" })] }, { revision: 9 }, false],
    ["an update whose entity moved", { ...empty(), entitiesToUpdate: [update("sim-old", { carrier: "O" }, { expectedUpdatedAt: "old" })] }, {}, true],
    ["an update whose entity is gone", { ...empty(), entitiesToUpdate: [update("gone", { carrier: "O" })] }, {}, true],
    ["a removal after any change", { ...empty(), relationsToDelete: [{ id: "r-paid", evidence: ev }] }, { revision: 8 }, true],
    ["a removal without a change", { ...empty(), relationsToDelete: [{ id: "r-paid", evidence: ev }] }, {}, false],
    ["an attribute removal after any change", { ...empty(), entitiesToUpdate: [update("sim-old", {}, { attributesToRemove: ["carrier"] })] }, { revision: 8 }, true],
  ])("stale: %s", (_, proposal, change, stale) => {
    const snapshot = { ...memory(), ...change };
    expect(isStale(proposal, stored, snapshot, snapshot.entities)).toBe(stale);
  });

  it.each<[string | number | boolean | string[], string, boolean, unknown]>([
    [8, "12.5", true, 12.5],
    [8, "x", false, 8],
    [8, " ", false, 8],
    [8, "Infinity", false, 8],
    [true, "false", true, false],
    [false, "true", true, true],
    [["a"], "b， c,,d ", true, ["b", "c", "d"]],
    ["a", " typed ", true, " typed "],
  ])("reads %j typed as %j", (current, input, ok, value) => {
    expect(readAttributeInput(current, input)).toEqual({ ok, value });
  });

  it("removing a created entity takes its relations, events and invalid marks along", () => {
    const p: Proposal = {
      ...empty(),
      entitiesToCreate: [create("n1", "X", { monthly_cost: 8 }), create("n2", "Y")],
      relationsToCreate: [
        { from: "n1", to: "card", type: "PAID_BY", note: "", evidence: ev },
        { from: "n2", to: "card", type: "PAID_BY", note: "", evidence: ev },
      ],
      eventsToCreate: [{ entityRef: "n1", type: "RENEWAL", dueAt: "", precision: "unknown", policy: "REVIEW", note: "", evidence: ev }],
    };
    const invalid = new Set(["n1:monthly_cost", "n2:x"]);
    removeEntity(p, "n1", invalid);
    expect([p.entitiesToCreate.map((e) => e.ref), p.relationsToCreate.map((r) => r.from), p.eventsToCreate, [...invalid]]).toEqual([
      ["n2"], ["n2"], [], ["n2:x"],
    ]);
  });

  it("dropping an entity removal drops the listed removals of its relations and events", () => {
    const p: Proposal = {
      ...empty(),
      entitiesToDelete: [{ id: "sim-old", evidence: ev }, { id: "card", evidence: ev }],
      relationsToDelete: [{ id: "r-paid", evidence: ev }],
      eventsToDelete: [{ id: "e-exp", evidence: ev }],
    };
    const card = diffRows(p, memory()).find((c) => c.id === "sim-old")!;
    dropChange(p, card, memory(), new Set());
    expect([p.entitiesToDelete, p.relationsToDelete, p.eventsToDelete]).toEqual([[{ id: "card", evidence: ev }], [], []]);
  });

  it.each<[string, (p: Proposal) => unknown]>([
    ["an added relation", (p) => p.relationsToCreate],
    ["an added event", (p) => p.eventsToCreate],
    ["a relation removal", (p) => p.relationsToDelete],
    ["an event removal", (p) => p.eventsToDelete],
  ])("dropping %s's card takes exactly it out", (_, list) => {
    const p: Proposal = {
      ...empty(),
      relationsToCreate: [{ from: "sim-old", to: "card", type: "OWNS", note: "", evidence: ev }],
      eventsToCreate: [{ entityRef: "card", type: "REMINDER", dueAt: "2027", precision: "year", policy: "REVIEW", note: "", evidence: ev }],
      relationsToDelete: [{ id: "r-paid", evidence: ev }],
      eventsToDelete: [{ id: "e-exp", evidence: ev }],
    };
    const cards = diffRows(p, memory());
    const before = (list(p) as unknown[]).length;
    const card = cards.find((c) => {
      const copy = structuredClone(p);
      dropChange(copy, c, memory(), new Set());
      return (list(copy) as unknown[]).length === before - 1;
    });
    expect(card).toBeDefined();
    dropChange(p, card!, memory(), new Set());
    expect(diffRows(p, memory())).toHaveLength(cards.length - 1);
  });
});
