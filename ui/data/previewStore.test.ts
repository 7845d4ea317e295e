import { describe, expect, it } from "vitest";
import { create, dated, link, proposal, update } from "../proposal/testMemory";
import type { Proposal } from "../proposal/schema";
import { fixedSources } from "./ids";
import { PreviewStore } from "./previewStore";
import { patchEntity } from "./previewCapture";
import type { Entity } from "./types";

const day = 86_400_000;
const start = Date.UTC(2026, 0, 15, 9, 30);

function storeWithCapture(text: string) {
  const preview = new PreviewStore(fixedSources(start));
  const captured = preview.beginCapture(text, "text");
  return { preview, captureId: captured.captures!.at(-1)!.id };
}
const asProposal = (p: Record<string, unknown>) => p as unknown as Proposal;

describe("the demonstration memory", () => {
  it("has the fixed counts, categories, relations and event offsets", () => {
    const s = new PreviewStore(fixedSources(start, 0.999)).load();
    expect(s.revision).toBe(1);
    expect(s.entities).toHaveLength(15);
    const count = (c: string) => s.entities.filter((e) => e.category === c).length;
    expect(
      ["Identity", "Email", "Website Account", "Domain", "Server", "Project", "SIM", "Subscription", "Payment Card"].map(count),
    ).toEqual([3, 2, 2, 1, 1, 3, 1, 1, 1]);
    expect(s.entities.every((e) => e.templateId === e.category.toLowerCase() && e.createdAt === e.updatedAt)).toBe(true);
    expect(s.entities.every((e) => Date.parse(e.updatedAt) === start - 899 * day)).toBe(true);
    expect(s.relations.map((r) => r.id)).toEqual(["rel-1", "rel-2", "rel-3", "rel-4", "rel-5", "rel-6", "rel-7", "rel-8"]);
    expect(s.relations.map((r) => (start - Date.parse(r.createdAt)) / day)).toEqual([90, 90, 60, 60, 60, 40, 20, 20]);
    expect(s.events.map((e) => [e.type, (Date.parse(e.dueAt!) - start) / day, e.policy])).toEqual([
      ["RENEWAL", 18, "DO_NOT_RENEW"],
      ["REVIEW", 35, "REVIEW"],
      ["EXPIRY", 92, "MANUAL"],
    ]);
    expect(s.captures).toBeUndefined();
    const text = JSON.stringify(s);
    for (const address of text.match(/[\w.-]+@[\w.-]+/g) ?? []) expect(address).toMatch(/@example\.(com|net|org)$/);
    for (const url of text.match(/https?:\/\/[^"]+/g) ?? []) expect(new URL(url).hostname).toMatch(/\.example$/);
  });
});

describe("preview capture", () => {
  const cases = [
    { name: "exactly 10,000 units", text: "记".repeat(10_000), ok: true },
    { name: "10,001 units", text: "记".repeat(10_001), ok: false },
    { name: "a surrogate pair counts two units", text: "😀".repeat(5_001), ok: false },
    { name: "blanks around count before trimming", text: ` ${"a".repeat(9_999)} `, ok: false },
    { name: "only blanks", text: " \n\t ", ok: false },
  ];
  it.each(cases)("$name", ({ text, ok }) => {
    const preview = new PreviewStore(fixedSources(start));
    const before = preview.load();
    if (ok) {
      const after = preview.beginCapture(text, "clipboard");
      expect(after.revision).toBe(before.revision + 1);
      expect(after.captures).toEqual([
        { id: "capture-00000000-0000-4000-8000-000000000001", rawText: text.trim(), inputType: "clipboard", timestamp: "2026-01-15T09:30:00.000Z", status: "PENDING" },
      ]);
    } else {
      expect(() => preview.beginCapture(text, "text")).toThrow("请输入 1–10000 字的记忆");
      expect(preview.load()).toEqual(before);
    }
  });
});

describe("preview staging, confirm and undo", () => {
  const text = "新买了 Orbit 路由器，放在书房";
  const orbit = () => asProposal(proposal("Orbit 路由器", { entitiesToCreate: [create("r1", "Orbit 路由器", "Generic")] }));

  it("a second staging leaves exactly one pending proposal for the capture", () => {
    const { preview, captureId } = storeWithCapture(text);
    preview.stageProposal(captureId, orbit(), "m");
    const after = preview.stageProposal(captureId, orbit(), "m");
    expect(after.proposals!.map((p) => p.status)).toEqual(["DISMISSED", "PENDING"]);
    expect(after.proposals![1].baseRevision).toBe(after.revision);
  });

  it("stages with the entity's version and refuses a stale one", () => {
    const { preview, captureId } = storeWithCapture("家用服务器改名为书房主机");
    const server = preview.load().entities.find((e) => e.id === "server-home")!;
    const rename = (extra: Record<string, unknown>) =>
      asProposal(proposal("家用服务器改名为书房主机", { entitiesToUpdate: [update(server.id, "书房主机", "Server", extra)] }));
    const staged = preview.stageProposal(captureId, rename({}), "m");
    expect(staged.proposals![0].content.entitiesToUpdate[0].expectedUpdatedAt).toBe(server.updatedAt);
    const before = preview.load();
    expect(() => preview.stageProposal(captureId, rename({ expectedUpdatedAt: "2000-01-01T00:00:00.000Z" }), "m")).toThrow(
      "记忆已变化，请重新解析",
    );
    expect(() => preview.stageProposal("capture-missing", rename({}), "m")).toThrow("原文不存在或已处理");
    expect(preview.load()).toEqual(before);
  });

  it("confirm writes the proposal; confirming again changes nothing; undo restores and reopens the capture", () => {
    const { preview, captureId } = storeWithCapture("新买了 Orbit 路由器，放在家用服务器旁边，三月到期");
    const p = asProposal(
      proposal("新买了 Orbit 路由器", {
        entitiesToCreate: [create("r1", "Orbit 路由器", "Generic", { attributes: { room: "书房" } })],
        relationsToCreate: [link("r1", "server-home", "CONNECTED_VIA")],
        eventsToCreate: [dated("r1", "2026-03", "month")],
      }),
    );
    const staged = preview.stageProposal(captureId, p, "m");
    const id = staged.proposals![0].id;
    const confirmed = preview.confirmProposal(id, p);
    expect(confirmed.revision).toBe(staged.revision + 1);
    const made = confirmed.entities.at(-1)!;
    expect(made).toMatchObject({ name: "Orbit 路由器", category: "Generic", privacy: "PRIVATE", tags: [] });
    expect(made.fields.map((f) => [f.key, f.value, f.valueType])).toEqual([["room", "书房", "text"]]);
    expect(confirmed.relations.at(-1)).toMatchObject({ sourceId: made.id, targetId: "server-home", type: "CONNECTED_VIA" });
    expect(confirmed.events.at(-1)).toMatchObject({ entityId: made.id, dueAt: "2026-03", duePrecision: "month", status: "UPCOMING" });
    const record = confirmed.proposals![0];
    expect(record.status).toBe("CONFIRMED");
    expect(record.entityIds).toEqual([made.id, "server-home"]);
    expect(record.undo!.appliedRevision).toBe(confirmed.revision);
    expect(confirmed.captures![0].status).toBe("CONFIRMED");

    expect(preview.confirmProposal(id, p)).toEqual(confirmed);

    const undone = preview.undoProposal(id);
    expect(undone.entities).toEqual(staged.entities);
    expect(undone.relations).toEqual(staged.relations);
    expect(undone.events).toEqual(staged.events);
    expect(undone.captures![0].status).toBe("PENDING");
    expect(undone.proposals![0]).toMatchObject({ status: "PENDING", entityIds: [], baseRevision: undone.revision });
    expect(undone.proposals![0].undo).toBeUndefined();
  });

  it("undo moves restored records to the end and fails after any other write", () => {
    const { preview, captureId } = storeWithCapture("家用服务器改名为书房主机");
    const server = preview.load().entities.find((e) => e.id === "server-home")!;
    const p = asProposal(proposal("家用服务器改名为书房主机", { entitiesToUpdate: [update(server.id, "书房主机", "Server")] }));
    const staged = preview.stageProposal(captureId, p, "m");
    const id = staged.proposals![0].id;
    const content = staged.proposals![0].content;
    preview.confirmProposal(id, content);
    const undone = preview.undoProposal(id);
    expect(undone.entities.at(-1)).toEqual(server);
    preview.confirmProposal(id, content);
    preview.beginCapture("别的事", "text");
    const before = preview.load();
    expect(() => preview.undoProposal(id)).toThrow("记忆库已有新的操作，不能覆盖后续变更；请用新提案修正");
    expect(preview.load()).toEqual(before);
    expect(() => preview.undoProposal("proposal-missing")).toThrow("这次变更不能撤销");
  });

  it("a deleted entity no longer blocks a create of the same name and type", () => {
    const raw = "删除家用服务器，新建家用服务器";
    const { preview, captureId } = storeWithCapture(raw);
    const p = asProposal(
      proposal(raw, {
        entitiesToCreate: [create("s1", "家用服务器", "Server")],
        entitiesToDelete: [{ id: "server-home" }],
      }),
    );
    const staged = preview.stageProposal(captureId, p, "m");
    const record = staged.proposals![0];
    const confirmed = preview.confirmProposal(record.id, record.content);
    expect(confirmed.entities.filter((e) => e.name === "家用服务器")).toHaveLength(1);
    expect(confirmed.entities.some((e) => e.id === "server-home")).toBe(false);
    expect(confirmed.relations.some((r) => r.id === "rel-6")).toBe(false);
    expect(confirmed.proposals![0].entityIds[0]).toBe("server-home");
  });

  it("revise tries the confirm first and keeps the store on refusal", () => {
    const { preview, captureId } = storeWithCapture(text);
    const staged = preview.stageProposal(captureId, orbit(), "m");
    const id = staged.proposals![0].id;
    const bad = asProposal({ ...orbit(), entitiesToCreate: [] });
    expect(() => preview.reviseProposal(id, bad)).toThrow();
    expect(preview.load()).toEqual(staged);
    const better = asProposal(proposal("Orbit 路由器", { entitiesToCreate: [create("r1", "Orbit 路由器", "Generic", { notes: "书房" })] }));
    const revised = preview.reviseProposal(id, better);
    expect(revised.revision).toBe(staged.revision + 1);
    expect(revised.proposals![0]).toMatchObject({ content: better, baseRevision: revised.revision, status: "PENDING" });
  });

  it("dismiss closes the capture and its pending proposal; an unknown id only raises the revision", () => {
    const { preview, captureId } = storeWithCapture(text);
    preview.stageProposal(captureId, orbit(), "m");
    const after = preview.dismissCapture(captureId);
    expect(after.captures![0].status).toBe("DISMISSED");
    expect(after.proposals![0].status).toBe("DISMISSED");
    const again = preview.dismissCapture("capture-none");
    expect({ ...again, revision: after.revision }).toEqual(after);
    expect(again.revision).toBe(after.revision + 1);
  });

  it("answers copies the page cannot change the store through", () => {
    const preview = new PreviewStore(fixedSources(start));
    const copy = preview.load();
    copy.entities[0].name = "改掉";
    expect(preview.load().entities[0].name).not.toBe("改掉");
  });
});

describe("patchEntity", () => {
  const base = (notes?: string): Entity => ({
    id: "e",
    name: "旧名",
    category: "Server",
    status: "ACTIVE",
    privacy: "PRIVATE",
    tags: [],
    fields: [
      { id: "f1", entityId: "e", key: "cost", valueType: "number", value: 5, privacy: "PUBLIC", searchable: false },
      { id: "f2", entityId: "e", key: "pin", valueType: "text", value: "x", privacy: "SECRET", searchable: false },
      ...(notes === undefined ? [] : [{ id: "f3", entityId: "e", key: "notes", valueType: "text", value: notes, privacy: "PRIVATE", searchable: true }]),
    ],
    createdAt: "t0",
    updatedAt: "t0",
  });
  const u = (extra: Record<string, unknown>) => ({ id: "e", name: " 新名 ", type: "Server", status: "ARCHIVED", attributes: {}, notes: "", evidence: "x", ...extra });
  const notesCases = [
    { name: "no notes field", notes: undefined, add: "在书房", want: "在书房" },
    { name: "empty notes", notes: "", add: "在书房", want: "在书房" },
    { name: "already there", notes: "旧的；在书房。", add: "在书房", want: "旧的；在书房。" },
    { name: "appended on a new line", notes: "旧的", add: "在书房", want: "旧的\n在书房" },
  ];
  it.each(notesCases)("notes: $name", ({ notes, add, want }) => {
    const out = patchEntity(base(notes), u({ notes: add }) as never, "t1", fixedSources());
    expect(out.fields.find((f) => f.key === "notes")!.value).toBe(want);
  });

  it("keeps id, privacy and searchability of an existing field and types new values", () => {
    const out = patchEntity(base(), u({ attributes: { cost: "12", on: true, ports: ["a"], size: 2 }, attributesToRemove: ["pin"] }) as never, "t1", fixedSources());
    expect(out).toMatchObject({ name: "新名", status: "ARCHIVED", updatedAt: "t1" });
    expect(out.fields.map((f) => [f.id, f.key, f.value, f.valueType, f.privacy, f.searchable])).toEqual([
      ["f1", "cost", "12", "text", "PUBLIC", false],
      ["field-00000000-0000-4000-8000-000000000001", "on", true, "boolean", "PRIVATE", true],
      ["field-00000000-0000-4000-8000-000000000002", "ports", ["a"], "json", "PRIVATE", true],
      ["field-00000000-0000-4000-8000-000000000003", "size", 2, "number", "PRIVATE", true],
    ]);
  });

  it("refuses to overwrite a secret field and leaves the entity alone", () => {
    const entity = base();
    expect(() => patchEntity(entity, u({ attributes: { pin: "y" } }) as never)).toThrow("AI 不可覆盖秘密字段");
    expect(entity).toEqual(base());
  });
});
