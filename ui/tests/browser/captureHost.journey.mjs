// The capture road in chromium against the program itself: its own web
// server (`vellamor-dev web`, named by VELLAMOR_DEV) over a fresh vault file,
// with the model-server test double on loopback as the configured model. The
// page reaches the model only through the back end's `ai_chat`, so every
// request the double records came from the program.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { launch } from "./harness.mjs";
import { startModelPeer } from "./modelPeer.mjs";
import { startRealHost } from "./realHost.mjs";

const dev = process.env.VELLAMOR_DEV;
const token = "0123456789abcdef".repeat(4);
const password = "correct horse battery";
const keptSuffix = " 原文已保留在待确认区。";

/** A model reply in the page's proposal shape; empty lists unless given. */
const proposal = (parts) => ({
  entitiesToCreate: [],
  entitiesToUpdate: [],
  relationsToCreate: [],
  eventsToCreate: [],
  uncertainty: [],
  ...parts,
});

const simText = "新办了一张 Orrin Mobile 的电话卡，月费 8 元";
const simReply = proposal({
  entitiesToCreate: [
    { ref: "sim", name: "Orrin Mobile 电话卡", type: "Phone / SIM", status: "ACTIVE", attributes: { monthly_cost: 8 }, notes: "" },
  ],
});

