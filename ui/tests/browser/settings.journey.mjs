// The Settings view in chromium against the program's own web server
// (`vellamor-dev web`, needs VELLAMOR_DEV): both exports as downloads, the
// import of a "Nivar JSON" file with its preview, the size limit of the
// restore picker, the restore of the encrypted backup from the lock screen
// behind the password dialog, and the model check against the model-server
// double.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./harness.mjs";
import { startModelPeer } from "./modelPeer.mjs";
import { startRealHost } from "./realHost.mjs";

const token = "0123456789abcdef".repeat(4);
const password = "correct horse battery";
const dev = process.env.VELLAMOR_DEV;

const stamp = '"createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00"';
const nivarFile = JSON.stringify({
  format: "pemko-nivar",
  version: 1,
  snapshot: JSON.parse(`{"revision":1,"entities":[
    {"id":"mail","name":"lin@example.com",${stamp}},
    {"id":"host","name":"书房主机",${stamp}}],
    "relations":[{"id":"r-uses","sourceId":"host","type":"USES","targetId":"mail","createdAt":"2024-01-01T00:00:00+00:00"}],
    "events":[{"id":"v-host","entityId":"host","type":"RENEWAL","status":"DONE"}]}`),
});

describe("settings against the program's web server", { skip: dev ? false : "VELLAMOR_DEV is not set" }, () => {
  let host;
  let browser;
  let peer;
  let files;
  before(async () => {
    files = mkdtempSync(join(tmpdir(), "vellamor-settings-"));
    peer = await startModelPeer();
    host = await startRealHost(dev, token);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await peer?.stop();
    if (files) rmSync(files, { recursive: true, force: true });
  });

  /** A page with the memory open in Settings: created on the first visit, unlocked on later ones. */
  async function openSettings() {
    const page = await browser.context.newPage();
    await host.attach(page);
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${host.origin}/#access=${token}`);
    const nav = page.getByRole("navigation", { name: "主导航" });
    await nav.or(page.getByLabel("主密码")).waitFor();
    if (!(await nav.isVisible())) {
      await page.getByLabel("主密码").fill(password);
      if ((await page.locator(".lock-card h1").textContent()) === "创建记忆库") {
        await page.getByLabel("再输入一次").fill(password);
        await page.getByRole("button", { name: "创建" }).click();
      } else {
        await page.getByRole("button", { name: "解锁" }).click();
      }
    }
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "设置" }).click();
    await page.getByRole("heading", { name: "记忆与备份" }).waitFor();
    return page;
  }

  /** The memory as the program holds it, through the page's own access token. */
  const entityNames = (page) =>
    page.evaluate(async () => {
      const response = await fetch("/api/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("vellamor-access")}` },
        body: JSON.stringify({ command: "load_snapshot", args: {} }),
      });
      return (await response.json()).data.entities.map((e) => e.name).sort();
    });

  async function download(page, button) {
    const [file] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: button }).click()]);
    const path = join(files, file.suggestedFilename());
    await file.saveAs(path);
    return { name: file.suggestedFilename(), text: readFileSync(path, "utf8"), path };
  }

  it("exports, imports with its preview, refuses a file over 128 MiB, and restores the backup from the lock screen", async () => {
    const page = await openSettings();
    const notice = page.locator(".notice-bar span");

    const backup = await download(page, "导出加密备份");
    assert.equal(backup.name, "vellamor-encrypted-backup.json");
    assert.ok(JSON.parse(backup.text));

    const importFile = join(files, "old.json");
    writeFileSync(importFile, nivarFile);
    await page.locator("label", { hasText: "导入旧 Nivar JSON" }).locator("input").setInputFiles(importFile);
    await page.getByText("2 个实体 · 1 条关系 · 1 个事件").waitFor();
    await page.getByRole("button", { name: "确认导入" }).click();
    assert.equal(await notice.textContent(), "旧记忆已导入");
    assert.deepEqual(await entityNames(page), ["lin@example.com", "书房主机"]);
    // The picker was emptied, so the same file can be chosen again.
    await page.locator("label", { hasText: "导入旧 Nivar JSON" }).locator("input").setInputFiles(importFile);
    await page.getByText("2 个实体 · 1 条关系 · 1 个事件").waitFor();
    await page.getByRole("button", { name: "取消" }).click();

    const redacted = await download(page, "导出脱敏清单");
    assert.equal(redacted.name, "vellamor-redacted.json");
    assert.equal(JSON.parse(redacted.text).format, "pemko-nivar");
    assert.equal(JSON.parse(redacted.text).snapshot.entities.length, 2);

    const big = join(files, "big.json");
    writeFileSync(big, "");
    truncateSync(big, 129 * 1024 * 1024);
    await page.locator("label", { hasText: "恢复加密备份" }).locator("input").setInputFiles(big);
    assert.equal(await page.locator(".error-bar span").textContent(), "文件超过 128 MiB");
    assert.equal(await page.locator("dialog").count(), 0);

    await page.keyboard.press("Control+Shift+L");
    await page.getByLabel("主密码").waitFor();
    await page.locator("label", { hasText: "导入加密备份" }).locator("input").setInputFiles(backup.path);
    const ask = page.getByLabel("恢复将替换当前记忆库。输入备份主密码以继续。");
    await ask.waitFor();
    assert.equal(await ask.getAttribute("type"), "password");
    await ask.fill(password);
    await page.getByRole("button", { name: "确定" }).click();
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await notice.waitFor();
    assert.equal(await notice.textContent(), "加密备份已恢复");
    assert.equal(await page.locator("dialog").count(), 0);
    // The backup was taken before the import.
    assert.deepEqual(await entityNames(page), []);
    await page.close();
  });

  it("restores from Settings showing how it goes; a wrong password changes nothing and clears the progress", async () => {
    const page = await openSettings();
    const backedUp = await entityNames(page);
    const backup = await download(page, "导出加密备份");
    const importFile = join(files, "restore-old.json");
    writeFileSync(importFile, nivarFile);
    await page.locator("label", { hasText: "导入旧 Nivar JSON" }).locator("input").setInputFiles(importFile);
    await page.getByRole("button", { name: "确认导入" }).click();
    await page.getByText("旧记忆已导入").waitFor();
    const imported = await entityNames(page);
    assert.notDeepEqual(imported, backedUp);

    // Every status line and bar the restore shows, however briefly.
    await page.evaluate(() => {
      window.__restoreSeen = { lines: [], bars: 0 };
      new MutationObserver(() => {
        const line = document.querySelector(".restore-status [role=status]")?.textContent;
        if (line && window.__restoreSeen.lines.at(-1) !== line) window.__restoreSeen.lines.push(line);
        if (document.querySelector(".restore-status progress")) window.__restoreSeen.bars++;
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    const restore = async (secret) => {
      await page.locator("label", { hasText: "恢复加密备份" }).locator("input").setInputFiles(backup.path);
      await page.getByLabel("恢复将替换当前记忆库。输入备份主密码以继续。").fill(secret);
      await page.getByRole("button", { name: "确定" }).click();
    };

    await restore("not the password");
    await page.locator(".error-bar span").waitFor();
    assert.match(await page.locator(".error-bar span").textContent(), /密码/);
    await page.locator(".restore-status").waitFor({ state: "detached" });
    assert.deepEqual(await entityNames(page), imported);
    await page.getByRole("button", { name: "关闭错误提示" }).click();

    await restore(password);
    await page.getByText("加密备份已恢复").waitFor();
    assert.equal(await page.locator(".restore-status").count(), 0);
    const seen = await page.evaluate(() => window.__restoreSeen);
    assert.ok(seen.bars > 0, "a progress bar showed");
    assert.ok(seen.lines.some((l) => l.startsWith("正在读取备份")), seen.lines.join(" / "));
    assert.ok(seen.lines.includes("正在载入恢复的记忆"), seen.lines.join(" / "));
    assert.deepEqual(await entityNames(page), backedUp);
    await page.close();
  });

  it("checks the model being edited: available with the double, missing without the model", async () => {
    await peer.control("/reset", {});
    await peer.control("/state", { models: ["m"] });
    const page = await openSettings();
    await page.getByLabel("接口地址").fill(peer.url);
    await page.getByLabel("模型名称").fill("m");
    await page.getByRole("button", { name: "检查连接" }).click();
    const status = page.locator(".model-status");
    await page.getByText("模型可用").waitFor();
    await page.getByLabel("模型名称").fill("another-model");
    await page.getByRole("button", { name: "检查连接" }).click();
    await page.getByText("没有连接到这个模型，请检查服务和模型名称").waitFor();
    assert.equal(await status.textContent(), "没有连接到这个模型，请检查服务和模型名称");
    await page.close();
  });
});
