// Desktop mode in chromium with a scripted bridge standing in for the
// window's: the start-up call order, and a reply that arrives after a lock.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { previewSession } from "./harness.mjs";

const session = previewSession();

// Runs in the page before its script: the bridge answers from a table, keeps
// the order of the calls in window.bridgeCalls, and holds the commands named
// in window.bridgeHeld until window.releaseBridge(name) is called.
function installBridge() {
  const snapshot = (revision, names) => ({
    revision,
    entities: names.map((name, i) => ({
      id: `e${i}`, name, category: "Server", status: "ACTIVE", privacy: "PRIVATE", tags: [], fields: [],
      createdAt: "2026-01-01T00:00:00+00:00", updatedAt: "2026-01-01T00:00:00+00:00",
    })),
    relations: [],
    events: [],
  });
  let unlocked = true;
  const answers = {
    vault_status: () => ({ exists: true, unlocked, idleMinutes: 0 }),
    load_snapshot: () => snapshot(3, ["书房主机"]),
    sync_status: () => ({ configured: false, kind: "webdav", url: "", username: "", automatic: false, lastSync: null, conflicts: [] }),
    voice_status: () => ({ supported: false, ready: false, model: "Whisper Small Q5_1", prerequisite: null }),
    quick_capture_status: () => ({ enabled: true, shortcuts: [] }),
    lock_vault: () => ((unlocked = false), null),
    unlock_vault: ({ password }) => {
      if (password !== "correct horse battery") throw "认证失败：密码错误或数据被篡改";
      unlocked = true;
      return null;
    },
  };
  window.bridgeCalls = [];
  window.bridgeHeld = new Set();
  const waiting = new Map();
  window.releaseBridge = (name) => {
    window.bridgeHeld.delete(name);
    for (const go of waiting.get(name) ?? []) go();
    waiting.delete(name);
  };
  window.vellamorBridge = {
    async invoke(command, args) {
      window.bridgeCalls.push(command);
      if (window.bridgeHeld.has(command)) {
        await new Promise((go) => waiting.set(command, [...(waiting.get(command) ?? []), go]));
      }
      const answer = answers[command];
      if (!answer) throw `未知命令 ${command}`;
      return answer(args);
    },
    async listen() {
      return () => {};
    },
  };
}

describe("desktop mode with a scripted bridge", () => {
  it("starts with vault_status, load_snapshot, sync_status, then voice and quick-capture status", async () => {
    const page = await session.browser.context.newPage();
    await page.addInitScript(installBridge);
    await page.goto(`${session.server.origin}/`);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await page.waitForFunction(() => window.bridgeCalls.length >= 5);
    assert.deepEqual(await page.evaluate(() => window.bridgeCalls), [
      "vault_status",
      "load_snapshot",
      "sync_status",
      "voice_status",
      "quick_capture_status",
    ]);
    assert.equal(await page.locator(".top-bar").count(), 0);
    await page.close();
  });

  it("a snapshot that arrives after the lock changes nothing", async () => {
    const page = await session.browser.context.newPage();
    await page.addInitScript(installBridge);
    await page.addInitScript(() => window.bridgeHeld.add("load_snapshot"));
    await page.goto(`${session.server.origin}/`);
    await page.waitForFunction(() => window.bridgeCalls.includes("load_snapshot"));
    // Start-up waits for the snapshot; the lock key comes first.
    await page.keyboard.press("Control+Shift+L");
    await page.waitForFunction(() => window.bridgeCalls.includes("lock_vault"));
    await page.evaluate(() => window.releaseBridge("load_snapshot"));
    await page.getByLabel("主密码").waitFor();
    await page.waitForTimeout(200);
    assert.equal(await page.locator(".lock-card h1").textContent(), "解锁记忆库");
    assert.ok(!(await page.evaluate(() => window.bridgeCalls.includes("sync_status"))));
    assert.equal(await page.getByText("登录官网账户").count(), 1);
    await page.close();
  });
});
