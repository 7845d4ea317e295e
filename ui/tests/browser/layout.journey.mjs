// The page's layout against hostile records, in chromium against the
// program's own web server (see hostVault.mjs), at a desktop window and at a
// small one: a 2,000-character name, note and capture without a space never
// widen the page nor squeeze the memory list's kind and status, a name or
// value holding U+202E turns only itself around
// (every element showing one isolates it),
// a long capture is clamped in the inbox with a way to open it, the saved bar
// leaves the detail card alone, and the graph opens with its root and first
// ring inside the canvas.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { card, invoke, nav, needsProgram, programSession, proposal, simReply, simText } from "./hostVault.mjs";
import { entity, nivar, relation } from "./records.mjs";
import { inView, overlaps, sideways, sizes } from "./viewports.mjs";

const longName = "Orrin".repeat(400);
const longNote = "Memo".repeat(500);
const longCapture = "Capture".repeat(286);
const bidiName = "Sora\u202E 备用号";
const bidiValue = "JP\u202E 东京";
const bidiCategory = "自定义\u202E 类别";
const fixture = {
  entities: [
    entity("e-long", longName, "Server", { notes: longNote, region: "US" }),
    entity("e-bidi", bidiName, bidiCategory, { region: bidiValue }),
    entity("e-kumo", "Kumo 电话卡", "SIM", { country: "日本" }),
  ],
  relations: [relation("e-long", "HOSTS", "e-kumo"), relation("e-bidi", "USES", "e-kumo"), relation("e-long", "DEPENDS_ON", "e-bidi")],
  events: [
    { id: "ev-long", entityId: "e-long", type: "RENEWAL", dueAt: "2026-05-01", duePrecision: "day", policy: "MANUAL", status: "UPCOMING", note: longNote },
    { id: "ev-bidi", entityId: "e-bidi", type: "EXPIRY", dueAt: "2026-04-01", duePrecision: "day", policy: "DO_NOT_RENEW", status: "UPCOMING", note: null },
  ],
};

/**
 * The texts holding `marks` that are not isolated around them alone: for each
 * text node holding one, the nearest element that isolates its content (its
 * computed unicode-bidi isolates, as a <bdi>, an element with `dir` or a
 * paragraph-like block has it) must hold nothing but that name or value. A
 * box that only happens to start a paragraph (a flex item) does not count:
 * the rule is that whatever shows a record's text isolates it.
 */
const leaking = (page, marks) =>
  page.evaluate((marks) => {
    const closes = (el) => el === document.body || ["isolate", "isolate-override", "plaintext"].includes(getComputedStyle(el).unicodeBidi);
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const mark = marks.find((m) => node.data.includes(m));
      if (!mark) continue;
      let el = node.parentElement;
      while (!closes(el)) el = el.parentElement;
      if (el.textContent.trim() !== mark) found.push(el.textContent.trim().slice(0, 60));
    }
    return found;
  }, marks);

