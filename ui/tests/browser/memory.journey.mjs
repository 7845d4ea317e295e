// The memory views and the entity editor in chromium against the program's
// own web server (`vellamor-dev web`, a real vault) with the model-server
// double on loopback. VELLAMOR_SCREENSHOTS, when set, names a directory for
// a picture of the relation graph with 30 related records.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, it } from "node:test";
import { invoke, nav, needsProgram, programSession } from "./hostVault.mjs";
import { at, entity, nivar, relation } from "./records.mjs";

const event = (id, entityId, dueAt, extra = {}) => ({
  id,
  entityId,
  type: "RENEWAL",
  dueAt,
  recurrence: null,
  policy: "MANUAL",
  status: "UPCOMING",
  note: null,
  ...extra,
  ...(dueAt ? { duePrecision: "day" } : {}),
});

// Invented records; the SECRET ones carry a word found nowhere else.
const hidden = "Zephyrine";
const fixture = {
  entities: [
    entity("sim-kumo", "Kumo 电话卡", "SIM", { country: "日本", carrier: "Kumo Mobile", memo: { value: `${hidden} 抽屉`, privacy: "SECRET" } }),
    entity("site-sora", "Sora 日本站", "Website Account", { region: "Ｊａｐａｎ" }),
    entity("server-tama", "Tama 主机", "Server", { region: "US" }),
    entity("vault-hidden", `${hidden} 保险箱`, "Generic", { region: "JP" }, { privacy: "SECRET" }),
    entity("card-undated", "Orrin 备用卡", "Payment Card", { issuer: "Orrin Bank" }),
  ],
  relations: [
    relation("site-sora", "AUTHENTICATES_WITH", "sim-kumo"),
    relation("vault-hidden", "STORED_IN", "sim-kumo"),
    relation("server-tama", "DEPENDS_ON", "site-sora", "SECRET"),
  ],
  events: [
    event("event-hidden", "vault-hidden", "2026-01-02"),
    event("event-kumo", "sim-kumo", "2026-04-01"),
    event("event-undated", "card-undated", null, { type: "REMINDER", status: "UNKNOWN" }),
  ],
};

