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
