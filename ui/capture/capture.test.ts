// The capture box's handlers on a page shell over the preview store.
import { describe, expect, it, vi } from "vitest";
import type { Provider } from "../proposal/chat";
import type { Snapshot } from "../data/types";
import { PageShell } from "../state/pageShell.svelte";
import { testShell } from "../state/testing";
import { msg, pasteClipboard, saveCapture, toggleVoice } from "./capture";

const text = "新办了一张 Orrin Mobile 的电话卡";
const provider: Provider = {
  healthCheck: async () => true,
  parseQuery: async () => ({ search: "", region: "" }),
  parseCapture: async () => ({
    entitiesToCreate: [{ ref: "n1", name: "Orrin Mobile 电话卡", type: "Phone / SIM", status: "ACTIVE", attributes: {}, notes: "", evidence: text }],
    entitiesToUpdate: [],
    relationsToCreate: [],
    eventsToCreate: [],
    uncertainty: [],
  }),
};

async function ready() {
  const base = testShell("preview");
  const shell = new PageShell({ ...base.shell.deps, providerFor: () => provider });
  shell.state = "ready";
  shell.snapshot = await shell.deps.data.loadSnapshot();
  return shell;
}

describe("saveCapture", () => {
  it("keeps the raw text in the Inbox without organising it", async () => {
    const shell = await ready();
    shell.draftText = `  ${text} `;
    shell.draftInputType = "clipboard";
    shell.quickOpen = true;
    await saveCapture(shell, false);
    expect(shell.pendingCaptures.map((c) => [c.rawText, c.inputType])).toEqual([[text, "clipboard"]]);
    expect([shell.draftText, shell.draftInputType, shell.quickOpen, shell.view, shell.notice, shell.busy]).toEqual([
      "", "text", false, "Inbox", "已存入待确认", false,
    ]);
  });

  it("organises the new capture at once under the same busy and opens its proposal", async () => {
    const shell = await ready();
    shell.draftText = text;
    const load = vi.spyOn(shell.deps.data, "loadSnapshot");
    const parse = vi.spyOn(provider, "parseCapture");
    const saving = saveCapture(shell, true);
    expect(shell.busy).toBe(true);
    await saving;
    expect(shell.openCapture?.rawText).toBe(text);
    expect([shell.busy, shell.error]).toEqual([false, ""]);
    // The model saw the memory the save answered, the new capture in it; the
    // memory was loaded once, after the model, to stage against.
    const seen = parse.mock.calls[0][1].snapshot as Snapshot;
    expect(seen.captures?.map((c) => c.rawText)).toEqual([text]);
    expect(load).toHaveBeenCalledTimes(1);
    expect(load.mock.invocationCallOrder[0]).toBeGreaterThan(parse.mock.invocationCallOrder[0]);
    parse.mockRestore();
  });

  it.each([
    ["an empty draft", (s: PageShell) => (s.draftText = "  ")],
    ["busy", (s: PageShell) => (s.busy = true)],
    ["recording", (s: PageShell) => (s.recording = true)],
    ["transcribing", (s: PageShell) => (s.voiceBusy = true)],
  ])("does nothing with %s", async (_, set) => {
    const shell = await ready();
    shell.draftText = text;
    set(shell);
    const begin = vi.spyOn(shell.deps.data, "beginCapture");
    await saveCapture(shell, false);
    expect(begin).not.toHaveBeenCalled();
  });

  it("keeps the draft and shows the refusal", async () => {
    const shell = await ready();
    shell.draftText = "x".repeat(10_001);
    await saveCapture(shell, false);
    expect([shell.error, shell.draftText.length, shell.busy]).toEqual(["请输入 1–10000 字的记忆", 10_001, false]);
  });
});

describe("pasteClipboard", () => {
  it.each([
    ["", "剪贴板", "剪贴板", "clipboard"],
    ["草稿", "剪贴板", "草稿\n剪贴板", "text"],
    ["", "y".repeat(10_000), "y".repeat(10_000), "clipboard"],
  ])("pastes into %j", async (draft, clip, result, type) => {
    const shell = await ready();
    shell.draftText = draft;
    vi.spyOn(shell.deps.data, "readClipboardText").mockResolvedValue(clip);
    await pasteClipboard(shell);
    expect([shell.draftText, shell.draftInputType, shell.error]).toEqual([result, type, ""]);
  });

  it("refuses a paste that would take the draft past 10000 units", async () => {
    const shell = await ready();
    shell.draftText = "x".repeat(9_995);
    vi.spyOn(shell.deps.data, "readClipboardText").mockResolvedValue("12345");
    await pasteClipboard(shell);
    expect([shell.error, shell.draftText.length]).toEqual([msg.pasteTooLong, 9_995]);
  });

  it("drops the clipboard text when the page was locked meanwhile", async () => {
    const shell = await ready();
    let answer!: (t: string) => void;
    vi.spyOn(shell.deps.data, "readClipboardText").mockReturnValue(new Promise((r) => (answer = r)));
    const pasting = pasteClipboard(shell);
    shell.resetSession();
    answer("late");
    await pasting;
    expect([shell.draftText, shell.error]).toEqual(["", ""]);
  });
});

describe("toggleVoice without speech input", () => {
  it.each([
    ["preview", null],
    ["web", { supported: false, ready: false }],
    ["desktop", { supported: false, ready: false }],
  ] as const)("says so in %s mode and stays on the page", (kind, status) => {
    const { shell } = testShell(kind);
    shell.state = "ready";
    shell.voiceStatus = status;
    shell.quickOpen = true;
    toggleVoice(shell);
    expect([shell.notice, shell.view, shell.quickOpen]).toEqual(["当前设备不支持语音", "Home", true]);
  });
});
