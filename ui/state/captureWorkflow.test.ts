// The capture road's five handlers over the preview store, with a model
// provider of the test's own: generation and busy rules, notices, the
// suffix that says the capture is kept.
import { describe, expect, it, vi } from "vitest";
import type { Provider } from "../proposal/chat";
import type { Proposal } from "../proposal/schema";
import { keptCaptureMessage, PageShell } from "./pageShell.svelte";
import { testShell } from "./testing";

const simText = "新办了一张 Orrin Mobile 的电话卡，月费 8 元";
const simProposal = (): Proposal => ({
  entitiesToCreate: [
    {
      ref: "sim-new",
      name: "Orrin Mobile 电话卡",
      type: "Phone / SIM",
      status: "ACTIVE",
      attributes: { carrier: "Orrin Mobile", monthly_cost: 8 },
      notes: "",
      evidence: simText,
    },
  ],
  entitiesToUpdate: [],
  relationsToCreate: [],
  eventsToCreate: [],
  uncertainty: [],
});

/** A provider whose reply the test decides, optionally held until released. */
function scriptedProvider(reply: () => Promise<Proposal>) {
  const calls: string[] = [];
  const provider: Provider = {
    healthCheck: async () => true,
    parseQuery: async () => ({ search: "", region: "" }),
    parseCapture: async (rawText) => (calls.push(rawText), reply()),
  };
  return { provider, calls };
}

async function readyShell(reply: () => Promise<Proposal> = async () => simProposal()) {
  const base = testShell("preview");
  const model = scriptedProvider(reply);
  const shell = new PageShell({ ...base.shell.deps, providerFor: () => model.provider });
  await shell.startPage();
  const data = shell.deps.data;
  shell.snapshot = await data.beginCapture(simText);
  const capture = shell.pendingCaptures[0];
  return { shell, capture, model, preview: base.preview };
}

describe("organizeCapture", () => {
  it("stages the model's proposal, opens it in the Inbox and clears busy and the parsing mark", async () => {
    const { shell, capture, model } = await readyShell();
    // From the inbox the memory is loaded before the model and again after it.
    const load = vi.spyOn(shell.deps.data, "loadSnapshot");
    const running = shell.organizeCapture(capture);
    expect([shell.busy, shell.parsingCaptureId]).toEqual([true, capture.id]);
    await running;
    expect(shell.error).toBe("");
    expect(model.calls).toEqual([simText]);
    expect(load).toHaveBeenCalledTimes(2);
    expect(shell.openProposal?.captureId).toBe(capture.id);
    expect(shell.openProposal?.provider).toBe(shell.modelConfig.model);
    expect([shell.view, shell.busy, shell.parsingCaptureId, shell.error]).toEqual(["Inbox", false, "", ""]);
  });

  // The back end's messages stand as they are; the page ends their sentence before its own.
  it.each([
    ["模型返回 HTTP 500；请检查地址、模型名称和兼容格式", "模型返回 HTTP 500；请检查地址、模型名称和兼容格式。原文已保留在待确认区。"],
    ["无法保存提案。", "无法保存提案。原文已保留在待确认区。"],
    ["同名实体已存在？", "同名实体已存在？原文已保留在待确认区。"],
    ["名称不能为空（第 2 条）", "名称不能为空（第 2 条）。原文已保留在待确认区。"],
    ["请检查（地址）。", "请检查（地址）。原文已保留在待确认区。"],
    ["connection refused.", "connection refused. 原文已保留在待确认区。"],
    ["HTTP 502 (Bad Gateway)", "HTTP 502 (Bad Gateway)。原文已保留在待确认区。"],
  ])("joins %j and the kept-capture sentence with one stop between them", (failure, line) => {
    expect(keptCaptureMessage(failure)).toBe(line);
  });

  // The model's own failures say already that the text is kept; the line says it once.
  it.each([
    ["the model fails", async () => Promise.reject(new Error("模型返回了空回答")), "模型返回了空回答。原文已保留在待确认区。"],
    [
      "the model times out",
      async () => Promise.reject(new Error("模型响应超时，原文已保留")),
      "模型响应超时，原文已保留",
    ],
    [
      "the second attempt fails too",
      async () => Promise.reject(new Error("模型提案仍不完整或引用无效，原文已保留，请重试或补充描述")),
      "模型提案仍不完整或引用无效，原文已保留，请重试或补充描述",
    ],
    [
      "the page rules refuse the reply",
      async () => ({ ...simProposal(), relationsToCreate: [{ from: "nowhere", to: "sim-new", type: "OWNS" as const, note: "", evidence: simText }] }),
      "关系必须连接两个已知实体。原文已保留在待确认区。",
    ],
  ])("keeps the capture and says so when %s", async (_, reply, text) => {
    const { shell, capture } = await readyShell(reply);
    shell.view = "Home";
    await shell.organizeCapture(capture);
    expect(shell.error).toBe(text);
    expect(shell.error.split("原文已保留").length).toBe(2);
    expect([shell.view, shell.busy, shell.selectedProposalId]).toEqual(["Inbox", false, ""]);
    expect(shell.pendingCaptures.map((c) => c.id)).toEqual([capture.id]);
    expect(shell.snapshot.proposals ?? []).toEqual([]);
  });

  it("stages nothing when the page was locked while the model answered", async () => {
    let answer!: (p: Proposal) => void;
    const { shell, capture, preview } = await readyShell(() => new Promise((r) => (answer = r)));
    const running = shell.organizeCapture(capture);
    await vi.waitFor(() => expect(answer).toBeDefined());
    await shell.lockNow();
    answer(simProposal());
    await running;
    expect(shell.state).toBe("unlock");
    expect([shell.error, shell.busy, shell.selectedProposalId]).toEqual(["", false, ""]);
    expect(preview.store.proposals ?? []).toEqual([]);
  });

  it("leaves busy to the capture box's save path that holds it", async () => {
    let answer!: (p: Proposal) => void;
    const { shell, capture } = await readyShell(() => new Promise((r) => (answer = r)));
    const running = shell.organizeCapture(capture, true);
    expect(shell.busy).toBe(false);
    await vi.waitFor(() => expect(answer).toBeDefined());
    answer(simProposal());
    await running;
    expect(shell.openProposal).toBeDefined();
  });

  it("stages a new proposal on a second organise and dismisses the older one", async () => {
    const { shell, capture } = await readyShell();
    await shell.organizeCapture(capture);
    const first = shell.selectedProposalId;
    await shell.organizeCapture(capture);
    expect(shell.selectedProposalId).not.toBe(first);
    expect(shell.snapshot.proposals?.find((p) => p.id === first)?.status).toBe("DISMISSED");
  });
});