describe("the capture road against the program's web server", { skip: !dev && "VELLAMOR_DEV names no harness" }, () => {
  let peer;
  let browser;
  let host = null;

  before(async () => {
    peer = await startModelPeer();
    browser = await launch();
  });
  after(async () => {
    await host?.stop();
    await browser?.close();
    await peer?.stop();
  });
  beforeEach(async () => {
    await host?.stop();
    host = null;
    await peer.control("/reset", {});
  });

  /** Calls the program's web command surface directly, as the page does, with the page's token. */
  const invoke = (page, command, args = {}) =>
    page.evaluate(
      async ([command, args]) => {
        const response = await fetch("/api/invoke", {
          method: "POST",
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("vellamor-access")}` },
          body: JSON.stringify({ command, args }),
        });
        const envelope = await response.json();
        if (envelope.ok === false) throw new Error(envelope.error);
        return envelope.data;
      },
      [command, args],
    );

  /**
   * A fresh program over a fresh vault: the page creates the vault, the
   * model configuration names `modelUrl` (the double unless given), and the
   * page is loaded again so that it uses it.
   */
  async function openVault(modelUrl = peer.url) {
    host = await startRealHost(dev, token);
    const page = await browser.context.newPage();
    await host.attach(page);
    await page.goto(`${host.origin}/#access=${token}`);
    await page.getByLabel("再输入一次").waitFor();
    await page.getByLabel("主密码").fill(password);
    await page.getByLabel("再输入一次").fill(password);
    await page.getByRole("button", { name: "创建" }).click();
    const nav = page.getByRole("navigation", { name: "主导航" });
    await nav.waitFor();
    const config = { kind: "ollama", baseUrl: modelUrl, model: "m", apiKey: "", responseFormat: "json_object" };
    await invoke(page, "save_ai_config", { config });
    await page.reload();
    await nav.waitFor();
    return page;
  }

  const chatRequests = async () => (await peer.control("/requests")).filter((r) => r.path.endsWith("/api/chat"));
  /** The stored snapshot, with the capture lists a fresh vault leaves out. */
  const stored = async (page) => {
    const snapshot = await invoke(page, "load_snapshot");
    return { ...snapshot, captures: snapshot.captures ?? [], proposals: snapshot.proposals ?? [] };
  };
  const nav = (page, name) => page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name, exact: true });
  const inboxCount = (page) => nav(page, "待确认").locator(".count");
  const errorLine = (page) => page.locator(".error-bar span");
  const card = (page) => page.getByRole("region", { name: "记忆提案" });

  /** Types `text` into the Home capture box and sends it with "整理预览"; the double answers `reply`. */
  async function organise(page, text, reply) {
    await peer.control("/state", { models: ["m"], reply: typeof reply === "string" ? reply : JSON.stringify(reply) });
    await page.locator("textarea#capture").fill(text);
    await page.getByRole("button", { name: "整理预览" }).click();
  }

  test("type, organise, review, confirm and undo a capture", async () => {
    const page = await openVault();
    await organise(page, simText, simReply);
    await card(page).waitFor();
    assert.equal(await card(page).locator(".original").textContent(), simText);
    assert.equal(await card(page).locator(".diff-kind").first().textContent(), "＋ 新增记忆");
    assert.deepEqual(await card(page).locator(".diff-row dt").allTextContents(), ["名称", "类型", "状态", "月费"]);
    assert.equal(await inboxCount(page).textContent(), "1");

    await page.getByRole("button", { name: "确认保存" }).click();
    await page.getByRole("button", { name: "撤销这次变更" }).waitFor();
    assert.equal(await inboxCount(page).count(), 0);
    assert.equal(await nav(page, "记忆").getAttribute("aria-current"), "page");
    const confirmed = await stored(page);
    const sim = confirmed.entities.find((e) => e.name === "Orrin Mobile 电话卡");
    assert.ok(sim, "the confirmed entity is stored");
    assert.deepEqual(
      sim.fields.map((f) => [f.key, f.value]),
      [["monthly_cost", 8]],
    );

    await page.getByRole("button", { name: "撤销这次变更" }).click();
    await page.getByText("已撤销，提案已回到待确认").waitFor();
    await card(page).waitFor();
    assert.equal(await inboxCount(page).textContent(), "1");
    const undone = await stored(page);
    assert.equal(undone.entities.length, 0);
    assert.deepEqual(
      undone.proposals.map((p) => p.status),
      ["PENDING"],
    );

    const chats = await chatRequests();
    assert.equal(chats.length, 1);
    const messages = JSON.parse(chats[0].body).messages;
    assert.match(messages[0].content, /JSON Schema: /);
    assert.match(messages[1].content, /"input"/);
    // The program called the model, not the page: a browser would have sent its origin.
    assert.ok(!chats[0].headers.some(([name]) => name.toLowerCase() === "origin"));
    await page.close();
  });

  test("save only, organise later, dismiss", async () => {
    const page = await openVault();
    await peer.control("/state", { models: ["m"], reply: JSON.stringify(simReply) });
    await page.locator("textarea#capture").fill(simText);
    await page.getByRole("button", { name: "先存原文" }).click();
    await page.getByText("已存入待确认").waitFor();
    const item = page.locator(".inbox-item");
    assert.equal(await item.locator(".pill").textContent(), "待整理");
    assert.equal(await inboxCount(page).textContent(), "1");
    assert.equal(await page.locator("textarea#capture").count(), 0);
    assert.equal((await chatRequests()).length, 0);

    await item.getByRole("button", { name: "开始整理" }).click();
    await card(page).waitFor();
    await nav(page, "待确认").click();
    assert.equal(await item.locator(".pill").textContent(), "等待确认");
    await item.getByRole("button", { name: "移出待确认" }).click();
    await page.getByText("没有待确认的内容").waitFor();
    await page.getByText("已移出待确认").waitFor();
    assert.equal(await inboxCount(page).count(), 0);
    const after = await stored(page);
    assert.deepEqual(
      after.captures.map((c) => c.status),
      ["DISMISSED"],
    );
    assert.deepEqual(
      after.proposals.map((p) => p.status),
      ["DISMISSED"],
    );
    await page.close();
  });

  test("a failing model keeps the capture: two invalid replies, then a stopped model server", async () => {
    const page = await openVault();
    await organise(page, simText, "这不是 JSON");
    await errorLine(page).waitFor();
    assert.ok((await errorLine(page).textContent()).endsWith(keptSuffix));
    assert.equal(await page.locator(".inbox-item .pill").textContent(), "待整理");
    const chats = await chatRequests();
    assert.equal(chats.length, 2);
    assert.equal(JSON.parse(chats[1].body).messages.length, 3);
    assert.equal((await stored(page)).proposals.length, 0);

    // A model server that has gone away: the back end's own message.
    const gone = await startModelPeer();
    const config = { kind: "ollama", baseUrl: gone.url, model: "m", apiKey: "", responseFormat: "json_object" };
    await invoke(page, "save_ai_config", { config });
    await gone.stop();
    await page.reload();
    await nav(page, "待确认").click();
    await page.locator(".inbox-item").getByRole("button", { name: "开始整理" }).click();
    await page.getByText("无法连接模型", { exact: false }).waitFor();
    assert.equal(await errorLine(page).textContent(), `无法连接模型；请在设置中准备模型或检查连接${keptSuffix}`);
    assert.equal(await page.locator(".inbox-item .pill").textContent(), "待整理");
    const after = await stored(page);
    assert.deepEqual(
      after.captures.map((c) => c.status),
      ["PENDING"],
    );
    assert.equal(after.proposals.length, 0);
    await page.close();
  });

  test("deleting a memory takes its relation along, and only a plain delete does", async () => {
    const page = await openVault();
    // The memory first, through the same road: a phone card and the account it is bound to.
    await organise(
      page,
      "Old SIM 电话卡绑定了 ExampleMail 邮箱账号",
      proposal({
        entitiesToCreate: [
          { ref: "sim", name: "Old SIM", type: "Phone / SIM", status: "ACTIVE", attributes: {}, notes: "" },
          { ref: "mail", name: "ExampleMail", type: "Email", status: "ACTIVE", attributes: {}, notes: "" },
        ],
        relationsToCreate: [{ from: "mail", to: "sim", type: "RECOVERS_WITH", note: "" }],
      }),
    );
    await card(page).waitFor();
    await page.getByRole("button", { name: "确认保存" }).click();
    await page.getByRole("button", { name: "撤销这次变更" }).waitFor();
    const before = await stored(page);
    assert.equal(before.relations.length, 1);
    const oldSim = before.entities.find((e) => e.name === "Old SIM");
    const removal = proposal({ entitiesToDelete: [{ id: oldSim.id }] });

    // A reminder to delete is not a delete: the page's check sends the model
    // its reason, the same reply fails again, and nothing is staged.
    await nav(page, "首页").click();
    const asked = (await chatRequests()).length;
    await organise(page, "别忘了删除 Old SIM", removal);
    await errorLine(page).waitFor();
    assert.equal(await errorLine(page).textContent(), `模型提案仍不完整或引用无效，原文已保留，请重试或补充描述${keptSuffix}`);
    const retry = (await chatRequests()).slice(asked);
    assert.equal(retry.length, 2);
    const issue = JSON.parse(JSON.parse(retry[1].body).messages[2].content).validationIssue;
    assert.equal(issue, "停用不等于删除；删除记忆需要原文明说");
    assert.equal(
      (await stored(page)).proposals.filter((p) => p.status === "PENDING").length,
      0,
    );
    await page.locator(".inbox-item").getByRole("button", { name: "移出待确认" }).click();
    await page.getByText("没有待确认的内容").waitFor();

    await nav(page, "首页").click();
    await organise(page, "删除 Old SIM", removal);
    await card(page).waitFor();
    const cards = card(page).locator(".diff-card");
    assert.equal(await cards.count(), 2);
    const entityCard = cards.filter({ has: page.getByText("Old SIM", { exact: true }) }).first();
    assert.equal(await cards.nth(0).locator(".diff-kind").textContent(), "－ 删除记忆");
    assert.equal(await cards.nth(0).getByRole("button", { name: /^取消/ }).count(), 1);
    assert.ok(await entityCard.count());
    assert.equal(await cards.nth(1).locator(".diff-kind").textContent(), "－ 删除关联");
    assert.equal(await cards.nth(1).locator(".diff-context").textContent(), "随记忆删除");
    assert.equal(await cards.nth(1).getByRole("button").count(), 0);

    await page.getByRole("button", { name: "确认保存" }).click();
    await page.getByRole("button", { name: "撤销这次变更" }).waitFor();
    const after = await stored(page);
    assert.deepEqual(
      after.entities.map((e) => e.name),
      ["ExampleMail"],
    );
    assert.equal(after.relations.length, 0);
    await page.close();
  });

  test("a lock while the model is still answering stages nothing", async () => {
    const page = await openVault();
    const reply = { model: "m", message: { role: "assistant", content: JSON.stringify(simReply) }, done: true };
    await peer.control("/script", { path: "/api/chat", json: reply, delay_ms: 2_500 });
    await organise(page, simText, simReply);
    while ((await chatRequests()).length === 0) await new Promise((r) => setTimeout(r, 50));
    await page.keyboard.press("Control+Shift+L");
    await page.getByLabel("主密码").waitFor();
    // The reply has come and gone by the time the lock is through; the page stays locked.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.locator(".lock-card h1").textContent(), "解锁记忆库");
    await page.getByLabel("主密码").fill(password);
    await page.getByRole("button", { name: "解锁" }).click();
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    const after = await stored(page);
    assert.equal(after.proposals.length, 0);
    assert.deepEqual(
      after.captures.map((c) => c.status),
      ["PENDING"],
    );
    await nav(page, "待确认").click();
    assert.equal(await page.locator(".inbox-item .pill").textContent(), "待整理");
    assert.equal(await errorLine(page).count(), 0);
    assert.equal((await chatRequests()).length, 1);
    await page.close();
  });

  test("a letter in a number attribute blocks the card until the attribute goes", async () => {
    const page = await openVault();
    await organise(page, simText, simReply);
    await card(page).waitFor();
    const confirm = page.getByRole("button", { name: "确认保存" });
    const later = page.getByRole("button", { name: "稍后确认" });
    await card(page).locator(".proposal-editor summary").first().click();
    await page.getByLabel("Orrin Mobile 电话卡 monthly_cost").fill("8a");
    await card(page).getByText("数字属性需要有效数字").waitFor();
    assert.equal(await confirm.isDisabled(), true);
    assert.equal(await later.isDisabled(), true);

    await card(page).getByTitle("取消此字段变更").click();
    assert.equal(await card(page).getByText("数字属性需要有效数字").count(), 0);
    assert.equal(await confirm.isEnabled(), true);
    assert.deepEqual(await card(page).locator(".diff-row dt").allTextContents(), ["名称", "类型", "状态"]);
    await confirm.click();
    await page.getByRole("button", { name: "撤销这次变更" }).waitFor();
    const sim = (await stored(page)).entities.find((e) => e.name === "Orrin Mobile 电话卡");
    assert.deepEqual(sim.fields, []);
    await page.close();
  });

  test("the clipboard tool keeps the draft within 10,000 characters", async () => {
    const page = await openVault();
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.origin });
    const setClipboard = (text) => page.evaluate((t) => navigator.clipboard.writeText(t), text);
    const draft = page.locator("textarea#capture");
    const paste = page.getByRole("button", { name: "↙ 粘贴" });

    await draft.fill("记".repeat(9_995));
    await setClipboard("12345");
    await paste.click();
    await errorLine(page).waitFor();
    assert.equal(await errorLine(page).textContent(), "草稿加上剪贴板超过 10000 字，请先整理当前记录");
    assert.equal((await draft.inputValue()).length, 9_995);

    // An empty draft takes a whole 10,000-character clipboard text, kept as a clipboard capture.
    await draft.fill("");
    const full = "剪".repeat(10_000);
    await setClipboard(full);
    await paste.click();
    await page.waitForFunction(() => document.querySelector("textarea#capture")?.value.length === 10_000);
    await page.getByRole("button", { name: "先存原文" }).click();
    await page.getByText("已存入待确认").waitFor();
    assert.match(await page.locator(".inbox-item .muted").textContent(), /^剪贴板 · /);
    const [capture] = (await stored(page)).captures;
    assert.equal(capture.inputType, "clipboard");
    assert.equal(capture.rawText, full);
    await page.close();
  });

  test("voice says it is not available here, from the button and from its key", async () => {
    const page = await openVault();
    await page.getByRole("button", { name: "◉ 语音" }).click();
    await page.getByText("当前设备不支持语音").waitFor();
    assert.equal(await nav(page, "首页").getAttribute("aria-current"), "page");
    await page.getByRole("button", { name: "关闭提示" }).click();
    // The key opens the quick-capture dialog for voice; the dialog says the same and stays.
    await page.keyboard.press("Control+Alt+KeyR");
    const dialog = page.getByRole("dialog", { name: "随手记下一件事" });
    await dialog.getByText("当前设备不支持语音").waitFor();
    assert.equal(await nav(page, "首页").getAttribute("aria-current"), "page");
    await page.close();
  });
});
