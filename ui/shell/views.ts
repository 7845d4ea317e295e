// The page's view table: what fills each place the shell offers — the five
// views, the compact capture box of the quick-capture dialog, the self-host
// login form, and the two restores the lock screen offers.
import QuickCaptureBox from "../capture/QuickCaptureBox.svelte";
import InboxView from "../inbox/InboxView.svelte";
import ExploreView from "../memory/ExploreView.svelte";
import HomeView from "../memory/HomeView.svelte";
import MemoryView from "../memory/MemoryView.svelte";
import { importServerCopy } from "../settings/server.svelte";
import ServerLoginForm from "../settings/ServerLoginForm.svelte";
import SettingsView from "../settings/SettingsView.svelte";
import { settingsOf } from "../settings/settings.svelte";
import type { ShellSlots } from "./slots";

export function plugViews(slots: ShellSlots): void {
  slots.views.Inbox = InboxView;
  slots.views.Home = HomeView;
  slots.views.Memory = MemoryView;
  slots.views.Explore = ExploreView;
  slots.views.Settings = SettingsView;
  slots.quickCaptureBox = QuickCaptureBox;
  slots.serverLogin = ServerLoginForm;
  slots.restoreBackup = (shell, file) =>
    void (file ? settingsOf(shell).importFromFile(file, "restore") : settingsOf(shell).importFromDialog("restore"));
  slots.restoreServerCopy = (shell) => void importServerCopy(shell);
}
