// Desktop mode in chromium with a scripted bridge standing in for the
// window's: the start-up call order, a reply that arrives after a lock, the
// memory still loading, a refused password, the sync-conflict question, the
// new-record dialog's first field and an over-long paste.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { previewSession } from "./harness.mjs";
import { nav } from "./records.mjs";

const session = previewSession();

// Runs in the page before its script: the bridge answers from a table, keeps
// the order of the calls in window.bridgeCalls, and holds the commands named
// in window.bridgeHeld until window.releaseBridge(name) is called. A later
// init script may change the table through window.bridgeAnswers.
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
  window.bridgeAnswers = answers;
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

  /** A page over the scripted bridge, `setUp` run in it before its script; answers once the frame shows. */
  async function openPage(setUp) {
    const page = await session.browser.context.newPage();
    await page.addInitScript(installBridge);
    if (setUp) await page.addInitScript(setUp);
    await page.goto(`${session.server.origin}/`);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    return page;
  }

  it("says the memory is loading until it has come, and offers nothing that needs it meanwhile", async () => {
    const page = await openPage(() => window.bridgeHeld.add("load_snapshot"));
    const loading = page.getByRole("status").filter({ hasText: "正在载入记忆…" });
    await loading.waitFor();
    const emptyMemory = ["暂无记忆", "没有待确认的记录。", "暂无到期或续费提醒。", "0 条记忆", "没有待确认的内容"];
    for (const view of ["首页", "记忆", "待确认", "首页"]) {
      await nav(page, view).click();
      assert.equal(await loading.count(), 1, `${view}: the loading state shows`);
      for (const text of emptyMemory) assert.equal(await page.getByText(text).count(), 0, `${view} shows "${text}" while loading`);
      assert.equal(await page.locator("textarea").count(), 0, `${view}: no capture box while loading`);
    }
    await page.keyboard.press("Control+K");
    await page.getByRole("status").filter({ hasText: "记忆还在载入，请稍等。" }).waitFor();
    assert.equal(await page.getByRole("dialog").count(), 0, "the quick-capture dialog stays closed");

    await page.evaluate(() => window.releaseBridge("load_snapshot"));
    await page.locator(".record-name", { hasText: "书房主机" }).waitFor();
    assert.equal(await loading.count(), 0);
    assert.equal(await page.locator("textarea#capture").isEnabled(), true);
    await page.close();
  });

  it("empties a refused password and keeps the cursor in the field", async () => {
    const page = await openPage();
    await page.keyboard.press("Control+Shift+L");
    const field = page.getByLabel("主密码");
    await field.fill("not the password");
    await page.getByRole("button", { name: "解锁" }).click();
    await page.getByRole("alert").filter({ hasText: "认证失败：密码错误或数据被篡改" }).waitFor();
    assert.equal(await field.inputValue(), "");
    assert.equal(await field.evaluate((input) => input === document.activeElement), true, "the field has the focus");
    await page.keyboard.type("correct horse battery");
    await page.keyboard.press("Enter");
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await page.close();
  });

  it("asks the sync-conflict question in the page's own dialog, in Chinese", async () => {
    const page = await openPage(() => {
      const answers = window.bridgeAnswers;
      let conflicts = ["书房主机"];
      window.syncRuns = [];
      answers.sync_status = () => ({
        configured: true,
        kind: "webdav",
        url: "https://dav.example/vellamor.json",
        username: "lin",
        automatic: false,
        lastSync: null,
        conflicts,
      });
      answers.sync_run = ({ strategy }) => {
        window.syncRuns.push(strategy ?? null);
        conflicts = [];
        return answers.sync_status();
      };
    });
    const native = [];
    page.on("dialog", (dialog) => {
      native.push(dialog.message());
      void dialog.dismiss();
    });
    await nav(page, "设置").click();
    const ask = page.getByRole("dialog", { name: "请确认" });

    await page.getByRole("button", { name: "冲突保留本机" }).click();
    await ask.waitFor();
    assert.equal(await ask.locator("p").textContent(), "冲突条目保留本机版本？两份原始库会保留为加密备份。");
    const no = ask.getByRole("button", { name: "取消" });
    assert.equal(await no.evaluate((button) => button === document.activeElement), true, "取消 has the focus");
    await no.click();
    await ask.waitFor({ state: "detached" });
    assert.deepEqual(await page.evaluate(() => window.syncRuns), []);

    await page.getByRole("button", { name: "冲突使用远端" }).click();
    await ask.getByRole("button", { name: "确定" }).click();
    await page.waitForFunction(() => window.syncRuns.length === 1);
    assert.deepEqual(await page.evaluate(() => window.syncRuns), ["remote"]);
    assert.deepEqual(native, [], "no dialog of the engine's own");
    await page.close();
  });

  it("opens a new record with the cursor in 名称", async () => {
    const page = await openPage();
    await nav(page, "记忆").click();
    await page.getByRole("button", { name: "＋ 新建记录" }).click();
    const name = page.getByRole("dialog", { name: "新建记录" }).getByRole("textbox", { name: "名称", exact: true });
    await name.waitFor();
    assert.equal(await name.evaluate((input) => input === document.activeElement), true);
    await page.close();
  });

  it("refuses a paste the capture box would cut, says why, and leaves the box as it was", async () => {
    await session.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: session.server.origin });
    const page = await openPage();
    const box = page.locator("textarea#capture");
    const paste = async (text) => {
      await page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await box.focus();
      await page.keyboard.press("End");
      await page.keyboard.press("Control+V");
    };
    const said = page.locator(".error-bar span");

    await paste("长".repeat(11_406));
    await said.waitFor();
    assert.equal(await said.textContent(), "剪贴板需要 1–10000 字的文字");
    assert.equal(await box.inputValue(), "", "nothing of the text went in");
    assert.equal(await page.getByRole("button", { name: "先存原文" }).isDisabled(), true, "nothing to keep");

    await page.getByRole("button", { name: "关闭错误提示" }).click();
    await box.fill("记".repeat(9_995));
    await paste("再多六个字！");
    await said.waitFor();
    assert.equal(await said.textContent(), "草稿加上剪贴板超过 10000 字，请先整理当前记录");
    assert.equal(await box.inputValue(), "记".repeat(9_995));

    // A paste that fits goes in whole.
    await page.getByRole("button", { name: "关闭错误提示" }).click();
    await box.fill("");
    await paste("满".repeat(10_000));
    await page.waitForFunction(() => document.querySelector("textarea#capture").value.length === 10_000);
    assert.equal(await said.count(), 0);
    await page.close();
  });

  it("refuses text dropped from elsewhere that the capture box would cut", async () => {
    const page = await openPage();
    const box = page.locator("textarea#capture");
    await box.fill("记".repeat(9_990));
    const drop = (text) =>
      box.evaluate((area, t) => {
        const data = new DataTransfer();
        data.setData("text/plain", t);
        const event = new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true });
        area.dispatchEvent(event);
        return event.defaultPrevented;
      }, text);
    assert.equal(await drop("十个字十个字十个字十"), false, "a drop that fits is left to the box");
    assert.equal(await drop("十一个字十一个字十一个"), true);
    const said = page.locator(".error-bar span");
    await said.waitFor();
    assert.equal(await said.textContent(), "草稿加上拖入的文字超过 10000 字，请先整理当前记录");
    assert.equal(await box.inputValue(), "记".repeat(9_990));
    await page.close();
  });
});
