// Plugs the settings into the shell: the Settings view, the self-host login
// form, and the two restores the lock screen offers.
import type { ShellSlots } from "../shell/slots";
import { importServerCopy } from "./server.svelte";
import ServerLoginForm from "./ServerLoginForm.svelte";
import SettingsView from "./SettingsView.svelte";
import { settingsOf } from "./settings.svelte";

export function plugSettings(slots: ShellSlots): void {
  slots.views.Settings = SettingsView;
  slots.serverLogin = ServerLoginForm;
  slots.restoreBackup = (shell, file) =>
    void (file ? settingsOf(shell).importFromFile(file, "restore") : settingsOf(shell).importFromDialog("restore"));
  slots.restoreServerCopy = (shell) => void importServerCopy(shell);
}
