import { describe, expect, it } from "vitest";
import { canonicalType, msg, normalizeName, normalizeProposal, removalTargets, validateProposal } from "./rules";
import type { Proposal } from "./schema";
import { create, dated, entity, link, memory, proposal, update } from "./testMemory";
import type { MemorySnapshot } from "./memory";

interface Case {
  name: string;
  raw: string;
  proposal: Record<string, unknown>;
  snapshot?: MemorySnapshot;
  /** The expected failure; absent when the proposal passes. */
  fails?: string;
  /** Normalise instead of only validating. */
  normalize?: boolean;
}

const twoCaseNames = (): MemorySnapshot => ({
  ...memory(),
  entities: [...memory().entities, entity("e-a1", "Alpha Box", "Server"), entity("e-a2", "alpha box", "Server")],
});

const twoSims = (): MemorySnapshot => ({
  ...memory(),
  entities: [...memory().entities, entity("e-old2", "OLD SIM", "Phone / SIM")],
});

// Each case is a proposal a model might send, the raw text it came from, and
// what the page must answer.
const cases: Case[] = [
  {
    name: "别忘了 negates the delete that follows it",
    raw: "别忘了删除 Old SIM",
    proposal: proposal("别忘了删除 Old SIM", { entitiesToDelete: [{ id: "e-old" }] }),
    fails: "停用不等于删除；删除记忆需要原文明说",
  },
  {
    name: "the clause that deletes Old SIM names it",
    raw: "删除 Old SIM，不要删除 New SIM",
    proposal: proposal("删除 Old SIM", { entitiesToDelete: [{ id: "e-old" }] }),
  },
  {
    name: "the shared word SIM does not name New SIM, and its own clause is negated",
    raw: "删除 Old SIM，不要删除 New SIM",
    proposal: proposal("删除 Old SIM", { entitiesToDelete: [{ id: "e-new" }] }),
    fails: "删除对象不明确，或原文没有同意删除它，请补充完整名称",
  },
  {
    name: "a delete clause about a part (月费) does not name the entity",
    raw: "删除 Old SIM 的月费",
    proposal: proposal("删除 Old SIM 的月费", { entitiesToDelete: [{ id: "e-old" }] }),
    fails: "删除对象不明确，或原文没有同意删除它，请补充完整名称",
  },
  {
    name: "a whole word (整条) with the part word names it again",
    raw: "删除整条 Old SIM 记录和它的月费",
    proposal: proposal("删除整条 Old SIM", { entitiesToDelete: [{ id: "e-old" }] }),
  },
  {
    name: "English part and whole words count only as whole words",
    raw: "Delete Old SIM links-free entirely",
    proposal: proposal("Delete Old SIM", { entitiesToDelete: [{ id: "e-old" }] }),
  },
  {
    name: "names differing only in letter case name neither",
    raw: "删除 Alpha Box",
    snapshot: twoCaseNames(),
    proposal: proposal("删除 Alpha Box", { entitiesToDelete: [{ id: "e-a1" }] }),
    fails: "删除对象不明确，或原文没有同意删除它，请补充完整名称",
  },
  {
    name: "a delete of an entity with a SECRET field",
    raw: "删除 ExampleDNS 主号",
    proposal: proposal("删除 ExampleDNS 主号", { entitiesToDelete: [{ id: "e-acct" }] }),
    fails: "这项记忆含秘密字段，请手动处理，或选择停用保留",
  },
  {
    name: "a delete that a SECRET relation would reach",
    raw: "删除 New SIM",
    proposal: proposal("删除 New SIM", { entitiesToDelete: [{ id: "e-new" }] }),
    fails: "此删除会涉及隐藏关联，请先手动处理，或选择停用保留",
  },
  {
    name: "a SECRET entity cannot be deleted",
    raw: "删除 Hidden Box",
    proposal: proposal("删除 Hidden Box", { entitiesToDelete: [{ id: "e-hidden" }] }),
    fails: "无效或重复的删除目标",
  },
  {
    name: "one entity updated and deleted",
    raw: "删除 Old SIM",
    proposal: proposal("删除 Old SIM", {
      entitiesToUpdate: [update("e-old", "Old SIM", "Phone / SIM")],
      entitiesToDelete: [{ id: "e-old" }],
    }),
    fails: "同一记忆不能同时修改和删除",
  },
  {
    name: "a month date kept at month precision",
    raw: "Old SIM 付到 2027-08",
    proposal: proposal("Old SIM 付到 2027-08", { eventsToCreate: [dated("e-old", "2027-08", "month")] }),
  },
  {
    name: "February 30",
    raw: "Old SIM 2027-02-30 到期",
    proposal: proposal("Old SIM", { eventsToCreate: [dated("e-old", "2027-02-30", "day")] }),
    fails: "事件日期无效",
  },
  {
    name: "29 February of a leap year",
    raw: "Old SIM 2028-02-29 到期",
    proposal: proposal("Old SIM", { eventsToCreate: [dated("e-old", "2028-02-29", "day")] }),
  },
  {
    name: "a year alone at month precision",
    raw: "Old SIM 2027 年到期",
    proposal: proposal("Old SIM", { eventsToCreate: [dated("e-old", "2027", "month")] }),
    fails: "日期必须保留原文精度，不能猜测具体日期",
  },
  {
    name: "a date given at unknown precision",
    raw: "Old SIM 以后到期",
    proposal: proposal("Old SIM", { eventsToCreate: [dated("e-old", "2027-08", "unknown")] }),
    fails: "日期必须保留原文精度，不能猜测具体日期",
  },
  {
    name: "an event of an entity to delete",
    raw: "删除 Old SIM",
    proposal: proposal("删除 Old SIM", {
      entitiesToDelete: [{ id: "e-old" }],
      eventsToCreate: [dated("e-old", "", "unknown")],
    }),
    fails: "事件引用了不存在或待删除的实体",
  },
  {
    name: "a relation from a create's ref to the same ref",
    raw: "Beta 服务器",
    proposal: proposal("Beta", { entitiesToCreate: [create("b", "Beta", "Server")], relationsToCreate: [link("b", "b")] }),
    fails: "关系必须连接两个已知实体",
  },
  {
    name: "a relation to a SECRET entity",
    raw: "Beta 服务器",
    proposal: proposal("Beta", { entitiesToCreate: [create("b", "Beta", "Server")], relationsToCreate: [link("b", "e-hidden")] }),
    fails: "关系必须连接两个已知实体",
  },
  {
    name: "the same relation twice",
    raw: "Beta 用 lin@example.org",
    proposal: proposal("Beta", {
      entitiesToCreate: [create("b", "Beta", "Server")],
      relationsToCreate: [link("b", "e-mail"), link("b", "e-mail")],
    }),
    fails: "提案含重复关系",
  },
  {
    name: "取消 and 提醒 on one line cancel the reminder",
    raw: "取消 Old SIM 的复查提醒",
    proposal: proposal("取消 Old SIM 的复查提醒", { eventsToDelete: [{ id: "ev-review" }] }),
  },
  {
    name: "取消 and 提醒 on two lines do not",
    raw: "取消 Old SIM\n复查提醒",
    proposal: proposal("取消 Old SIM", { eventsToDelete: [{ id: "ev-review" }] }),
    fails: "解除关联或移除提醒需要原文依据",
  },
  {
    name: "a reminder removal whose clause names another entity",
    raw: "取消 lin@example.org 的提醒",
    proposal: proposal("取消 lin@example.org 的提醒", { eventsToDelete: [{ id: "ev-review" }] }),
    fails: "待删除提醒的对象不明确，请补充名称",
  },
  {
    name: "the same event removed twice",
    raw: "取消 Old SIM 的复查提醒",
    proposal: proposal("取消 Old SIM 的复查提醒", { eventsToDelete: [{ id: "ev-review" }, { id: "ev-review" }] }),
    fails: "重复删除操作",
  },
  {
    name: "an event removed and created again",
    raw: "取消 Old SIM 的复查提醒，2027-08",
    proposal: proposal("取消 Old SIM 的复查提醒", {
      eventsToDelete: [{ id: "ev-review" }],
      eventsToCreate: [dated("e-old", "2027-08", "month", { type: "REVIEW", policy: "REVIEW" })],
    }),
    fails: "同一事件不能同时新增和删除",
  },
  {
    name: "an unlink naming both ends",
    raw: "解除 ExampleDNS 主号与 lin@example.org 的关联",
    proposal: proposal("解除", { relationsToDelete: [{ id: "r-acct-mail" }] }),
  },
  {
    name: "an unlink naming one end",
    raw: "解除 ExampleDNS 主号的关联",
    proposal: proposal("解除", { relationsToDelete: [{ id: "r-acct-mail" }] }),
    fails: "解除关联的对象不明确，请补充两端名称",
  },
  {
    name: "a SECRET relation cannot be unlinked",
    raw: "解除 New SIM 与 lin@example.org 的关联",
    proposal: proposal("解除", { relationsToDelete: [{ id: "r-hidden" }] }),
    fails: "待删除关联不存在或不可访问",
  },
  {
    name: "an attribute removal the text asks for",
    raw: "删除 Old SIM 的月费属性",
    proposal: proposal("删除 Old SIM 的月费属性", {
      entitiesToUpdate: [update("e-old", "Old SIM", "Phone / SIM", { attributesToRemove: ["monthly_cost"] })],
    }),
  },
  {
    name: "an attribute removal that also sets the key",
    raw: "删除 Old SIM 的月费属性",
    proposal: proposal("删除 Old SIM 的月费属性", {
      entitiesToUpdate: [
        update("e-old", "Old SIM", "Phone / SIM", { attributes: { monthly_cost: 0 }, attributesToRemove: ["monthly_cost"] }),
      ],
    }),
    fails: "待删除属性不存在、重复或与修改冲突",
  },
  {
    name: "an attribute removal without removal words",
    raw: "Old SIM 的月费不要了",
    proposal: proposal("Old SIM", {
      entitiesToUpdate: [update("e-old", "Old SIM", "Phone / SIM", { attributesToRemove: ["monthly_cost"] })],
    }),
    fails: "只有明确提出的已有属性才能删除",
  },
  {
    name: "an update that writes over a SECRET field",
    raw: "ExampleDNS 主号的恢复码换了",
    proposal: proposal("ExampleDNS 主号", {
      entitiesToUpdate: [update("e-acct", "ExampleDNS 主号", "Account", { attributes: { recovery_code: "x" } })],
    }),
    fails: "AI 不可覆盖秘密字段",
  },
  {
    name: "an update of a SECRET entity",
    raw: "Hidden Box 换了地区",
    proposal: proposal("Hidden Box", { entitiesToUpdate: [update("e-hidden", "Hidden Box", "Server")] }),
    fails: "提案含无效或重复更新",
  },
  {
    name: "a create whose ref is a stored id",
    raw: "Beta 服务器",
    proposal: proposal("Beta", { entitiesToCreate: [create("e-old", "Beta", "Server")] }),
    fails: "提案含重复实体引用",
  },
  {
    name: "evidence the user never wrote",
    raw: "Beta 服务器",
    proposal: proposal("Gamma", { entitiesToCreate: [create("b", "Beta", "Server")] }),
    fails: "提案缺少原文依据，请重试",
  },
  {
    name: "uncertainty only",
    raw: "有个账号",
    proposal: proposal("有个账号", { uncertainty: ["不知道是哪个账号"] }),
    fails: "没有识别出可保存的记忆，请补充名称或信息",
  },
  {
    name: "a create matching one stored entity in a proposal that updates it too",
    raw: "Old SIM 备用",
    normalize: true,
    proposal: proposal("Old SIM", {
      entitiesToCreate: [create("o", "old sim", "Phone / SIM")],
      entitiesToUpdate: [update("e-old", "Old SIM", "Phone / SIM")],
    }),
    fails: "模型对同一实体提出了重复修改，请重试",
  },
  {
    name: "an update of an entity that does not exist",
    raw: "Beta 服务器",
    normalize: true,
    proposal: proposal("Beta", { entitiesToUpdate: [update("e-none", "Beta", "Server")] }),
    fails: "模型引用了不存在或不可访问的实体，请重试",
  },
  {
    name: "a removal of an entity that does not exist",
    raw: "删除 Beta",
    normalize: true,
    proposal: proposal("删除 Beta", { entitiesToDelete: [{ id: "e-none" }] }),
    fails: "待删除记忆不存在或不可访问",
  },
];

