// The preview column in chromium against `vite preview`: no back end, the
// banner, the frame at three widths, lock and unlock with any password.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { previewSession } from "./harness.mjs";

const session = previewSession();

describe("preview", () => {
  it("shows the banner and the frame, sends nothing to a back end, locks and unlocks with any password", async () => {
    const page = await session.browser.context.newPage();
    const invokes = [];
    page.on("request", (r) => r.url().includes("/api/") && invokes.push(r.url()));
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`${session.server.origin}/`);
    await page.getByText("浏览器预览 · 刷新会清空数据").waitFor();
    assert.equal(await page.title(), "澄页 Vellamor");
    assert.equal(await page.locator("aside .brand-name").textContent(), "澄页");
    assert.equal(await page.getByRole("button", { name: "首页" }).getAttribute("aria-current"), "page");

    await page.getByRole("button", { name: "关系图" }).click();
    assert.equal(await page.getByRole("button", { name: "关系图" }).getAttribute("aria-current"), "page");

    await page.keyboard.press("Control+Shift+L");
    await page.getByLabel("主密码").waitFor();
    assert.equal(await page.locator(".lock-card h1").textContent(), "解锁记忆库");
    assert.equal(await page.getByText("登录官网账户").count(), 0);
    assert.equal(await page.getByText("导入加密备份").count(), 0);
    await page.getByLabel("主密码").fill("x");
    await page.getByRole("button", { name: "解锁" }).click();
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "关系图" }).getAttribute("aria-current"), "page");
    assert.deepEqual(invokes, []);
    await page.close();
  });

  const widths = [
    { width: 1440, sidebar: 184, labels: true, bottom: false },
    { width: 800, sidebar: 76, labels: false, bottom: false },
    { width: 500, sidebar: 500, labels: true, bottom: true },
  ];
  for (const { width, sidebar, labels, bottom } of widths) {
    it(`at ${width} px the navigation is ${bottom ? "a bottom bar" : labels ? "a sidebar" : "icons only"}`, async () => {
      const page = await session.browser.context.newPage();
      await page.setViewportSize({ width, height: 900 });
      await page.goto(`${session.server.origin}/`);
      await page.getByRole("navigation", { name: "主导航" }).waitFor();
      const box = await page.locator("aside.sidebar").boundingBox();
      assert.equal(Math.round(box.width), sidebar);
      assert.equal(box.y > 0, bottom);
      assert.equal(await page.getByText("记忆", { exact: true }).isVisible(), labels);
      assert.equal(await page.getByRole("button", { name: "锁定" }).isVisible(), !bottom && labels);
      if (process.env.VELLAMOR_SCREENSHOTS) await page.screenshot({ path: `${process.env.VELLAMOR_SCREENSHOTS}/preview-${width}.png` });
      await page.close();
    });
  }
});
