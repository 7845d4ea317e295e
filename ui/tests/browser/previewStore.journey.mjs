// The preview store's rules as chromium runs them: the page's own modules,
// served unbundled by the development server and called in the browser.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, startDev } from "./harness.mjs";

let server;
let browser;
let page;
before(async () => {
  server = await startDev();
  browser = await launch();
  page = await browser.context.newPage();
  await page.goto(`${server.origin}/`);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

describe("the preview store in chromium", () => {
  it("holds 15 records, takes 10,000 units and refuses 10,001, reads its own export back as nothing new", async () => {
    const out = await page.evaluate(async () => {
      const { PreviewStore } = await import("/data/previewStore.ts");
      const store = new PreviewStore();
      const failure = (run) => {
        try {
          run();
          return "";
        } catch (e) {
          return e.message;
        }
      };
      const entities = store.load().entities.length;
      const accepted = store.beginCapture("记".repeat(10_000), "text").captures.length;
      const refused = failure(() => store.beginCapture("记".repeat(10_001), "text"));
      const before = store.load();
      const after = store.importFile(store.exportRedacted(false));
      const list = failure(() => store.importFile("[]"));
      return {
        entities,
        accepted,
        refused,
        same: JSON.stringify({ ...after, revision: 0 }) === JSON.stringify({ ...before, revision: 0 }),
        revisions: [before.revision, after.revision],
        list,
      };
    });
    assert.deepEqual(out, {
      entities: 15,
      accepted: 1,
      refused: "请输入 1–10000 字的记忆",
      same: true,
      revisions: [2, 3],
      list: "不支持的 Nivar 文件版本",
    });
  });

  it("confirms a proposal in memory and takes it back", async () => {
    const out = await page.evaluate(async () => {
      const { PreviewStore } = await import("/data/previewStore.ts");
      const store = new PreviewStore();
      const text = "新买了 Orbit 路由器";
      const captured = store.beginCapture(text, "text");
      const captureId = captured.captures[0].id;
      const proposal = {
        entitiesToCreate: [{ ref: "r1", name: "Orbit 路由器", type: "Generic", status: "ACTIVE", attributes: {}, notes: "", evidence: text }],
        entitiesToUpdate: [],
        relationsToCreate: [],
        eventsToCreate: [],
        uncertainty: [],
      };
      const staged = store.stageProposal(captureId, proposal, "preview");
      const id = staged.proposals[0].id;
      const confirmed = store.confirmProposal(id, proposal);
      const undone = store.undoProposal(id);
      return {
        confirmed: [confirmed.entities.length, confirmed.proposals[0].status, confirmed.captures[0].status],
        undone: [undone.entities.length, undone.proposals[0].status, undone.captures[0].status],
      };
    });
    assert.deepEqual(out, { confirmed: [16, "CONFIRMED", "CONFIRMED"], undone: [15, "PENDING", "PENDING"] });
  });
});
