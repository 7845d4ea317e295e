// The memory views and the entity editor in chromium against the program's
// own web server (`vellamor-dev web`, a real vault) with the model-server
// double on loopback. Runs only when VELLAMOR_DEV names the harness.
// VELLAMOR_SCREENSHOTS, when set, names a directory for a picture of the
// relation graph with 30 related records.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./harness.mjs";
import { startModelPeer } from "./modelPeer.mjs";
import { startRealHost } from "./realHost.mjs";

const token = "89abcdef01234567".repeat(4);
const password = "correct horse battery";
const at = "2026-03-01T08:00:00.000Z";

const entity = (id, name, category, values = {}, extra = {}) => ({
  id,
  name,
  category,
  status: "ACTIVE",
  privacy: "PRIVATE",
  tags: [],
  fields: Object.entries(values).map(([key, value]) => ({
    id: `${id}-${key}`,
    entityId: id,
    key,
    valueType: "text",
    value: typeof value === "object" ? value.value : value,
    privacy: typeof value === "object" ? value.privacy : "PRIVATE",
    searchable: true,
  })),
  createdAt: at,
  updatedAt: at,
  ...extra,
});
const relation = (sourceId, type, targetId, privacy = "PRIVATE") => ({
  id: `relation-${sourceId}-${targetId}`,
  sourceId,
  type,
  targetId,
  note: null,
  privacy,
  createdAt: at,
});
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
const nivar = (snapshot) =>
  JSON.stringify({ format: "pemko-nivar", version: 1, snapshot: { revision: 0, captures: [], proposals: [], ...snapshot } });

