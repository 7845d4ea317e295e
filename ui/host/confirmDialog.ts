// A yes-or-no question in the page's own dialog. The engine's confirm box
// would carry the window's address as its title and the system's English
// buttons; this one speaks the page's language and looks like the page.
import { mount, unmount } from "svelte";
import ConfirmDialog from "./ConfirmDialog.svelte";

/** Asks `question` over whatever the page shows; resolves true for 确定, false for 取消 or Escape. */
export const askConfirmInPage = (question: string): Promise<boolean> =>
  new Promise((resolve) => {
    const dialog = mount(ConfirmDialog, {
      target: document.body,
      props: {
        question,
        done: (yes: boolean) => {
          void unmount(dialog);
          resolve(yes);
        },
      },
    });
  });
