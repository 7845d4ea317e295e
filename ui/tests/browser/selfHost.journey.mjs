// The page served by a self-hosted sync server (a stand-in written from what
// the page sends and reads): the first account's set-up, a sign-in with a
// second step, a device approved from the address, and the import of a sync
// copy the server does not have yet.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { recoveryCode, setupToken, startFakeSelfHost } from "./fakeSelfHost.mjs";
import { launch } from "./harness.mjs";
import { inView, sizes } from "./viewports.mjs";

describe("self-host pages", () => {
  let browser;
  const servers = [];
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    for (const s of servers) await s.stop();
  });

  async function serve(options) {
    const server = await startFakeSelfHost(options);
    servers.push(server);
    return server;
  }

  async function fresh(server, path = "/") {
    // Sign-in cookies do not tell ports apart; a fresh server never knows another's.
    const page = await browser.context.newPage();
    await page.goto(`${server.origin}${path}`);
    return page;
  }

  const heading = (page) => page.locator(".lock-card h1");

  it("a server that needs set-up creates the first account, then offers its sync copy, which it has not yet", async () => {
    const server = await serve();
    const page = await fresh(server);
    await page.getByLabel("设置码").waitFor();
    const password = page.getByLabel("密码", { exact: true });
    assert.equal(await password.getAttribute("minlength"), "12");
    assert.equal(await password.getAttribute("autocomplete"), "new-password");
    assert.equal(await page.getByRole("button", { name: "使用通行密钥" }).count(), 0);

    await page.getByLabel("设置码").fill(setupToken);
    await page.getByLabel("邮箱").fill("lin@example.com");
    await password.fill("a long password");
    await page.getByRole("button", { name: "创建登录账户" }).click();
    await page.getByLabel("再输入一次").waitFor();
    assert.equal(await heading(page).textContent(), "创建记忆库");
    assert.deepEqual(server.state.account, { email: "lin@example.com", password: "a long password", twoFactor: false });

    await page.getByRole("button", { name: "导入服务器同步副本" }).click();
    await page.getByRole("alert").waitFor();
    assert.equal(await page.getByRole("alert").textContent(), "服务器尚无同步副本");
    assert.equal(await page.locator("dialog").count(), 0);
    await page.close();
  });

  it("a sign-in with a second step switches between 验证码 and 恢复码 and signs in with a recovery code", async () => {
    const server = await serve({ account: { email: "lin@example.com", password: "current password", twoFactor: true } });
    const page = await fresh(server);
    await page.getByRole("button", { name: "登录" }).waitFor();
    await page.getByLabel("邮箱").fill("lin@example.com");
    await page.getByLabel("密码", { exact: true }).fill("current password");
    await page.getByRole("button", { name: "登录" }).click();
    const code = page.getByLabel("验证码");
    await code.waitFor();
    assert.equal(await code.getAttribute("inputmode"), "numeric");
    assert.equal(await page.getByLabel("密码", { exact: true }).count(), 0);
    await page.getByRole("button", { name: "使用恢复码" }).click();
    await page.getByLabel("恢复码").fill("wrong-code");
    assert.equal(await page.getByRole("button", { name: "使用验证器" }).count(), 1);
    await page.getByRole("button", { name: "验证", exact: true }).click();
    await page.getByRole("alert").waitFor();
    assert.equal(await page.getByRole("alert").textContent(), "验证码无效");
    await page.getByLabel("恢复码").fill(recoveryCode);
    await page.getByRole("button", { name: "验证", exact: true }).click();
    await page.getByLabel("再输入一次").waitFor();
    const verified = server.state.requests.filter((r) => r.path.startsWith("/api/auth/two-factor/"));
    assert.deepEqual(
      verified.map((r) => [r.path, r.body.code]),
      [
        ["/api/auth/two-factor/verify-backup-code", "wrong-code"],
        ["/api/auth/two-factor/verify-backup-code", recoveryCode],
      ],
    );
    await page.close();
  });

  for (const size of sizes) {
    it(
      `at ${size.width}×${size.height} an address with user_code approves that device once the question is accepted, drops the query and says so on the lock screen`,
      async () => {
        const server = await serve({ account: { email: "lin@example.com", password: "current password", twoFactor: false } });
        const page = await fresh(server);
        await page.setViewportSize(size);
        await page.getByLabel("邮箱").fill("lin@example.com");
        await page.getByLabel("密码", { exact: true }).fill("current password");
        await page.getByRole("button", { name: "登录" }).click();
        await page.getByLabel("再输入一次").waitFor();

        const questions = [];
        page.on("dialog", (d) => (questions.push(d.message()), d.accept()));
        await page.goto(`${server.origin}/?user_code=ABCD`);
        await page.getByLabel("再输入一次").waitFor();
        await page.waitForFunction(() => location.search === "");
        assert.deepEqual(questions, ["允许设备 ABCD 同步此服务器？"]);
        assert.deepEqual(server.state.approved, ["ABCD"]);
        assert.equal(new URL(page.url()).search, "");
        // The vault is still to be opened, and the lock screen says the device is connected.
        const said = page.locator(".lock-card").getByRole("status");
        assert.equal(await said.textContent(), "设备已连接");
        assert.ok(await inView(said));
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("autocomplete")), "new-password");
        await page.close();
      },
    );
  }
});
