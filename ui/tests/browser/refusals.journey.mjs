// Refusals where the user is looking, in chromium against the program's own
// web server (see hostVault.mjs), at a desktop window and at a small one: the
// entity editor's and the review card's refusals come into view after the
// click that caused them, and a reminder to be handled asks for its date in
// the editor before anything is sent.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { card, invoke, nav, needsProgram, programSession, proposal, stored } from "./hostVault.mjs";
import { at, nivar } from "./records.mjs";
import { inView, overlaps, scrollToEnd, sizes } from "./viewports.mjs";

const keys = ["region", "carrier", "provider", "location", "currency", "decision", "roles", "email", "address", "url", "memo", "plan"];
const kumo = {
  id: "sim-kumo",
  name: "Kumo 电话卡",
  category: "SIM",
  status: "ACTIVE",
  privacy: "PRIVATE",
  tags: [],
  fields: keys.map((key, i) => ({
    id: `sim-kumo-${key}`,
    entityId: "sim-kumo",
    key,
    valueType: "text",
    value: `值 ${i + 1}`,
    privacy: "PRIVATE",
    searchable: true,
  })),
  createdAt: at,
  updatedAt: at,
};

/** Changes the stored record's name behind the page's back, as another tab would. */
async function renameBehind(page, name) {
  const snapshot = await invoke(page, "load_snapshot");
  const entity = snapshot.entities.find((e) => e.id === "sim-kumo");
  entity.name = name;
  entity.updatedAt = "2026-03-02T08:00:00.000Z";
  await invoke(page, "save_snapshot", { snapshot, unlinkIds: [] });
}

/** Whether `inner` lies wholly inside `outer`'s box (a dialog clips what it scrolls away). */
async function within(inner, outer) {
  const a = await inner.boundingBox();
  const b = await outer.boundingBox();
  return a.y >= b.y - 1 && a.y + a.height <= b.y + b.height + 1;
}

