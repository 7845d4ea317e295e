// The capture box's handlers on the page shell: saving the draft as a
// pending capture (and organising it at once), appending the clipboard, and
// the voice button. Each notes the shell's session generation before its
// first wait and drops its result when a lock, an idle lock or the teardown
// moved it.
import { tick } from "svelte";
import { errorText } from "../host/bridge";
import type { PageShell, QuickAction } from "../state/pageShell.svelte";
import { draftMsg, focusDraft, maxDraftUnits } from "./draft";
import { voiceOf } from "./voice.svelte";

export { focusDraft, maxDraftUnits };

export const msg = {
  saveFailed: "原文保存失败",
  saved: "已存入待确认",
  pasteTooLong: draftMsg.pasteTooLong,
  voiceUnsupported: "当前设备不支持语音",
  voiceNotReady: "先在「语音输入」中准备本地语音模型，再回首页开口说。Windows 的 Win H 也能直接听写到输入框。",
} as const;

const occupied = (shell: PageShell) => shell.busy || shell.recording || shell.voiceBusy;

/** Keeps the draft as a pending capture; with `parse` it is organised at once under the same `busy`. */
export async function saveCapture(shell: PageShell, parse: boolean): Promise<void> {
  if (shell.draftText.trim() === "" || occupied(shell)) return;
  const generation = shell.sessionGeneration;
  const current = () => shell.sessionGeneration === generation;
  shell.busy = true;
  shell.error = "";
  const known = new Set((shell.snapshot.captures ?? []).map((c) => c.id));
  try {
    const snapshot = await shell.deps.data.beginCapture(shell.draftText, shell.draftInputType);
    if (!current()) return;
    shell.snapshot = snapshot;
    shell.draftText = "";
    shell.draftInputType = "text";
    shell.quickOpen = false;
    const capture = (snapshot.captures ?? []).find((c) => !known.has(c.id));
    if (!capture) throw new Error(msg.saveFailed);
    shell.view = "Inbox";
    shell.selectedProposalId = "";
    shell.notice = "";
    if (parse) await shell.organizeCapture(capture, true);
    else shell.showNotice(msg.saved);
  } catch (failure) {
    if (current()) shell.error = errorText(failure);
  } finally {
    if (current()) shell.busy = false;
  }
}

/** Appends the clipboard's text to the draft, or makes it the draft. */
export async function pasteClipboard(shell: PageShell): Promise<void> {
  if (occupied(shell)) return;
  const generation = shell.sessionGeneration;
  try {
    const text = await shell.deps.data.readClipboardText();
    if (shell.sessionGeneration !== generation || shell.state !== "ready") return;
    const draft = shell.draftText;
    const empty = draft.trim() === "";
    if (draft.length + text.length + (empty ? 0 : 1) > maxDraftUnits) throw new Error(msg.pasteTooLong);
    shell.draftText = empty ? text : `${draft}\n${text}`;
    shell.draftInputType = empty ? "clipboard" : "text";
    await tick();
    focusDraft(shell);
  } catch (failure) {
    if (shell.sessionGeneration === generation) shell.error = errorText(failure);
  }
}

interface VoiceStatusView {
  supported?: boolean;
  ready?: boolean;
}

/**
 * The voice button: stops a running recording, else starts one. Where the
 * page has no speech input (every page of this build but a Windows desktop)
 * it says so and the page stays where it is.
 */
export function toggleVoice(shell: PageShell): void {
  const voice = voiceOf(shell);
  if (shell.recording) {
    void voice.finish();
    return;
  }
  if (shell.busy || shell.voiceBusy) return;
  const status = shell.voiceStatus as VoiceStatusView | null;
  if (!(status?.supported ?? shell.modes.isDesktop)) {
    shell.showNotice(msg.voiceUnsupported);
    return;
  }
  if (status?.ready !== true) {
    shell.closeQuickCapture();
    shell.navigate("Settings");
    shell.showNotice(msg.voiceNotReady);
    return;
  }
  void voice.start();
}

/** What the quick-capture dialog does once it is shown for an action. */
export function runQuickAction(shell: PageShell, action: QuickAction): void {
  if (action === "clipboard") void pasteClipboard(shell);
  else if (action === "voice") toggleVoice(shell);
}
