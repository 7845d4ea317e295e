// The master-password question of a restore or an adoption. The browser's
// own prompt would show the password in clear, so the page asks in a small
// modal dialog with a password input instead; the answer is null when the
// user cancels, and the input is emptied as soon as it has been read.
import { mount, unmount } from "svelte";
import PasswordDialog from "./PasswordDialog.svelte";

/** Asks for a password under `label`; resolves with the text, or null when cancelled. */
export type AskPassword = (label: string) => Promise<string | null>;

/** Shows the dialog over whatever the page shows (the lock screen included) until it is answered. */
export const askPasswordInPage: AskPassword = (label) =>
  new Promise((resolve) => {
    const target = document.body;
    const dialog = mount(PasswordDialog, {
      target,
      props: {
        label,
        done: (answer: string | null) => {
          void unmount(dialog);
          resolve(answer);
        },
      },
    });
  });
