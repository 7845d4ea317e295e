// The review card and the capture box in chromium against the program
// itself (see hostVault.mjs): a lock while the model answers, a bad number,
// the clipboard limit, voice where there is none.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { card, errorLine, nav, needsProgram, password, programSession, simReply, simText, stored } from "./hostVault.mjs";

describe("the review card and the capture box against the program's web server", needsProgram, () => {
  const session = programSession();

  test("a lock while the model is still answering stages nothing", async () => {
    const page = await session.openVault();
    const reply = { model: "m", message: { role: "assistant", content: JSON.stringify(simReply) }, done: true };
    await session.peer.control("/script", { path: "/api/chat", json: reply, delay_ms: 2_500 });
    await session.organise(page, simText, simReply);
    while ((await session.chatRequests()).length === 0) await new Promise((r) => setTimeout(r, 50));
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
  test("the clipboard tool keeps the draft within 10,000 characters", async () => {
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
});
