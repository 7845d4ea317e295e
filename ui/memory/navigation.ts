// The memory views' handlers on the page shell: opening and closing the
// entity editor, the graph from a record, and the model's reading of a
// question typed in the Memory view. Like the shell's own handlers, the one
// that waits notes the session generation first and drops its answer when a
// lock or the teardown came in between.
import type { Entity, Snapshot } from "../data/types";
import { providerFor } from "../proposal/providers";
import { errorText } from "../host/bridge";
import type { PageShell } from "../state/pageShell.svelte";
import type { QueryInterpretation } from "./search";

/** Opens the editor for `entity`, or for a new record. */
export function openEditor(shell: PageShell, entity: Entity | null): void {
  shell.editorEntity = entity;
  shell.editorOpen = true;
}

export function closeEditor(shell: PageShell): void {
  shell.editorOpen = false;
  shell.editorEntity = null;
}

/** The editor saved (`id` the record) or deleted (`id` empty): the page takes the snapshot and shows the record or the list. */
export function editorSaved(shell: PageShell, snapshot: Snapshot, id: string): void {
  if (shell.state !== "ready") return;
  shell.snapshot = snapshot;
  closeEditor(shell);
  shell.openEntity(id);
  shell.showNotice(id !== "" ? "已保存" : "已删除");
}

/** The relation graph rooted at `id`. */
export function exploreFrom(shell: PageShell, id: string): void {
  shell.selectedEntityId = id;
  shell.navigate("Explore");
}

/** The interpretation the list filters by, if the model gave one. */
export const interpretationOf = (shell: PageShell) => shell.queryInterpretation as QueryInterpretation | null;

/**
 * Asks the model of the saved configuration what the question in the search
 * box looks for. The answer is dropped when the question changed meanwhile.
 */
export async function interpretQuery(shell: PageShell): Promise<void> {
  const question = shell.memoryQuery.trim();
  if (question === "" || shell.busy) return;
  const generation = shell.sessionGeneration;
  const current = () => shell.sessionGeneration === generation;
  const stillAsked = () => current() && shell.memoryQuery.trim() === question;
  shell.busy = true;
  shell.error = "";
  try {
    const provider = (shell.deps.providerFor ?? providerFor)(shell.modelConfig);
    const answer = await provider.parseQuery(question);
    if (stillAsked()) shell.queryInterpretation = answer;
  } catch (failure) {
    if (stillAsked()) shell.error = errorText(failure);
  } finally {
    if (current()) shell.busy = false;
  }
}
