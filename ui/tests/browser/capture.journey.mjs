// The capture road in chromium, in preview mode (`vite preview`, no back
// end): a typed capture is saved and organised through the model-server test
// double, reviewed in the Inbox, confirmed and undone. The page's default
// model address (a local model server on port 11434) is carried to the
// double's port.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch, startPreview } from "./harness.mjs";
import { startModelPeer } from "./modelPeer.mjs";

let peer;
let server;
let browser;

const control = (path, body) => peer.control(path, body);

before(async () => {
  peer = await startModelPeer();
  server = await startPreview();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await peer?.stop();
});

async function openPage() {
  const page = await browser.context.newPage();
  const peerUrl = new URL(peer.url);
  await page.route("http://localhost:11434/**", (route) => {
    const url = new URL(route.request().url());
    url.host = peerUrl.host;
    return route.continue({ url: url.href });
  });
  await page.goto(`${server.origin}/`);
  await page.getByRole("navigation", { name: "主导航" }).waitFor();
  return page;
}

const rawText = "新办了一张 Orrin Mobile 的电话卡，月费 8 元";
const reply = {
  entitiesToCreate: [
    { ref: "sim", name: "Orrin Mobile 电话卡", type: "Phone / SIM", status: "ACTIVE", attributes: { monthly_cost: 8 }, notes: "" },
  ],
  entitiesToUpdate: [],
  relationsToCreate: [],
  eventsToCreate: [],
  uncertainty: [],
};

test("type, organise, review, confirm and undo a capture", async () => {
  await control("/reset", {});
  await control("/state", { models: ["m"], reply: JSON.stringify(reply) });
  const page = await openPage();
  const inbox = page.getByRole("button", { name: "待确认" });

  await page.locator("textarea#capture").fill(rawText);
  await page.getByRole("button", { name: "整理预览" }).click();
  const card = page.getByRole("region", { name: "记忆提案" });
  await card.waitFor();
  assert.equal(await card.locator(".original").textContent(), rawText);
  assert.equal(await card.locator(".diff-kind").first().textContent(), "＋ 新增记忆");
  const rows = await card.locator(".diff-row dt").allTextContents();
  assert.deepEqual(rows, ["名称", "类型", "状态", "月费"]);
  assert.equal(await inbox.locator(".count").textContent(), "1");

  await page.getByRole("button", { name: "确认保存" }).click();
  await page.getByRole("button", { name: "撤销这次变更" }).waitFor();
  assert.equal(await inbox.locator(".count").count(), 0);
  assert.equal(await page.getByRole("button", { name: "记忆", exact: true }).getAttribute("aria-current"), "page");

  await page.getByRole("button", { name: "撤销这次变更" }).click();
  await page.getByText("已撤销，提案已回到待确认").waitFor();
  await card.waitFor();
  assert.equal(await inbox.locator(".count").textContent(), "1");

  const chats = (await control("/requests")).filter((r) => r.path.endsWith("/api/chat"));
  assert.equal(chats.length, 1);
  const messages = JSON.parse(chats[0].body).messages;
  assert.match(messages[0].content, /JSON Schema: /);
  assert.match(messages[1].content, /"input"/);
  await page.close();
});

test("save only, organise later, dismiss", async () => {
  await control("/reset", {});
  await control("/state", { models: ["m"], reply: JSON.stringify(reply) });
  const page = await openPage();
  await page.locator("textarea#capture").fill(rawText);
  await page.getByRole("button", { name: "先存原文" }).click();
  await page.getByText("已存入待确认").waitFor();
  const item = page.locator(".inbox-item");
  assert.equal(await item.locator(".pill").textContent(), "待整理");
  assert.equal(await page.getByRole("button", { name: "待确认" }).locator(".count").textContent(), "1");

  await item.getByRole("button", { name: "开始整理" }).click();
  await page.getByRole("region", { name: "记忆提案" }).waitFor();
  await page.getByRole("button", { name: "待确认" }).click();
  assert.equal(await item.locator(".pill").textContent(), "等待确认");
  await item.getByRole("button", { name: "移出待确认" }).click();
  await page.getByText("没有待确认的内容").waitFor();
  await page.close();
});

test("two invalid replies keep the capture and say so", async () => {
  await control("/reset", {});
  await control("/state", { models: ["m"], reply: "这不是 JSON" });
  const page = await openPage();
  await page.locator("textarea#capture").fill(rawText);
  await page.getByRole("button", { name: "整理预览" }).click();
  const alert = page.locator(".error-bar span");
  await alert.waitFor();
  assert.equal(await alert.textContent(), "模型提案仍不完整或引用无效，原文已保留，请重试或补充描述");
  assert.equal(await page.locator(".inbox-item .pill").textContent(), "待整理");
  const chats = (await control("/requests")).filter((r) => r.path.endsWith("/api/chat"));
  assert.equal(chats.length, 2);
  assert.equal(JSON.parse(chats[1].body).messages.length, 3);
  await page.close();
});