describe("the page's layout against hostile records", needsProgram, () => {
  const session = programSession();

  async function openFixture(size) {
    const page = await session.openVault();
    await page.setViewportSize(size);
    await invoke(page, "import_nivar_json", { text: nivar(fixture) });
    await invoke(page, "begin_text_capture", { text: longCapture, inputType: "text" });
    await page.reload();
    await nav(page, "首页").waitFor();
    return page;
  }

  for (const size of sizes) {
    test(`at ${size.width}×${size.height} long words wrap and U+202E turns only its own text around, in every view`, async () => {
      const page = await openFixture(size);
      const check = async (where) => {
        assert.equal(await sideways(page), 0, `${where}: the page scrolls sideways`);
        assert.deepEqual(await leaking(page, [bidiName, bidiValue, bidiCategory]), [], `${where}: a name or value shares its run`);
      };
      await check("Home");
      await nav(page, "记忆").click();
      await page.getByText("3 条记忆").waitFor();
      await check("the memory list");
      // A long unbroken name wraps in the room left to it; each row's kind and status keep one whole line.
      const kinds = await page.locator(".record-row > .muted").evaluateAll((all) =>
        all.map((k) => ({ text: k.textContent, cut: k.scrollWidth > k.clientWidth + 1, height: k.getBoundingClientRect().height })),
      );
      assert.equal(kinds.length, 3);
      for (const kind of kinds) assert.ok(!kind.cut && kind.height < 24, `"${kind.text}" is squeezed: ${JSON.stringify(kind)}`);
      for (const name of [longName, bidiName]) {
        await nav(page, "记忆").click();
        await page.locator(".record-row", { hasText: name }).click();
        await page.locator(".detail-card h1").waitFor();
        await check(`the detail of ${name.slice(0, 10)}`);
        await page.getByRole("button", { name: "编辑" }).click();
        await page.getByRole("dialog", { name: "编辑记录" }).waitFor();
        await check(`the editor of ${name.slice(0, 10)}`);
        await page.getByRole("dialog").getByRole("button", { name: "取消" }).click();
        await page.getByRole("button", { name: "关系图", exact: true }).last().click();
        await page.locator(".graph-node.root").waitFor();
        await check(`the graph around ${name.slice(0, 10)}`);
        // The picker's list of records to start from, narrowed to the bidi record.
        await page.getByRole("combobox", { name: "从这里开始" }).fill("Sora");
        await page.locator(".record-choice", { hasText: bidiName }).waitFor();
        await check(`the record picker over ${name.slice(0, 10)}`);
        await page.keyboard.press("Escape");
      }
      await nav(page, "待确认").click();
      await page.locator(".inbox-item").waitFor();
      await check("the inbox");

      // The review card of the long capture: a long name, a long note, a relation to the bidi record, its value changed.
      await session.peer.control("/state", {
        models: ["m"],
        reply: JSON.stringify(
          proposal({
            entitiesToCreate: [
              { ref: "n", name: "Lumo".repeat(125), type: "Service", status: "ACTIVE", attributes: { region: "JP" }, notes: longNote },
            ],
            entitiesToUpdate: [{ id: "e-bidi", name: bidiName, type: "Phone / SIM", status: "ACTIVE", attributes: { region: "JP" }, notes: "" }],
            relationsToCreate: [{ from: "n", to: "e-bidi", type: "USES", note: "" }],
          }),
        ),
      });
      await page.locator(".inbox-item").getByRole("button", { name: "开始整理" }).click();
      await card(page).waitFor();
      await card(page).locator(".proposal-editor summary").first().click();
      assert.ok((await card(page).locator(".diff-old").allTextContents()).some((t) => t.includes(bidiValue)), "the old value is shown");
      await check("the review card");
      await page.close();
    });

    test(`at ${size.width}×${size.height} a long capture shows its first lines in the inbox and opens on request`, async () => {
      const page = await session.openVault();
      await page.setViewportSize(size);
      const long = Array.from({ length: 500 }, (_, i) => `第${i}件事没有写完`).join("，");
      await invoke(page, "begin_text_capture", { text: long.slice(0, 10_000), inputType: "text" });
      await invoke(page, "begin_text_capture", { text: simText, inputType: "text" });
      await page.reload();
      await nav(page, "待确认").click();
      const item = page.locator(".inbox-item", { hasText: "第0件事" });
      await item.waitFor();
      const short = page.locator(".inbox-item", { hasText: simText });
      assert.equal(await short.getByRole("button", { name: "展开全文" }).count(), 0, "a short capture has nothing to open");
      assert.ok(await inView(item.getByRole("button", { name: "开始整理" })), "the long capture's actions are in view");
      const text = item.locator(".raw-text");
      const clamped = (await text.boundingBox()).height;
      assert.ok(clamped < 200, `the clamped text is ${clamped} px tall`);

      await item.getByRole("button", { name: "展开全文" }).click();
      const opened = (await text.boundingBox()).height;
      assert.ok(opened > 5 * clamped, `the opened text is ${opened} px tall`);
      assert.equal(await text.textContent(), long.slice(0, 10_000));
      await item.getByRole("button", { name: "收起" }).click();
      assert.equal((await text.boundingBox()).height, clamped);
      await page.close();
    });
  }

  test("at 1280×800 the saved bar leaves the detail card of a confirmed record alone", async () => {
    const page = await session.openVault();
    await page.setViewportSize(sizes[0]);
    // A record with a few attributes and notes: its card reaches the lower part of the window.
    const attributes = {
      region: "JP",
      carrier: "Orrin Mobile",
      monthly_cost: 8,
      currency: "CNY",
      roles: ["备用", "收藏"],
      decision: "Keep",
      provider: "Orrin",
      location: "东京",
    };
    const reply = proposal({
      entitiesToCreate: [{ ...simReply.entitiesToCreate[0], attributes, notes: "日本备用号码，每月约八元，先留着" }],
    });
    await session.organise(page, `${simText}，日本东京 Orrin CNY 备用 收藏 Keep，每月约八元，先留着`, reply);
    await card(page).waitFor();
    await page.getByRole("button", { name: "确认保存" }).click();
    const bar = page.getByRole("status").filter({ hasText: "已保存" });
    await bar.getByRole("button", { name: "撤销这次变更" }).waitFor();
    const detail = page.locator(".detail-card");
    await detail.waitFor();
    if (process.env.SHOTS) await page.screenshot({ path: `${process.env.SHOTS}/bar.png` });
    const a = await bar.boundingBox();
    const b = await detail.boundingBox();
    assert.ok(!overlaps(a, b), `the bar ${JSON.stringify(a)} covers the card ${JSON.stringify(b)}`);
    await page.close();
  });

  test("at 800×600 the graph opens with its root and first ring inside the canvas", async () => {
    const page = await session.openVault();
    await page.setViewportSize(sizes[1]);
    const spokes = Array.from({ length: 10 }, (_, i) => entity(`spoke-${i}`, `设备 ${i + 1} 号长名称记录`, "Service"));
    await invoke(page, "import_nivar_json", {
      text: nivar({
        entities: [entity("hub", "家庭网络", "Server"), ...spokes],
        relations: spokes.map((s) => relation("hub", "HOSTS", s.id)),
        events: [],
      }),
    });
    await page.reload();
    await nav(page, "记忆").click();
    await page.locator(".record-row", { hasText: "家庭网络" }).click();
    await page.getByRole("button", { name: "关系图", exact: true }).last().click();
    await page.locator(".graph-node").nth(10).waitFor();
    const canvas = await page.getByRole("region", { name: "关系探索画布，可以拖动画布或点击节点" }).boundingBox();
    const nodes = await page.locator(".graph-node").evaluateAll((all) =>
      all.map((n) => {
        const r = n.getBoundingClientRect();
        return { name: n.textContent, x: r.x, y: r.y, right: r.right, bottom: r.bottom };
      }),
    );
    assert.equal(nodes.length, 11);
    if (process.env.SHOTS) await page.screenshot({ path: `${process.env.SHOTS}/graph.png` });
    for (const n of nodes) {
      const inside = n.x >= canvas.x && n.y >= canvas.y && n.right <= canvas.x + canvas.width && n.bottom <= canvas.y + canvas.height;
      assert.ok(inside, `${n.name} at ${JSON.stringify(n)} lies outside the canvas ${JSON.stringify(canvas)}`);
    }
    await page.close();
  });
});
