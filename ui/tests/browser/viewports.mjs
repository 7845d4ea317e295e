// The two window sizes the layout journeys run at (a desktop window and a
// small one) and what they measure.

export const sizes = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];

/** Whether the element's box lies wholly inside the window (to a pixel: boxes fall on fractions). */
export async function inView(locator) {
  const page = locator.page();
  const box = await locator.boundingBox();
  const { width, height } = page.viewportSize();
  return box !== null && box.y >= -1 && box.x >= -1 && box.y + box.height <= height + 1 && box.x + box.width <= width + 1;
}

/** How far the page (or an open dialog) can be scrolled sideways; 0 when it cannot. */
export const sideways = (page) =>
  page.evaluate(() => {
    const root = document.scrollingElement;
    const dialogs = [...document.querySelectorAll("dialog[open]")].map((d) => d.scrollWidth - d.clientWidth);
    return Math.max(root.scrollWidth - root.clientWidth, 0, ...dialogs);
  });

/** Whether two boxes (as `boundingBox` answers them) share any area. */
export const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

/** Scrolls the page to its very end. */
export const scrollToEnd = (page) => page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
