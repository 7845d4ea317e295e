// The capture draft's limits and focus, shared by typed, pasted and spoken
// input.
import type { PageShell } from "../state/pageShell.svelte";

export const maxDraftUnits = 10_000;

/** Focuses the quick dialog's text area when the dialog is open, else the Home view's. */
export function focusDraft(shell: PageShell, root: ParentNode = document): void {
  root.querySelector<HTMLTextAreaElement>(shell.quickOpen ? "#quick-capture" : "#capture")?.focus();
}
