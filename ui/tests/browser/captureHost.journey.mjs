// The capture road in chromium against the program itself (see
// hostVault.mjs): organise, review, confirm and undo; save only, organise
// later and dismiss; a failing model, and the error line clear of the inbox;
// deleting a memory with its relation.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  card,
  errorLine,
  inboxCount,
  invoke,
  keptSuffix,
  modelConfig,
  nav,
  needsProgram,
  programSession,
  proposal,
  simReply,
  simText,
  stored,
} from "./hostVault.mjs";
import { startModelPeer } from "./modelPeer.mjs";
import { overlaps, scrollToEnd, sizes } from "./viewports.mjs";

describe("the capture road against the program's web server", needsProgram, () => {
  const session = programSession();

  test("type, organise, review, confirm and undo a capture", async () => {
    const page = await session.openVault();
    await session.organise(page, simText, simReply);
    await card(page).waitFor();
    assert.equal(await card(page).locator(".original").textContent(), simText);
    assert.equal(await card(page).locator(".diff-kind").first().textContent(), "＋ 新增记忆");
    assert.deepEqual(await card(page).locator(".diff-row dt").allTextContents(), ["名称", "类型", "状态", "月费"]);
    assert.equal(await inboxCount(page).textContent(), "1");

    await page.getByRole("button", { name: "确认保存" }).click();
    await page.getByRole("button", { name: "撤销这次变更" }).waitFor();
    assert.equal(await inboxCount(page).count(), 0);
    assert.equal(await nav(page, "记忆").getAttribute("aria-current"), "page");
    await page.locator(".detail-card h1", { hasText: "Orrin Mobile 电话卡" }).waitFor();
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

    const chats = await session.chatRequests();
    assert.equal(chats.length, 1);
    const messages = JSON.parse(chats[0].body).messages;
    assert.match(messages[0].content, /JSON Schema: /);
    assert.match(messages[1].content, /"input"/);
    // The program called the model, not the page: a browser would have sent its origin.
    assert.ok(!chats[0].headers.some(([name]) => name.toLowerCase() === "origin"));
    await page.close();
  });
  test("save only, organise later, dismiss", async () => {
    const page = await session.openVault();
    await session.peer.control("/state", { models: ["m"], reply: JSON.stringify(simReply) });
    await page.locator("textarea#capture").fill(simText);
    await page.getByRole("button", { name: "先存原文" }).click();
    await page.getByText("已存入待确认").waitFor();
    const item = page.locator(".inbox-item");
    assert.equal(await item.locator(".pill").textContent(), "待整理");
    assert.equal(await inboxCount(page).textContent(), "1");
    assert.equal(await page.locator("textarea#capture").count(), 0);
    assert.equal((await session.chatRequests()).length, 0);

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
    const page = await session.openVault();
    await session.organise(page, simText, "这不是 JSON");
    await errorLine(page).waitFor();
    // The model's final failure says already that the text is kept: once, not twice.
    assert.equal(await errorLine(page).textContent(), "模型提案仍不完整或引用无效，原文已保留，请重试或补充描述");
    assert.equal(await page.locator(".inbox-item .pill").textContent(), "待整理");
    const chats = await session.chatRequests();
    assert.equal(chats.length, 2);
    assert.equal(JSON.parse(chats[1].body).messages.length, 3);
    assert.equal((await stored(page)).proposals.length, 0);

    // A model server that has gone away: the back end's own message.
    const gone = await startModelPeer();
    await invoke(page, "save_ai_config", { config: modelConfig(gone.url) });
    await gone.stop();
    await page.reload();
    await nav(page, "待确认").click();
    await page.locator(".inbox-item").getByRole("button", { name: "开始整理" }).click();
    await page.getByText("无法连接模型", { exact: false }).waitFor();
    assert.equal(await errorLine(page).textContent(), `无法连接模型；请在设置中准备模型或检查连接。${keptSuffix}`);
    assert.equal(await page.locator(".inbox-item .pill").textContent(), "待整理");
    const after = await stored(page);
    assert.deepEqual(
      after.captures.map((c) => c.status),
      ["PENDING"],
    );
    assert.equal(after.proposals.length, 0);
    await page.close();
  });
  test("a model answering HTTP 500: the line ends the back end's sentence before its own, and no inbox row stays under it", async () => {
    const page = await session.openVault();
    await page.setViewportSize(sizes[1]);
    // Enough captures to fill the window, so the last row reaches the bar's place at the bottom.
    for (let i = 1; i <= 6; i++) {
      await invoke(page, "begin_text_capture", { text: `第 ${i} 件事：${"续费和账单的细节，".repeat(12)}`, inputType: "text" });
    }
    await session.peer.control("/script", { path: "/api/chat", status: 500, json: { error: "boom" }, times: 5 });
    await page.reload();
    await nav(page, "待确认").click();
    await page.locator(".inbox-item").first().getByRole("button", { name: "开始整理" }).click();
    await errorLine(page).waitFor();
    assert.equal(await errorLine(page).textContent(), `模型返回 HTTP 500；请检查地址、模型名称和兼容格式。${keptSuffix}`);
    await scrollToEnd(page);
    const bar = await page.locator(".error-bar").boundingBox();
    const last = await page.locator(".inbox-item").last().boundingBox();
    assert.ok(!overlaps(bar, last), `the error bar ${JSON.stringify(bar)} covers the last inbox row ${JSON.stringify(last)}`);
    assert.equal((await stored(page)).captures.length, 6, "every capture is kept");
    await page.close();
  });

  test("deleting a memory takes its relation along, and only a plain delete does", async () => {
    const page = await session.openVault();
    // The memory first, through the same road: a phone card and the account it is bound to.
    await session.organise(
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
    const asked = (await session.chatRequests()).length;
    await session.organise(page, "别忘了删除 Old SIM", removal);
    await errorLine(page).waitFor();
    assert.equal(await errorLine(page).textContent(), "模型提案仍不完整或引用无效，原文已保留，请重试或补充描述");
    const retry = (await session.chatRequests()).slice(asked);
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
    await session.organise(page, "删除 Old SIM", removal);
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
});
