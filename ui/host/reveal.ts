// Bringing a refusal before the user's eyes. A message shown at the top of a
// long dialog or card while the user clicked at its bottom seems to do
// nothing: the click looks lost. The box that shows a refusal scrolls itself
// into view (inside its dialog, or the page) and takes the focus, so the
// click visibly answers and a screen reader reads the message at once.

/**
 * An attachment for a refusal box: whenever `message` is a new, non-empty
 * text, the box is scrolled into view and, unless `focus` is false (where
 * the user goes on typing, as in the quick-capture box), focused.
 */
export function revealOn(message: string, focus = true): (box: HTMLElement) => void {
  return (box) => {
    if (message === "") return;
    box.scrollIntoView?.({ block: "nearest" });
    if (!focus) return;
    if (!box.hasAttribute("tabindex")) box.tabIndex = -1;
    box.focus({ preventScroll: true });
  };
}
