// The memory views' handlers on a page shell over the preview store, with a
// model provider whose answer the test holds until it lets it go.
import { describe, expect, it } from "vitest";
import type { Provider, QueryInterpretation } from "../proposal/chat";
import { PageShell } from "../state/pageShell.svelte";
import { testShell } from "../state/testing";
import { editorSaved, exploreFrom, interpretQuery, openEditor } from "./navigation";

function heldProvider() {
  const asked: string[] = [];
  let answer: (value: QueryInterpretation) => void = () => {};
  let refuse: (error: Error) => void = () => {};
  const provider: Provider = {
    healthCheck: async () => true,
    parseCapture: async () => {
      throw new Error("unused");
    },
    parseQuery: (question) => {
      asked.push(question);
      return new Promise((resolve, reject) => ((answer = resolve), (refuse = reject)));
    },
  };
  return { provider, asked, answer: (v: QueryInterpretation) => answer(v), refuse: (e: Error) => refuse(e) };
}

async function readyShell() {
  const base = testShell("preview");
  const model = heldProvider();
  const shell = new PageShell({ ...base.shell.deps, providerFor: () => model.provider });
  await shell.startPage();
  return { shell, model };
}

describe("interpretQuery", () => {
  it("asks with the trimmed question and keeps the answer while the question stands", async () => {
    const { shell, model } = await readyShell();
    shell.memoryQuery = "  我有哪些日本的东西？ ";
    shell.error = "旧错误";
    const running = interpretQuery(shell);
    expect([shell.busy, shell.error, model.asked]).toEqual([true, "", ["我有哪些日本的东西？"]]);
    void interpretQuery(shell);
    expect(model.asked).toHaveLength(1);
    model.answer({ search: "", region: "JP" });
    await running;
    expect([shell.busy, shell.queryInterpretation]).toEqual([false, { search: "", region: "JP" }]);
  });

  const dropped: { name: string; meanwhile: (shell: PageShell) => void }[] = [
    { name: "the question changed", meanwhile: (shell) => (shell.memoryQuery = "Tama") },
    { name: "the page was locked", meanwhile: (shell) => shell.resetSession() },
  ];
  it.each(dropped)("drops the answer and the failure when $name", async ({ meanwhile }) => {
    for (const fail of [false, true]) {
      const { shell, model } = await readyShell();
      shell.memoryQuery = "日本";
      const running = interpretQuery(shell);
      meanwhile(shell);
      if (fail) model.refuse(new Error("模型不可用"));
      else model.answer({ search: "x", region: "" });
      await running;
      expect([shell.queryInterpretation, shell.error, shell.busy]).toEqual([null, "", false]);
    }
  });

  it("shows the provider's failure in the error line", async () => {
    const { shell, model } = await readyShell();
    shell.memoryQuery = "日本";
    const running = interpretQuery(shell);
    model.refuse(new Error("无法连接模型"));
    await running;
    expect([shell.error, shell.busy]).toEqual(["无法连接模型", false]);
  });
});

describe("editor and graph handlers", () => {
  it("after a save shows the record and says 已保存; after a delete the list and 已删除", async () => {
    const { shell } = await readyShell();
    const [first] = shell.snapshot.entities;
    openEditor(shell, first);
    expect([shell.editorOpen, shell.editorEntity?.id]).toEqual([true, first.id]);
    const next = { ...shell.snapshot, revision: shell.snapshot.revision + 1 };
    editorSaved(shell, next, first.id);
    expect([shell.editorOpen, shell.view, shell.selectedEntityId, shell.notice]).toEqual([false, "Memory", first.id, "已保存"]);
    expect(shell.snapshot.revision).toBe(next.revision);

    openEditor(shell, null);
    editorSaved(shell, next, "");
    expect([shell.editorOpen, shell.selectedEntityId, shell.notice]).toEqual([false, "", "已删除"]);
  });

  it("ignores a save that answers after the vault was locked", async () => {
    const { shell } = await readyShell();
    openEditor(shell, null);
    shell.resetSession();
    shell.state = "unlock";
    editorSaved(shell, { ...shell.snapshot, revision: 99 }, "x");
    expect([shell.snapshot.revision, shell.notice]).toEqual([0, ""]);
  });

  it("exploreFrom roots the graph at the record and leaves the detail", async () => {
    const { shell } = await readyShell();
    shell.openEntity("sim-jp");
    exploreFrom(shell, "sim-jp");
    expect([shell.view, shell.graphRootId, shell.selectedEntityId]).toEqual(["Explore", "sim-jp", ""]);
  });
});