describe("refusals where the user is looking, against the program's web server", needsProgram, () => {
  const session = programSession();

  async function openKumo(size) {
    const page = await session.openVault();
    await page.setViewportSize(size);
    await invoke(page, "import_nivar_json", { text: nivar({ entities: [kumo], relations: [], events: [] }) });
    await page.reload();
    await nav(page, "记忆").click();
    await page.locator(".record-row", { hasText: "Kumo 电话卡" }).click();
    await page.getByRole("button", { name: "编辑" }).click();
    const editor = page.getByRole("dialog", { name: "编辑记录" });
    await editor.waitFor();
    return { page, editor };
  }

  for (const size of sizes) {
    test(`at ${size.width}×${size.height} the editor's refusal comes into view beside the click on 保存`, async () => {
      const { page, editor } = await openKumo(size);
      await editor.getByLabel("名称", { exact: true }).fill("Kumo 旧卡");
      await renameBehind(page, "Kumo 新卡");
      const save = editor.getByRole("button", { name: "保存" });
      await save.scrollIntoViewIfNeeded();
      assert.ok(!(await within(editor.locator(".editor-head"), editor)), "the dialog is scrolled: its heading is out of sight");
      await save.click();
      const refusal = editor.getByRole("alert");
      await refusal.waitFor();
      assert.equal(await refusal.textContent(), "数据已在插件或其他入口更新；请刷新后重试");
      assert.ok((await inView(refusal)) && (await within(refusal, editor)), "the refusal is in sight");
      assert.ok(await refusal.evaluate((box) => document.activeElement === box), "the refusal has the focus");
      assert.equal(await editor.getByLabel("名称", { exact: true }).inputValue(), "Kumo 旧卡");
      await page.close();
    });

    test(`at ${size.width}×${size.height} a reminder to be handled asks for its date before anything is sent`, async () => {
      const { page, editor } = await openKumo(size);
      const before = (await stored(page)).revision;
      await editor.getByRole("button", { name: "＋ 提醒" }).click();
      const date = editor.locator(".event-row").getByRole("textbox", { name: "日期", exact: true });
      await editor.getByRole("button", { name: "保存" }).click();
      await page.waitForFunction(() => document.activeElement?.matches(".event-row input:invalid"));
      assert.ok((await inView(date)) && (await within(date, editor)), "the date field is in sight");
      assert.equal(await editor.getByRole("alert").count(), 0);
      assert.equal((await stored(page)).revision, before, "nothing was sent");

      // A reminder whose date is not known yet waits in 待确认 without one.
      await editor.locator(".event-row").getByRole("combobox", { name: "状态", exact: true }).selectOption({ label: "待确认" });
      await editor.getByRole("button", { name: "保存" }).click();
      await editor.waitFor({ state: "detached" });
      const saved = await stored(page);
      const reminder = saved.events.find((e) => e.entityId === "sim-kumo");
      assert.equal(reminder.status, "UNKNOWN");
      assert.equal(reminder.dueAt ?? null, null);

      // Given a date, a reminder to be handled is kept.
      await page.getByRole("button", { name: "编辑" }).click();
      await editor.waitFor();
      await editor.getByRole("button", { name: "＋ 提醒" }).click();
      await editor.locator(".event-row").last().getByRole("textbox", { name: "日期", exact: true }).fill("2026-12-15");
      await editor.getByRole("button", { name: "保存" }).click();
      await editor.waitFor({ state: "detached" });
      const dated = (await stored(page)).events.filter((e) => e.entityId === "sim-kumo");
      assert.deepEqual(dated.map((e) => [e.status, e.dueAt ?? null]).sort(), [["UNKNOWN", null], ["UPCOMING", "2026-12-15"]]);
      await page.close();
    });

    test(`at ${size.width}×${size.height} the review card's refusal comes into view above its footer`, async () => {
      const page = await session.openVault();
      await page.setViewportSize(size);
      await invoke(page, "import_nivar_json", { text: nivar({ entities: [kumo], relations: [], events: [] }) });
      await page.reload();
      await nav(page, "首页").waitFor();
      const text = "Kumo 电话卡 地区 东京，服务商 Kumo Mobile，币种 CNY，用途 备用";
      const attributes = { region: "东京", carrier: "Kumo Mobile", currency: "CNY", roles: ["备用"] };
      await session.organise(
        page,
        text,
        proposal({ entitiesToCreate: [{ ref: "k", name: "Kumo 电话卡", type: "Phone / SIM", status: "ACTIVE", attributes, notes: "" }] }),
      );
      await card(page).waitFor();
      assert.equal(await card(page).locator(".diff-kind").first().textContent(), "修改记忆");
      await card(page).locator(".proposal-editor summary").first().click();
      await renameBehind(page, "Kumo 新卡");
      await page.getByRole("button", { name: "确认保存" }).click();
      const refusal = card(page).locator(".card-error");
      await refusal.waitFor();
      assert.ok(await inView(refusal), "the refusal is in sight");
      const footer = await card(page).locator(".proposal-footer").boundingBox();
      const box = await refusal.boundingBox();
      assert.ok(box.y + box.height <= footer.y, "the footer does not cover the refusal");
      await page.close();
    });

    test(`at ${size.width}×${size.height} a proposal the back end will not stage opens for editing and is confirmed as edited`, async () => {
      const page = await session.openVault();
      await page.setViewportSize(size);
      const paymentCard = (id) => ({ ...kumo, id, name: "Orrin 备用卡", category: "Payment Card", fields: [] });
      const entities = [paymentCard("card-a"), paymentCard("card-b")];
      await invoke(page, "import_nivar_json", { text: nivar({ entities, relations: [], events: [] }) });
      await page.reload();
      await nav(page, "首页").waitFor();
      // Two stored cards share the name: the page keeps the create and asks; the back end refuses it.
      const text = "又办了一张 Orrin 备用卡，尾号 7788";
      const reply = proposal({
        entitiesToCreate: [{ ref: "c", name: "Orrin 备用卡", type: "Payment Card", status: "ACTIVE", attributes: { last4: "7788" }, notes: "" }],
      });
      await session.organise(page, text, reply);
      const refusal = page.locator(".error-bar span");
      await refusal.waitFor();
      assert.equal(await refusal.textContent(), "同名同类实体已存在，请重新解析或修改名称。原文已保留在待确认区。");
      assert.ok(await inView(refusal));
      await card(page).waitFor();
      // The error bar floats over the bottom edge; the card's footer stops above it, wherever the card is scrolled.
      const clear = async (where) => {
        const bar = await page.locator(".error-bar").boundingBox();
        const footer = await card(page).locator(".proposal-footer").boundingBox();
        assert.ok(!overlaps(bar, footer), `${where}: the error bar ${JSON.stringify(bar)} covers the footer ${JSON.stringify(footer)}`);
      };
      await clear("at the top");
      await card(page).locator(".proposal-editor summary").first().click();
      await clear("with the editor open");
      await scrollToEnd(page);
      await clear("at the end");
      assert.match(await card(page).locator(".uncertainties").textContent(), /“Orrin 备用卡”匹配多个现有记忆/);
      assert.equal((await stored(page)).proposals.length, 0);

      // The inbox offers it again, and the user renames the new card.
      await nav(page, "待确认").click();
      const item = page.locator(".inbox-item");
      assert.equal(await item.locator(".pill").textContent(), "等待确认");
      await item.getByRole("button", { name: "检查并确认" }).click();
      await card(page).locator(".proposal-editor summary").first().click();
      await card(page).getByRole("textbox", { name: "名称" }).fill("Orrin 备用卡 7788");
      await page.getByRole("button", { name: "确认保存" }).click();
      await page.locator(".detail-card h1", { hasText: "Orrin 备用卡 7788" }).waitFor();
      const after = await stored(page);
      assert.deepEqual(after.entities.map((e) => e.name).sort(), ["Orrin 备用卡", "Orrin 备用卡", "Orrin 备用卡 7788"]);
      assert.deepEqual(after.captures.map((c) => c.status), ["CONFIRMED"]);
      assert.equal((await session.chatRequests()).length, 1, "the model was asked once");
      await page.close();
    });

    test(`at ${size.width}×${size.height} the sync panel's refusal comes into view after 保存并同步`, async () => {
      const page = await session.openVault();
      await page.setViewportSize(size);
      await nav(page, "设置").click();
      await page.getByRole("heading", { name: "同步" }).waitFor();
      // A loopback address where nothing listens: the back end's own refusal.
      await page.getByLabel("WebDAV 文件地址").fill("http://127.0.0.1:9/vellamor/");
      await page.getByLabel("用户名").fill("lin");
      await page.getByLabel("应用密码").fill("an app password");
      await page.getByRole("button", { name: "保存并同步" }).click();
      const refusal = page.locator(".sync-error");
      await refusal.waitFor();
      assert.ok(await inView(refusal), "the refusal is in sight");
      await page.close();
    });
  }
});
