// Sync from the Settings view in chromium, against the program's own web
// server (`vellamor-dev web`, needs VELLAMOR_DEV) and a real lighttpd WebDAV
// share: one data directory saves its WebDAV settings and syncs; a second
// one, with a vault of its own, meets that file once the first program has
// stopped, is told the remote is another vault, and adopts it.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./harness.mjs";
import { startRealHost } from "./realHost.mjs";
import { davPassword, davUser, lighttpd, startWebDav } from "./webdav.mjs";

const token = "0123456789abcdef".repeat(4);
const dev = process.env.VELLAMOR_DEV;
const skip = !dev ? "VELLAMOR_DEV is not set" : !existsSync(lighttpd) ? "lighttpd is missing" : false;

const stamp = '"createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00"';
const nivarFile = `{"format":"pemko-nivar","version":1,"snapshot":{"revision":1,
  "entities":[{"id":"host","name":"书房主机",${stamp}}],"relations":[],"events":[]}}`;

describe("sync through a WebDAV share", { skip }, () => {
  let dav;
  let browser;
  let files;
  const hosts = [];
  before(async () => {
    files = mkdtempSync(join(tmpdir(), "vellamor-sync-"));
    dav = await startWebDav(["vellamor"]);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    for (const host of hosts) await host.stop();
    await dav?.stop();
    if (files) rmSync(files, { recursive: true, force: true });
  });

  /** A fresh program over a fresh data directory, its vault created, the page in Settings. */
  async function programWithVault(password) {
    const host = await startRealHost(dev, token);
    hosts.push(host);
    const page = await browser.context.newPage();
    await host.attach(page);
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${host.origin}/#access=${token}`);
    await page.getByLabel("再输入一次").waitFor();
    await page.getByLabel("主密码").fill(password);
    await page.getByLabel("再输入一次").fill(password);
    await page.getByRole("button", { name: "创建" }).click();
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "设置" }).click();
    await page.getByRole("heading", { name: "同步" }).waitFor();
    return { host, page };
  }

  async function saveWebDav(page) {
    await page.getByLabel("WebDAV 文件地址").fill(`${dav.url}vellamor/`);
    await page.getByLabel("用户名").fill(davUser);
    await page.getByLabel("应用密码").fill(davPassword);
    await page.getByRole("button", { name: "保存并同步" }).click();
  }

  const entityNames = (page) =>
    page.evaluate(async () => {
      const response = await fetch("/api/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("vellamor-access")}` },
        body: JSON.stringify({ command: "load_snapshot", args: {} }),
      });
      return (await response.json()).data.entities.map((e) => e.name);
    });

  it("syncs one vault, then a second vault meets it as another vault and adopts it", async () => {
    const first = await programWithVault("first vault password");
    const importFile = join(files, "old.json");
    writeFileSync(importFile, nivarFile);
    await first.page.locator("label", { hasText: "导入旧 Nivar JSON" }).locator("input").setInputFiles(importFile);
    await first.page.getByRole("button", { name: "确认导入" }).click();
    await first.page.getByText("旧记忆已导入").waitFor();

    await saveWebDav(first.page);
    await first.page.getByText(/^上次同步 /).waitFor();
    assert.equal(await first.page.locator(".sync-error").count(), 0);
    assert.equal(await first.page.getByLabel("应用密码").inputValue(), "");
    assert.ok(existsSync(dav.file("vellamor/vellamor.nivar-backup.json")));
    await first.page.close();
    await first.host.stop();
    hosts.splice(hosts.indexOf(first.host), 1);

    const second = await programWithVault("second vault password");
    await saveWebDav(second.page);
    const error = second.page.locator(".sync-error");
    await error.waitFor();
    assert.equal(await error.textContent(), "远端是另一份记忆库");
    await second.page.getByRole("button", { name: "导入远端记忆库" }).click();
    const ask = second.page.getByLabel("导入远端记忆库将替换本机库，并保留本机加密备份。输入远端主密码以继续。");
    await ask.fill("first vault password");
    await second.page.getByRole("button", { name: "确定" }).click();
    await second.page.getByRole("button", { name: "导入远端记忆库" }).waitFor({ state: "detached" });
    assert.equal(await error.count(), 0);
    assert.deepEqual(await entityNames(second.page), ["书房主机"]);
    await second.page.getByText(/^上次同步 /).waitFor();
    await second.page.close();
  });
});
