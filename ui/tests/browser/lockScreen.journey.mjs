// The lock screen against the program's own web server (see hostVault.mjs),
// at a desktop and at a small window: the cursor waits in the password field
// on every appearance (first start, after a lock, after a reload), and a
// wrong password is said where the user is looking.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { dev, nav, needsProgram, password, programSession, token } from "./hostVault.mjs";
import { startRealHost } from "./realHost.mjs";
import { inView, sizes } from "./viewports.mjs";

/** What has the keyboard focus: its label text, or its tag. */
const focused = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    return active?.closest("label")?.firstChild?.textContent?.trim() ?? active?.tagName ?? "";
  });

describe("the lock screen against the program's web server", needsProgram, () => {
  const session = programSession();

  for (const size of sizes) {
    test(`at ${size.width}×${size.height} the password field has the cursor whenever the lock screen shows`, async () => {
      const page = await session.browser.context.newPage();
      await page.setViewportSize(size);
      session.host = await startRealHost(dev, token);
      await session.host.attach(page);
      await page.goto(`${session.host.origin}/#access=${token}`);
      await page.getByLabel("再输入一次").waitFor();
      assert.equal(await focused(page), "主密码");

      await page.keyboard.type(password);
      await page.getByLabel("再输入一次").fill(password);
      await page.getByRole("button", { name: "创建" }).click();
      await nav(page, "首页").waitFor();

      await page.keyboard.press("Control+Shift+L");
      await page.getByRole("button", { name: "解锁" }).waitFor();
      assert.equal(await focused(page), "主密码");
      await page.keyboard.type("not the password");
      await page.keyboard.press("Enter");
      const refusal = page.locator(".lock-card").getByRole("alert");
      await refusal.waitFor();
      assert.ok(await inView(refusal), "the refusal of a wrong password is in view");

      await page.reload();
      await page.getByRole("button", { name: "解锁" }).waitFor();
      assert.equal(await focused(page), "主密码");
      await page.keyboard.type(password);
      await page.keyboard.press("Enter");
      await nav(page, "首页").waitFor();
      await page.close();
    });
  }
});