describe("confirmReview, keepProposalForLater, removeFromInbox, undoLastCommit", () => {
  async function reviewing() {
    const ready = await readyShell();
    await ready.shell.organizeCapture(ready.capture);
    return ready;
  }

  it("confirms, opens the new entity, and undo brings the proposal back", async () => {
    const { shell } = await reviewing();
    const id = shell.selectedProposalId;
    await shell.confirmReview(shell.openProposal!.content);
    const created = shell.snapshot.entities.find((e) => e.name === "Orrin Mobile 电话卡");
    expect([shell.view, shell.selectedEntityId, shell.selectedProposalId]).toEqual(["Memory", created?.id, ""]);
    expect(shell.pendingCaptures).toEqual([]);
    expect(shell.undoableProposal?.id).toBe(id);
    await shell.undoLastCommit();
    expect([shell.view, shell.selectedProposalId, shell.notice]).toEqual(["Inbox", id, "已撤销，提案已回到待确认"]);
    expect(shell.snapshot.entities.some((e) => e.name === "Orrin Mobile 电话卡")).toBe(false);
  });

  it("refuses a proposal the page's rules refuse without sending it", async () => {
    const { shell } = await reviewing();
    const confirm = vi.spyOn(shell.deps.data, "confirmProposal");
    const bad = { ...shell.openProposal!.content, entitiesToDelete: [{ id: "sim-jp", evidence: simText }] };
    await expect(shell.confirmReview(bad)).rejects.toThrow();
    expect(confirm).not.toHaveBeenCalled();
    expect(shell.busy).toBe(false);
  });

  it("reloads the snapshot before passing on the back end's refusal of a confirm", async () => {
    const { shell } = await reviewing();
    vi.spyOn(shell.deps.data, "confirmProposal").mockRejectedValue(new Error("记忆已变化，请重新解析"));
    const stored = await shell.deps.data.saveSnapshot(shell.snapshot);
    await expect(shell.confirmReview(shell.openProposal!.content)).rejects.toThrow("记忆已变化，请重新解析");
    expect(shell.snapshot.revision).toBe(stored.revision);
    expect([shell.busy, shell.view]).toEqual([false, "Inbox"]);
  });

  it("keeps an edited proposal for later with its notice", async () => {
    const { shell } = await reviewing();
    const id = shell.selectedProposalId;
    const edited = { ...shell.openProposal!.content, uncertainty: ["套餐名称未知"] };
    await shell.keepProposalForLater(edited);
    expect([shell.selectedProposalId, shell.notice, shell.busy]).toEqual(["", "提案已保存", false]);
    expect(shell.snapshot.proposals?.find((p) => p.id === id)?.content.uncertainty).toEqual(["套餐名称未知"]);
  });

  it("drops a capture with its notice", async () => {
    const { shell, capture } = await reviewing();
    await shell.removeFromInbox(capture.id);
    expect([shell.pendingCaptures.length, shell.selectedProposalId, shell.notice]).toEqual([0, "", "已移出待确认"]);
  });

  it.each([
    ["confirmReview", (s: PageShell) => s.confirmReview(s.openProposal!.content)],
    ["keepProposalForLater", (s: PageShell) => s.keepProposalForLater(s.openProposal!.content)],
    ["removeFromInbox", (s: PageShell, c: { id: string }) => s.removeFromInbox(c.id)],
  ])("%s changes nothing stored while another operation is busy", async (_, run) => {
    const { shell, capture, preview } = await reviewing();
    const before = JSON.stringify(preview.store);
    shell.busy = true;
    await run(shell, capture);
    expect(JSON.stringify(preview.store)).toBe(before);
    expect(shell.busy).toBe(true);
  });

  it("undo does nothing while voice is recording or transcribing", async () => {
    const { shell } = await reviewing();
    await shell.confirmReview(shell.openProposal!.content);
    for (const flag of ["recording", "voiceBusy"] as const) {
      shell[flag] = true;
      await shell.undoLastCommit();
      shell[flag] = false;
      expect(shell.undoableProposal).toBeDefined();
    }
  });
});

