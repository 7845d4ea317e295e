// The room a notice or error bar takes over the bottom edge of the window,
// published as the root's "--bar-space" while the bar is shown (the
// stylesheet keeps it free below the content and under sticky footers).

let holder: HTMLElement | null = null;

/** An attachment for a bar fixed over the bottom edge. */
export function holdBarSpace(bar: HTMLElement): () => void {
  const root = document.documentElement;
  holder = bar;
  // The bar's own height, its distance from the edge and a small gap above it.
  const publish = () => {
    if (holder === bar) root.style.setProperty("--bar-space", `calc(${bar.offsetHeight}px + var(--bar-bottom) + 12px)`);
  };
  publish();
  const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(publish);
  observer?.observe(bar);
  return () => {
    observer?.disconnect();
    // The next bar may have taken over already (an error replacing a notice).
    if (holder !== bar) return;
    holder = null;
    root.style.removeProperty("--bar-space");
  };
}
