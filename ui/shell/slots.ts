// Where the views and panels of other parts of the page plug into the shell:
// the five views, the self-host sign-in form, the compact capture box of the
// quick-capture dialog, and the restore of an encrypted backup offered on the
// lock screen. The shell shows a place only once something fills it.
import type { Component } from "svelte";
import type { PageShell, ViewKey } from "../state/pageShell.svelte";

export interface ShellSlots {
  views: Partial<Record<ViewKey, Component<{ shell: PageShell }>>>;
  serverLogin?: Component<{ shell: PageShell }>;
  quickCaptureBox?: Component<{ shell: PageShell }>;
  /** Starts the restore of an encrypted backup; `file` when picked in the page, absent for the desktop dialog. */
  restoreBackup?: (shell: PageShell, file?: File) => void;
  /** Starts the import of the self-host server's sync copy. */
  restoreServerCopy?: (shell: PageShell) => void;
}

export const slots: ShellSlots = { views: {} };