describe("a proposal the back end refuses to stage", () => {
  const namesake = "同名同类实体已存在，请重新解析或修改名称";
  /** Organises with the back end refusing the first stage; the card opens on the proposal kept in the page. */
  async function refused() {
    const ready = await readyShell();
    const stage = vi.spyOn(ready.shell.deps.data, "stageProposal").mockRejectedValueOnce(new Error(namesake));
    await ready.shell.organizeCapture(ready.capture);
    return { ...ready, stage };
  }
  const renamed = (shell: PageShell) => {
    const content: Proposal = JSON.parse(JSON.stringify(shell.openProposal!.content));
    content.entitiesToCreate[0].name = "Orrin Mobile 电话卡 二号";
    return content;
  };

  it("is kept in the page and opened for editing, the capture still pending and nothing stored", async () => {
    const { shell, capture, preview } = await refused();
    expect(shell.error).toBe(`${namesake}。原文已保留在待确认区。`);
    expect([shell.view, shell.busy, shell.openCapture?.id]).toEqual(["Inbox", false, capture.id]);
    expect(shell.openProposal?.content.entitiesToCreate[0].name).toBe("Orrin Mobile 电话卡");
    expect(preview.store.proposals ?? []).toEqual([]);
    expect(shell.pendingCaptures.map((c) => c.id)).toEqual([capture.id]);
  });

  it("is staged and confirmed as the user edited it", async () => {
    const { shell, stage } = await refused();
    await shell.confirmReview(renamed(shell));
    expect(stage).toHaveBeenCalledTimes(2);
    expect(shell.unstaged).toEqual([]);
    expect(shell.pendingCaptures).toEqual([]);
    const created = shell.snapshot.entities.find((e) => e.name === "Orrin Mobile 电话卡 二号");
    expect([shell.view, shell.selectedEntityId]).toEqual(["Memory", created?.id]);
    expect(shell.snapshot.proposals?.map((p) => p.status)).toEqual(["CONFIRMED"]);
  });

  it("is staged for later as the user edited it", async () => {
    const { shell, capture } = await refused();
    await shell.keepProposalForLater(renamed(shell));
    expect([shell.selectedProposalId, shell.notice, shell.unstaged]).toEqual(["", "提案已保存", []]);
    const stored = shell.snapshot.proposals?.find((p) => p.captureId === capture.id);
    expect([stored?.status, stored?.content.entitiesToCreate[0].name]).toEqual(["PENDING", "Orrin Mobile 电话卡 二号"]);
  });

  it("stays open with the user's edit when the back end refuses it again", async () => {
    const { shell, stage } = await refused();
    stage.mockRejectedValueOnce(new Error(namesake));
    const id = shell.selectedProposalId;
    await expect(shell.confirmReview(renamed(shell))).rejects.toThrow(namesake);
    expect([shell.selectedProposalId, shell.busy, shell.snapshot.proposals ?? []]).toEqual([id, false, []]);
  });

  it("is forgotten by a lock and by a successful organise", async () => {
    const { shell, capture } = await refused();
    await shell.organizeCapture(capture);
    expect(shell.unstaged).toEqual([]);
    expect(shell.openProposal?.id).not.toMatch(/^unstaged-/);
    const again = await refused();
    await again.shell.lockNow();
    expect(again.shell.unstaged).toEqual([]);
  });
});
