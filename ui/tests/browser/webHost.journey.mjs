// The web-host column in chromium: the token hand-over, the access form,
// create and unlock, reload and the lock key. Runs against a stand-in web
// server, and also against the program's own when VELLAMOR_DEV names the
// development harness (`vellamor-dev web`); that run needs the whole web
// command surface the page calls at start-up, sync status included.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startFakeHost } from "./fakeHost.mjs";
import { launch } from "./harness.mjs";
import { startRealHost } from "./realHost.mjs";

const token = "0123456789abcdef".repeat(4);
const hosts = [["a stand-in web server", () => startFakeHost(token)]];
if (process.env.VELLAMOR_DEV) hosts.push(["the program's web server", () => startRealHost(process.env.VELLAMOR_DEV, token)]);

for (const [name, start] of hosts) {
  describe(`web host against ${name}`, () => {
    let host;
    let browser;
    before(async () => {
      host = await start();
      browser = await launch();
    });
    after(async () => {
      await browser?.close();
      await host?.stop();
    });

    async function freshPage() {
      const page = await browser.context.newPage();
      await host.attach(page);
      await page.setViewportSize({ width: 1280, height: 860 });
      const invokes = [];
      page.on("request", (r) => {
        if (new URL(r.url()).pathname === "/api/invoke") invokes.push(r.headers().authorization ?? null);
      });
      return { page, invokes };
    }
    const heading = (page) => page.locator(".lock-card h1").textContent();
    const alertText = (page) => page.getByRole("alert").textContent();

    it("sends no command before a token is given, and a bad token brings back the access form", async () => {
      const { page, invokes } = await freshPage();
      await page.goto(`${host.origin}/`);
      await page.getByLabel("访问口令").waitFor();
      assert.equal(await heading(page), "登录");
      assert.deepEqual(invokes, []);

      // A fresh load: a change of the fragment alone would not run the script again.
      await page.goto("about:blank");
      await page.goto(`${host.origin}/#access=${"f".repeat(64)}`);
      await page.getByRole("alert").waitFor();
      assert.equal(await alertText(page), "访问口令无效");
      assert.equal(await heading(page), "登录");
      assert.equal(await page.evaluate(() => sessionStorage.getItem("vellamor-access")), null);
      assert.equal(new URL(page.url()).hash, "");
      await page.close();
    });

    it("takes the token from the link, creates the vault, survives a reload, locks and refuses a wrong password", async () => {
      const { page, invokes } = await freshPage();
      await page.goto(`${host.origin}/#access=${token}`);
      await page.getByLabel("再输入一次").waitFor();
      assert.equal(page.url(), `${host.origin}/`);
      assert.equal(await page.evaluate(() => sessionStorage.getItem("vellamor-access")), token);
      assert.equal(await heading(page), "创建记忆库");

      const password = page.getByLabel("主密码");
      const repeat = page.getByLabel("再输入一次");
      // The browser's own minimum-length check would stop an 11-character
      // password first; the page's rule is what this checks, so it is lifted.
      await password.evaluate((input) => input.removeAttribute("minlength"));
      await password.fill("a".repeat(11));
      await repeat.fill("a".repeat(11));
      await page.getByRole("button", { name: "创建" }).click();
      assert.equal(await alertText(page), "主密码至少 12 个字符");

      await password.fill("correct horse battery");
      await repeat.fill("correct horse batterY");
      await page.getByRole("button", { name: "创建" }).click();
      await page.getByText("两次密码不一致").waitFor();

      await repeat.fill("correct horse battery");
      await page.getByRole("button", { name: "创建" }).click();
      const nav = page.getByRole("navigation", { name: "主导航" });
      await nav.waitFor();
      const labels = await nav.getByRole("button").allTextContents();
      assert.deepEqual(labels.map((l) => l.trim()), ["首页", "记忆", "关系图", "待确认", "设置"]);
      assert.equal(await page.locator(".top-bar").count(), 0);

      await page.reload();
      await nav.waitFor();
      assert.equal(page.url(), `${host.origin}/`);

      await page.keyboard.press("Control+Shift+L");
      await page.getByLabel("主密码").waitFor();
      assert.equal(await heading(page), "解锁记忆库");

      await page.getByLabel("主密码").fill("wrong password!!");
      await page.getByRole("button", { name: "解锁" }).click();
      await page.getByRole("alert").waitFor();
      assert.equal(await alertText(page), "认证失败：密码错误或数据被篡改");

      await page.getByLabel("主密码").fill("correct horse battery");
      await page.getByRole("button", { name: "解锁" }).click();
      await nav.waitFor();
      assert.ok(invokes.length > 0);
      assert.deepEqual([...new Set(invokes)], [`Bearer ${token}`]);
      await page.close();
    });
  });
}
