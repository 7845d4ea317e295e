// The review card and the capture box in chromium against the program
// itself (see hostVault.mjs): a lock while the model answers, a bad number,
// the clipboard limit, voice where there is none, an edited proposal kept
// for later that the memory overtakes.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  card,
  errorLine,
  nav,
  needsProgram,
  password,
  programSession,
  proposal,
  simReply,
  simText,
  stored,
} from "./hostVault.mjs";

describe("the review card and the capture box against the program's web server", needsProgram, () => {
  const session = programSession();

  test("a lock while the model is still answering stages nothing", async () => {
    const page = await session.openVault();
    const reply = { model: "m", message: { role: "assistant", content: JSON.stringify(simReply) }, done: true };
    await session.peer.control("/script", { path: "/api/chat", json: reply, delay_ms: 2_500 });
    await session.organise(page, simText, simReply);
    while ((await session.chatRequests()).length === 0) await new Promise((r) => setTimeout(r, 50));
    // While the model answers, the Inbox shows the capture being understood and takes no action.
    const item = page.locator(".inbox-item");
    assert.equal(await item.locator(".pill").textContent(), "正在整理…");
    assert.equal(await item.getByRole("button", { name: "正在理解…" }).isDisabled(), true);
    assert.equal(await item.getByRole("button", { name: "移出待确认" }).isDisabled(), true);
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
    assert.equal(await item.locator(".pill").textContent(), "待整理");
    assert.equal(await errorLine(page).count(), 0);
    assert.equal((await session.chatRequests()).length, 1);
    await page.close();
  });
  test("a letter in a number attribute blocks the card until the attribute goes", async () => {
    const page = await session.openVault();
    await session.organise(page, simText, simReply);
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
  test("the clipboard tool and its key keep the draft within 10,000 characters", async () => {
    const page = await session.openVault();
    await session.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: session.host.origin });
    const setClipboard = (text) => page.evaluate((t) => navigator.clipboard.writeText(t), text);
    const draft = page.locator("textarea#capture");
    const paste = page.getByRole("button", { name: "↙ 粘贴" });

    await draft.fill("记".repeat(9_995));
    await setClipboard("12345");
    await paste.click();
    await errorLine(page).waitFor();
    assert.equal(await errorLine(page).textContent(), "草稿加上剪贴板超过 10000 字，请先整理当前记录");
    assert.equal((await draft.inputValue()).length, 9_995);

    // Pasted after a draft, the text joins it on a new line and the capture counts as typed.
    await draft.fill("备注");
    await paste.click();
    await page.waitForFunction(() => document.querySelector("textarea#capture")?.value === "备注\n12345");
    await page.getByRole("button", { name: "先存原文" }).click();
    await page.getByText("已存入待确认").waitFor();
    const [typed] = (await stored(page)).captures;
    assert.deepEqual([typed.inputType, typed.rawText], ["text", "备注\n12345"]);
    await page.locator(".inbox-item").getByRole("button", { name: "移出待确认" }).click();
    await page.getByText("没有待确认的内容").waitFor();
    await nav(page, "首页").click();

    // An empty draft takes a whole 10,000-character clipboard text, kept as a clipboard capture.
    await draft.fill("");
    const full = "剪".repeat(10_000);
    await setClipboard(full);
    await paste.click();
    await page.waitForFunction(() => document.querySelector("textarea#capture")?.value.length === 10_000);
    await page.getByRole("button", { name: "先存原文" }).click();
    await page.getByText("已存入待确认").waitFor();
    assert.match(await page.locator(".inbox-item .muted").textContent(), /^剪贴板 · /);
    const capture = (await stored(page)).captures.find((c) => c.status === "PENDING");
    assert.equal(capture.inputType, "clipboard");
    assert.equal(capture.rawText, full);

    // The page's own key for a clipboard capture: the quick dialog opens with the text in it.
    await setClipboard("  Orrin Mobile 电话卡换了新套餐  ");
    await page.keyboard.press("Control+Alt+KeyV");
    const dialog = page.getByRole("dialog", { name: "随手记下一件事" });
    const quick = dialog.locator("textarea#quick-capture");
    await page.waitForFunction(() => document.querySelector("textarea#quick-capture")?.value !== "");
    assert.equal(await quick.inputValue(), "Orrin Mobile 电话卡换了新套餐");
    await dialog.getByRole("button", { name: "先存原文" }).click();
    await dialog.waitFor({ state: "hidden" });
    await page.getByText("已存入待确认").waitFor();
    // The stored order of captures is not theirs to keep; compare them sorted by length.
    const captures = (await stored(page)).captures.filter((c) => c.status === "PENDING").map((c) => [c.inputType, c.rawText]);
    assert.deepEqual(
      captures.sort((a, b) => a[1].length - b[1].length),
      [
        ["clipboard", "Orrin Mobile 电话卡换了新套餐"],
        ["clipboard", full],
      ],
    );
    await page.close();
  });

  test("voice says it is not available here, from the button and from its key", async () => {
    const page = await session.openVault();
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

  test("an edited proposal kept for later goes stale when its memory changes, and is understood again", async () => {
    const page = await session.openVault();
    const confirm = page.getByRole("button", { name: "确认保存" });
    const later = page.getByRole("button", { name: "稍后确认" });
    await session.organise(page, simText, simReply);
    await card(page).waitFor();
    await confirm.click();
    await page.getByRole("button", { name: "撤销这次变更" }).waitFor();
    const sim = (await stored(page)).entities[0];
    const update = (parts) =>
      proposal({
        entitiesToUpdate: [
          { id: sim.id, name: sim.name, type: "Phone / SIM", status: "ACTIVE", attributes: {}, notes: "", ...parts },
        ],
      });

    const raise = "Orrin Mobile 电话卡的月费改为 10 元";
    await nav(page, "首页").click();
    await session.organise(page, raise, update({ attributes: { monthly_cost: 10 } }));
    await card(page).waitFor();
    assert.equal(await card(page).locator(".diff-kind").textContent(), "修改记忆");
    await card(page).locator(".proposal-editor summary").first().click();
    const cost = page.getByLabel("Orrin Mobile 电话卡 monthly_cost");
    await cost.fill("12");
    assert.deepEqual(await card(page).locator(".diff-new").allTextContents(), ["＋新增值：12"]);
    await later.click();
    await page.getByText("提案已保存").waitFor();
    const item = page.locator(".inbox-item");
    assert.equal(await item.locator(".pill").textContent(), "等待确认");
    const kept = (await stored(page)).proposals.find((p) => p.status === "PENDING");
    assert.equal(kept.content.entitiesToUpdate[0].attributes.monthly_cost, 12);

    // The same memory changes through another capture.
    await nav(page, "首页").click();
    await session.organise(page, "Orrin Mobile 电话卡需要检查一下", update({ status: "NEEDS_REVIEW" }));
    await card(page).waitFor();
    await confirm.click();
    await page.getByRole("button", { name: "撤销这次变更" }).waitFor();

    await nav(page, "待确认").click();
    await item.getByRole("button", { name: "检查并确认" }).click();
    const stale = card(page).getByText("这份提案之后，记忆库已有变化。请重新理解，查看最新差异。");
    await stale.waitFor();
    assert.equal(await cost.inputValue(), "12");
    assert.equal(await confirm.isDisabled(), true);
    assert.equal(await later.isDisabled(), true);

    await session.peer.control("/state", { models: ["m"], reply: JSON.stringify(update({ status: "NEEDS_REVIEW", attributes: { monthly_cost: 10 } })) });
    await card(page).getByRole("button", { name: "重新理解" }).click();
    await page.waitForFunction(() => !document.body.textContent.includes("这份提案之后"));
    await card(page).waitFor();
    assert.deepEqual(await card(page).locator(".diff-new").allTextContents(), ["＋新增值：10"]);
    await confirm.click();
    await page.getByRole("button", { name: "撤销这次变更" }).waitFor();
    const after = await stored(page);
    assert.deepEqual(
      after.entities[0].fields.map((f) => [f.key, f.value]),
      [["monthly_cost", 10]],
    );
    assert.equal(after.entities[0].status, "NEEDS_REVIEW");
    const ofRaise = after.proposals.filter((p) => after.captures.find((c) => c.id === p.captureId)?.rawText === raise);
    assert.deepEqual(ofRaise.map((p) => p.status).sort(), ["CONFIRMED", "DISMISSED"]);
    await page.close();
  });

  test("a confirm the program refuses shows its message in the card and keeps the edits", async () => {
    const page = await session.openVault();
    await session.organise(page, simText, simReply);
    await card(page).waitFor();
    await card(page).locator(".proposal-editor summary").first().click();
    await card(page).getByText("备注、状态与原文依据").click();
    // The tail of a PEM private-key marker: the page leaves credential checks to the program.
    const notes = card(page).getByLabel("备注", { exact: true });
    await notes.fill("卡套背面抄着 -----END RSA PRIVATE KEY-----");
    await page.getByLabel("Orrin Mobile 电话卡 monthly_cost").fill("9");
    await page.getByRole("button", { name: "确认保存" }).click();
    await card(page).getByText("检测到凭据，请改用 Vaultwarden 引用").waitFor();
    assert.equal(await notes.inputValue(), "卡套背面抄着 -----END RSA PRIVATE KEY-----");
    assert.equal(await page.getByLabel("Orrin Mobile 电话卡 monthly_cost").inputValue(), "9");
    const after = await stored(page);
    assert.equal(after.entities.length, 0);
    assert.deepEqual(
      after.proposals.map((p) => p.status),
      ["PENDING"],
    );

    await notes.fill("");
    await page.getByRole("button", { name: "确认保存" }).click();
    await page.getByRole("button", { name: "撤销这次变更" }).waitFor();
    const [sim] = (await stored(page)).entities;
    assert.deepEqual(
      sim.fields.map((f) => [f.key, f.value]),
      [["monthly_cost", 9]],
    );
    await page.close();
  });
});