describe("page proposal rules", () => {
  it.each(cases)("$name", (c) => {
    const snapshot = c.snapshot ?? memory();
    const run = () =>
      c.normalize ? normalizeProposal(c.proposal, snapshot, c.raw) : validateProposal(c.proposal, snapshot, c.raw);
    if (c.fails === undefined) expect(run).not.toThrow();
    else expect(run).toThrow(new Error(c.fails));
  });

  it("turns a create that exists once, up to white space, case and NFKC, into a stamped update", () => {
    const raw = "ｏｌｄ SIM 是备用号码，Beta 用它";
    const result = normalizeProposal(
      proposal("备用号码", {
        entitiesToCreate: [
          create("o", "  ｏｌｄ SIM ", "Phone / SIM", { attributes: { roles: ["备用"] } }),
          create("b", "Beta", "Server"),
        ],
        relationsToCreate: [link("b", "o", "USES")],
        eventsToCreate: [dated("o", "", "unknown")],
      }),
      memory(),
      raw,
    );
    expect(result.entitiesToCreate.map((e) => e.ref)).toEqual(["b"]);
    expect(result.entitiesToUpdate).toEqual([
      {
        id: "e-old",
        expectedUpdatedAt: "updated-e-old",
        name: "ｏｌｄ SIM",
        type: "Phone / SIM",
        status: "ACTIVE",
        attributes: { roles: ["备用"] },
        notes: "",
        evidence: "备用号码",
      },
    ]);
    expect(result.relationsToCreate[0]).toMatchObject({ from: "b", to: "e-old" });
    expect(result.eventsToCreate[0].entityRef).toBe("e-old");
    expect(result.uncertainty).toEqual([]);
  });

  it("reads each snapshot afresh: a name, a hiding or a removal in the next snapshot counts at once", () => {
    // The same checks over one snapshot and then over the next, as the page
    // runs them after every answer; the lookups made for the first must not
    // answer for the second.
    const raw = "Old SIM 换成备用号码";
    const input = proposal("备用号码", { entitiesToCreate: [create("o", "Old SIM", "Phone / SIM")] });
    const first = memory();
    const refs = (s: MemorySnapshot) => normalizeProposal(input, s, raw).entitiesToCreate.map((e) => e.ref);
    expect(refs(first)).toEqual([]);
    const renamed = { ...first, entities: first.entities.map((e) => (e.id === "e-old" ? { ...e, name: "Spare SIM" } : e)) };
    expect(refs(renamed)).toEqual(["o"]);
    const hidden = { ...first, entities: first.entities.map((e) => (e.id === "e-old" ? { ...e, privacy: "SECRET" } : e)) };
    expect(refs(hidden)).toEqual(["o"]);
    expect(refs(first)).toEqual([]);

    const updating = proposal("备用号码", { entitiesToUpdate: [update("e-old", "Old SIM", "Phone / SIM")] });
    expect(() => validateProposal(updating, first, raw)).not.toThrow();
    const removed = { ...first, entities: first.entities.filter((e) => e.id !== "e-old") };
    expect(() => validateProposal(updating, removed, raw)).toThrow();
    expect(() => validateProposal(updating, hidden, raw)).toThrow();
  });

  it("keeps a create that matches two stored entities and says so", () => {
    const result = normalizeProposal(
      proposal("备用号码", { entitiesToCreate: [create("o", " old sim ", "Phone / SIM")] }),
      twoSims(),
      "old sim 是备用号码",
    );
    expect(result.entitiesToCreate.map((e) => e.name)).toEqual(["old sim"]);
    expect(result.entitiesToUpdate).toEqual([]);
    expect(result.uncertainty).toEqual(["“old sim”匹配多个现有记忆，请修改名称或重新说明。"]);
  });

  it("stamps versions from the snapshot over whatever the model wrote, and leaves its input alone", () => {
    const input = proposal("删除 Old SIM", {
      entitiesToUpdate: [update("e-mail", "lin@example.org", "Email", { expectedUpdatedAt: "model-guess" })],
      entitiesToDelete: [{ id: "e-old", expectedUpdatedAt: "model-guess" }],
    });
    const before = structuredClone(input);
    const result = normalizeProposal(input, memory(), "删除 Old SIM，lin@example.org 保留");
    expect(result.entitiesToUpdate[0].expectedUpdatedAt).toBe("updated-e-mail");
    expect(result.entitiesToDelete).toEqual([{ id: "e-old", expectedUpdatedAt: "updated-e-old", evidence: "删除 Old SIM" }]);
    expect(input).toEqual(before);
  });

  it("checks the proposal as given, not its trimmed copy", () => {
    const untrimmed = proposal("Old SIM", { entitiesToUpdate: [update(" e-old ", "Old SIM", "Phone / SIM")] });
    expect(() => validateProposal(untrimmed, memory(), "Old SIM")).toThrow(msg.invalidUpdate);
  });

  it("refuses a strictly unreadable proposal with every path and reason", () => {
    const bad = { ...proposal("x", { entitiesToCreate: [create("", "Beta", "Robot")] }), extra: 1 };
    let text = "";
    try {
      validateProposal(bad, memory(), "x");
    } catch (error) {
      text = (error as Error).message;
    }
    expect(text).toContain("entitiesToCreate[0].ref");
    expect(text).toContain("entitiesToCreate[0].type");
    expect(text).toContain("extra");
  });
});

describe("removal targets", () => {
  it("adds the relations and events of deleted entities to the listed removals", () => {
    const p = proposal("x", {
      entitiesToDelete: [{ id: "e-old" }, { id: "e-mail" }],
      relationsToDelete: [{ id: "r-listed" }],
      eventsToDelete: [],
    }) as Proposal;
    const targets = removalTargets(p, memory());
    expect([...targets.entities]).toEqual(["e-old", "e-mail"]);
    expect([...targets.relations].sort()).toEqual(["r-acct-mail", "r-hidden", "r-listed"]);
    expect([...targets.events]).toEqual(["ev-review"]);
  });
});

describe("names and types", () => {
  it.each([
    ["Identity", "Account"],
    ["Website Account", "Account"],
    ["AI Provider Account", "Account"],
    ["SIM", "Phone / SIM"],
    ["Payment Card", "Payment Card"],
    ["payment card", "Generic"],
    ["Robot", "Generic"],
  ])("category %s is %s", (category, type) => {
    expect(canonicalType({ category })).toBe(type);
  });

  it("compares names trimmed, in NFKC and lower case", () => {
    expect(normalizeName("  ＡＢＣ\u3000Box ")).toBe("abc box");
  });
});