describe("memory views against the program's web server", needsProgram, () => {
  const session = programSession();

  /** A fresh program whose vault holds the fixture. */
  async function openMemory(records = fixture) {
    const page = await session.openVault();
    await page.setViewportSize({ width: 1400, height: 950 });
    await invoke(page, "import_nivar_json", { text: nivar(records) });
    await page.reload();
    await nav(page, "首页").waitFor();
    return page;
  }
  const notice = (page) => page.locator(".notice-bar span");
  /** Saves in the editor and waits until the page has closed it and says so. */
  async function saveAndClose(dialog, said) {
    await dialog.getByRole("button", { name: "保存" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await notice(dialog.page()).textContent(), said);
  }
  /** Picks the record `name` in the record picker labelled `label` by typing its name and clicking it. */
  async function chooseRecord(scope, label, name) {
    const picker = scope.getByRole("combobox", { name: label, exact: true });
    await picker.click();
    await picker.fill(name);
    await scope.getByRole("option", { name, exact: true }).click();
    assert.equal(await picker.inputValue(), name);
  }
  const chooseRoot = (page, name) => chooseRecord(page, "从这里开始", name);
  const listNames = async (page) => (await page.locator(".record-list .record-name").allTextContents()).sort();
  /** Opens the editor of the record named `name` from the Memory list. */
  async function editRecord(page, name) {
    await nav(page, "记忆").click();
    await page.locator(".record-row", { hasText: name }).click();
    await page.getByRole("button", { name: "编辑" }).click();
    return page.getByRole("dialog", { name: "编辑记录" });
  }

  it("keeps SECRET records and fields out of Home, the list, search, the detail and the graph", async () => {
    const page = await openMemory();
    const agenda = await page.locator(".agenda-row").allTextContents();
    assert.equal(agenda.length, 2);
    assert.match(agenda[0], /Kumo 电话卡/);
    assert.match(agenda[1], /Orrin 备用卡.*日期待定/);
    assert.doesNotMatch(await page.locator(".home-workbench").textContent(), new RegExp(hidden));

    await nav(page, "记忆").click();
    assert.deepEqual(await listNames(page), ["Kumo 电话卡", "Orrin 备用卡", "Sora 日本站", "Tama 主机"]);
    await page.getByLabel("搜索记忆").fill(hidden);
    await page.getByText("0 条记忆").waitFor();
    await page.getByLabel("搜索记忆").fill("日本");
    await page.getByText("2 条记忆").waitFor();

    await page.getByLabel("清除搜索").click();
    await page.locator(".record-row", { hasText: "Kumo 电话卡" }).click();
    const card = page.locator(".detail-card");
    assert.deepEqual(await card.locator("dt").allTextContents(), ["国家 / 地区", "服务商"]);
    const rows = await card.locator(".relation-row").allTextContents();
    assert.deepEqual(rows.map((r) => r.replace(/\s+/g, "")), ["←登录身份Sora日本站"]);
    assert.doesNotMatch(await card.textContent(), new RegExp(hidden));

    await page.getByRole("button", { name: "关系图", exact: true }).last().click();
    assert.equal(await nav(page, "关系图").getAttribute("aria-current"), "page");
    assert.deepEqual(await page.locator(".graph-node .node-name").allTextContents(), ["Kumo 电话卡", "Sora 日本站"]);
    assert.equal(await page.locator(".graph-hint").textContent(), "2 个相关记忆");
    await page.getByLabel("从这里开始").click();
    const options = await page.getByRole("listbox", { name: "可选的记忆" }).getByRole("option").allTextContents();
    assert.equal(options[0], "选择一个记忆");
    assert.deepEqual(options.slice(1).sort(), ["Kumo 电话卡", "Orrin 备用卡", "Sora 日本站", "Tama 主机"]);
    await page.close();
  });

  it("reads a question through the model and filters by its region", async () => {
    const page = await openMemory();
    await session.peer.control("/state", { models: ["m"], reply: JSON.stringify({ search: "", region: "JP" }) });
    await nav(page, "记忆").click();
    await page.getByLabel("搜索记忆").fill("我有哪些日本的东西？");
    await page.getByRole("button", { name: "理解问题" }).click();
    await page.getByText("筛选：全部名称 · 地区 JP").waitFor();
    assert.deepEqual(await listNames(page), ["Kumo 电话卡", "Sora 日本站"]);
    const chats = await session.chatRequests();
    assert.equal(chats.length, 1);
    assert.match(chats[0].body, /我有哪些日本的东西？/);
    assert.doesNotMatch(chats[0].body, new RegExp(hidden));

    // Typing again drops the reading.
    await page.getByLabel("搜索记忆").fill("Tama");
    assert.equal(await page.getByText("筛选：").count(), 0);
    assert.deepEqual(await listNames(page), ["Tama 主机"]);
    await page.close();
  });

  it("creates from a template, edits, and keeps a SECRET field through a save", async () => {
    const page = await openMemory();
    await nav(page, "记忆").click();
    await page.getByRole("button", { name: "＋ 新建记录" }).click();
    const editor = page.getByRole("dialog", { name: "新建记录" });
    await editor.getByLabel("名称", { exact: true }).fill("Lumora 号码");
    await editor.getByRole("combobox", { name: "类型", exact: true }).selectOption({ label: "号码" });
    await editor.getByRole("button", { name: "使用类型模板" }).click();
    const keys = await editor.locator(".field-row input[placeholder='如尾号、余额、备注']").evaluateAll((inputs) => inputs.map((i) => i.value));
    assert.deepEqual(keys, ["country", "carrier", "role"]);
    const values = editor.locator(".field-row").getByLabel("值");
    await values.nth(0).fill("US");
    await values.nth(1).fill("Lumora Mobile");
    await values.nth(2).fill("备用");
    await editor.getByRole("button", { name: "备用" }).click();
    await saveAndClose(editor, "已保存");
    assert.equal(await page.locator(".detail-card h1").textContent(), "Lumora 号码");

    await page.getByRole("button", { name: "编辑" }).click();
    const edit = page.getByRole("dialog", { name: "编辑记录" });
    await edit.getByLabel("名称", { exact: true }).fill("Lumora 美国号码");
    await edit.getByRole("button", { name: "＋ 关联" }).click();
    await chooseRecord(edit, "对方", "Tama 主机");
    await edit.getByRole("combobox", { name: "方向", exact: true }).selectOption({ label: "对方 → 这条记录" });
    await saveAndClose(edit, "已保存");
    assert.equal(await page.locator(".detail-card h1").textContent(), "Lumora 美国号码");
    const rows = await page.locator(".detail-card .relation-row").allTextContents();
    assert.deepEqual(rows.map((r) => r.replace(/\s+/g, "")), ["←相关Tama主机"]);
    const lumora = (await invoke(page, "load_snapshot")).entities.find((e) => e.name === "Lumora 美国号码");
    assert.equal(lumora.templateId, "sim");
    assert.deepEqual(lumora.tags, ["备用"]);

    // Kumo's SECRET field is not in the editor and survives its save.
    const kumo = await editRecord(page, "Kumo 电话卡");
    assert.doesNotMatch(await kumo.evaluate((d) => [...d.querySelectorAll("input")].map((i) => i.value).join(" ")), new RegExp(hidden));
    await kumo.locator(".editor-grid").getByRole("combobox", { name: "状态", exact: true }).selectOption({ label: "待整理" });
    await saveAndClose(kumo, "已保存");
    const stored = await invoke(page, "load_snapshot");
    const kumoStored = stored.entities.find((e) => e.id === "sim-kumo");
    assert.equal(kumoStored.status, "NEEDS_REVIEW");
    assert.ok(kumoStored.fields.some((f) => f.privacy === "SECRET" && f.value === `${hidden} 抽屉`));
    assert.ok(stored.relations.some((r) => r.id === "relation-vault-hidden-sim-kumo"));
    await page.close();
  });

  it("saves a record whose reminder has no date", async () => {
    const page = await openMemory();
    const editor = await editRecord(page, "Orrin 备用卡");
    assert.equal(await editor.getByRole("textbox", { name: "日期", exact: true }).inputValue(), "");
    await editor.getByLabel("标签").fill("备用");
    await saveAndClose(editor, "已保存");
    const stored = await invoke(page, "load_snapshot");
    const reminder = stored.events.find((e) => e.id === "event-undated");
    assert.equal(reminder.dueAt, null);
    assert.equal(stored.entities.find((e) => e.id === "card-undated").tags[0], "备用");
    await page.close();
  });

  it("refuses a save after a change made meanwhile in a second tab", async () => {
    const page = await openMemory();
    const editor = await editRecord(page, "Orrin 备用卡");
    await editor.getByLabel("名称", { exact: true }).fill("Orrin 旧卡");

    const other = await page.context().newPage();
    await session.host.attach(other);
    const token = await page.evaluate(() => sessionStorage.getItem("vellamor-access"));
    await other.goto(`${session.host.origin}/#access=${token}`);
    const tama = await editRecord(other, "Tama 主机");
    await tama.getByLabel("名称", { exact: true }).fill("Tama 新主机");
    await saveAndClose(tama, "已保存");
    await other.close();

    await editor.getByRole("button", { name: "保存" }).click();
    await editor.getByRole("alert").waitFor();
    assert.equal(await editor.getByRole("alert").textContent(), "数据已在插件或其他入口更新；请刷新后重试");
    assert.equal(await editor.getByLabel("名称", { exact: true }).inputValue(), "Orrin 旧卡");
    const names = (await invoke(page, "load_snapshot")).entities.map((e) => e.name);
    assert.ok(names.includes("Tama 新主机") && names.includes("Orrin 备用卡"));
    await page.close();
  });

  it("deletes a record with a relation after the confirm question, asked in the page's own dialog", async () => {
    const page = await openMemory();
    const editor = await editRecord(page, "Sora 日本站");
    const native = [];
    page.on("dialog", (dialog) => {
      native.push(dialog.message());
      void dialog.dismiss();
    });
    await editor.getByRole("button", { name: "删除记录" }).click();
    const ask = page.getByRole("dialog", { name: "请确认" });
    assert.equal(await ask.locator("p").textContent(), "删除“Sora 日本站”并解除它的全部关联？其他记录保留。");
    await ask.getByRole("button", { name: "确定" }).click();
    await editor.waitFor({ state: "detached" });
    assert.equal(await notice(page).textContent(), "已删除");
    assert.deepEqual(native, [], "no dialog of the engine's own");
    assert.deepEqual(await listNames(page), ["Kumo 电话卡", "Orrin 备用卡", "Tama 主机"]);
    const stored = await invoke(page, "load_snapshot");
    assert.ok(!stored.relations.some((r) => r.sourceId === "site-sora" || r.targetId === "site-sora"));
    assert.ok(stored.relations.some((r) => r.id === "relation-vault-hidden-sim-kumo"));
    await page.close();
  });

  it("draws 30 related records around a root, filters, zooms and pans", async () => {
    const hub = entity("hub-home", "家庭网络", "Server");
    const spokes = Array.from({ length: 30 }, (_, i) => entity(`spoke-${i}`, `设备 ${i + 1}`, i % 2 ? "Service" : "Domain"));
    const page = await openMemory({
      entities: [hub, ...spokes],
      relations: spokes.map((s, i) => relation("hub-home", ["HOSTS", "MANAGES", "USES"][i % 3], s.id)),
      events: [],
    });
    await nav(page, "关系图").click();
    await chooseRoot(page, "家庭网络");
    await page.locator(".graph-node").nth(30).waitFor();
    assert.equal(await page.locator(".graph-node").count(), 31);
    assert.equal(await page.locator(".graph-hint").textContent(), "31 个相关记忆");
    assert.equal(await page.locator(".graph-world line").count(), 30);
    if (process.env.VELLAMOR_SCREENSHOTS) {
      await page.screenshot({ path: join(process.env.VELLAMOR_SCREENSHOTS, "relation-graph-30.png") });
    }

    const world = page.locator(".graph-world");
    for (const scale of ["0.85", "0.7", "0.55", "0.4", "0.3", "0.3"]) {
      await page.getByRole("button", { name: "缩小" }).click();
      assert.equal(await world.getAttribute("data-scale"), scale);
    }
    await page.getByRole("button", { name: "付款" }).click();
    assert.equal(await page.locator(".graph-hint").textContent(), "1 个相关记忆");
    await page.getByRole("button", { name: "托管" }).click();
    assert.equal(await page.locator(".graph-node").count(), 11);

    // Dragging the empty canvas moves the world; "重置画布" brings it back.
    const box = await page.getByRole("region", { name: "关系探索画布，可以拖动画布或点击节点" }).boundingBox();
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 120, box.y + 70, { steps: 4 });
    await page.mouse.up();
    assert.match(await world.getAttribute("style"), /translate\(100px, 50px\) scale\(0\.3\)/);
    await page.getByRole("button", { name: "重置画布" }).click();
    assert.match(await world.getAttribute("style"), /translate\(0px, 0px\) scale\(1\)/);

    await page.locator(".graph-node").filter({ has: page.locator(".node-name", { hasText: /^设备 1$/ }) }).click();
    await page.getByRole("button", { name: "打开详情" }).click();
    assert.equal(await page.locator(".detail-card h1").textContent(), "设备 1");
    await page.close();
  });

  it("lists 3,000 records building only the rows in sight, keeps the focus and comes back to the record opened", async () => {
    const many = Array.from({ length: 3_000 }, (_, i) => entity(`many-${i}`, `记录 ${String(i).padStart(4, "0")}`, "Generic"));
    const page = await openMemory({ entities: many, relations: [], events: [] });
    await nav(page, "记忆").click();
    await page.getByText("3000 条记忆", { exact: true }).waitFor();
    // The list keeps the order of the stored snapshot.
    const order = (await invoke(page, "load_snapshot")).entities.map((e) => e.name);
    const focusedName = () => page.evaluate(() => document.activeElement?.querySelector(".record-name")?.textContent);
    const rows = page.locator(".record-list .record-row");
    assert.ok((await rows.count()) < 100, `${await rows.count()} rows built`);
    assert.equal(await rows.first().locator(".record-name").textContent(), order[0]);

    // The arrow keys and End move the focus along the whole list, building the rows they reach.
    await rows.first().focus();
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedName(), order[1]);
    await page.keyboard.press("End");
    await page.getByRole("button", { name: order[2999] }).waitFor();
    assert.equal(await focusedName(), order[2999]);
    assert.ok((await rows.count()) < 100);
    await page.keyboard.press("ArrowUp");
    assert.equal(await focusedName(), order[2998]);

    // A focused row stays built however far the page scrolls away from it.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.getByRole("button", { name: order[0] }).waitFor();
    assert.equal(await focusedName(), order[2998]);

    // Opening a record deep in the list and going back shows its row, focused.
    await page.keyboard.press("Enter");
    assert.equal(await page.locator(".detail-card h1").textContent(), order[2998]);
    await page.getByRole("button", { name: "← 返回记忆列表" }).click();
    const back = page.getByRole("button", { name: order[2998] });
    await back.waitFor();
    await page.waitForFunction((name) => document.activeElement?.querySelector(".record-name")?.textContent === name, order[2998]);
    const box = await back.boundingBox();
    const height = page.viewportSize().height;
    assert.ok(box.y >= 0 && box.y + box.height <= height, `row at ${box.y} of ${height}`);

    // Search narrows the count exactly; the picker of the graph lists a bounded part of 3,000 names.
    await page.getByLabel("搜索记忆").fill("记录 12");
    await page.getByText("100 条记忆", { exact: true }).waitFor();
    await page.getByLabel("搜索记忆").fill("");
    await page.getByText("3000 条记忆", { exact: true }).waitFor();
    await nav(page, "关系图").click();
    await page.getByLabel("从这里开始").click();
    const options = page.getByRole("listbox", { name: "可选的记忆" }).getByRole("option");
    await options.first().waitFor();
    assert.ok((await options.count()) < 60, `${await options.count()} options built`);
    await chooseRoot(page, "记录 2345");

    // The keys: ↓ opens the list on the chosen record, ↓ moves on, Enter takes it, Escape closes.
    const picker = page.getByRole("combobox", { name: "从这里开始", exact: true });
    const focusedText = () => page.evaluate(() => document.activeElement?.textContent);
    await picker.focus();
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "option");
    assert.equal(await focusedText(), "记录 2345");
    await page.keyboard.press("ArrowDown");
    const next = await focusedText();
    await page.keyboard.press("Enter");
    assert.equal(await picker.inputValue(), next);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "combobox");
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "option");
    await page.keyboard.press("Escape");
    await page.getByRole("listbox").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "combobox");

    await chooseRoot(page, "记录 2345");
    await page.getByRole("button", { name: "打开详情" }).click();
    assert.equal(await page.locator(".detail-card h1").textContent(), "记录 2345");
    await page.close();
  });
});