describe("memory views against the program's web server", { skip: !process.env.VELLAMOR_DEV }, () => {
  let host;
  let peer;
  let browser;
  before(async () => {
    [host, peer, browser] = await Promise.all([startRealHost(process.env.VELLAMOR_DEV, token), startModelPeer(), launch()]);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await peer?.stop();
  });

  async function openPage() {
    const page = await browser.context.newPage();
    await host.attach(page);
    await page.setViewportSize({ width: 1400, height: 950 });
    await page.goto(`${host.origin}/#access=${token}`);
    return page;
  }
  /** A command through the page's own address, with the tab's token. */
  const invoke = (page, command, args = {}) =>
    page.evaluate(
      async ([command, args]) => {
        const reply = await fetch("/api/invoke", {
          method: "POST",
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("vellamor-access")}` },
          body: JSON.stringify({ command, args }),
        });
        const envelope = await reply.json();
        if (envelope.ok === false) throw new Error(envelope.error);
        return envelope.data;
      },
      [command, args],
    );
  const nav = (page, name) => page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name, exact: true });
  const notice = (page) => page.locator(".notice-bar span");
  /** Saves in the editor and waits until the page has closed it and says so. */
  async function saveAndClose(dialog, said) {
    await dialog.getByRole("button", { name: "保存" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await notice(dialog.page()).textContent(), said);
  }
  const listNames = (page) => page.locator(".record-list .record-name").allTextContents();

  let page;
  it("creates the vault, points the model at the double and imports the records", async () => {
    page = await openPage();
    await page.getByLabel("再输入一次").waitFor();
    await page.getByLabel("主密码").fill(password);
    await page.getByLabel("再输入一次").fill(password);
    await page.getByRole("button", { name: "创建" }).click();
    await nav(page, "首页").waitFor();
    const config = { kind: "ollama", baseUrl: peer.url, model: "m", apiKey: "", responseFormat: "json_schema" };
    await invoke(page, "save_ai_config", { config });
    await invoke(page, "import_nivar_json", { text: nivar(fixture) });
    await page.reload();
    await nav(page, "首页").waitFor();
  });

  it("keeps SECRET records and fields out of Home, the list, search, the detail and the graph", async () => {
    const agenda = await page.locator(".agenda-row").allTextContents();
    assert.equal(agenda.length, 2);
    assert.match(agenda[0], /Kumo 电话卡/);
    assert.match(agenda[1], /Orrin 备用卡.*日期待定/);
    assert.doesNotMatch(await page.locator(".home-workbench").textContent(), new RegExp(hidden));

    await nav(page, "记忆").click();
    // The vault keeps records in an order of its own; the list follows it.
    assert.deepEqual((await listNames(page)).sort(), ["Kumo 电话卡", "Orrin 备用卡", "Sora 日本站", "Tama 主机"].sort());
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
    const options = await page.getByLabel("从这里开始").locator("option").allTextContents();
    assert.ok(!options.some((o) => o.includes(hidden)));
  });

  it("reads a question through the model and filters by its region", async () => {
    await peer.control("/reset", {});
    await peer.control("/state", { models: ["m"], reply: JSON.stringify({ search: "", region: "JP" }) });
    await nav(page, "记忆").click();
    await page.getByLabel("搜索记忆").fill("我有哪些日本的东西？");
    await page.getByRole("button", { name: "理解问题" }).click();
    await page.getByText("筛选：全部名称 · 地区 JP").waitFor();
    assert.deepEqual((await listNames(page)).sort(), ["Kumo 电话卡", "Sora 日本站"].sort());
    const chats = (await peer.control("/requests")).filter((r) => r.path.endsWith("/api/chat"));
    assert.equal(chats.length, 1);
    assert.match(chats[0].body, /我有哪些日本的东西？/);
    assert.doesNotMatch(chats[0].body, new RegExp(hidden));

    // Typing again drops the reading.
    await page.getByLabel("搜索记忆").fill("Tama");
    assert.equal(await page.getByText("筛选：").count(), 0);
    assert.deepEqual(await listNames(page), ["Tama 主机"]);
  });

  it("creates from a template, edits, and keeps a SECRET field through a save", async () => {
    await page.getByLabel("清除搜索").click();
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
    await edit.getByRole("combobox", { name: "对方", exact: true }).selectOption({ label: "Tama 主机" });
    await edit.getByRole("combobox", { name: "方向", exact: true }).selectOption({ label: "对方 → 这条记录" });
    await saveAndClose(edit, "已保存");
    assert.equal(await page.locator(".detail-card h1").textContent(), "Lumora 美国号码");
    const rows = await page.locator(".detail-card .relation-row").allTextContents();
    assert.deepEqual(rows.map((r) => r.replace(/\s+/g, "")), ["←相关Tama主机"]);

    // The SECRET field of Kumo survives an edit of the record.
    await page.getByRole("button", { name: "← 返回记忆列表" }).click();
    await page.locator(".record-row", { hasText: "Kumo 电话卡" }).click();
    await page.getByRole("button", { name: "编辑" }).click();
    const kumo = page.getByRole("dialog", { name: "编辑记录" });
    assert.doesNotMatch(await kumo.evaluate((d) => [...d.querySelectorAll("input")].map((i) => i.value).join(" ")), new RegExp(hidden));
    await kumo.locator(".editor-grid").getByRole("combobox", { name: "状态", exact: true }).selectOption({ label: "待整理" });
    await saveAndClose(kumo, "已保存");
    const stored = await invoke(page, "load_snapshot");
    const kumoStored = stored.entities.find((e) => e.id === "sim-kumo");
    assert.equal(kumoStored.status, "NEEDS_REVIEW");
    assert.ok(kumoStored.fields.some((f) => f.privacy === "SECRET" && f.value === `${hidden} 抽屉`));
    assert.ok(stored.relations.some((r) => r.id === "relation-vault-hidden-sim-kumo"));
  });

  it("saves a record whose reminder has no date", async () => {
    await page.getByRole("button", { name: "← 返回记忆列表" }).click();
    await page.locator(".record-row", { hasText: "Orrin 备用卡" }).click();
    await page.getByRole("button", { name: "编辑" }).click();
    const editor = page.getByRole("dialog", { name: "编辑记录" });
    assert.equal(await editor.getByRole("textbox", { name: "日期", exact: true }).inputValue(), "");
    await editor.getByLabel("标签").fill("备用");
    await saveAndClose(editor, "已保存");
    const stored = await invoke(page, "load_snapshot");
    const reminder = stored.events.find((e) => e.id === "event-undated");
    assert.equal(reminder.dueAt, null);
    assert.equal(stored.entities.find((e) => e.id === "card-undated").tags[0], "备用");
  });

  it("refuses a save after a change made meanwhile in a second tab", async () => {
    await page.getByRole("button", { name: "编辑" }).click();
    const editor = page.getByRole("dialog", { name: "编辑记录" });
    await editor.getByLabel("名称", { exact: true }).fill("Orrin 旧卡");

    const other = await openPage();
    await nav(other, "记忆").click();
    await other.locator(".record-row", { hasText: "Tama 主机" }).click();
    await other.getByRole("button", { name: "编辑" }).click();
    await other.getByRole("dialog", { name: "编辑记录" }).getByLabel("名称", { exact: true }).fill("Tama 新主机");
    await other.getByRole("dialog", { name: "编辑记录" }).getByRole("button", { name: "保存" }).click();
    await notice(other).filter({ hasText: "已保存" }).waitFor();
    await other.close();

    await editor.getByRole("button", { name: "保存" }).click();
    await editor.getByRole("alert").waitFor();
    assert.equal(await editor.getByRole("alert").textContent(), "数据已在插件或其他入口更新；请刷新后重试");
    assert.equal(await editor.getByLabel("名称", { exact: true }).inputValue(), "Orrin 旧卡");
    await editor.getByRole("button", { name: "取消" }).click();
    await page.reload();
    await nav(page, "首页").waitFor();
  });

  it("deletes a record with a relation after the confirm question", async () => {
    await nav(page, "记忆").click();
    await page.locator(".record-row", { hasText: "Lumora 美国号码" }).click();
    await page.getByRole("button", { name: "编辑" }).click();
    const questions = [];
    page.once("dialog", (dialog) => {
      questions.push(dialog.message());
      void dialog.accept();
    });
    await page.getByRole("dialog", { name: "编辑记录" }).getByRole("button", { name: "删除记录" }).click();
    await notice(page).filter({ hasText: "已删除" }).waitFor();
    assert.deepEqual(questions, ["删除“Lumora 美国号码”并解除它的全部关联？其他记录保留。"]);
    assert.ok(!(await listNames(page)).includes("Lumora 美国号码"));
    const stored = await invoke(page, "load_snapshot");
    assert.ok(!stored.relations.some((r) => r.sourceId.startsWith("entity-") || r.targetId.startsWith("entity-")));
  });

  it("draws 30 related records around a root and zooms in steps", async () => {
    const hub = entity("hub-home", "家庭网络", "Server");
    const spokes = Array.from({ length: 30 }, (_, i) => entity(`spoke-${i}`, `设备 ${i + 1}`, i % 2 ? "Service" : "Domain"));
    await invoke(page, "import_nivar_json", {
      text: nivar({
        entities: [hub, ...spokes],
        relations: spokes.map((s, i) => relation("hub-home", ["HOSTS", "MANAGES", "USES"][i % 3], s.id)),
        events: [],
      }),
    });
    await page.reload();
    await nav(page, "关系图").waitFor();
    await nav(page, "关系图").click();
    await page.getByLabel("从这里开始").selectOption({ label: "家庭网络" });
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
  });
});
