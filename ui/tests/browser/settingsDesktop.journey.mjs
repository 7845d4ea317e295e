// The Settings view in desktop mode in chromium, with a scripted bridge
// standing in for the window's: a purchase retried with the same request id
// until "刷新", and a device-login address from the sync server that is not
// http(s) shown as text.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { previewSession } from "./harness.mjs";

const session = previewSession();

// Runs in the page before its script: answers from a table and keeps every
// call with its arguments in window.bridgeCalls.
function installBridge() {
  const sync = { configured: false, kind: "webdav", url: "", username: "", automatic: false, lastSync: null, conflicts: [] };
  const answers = {
    vault_status: () => ({ exists: true, unlocked: true, idleMinutes: 0 }),
    load_snapshot: () => ({ revision: 1, entities: [], relations: [], events: [] }),
    sync_status: () => sync,
    voice_status: () => ({ supported: false, ready: false, model: "Whisper Small Q5_1", prerequisite: null }),
    quick_capture_status: () => ({ enabled: true, shortcuts: [] }),
    cloud_status: () => ({ connected: true, email: "lin@example.com", expiresAt: 0 }),
    cloud_request: ({ path }) =>
      path === "/api/features"
        ? { cloud: true, billing: true }
        : path === "/api/account/balance"
          ? { total: 280, monthly: 200, topup: 80 }
          : { url: "https://pay.example.com/checkout/1" },
    cloud_open_payment: () => null,
    sync_server_start: () => ({
      deviceCode: "dev-1",
      userCode: "WXYZ-1234",
      url: "https://sync.example.com/api/sync",
      verificationUrl: "javascript:alert(1)",
    }),
    sync_server_poll: () => ({ pending: true }),
  };
  window.bridgeCalls = [];
  window.vellamorBridge = {
    async invoke(command, args) {
      window.bridgeCalls.push({ command, args });
      const answer = answers[command];
      if (!answer) throw `未知命令 ${command}`;
      return answer(args);
    },
    async listen() {
      return () => {};
    },
  };
}

async function openSettings() {
  const page = await session.browser.context.newPage();
  await page.addInitScript(installBridge);
  await page.goto(`${session.server.origin}/`);
  await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "设置" }).click();
  await page.getByRole("heading", { name: "记忆与备份" }).waitFor();
  return page;
}

describe("settings in desktop mode with a scripted bridge", () => {
  it("two clicks on the monthly plan send one request id; 刷新 gives a new one", async () => {
    const page = await openSettings();
    const monthly = page.getByRole("button", { name: "月套餐 · 300 次" });
    await monthly.waitFor();
    const checkouts = () =>
      page.evaluate(() =>
        window.bridgeCalls.filter((c) => c.args?.path === "/api/account/checkout").map((c) => c.args.body.requestId),
      );
    await monthly.click();
    await page.waitForFunction(() => window.bridgeCalls.filter((c) => c.command === "cloud_open_payment").length === 1);
    await monthly.click();
    await page.waitForFunction(() => window.bridgeCalls.filter((c) => c.command === "cloud_open_payment").length === 2);
    await page.getByRole("button", { name: "刷新" }).click();
    await monthly.click();
    await page.waitForFunction(() => window.bridgeCalls.filter((c) => c.command === "cloud_open_payment").length === 3);
    const ids = await checkouts();
    assert.equal(ids.length, 3);
    assert.equal(ids[0], ids[1]);
    assert.notEqual(ids[2], ids[0]);
    assert.match(ids[0], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await page.close();
  });

  it("a verification address of javascript: shows as text, never as a link", async () => {
    const page = await openSettings();
    await page.getByRole("button", { name: "自建服务器" }).click();
    await page.getByLabel("服务器地址").fill("https://sync.example.com");
    await page.getByRole("button", { name: "保存并同步" }).click();
    await page.getByText("WXYZ-1234").waitFor();
    assert.equal(await page.getByText("javascript:alert(1)").count(), 1);
    assert.equal(await page.getByRole("link", { name: "打开服务器授权" }).count(), 0);
    assert.equal(await page.locator('a[href^="javascript:"]').count(), 0);
    await page.close();
  });
});
