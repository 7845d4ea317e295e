// The capture draft's limits and focus, shared by typed, pasted and spoken
// input.
import type { PageShell } from "../state/pageShell.svelte";

export const maxDraftUnits = 10_000;

export const draftMsg = {
  /** What the desktop's own clipboard read says of a text outside the limit. */
  clipboardLength: "剪贴板需要 1–10000 字的文字",
  pasteTooLong: "草稿加上剪贴板超过 10000 字，请先整理当前记录",
  dropLength: "拖入的文字需要 1–10000 字",
  dropTooLong: "草稿加上拖入的文字超过 10000 字，请先整理当前记录",
} as const;

/**
 * Why `pasted` cannot go whole into the draft in place of its selection
 * [`start`, `end`), or "" when it can. The text area's own limit would keep
 * only the text's beginning and say nothing, so an over-long paste is refused
 * whole. Line breaks are counted as the text area keeps them, one unit each.
 */
export function pasteRefusal(draft: string, start: number, end: number, pasted: string): string {
  return insertRefusal(draft.length - Math.max(0, end - start), pasted, draftMsg.clipboardLength, draftMsg.pasteTooLong);
}

/**
 * Why text dropped into the draft from elsewhere cannot go in whole, or "".
 * A drop inserts at the drop point and replaces nothing, so the whole draft
 * stays beside it; the text area's limit would cut it as silently as a paste.
 */
export function dropRefusal(draft: string, dropped: string): string {
  return insertRefusal(draft.length, dropped, draftMsg.dropLength, draftMsg.dropTooLong);
}

function insertRefusal(kept: number, text: string, tooLong: string, overDraft: string): string {
  const units = text.replace(/\r\n?/g, "\n").length;
  if (units > maxDraftUnits) return tooLong;
  if (kept + units > maxDraftUnits) return overDraft;
  return "";
}

/** Focuses the quick dialog's text area when the dialog is open, else the Home view's. */
export function focusDraft(shell: PageShell, root: ParentNode = document): void {
  root.querySelector<HTMLTextAreaElement>(shell.quickOpen ? "#quick-capture" : "#capture")?.focus();
}
