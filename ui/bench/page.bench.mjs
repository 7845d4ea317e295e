// The page's speed at 1,000 and 10,000 records, in headless chromium against
// the program's own web server (started through the development harness over
// a fresh vault seeded with invented records), and the reading of a hostile
// model reply in Node. Each page figure is also printed as a ratio to the same
// figure over 10 records, measured in the same run, since the machine is
// shared and its absolute speed varies.
//
//   node bench/page.bench.mjs [--sizes 10,1000,10000] [--runs 5]
//
// Needs the Release build's harness (build/release/tools/dev/vellamor-dev, or
// VELLAMOR_DEV) and the built page inside it.
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { createServer } from "vite";
import { launch } from "../tests/browser/harness.mjs";
import { startRealHost } from "../tests/browser/realHost.mjs";
import { entity, invoke, nav, nivar, relation } from "../tests/browser/records.mjs";

const ui = fileURLToPath(new URL("..", import.meta.url));
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const sizes = option("--sizes", "10,1000,10000").split(",").map(Number);
const runs = Number(option("--runs", "5"));
const dev = process.env.VELLAMOR_DEV ?? fileURLToPath(new URL("../../build/release/tools/dev/vellamor-dev", import.meta.url));

const token = "0123456789abcdef".repeat(4);
const password = "correct horse battery";

// ---------------------------------------------------------------------------
// Invented records: names from a few brands and kinds so that a typed query
// narrows the list step by step, three searchable fields each, a relation to
// the record before for every third one.

const brands = ["Orrin", "Kumo", "Sora", "Tama", "Velo", "Mirae", "Quill", "Basko", "Lumen", "Perrow"];
const kinds = [
  ["Phone / SIM", "电话卡"],
  ["Email", "邮箱"],
  ["Subscription", "订阅"],
  ["Server", "主机"],
  ["Website Account", "网站账号"],
  ["Domain", "域名"],
  ["Payment Card", "银行卡"],
  ["Project", "项目"],
];
const regions = ["US", "JP", "CN", "HK", "TW", "日本", "美国"];

function records(count) {
  const entities = [];
  const relations = [];
  for (let i = 0; i < count; i++) {
    const id = `rec-${String(i).padStart(6, "0")}`;
    const [category, word] = kinds[i % kinds.length];
    const brand = brands[Math.floor(i / kinds.length) % brands.length];
    const values = { region: regions[i % regions.length], provider: `${brand} Services`, memo: `备注 ${i} 第 ${i % 97} 组` };
    entities.push(entity(id, `${brand} ${word} ${i}`, category, values, { tags: i % 5 === 0 ? ["常用"] : [] }));
    if (i > 0 && i % 3 === 0)
      relations.push(relation(id, "RELATED_TO", entities[i - 1].id));
  }
  return { entities, relations, events: [] };
}

/** A fresh program whose vault holds `count` records, the page open on Home. */
async function openVault(browser, count) {
  const host = await startRealHost(dev, token);
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await host.attach(page);
  await page.goto(`${host.origin}/#access=${token}`);
  await page.getByLabel("再输入一次").waitFor();
  await page.getByLabel("主密码").fill(password);
  await page.getByLabel("再输入一次").fill(password);
  await page.getByRole("button", { name: "创建" }).click();
  await nav(page, "首页").waitFor();
  await invoke(page, "import_nivar_json", { text: nivar(records(count)) });
  await page.reload();
  // The figures start once the whole memory has arrived in the page.
  await nav(page, "记忆").click();
  await page.getByText(`${count} 条记忆`, { exact: true }).waitFor({ timeout: 300_000 });
  await nav(page, "首页").click();
  await page.waitForTimeout(500);
  return { host, page };
}

// ---------------------------------------------------------------------------
// In-page measurements. A step's time runs from its start to the first task
// after the next frame, so it holds the script, style, layout and paint.

/** Clicks the main navigation's button `name` and answers the milliseconds until the view is painted. */
const timeNavigation = (page, name) =>
  page.evaluate(
    (name) =>
      new Promise((resolve) => {
        const button = [...document.querySelectorAll('nav[aria-label="主导航"] button')].find((b) => b.textContent.includes(name));
        const start = performance.now();
        button.click();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
      }),
    name,
  );

/** Clicks the graph's root picker and answers the milliseconds until its list is painted. */
const timePicker = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const picker = document.querySelector('[role="combobox"]');
        const start = performance.now();
        picker.click();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
      }),
  );

/** Starts watching key presses and list changes in the Memory view. */
const watchTyping = (page) =>
  page.evaluate(() => {
    const watch = { keys: [], lastChange: 0 };
    window.__typing = watch;
    const input = document.querySelector('input[aria-label="搜索记忆"]');
    input.addEventListener(
      "keydown",
      (event) => {
        const start = event.timeStamp;
        requestAnimationFrame(() => setTimeout(() => watch.keys.push({ start, end: performance.now() })));
      },
      { capture: true },
    );
    new MutationObserver(() => (watch.lastChange = performance.now())).observe(document.querySelector("main") ?? document.body, {
      subtree: true,
      childList: true,
      characterData: true,
    });
  });

/** Types `keys` (one key every `gap` ms) and answers each key's work and the settling time after the last one. */
async function timeTyping(page, keys, gap) {
  await watchTyping(page);
  await page.getByLabel("搜索记忆").focus();
  for (const key of keys) {
    await page.keyboard.press(key);
    await page.waitForTimeout(gap);
  }
  await page.waitForTimeout(1_000);
  return page.evaluate(() => {
    const { keys, lastChange } = window.__typing;
    const work = keys.map((k) => k.end - k.start);
    const last = keys[keys.length - 1];
    return { work, settle: Math.max(lastChange, last.end) - last.start, count: document.querySelector(".list-count")?.textContent };
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function measurePage(browser, count) {
  const { host, page } = await openVault(browser, count);
  try {
    const memory = [];
    const explore = [];
    const picker = [];
    for (let run = 0; run < runs; run++) {
      memory.push(await timeNavigation(page, "记忆"));
      await page.locator(".list-count").waitFor();
      await timeNavigation(page, "首页");
      explore.push(await timeNavigation(page, "关系图"));
      // The picker of this build, or the plain list of options of earlier ones.
      if (await page.locator('[role="combobox"]').count()) {
        picker.push(await timePicker(page));
        await page.keyboard.press("Escape");
      }
      await timeNavigation(page, "首页");
    }
    await nav(page, "记忆").click();
    // Narrowing key by key, then deleting back to the whole list.
    const query = ["o", "r", "r", "i", "n", " ", "7"];
    const typing = [];
    const settles = [];
    for (let run = 0; run < Math.max(1, Math.ceil(runs / 2)); run++) {
      const narrow = await timeTyping(page, query, 120);
      const widen = await timeTyping(page, query.map(() => "Backspace"), 120);
      typing.push(...narrow.work, ...widen.work);
      if (process.env.BENCH_VERBOSE) console.log(count, "narrowing", narrow.work.map(Math.round), "widening", widen.work.map(Math.round));
      settles.push(narrow.settle, widen.settle);
    }
    return {
      memory: median(memory),
      explore: median(explore),
      picker: picker.length ? median(picker) : NaN,
      keyMedian: median(typing),
      keyMax: Math.max(...typing),
      settle: Math.max(...settles),
    };
  } finally {
    await page.close();
    await host.stop();
  }
}

// ---------------------------------------------------------------------------
// The hostile reply, read in Node: 100,000 characters holding a 99,000-character
// white-space run; the floor parses the same value without the fences.

async function measureReply() {
  const server = await createServer({ root: ui, logLevel: "silent", server: { middlewareMode: true, hmr: false }, appType: "custom" });
  try {
    const { parseModelJson } = await server.ssrLoadModule("/proposal/modelJson.ts");
    // The run stands inside the value, so every pattern that scans it from
    // each of its characters for a closing fence pays for it.
    const head = '```json\n{"a":';
    const tail = '1}\n```';
    const reply = head + " ".repeat(100_000 - head.length - tail.length) + tail;
    const plain = `{"a":${" ".repeat(reply.length - 7)}1}`;
    const time = (run) => {
      const times = [];
      for (let i = 0; i < 7; i++) {
        const start = performance.now();
        run();
        times.push(performance.now() - start);
      }
      return median(times);
    };
    const floor = time(() => JSON.parse(plain));
    const hostile = time(() => parseModelJson(reply));
    // The same run before a closing fence that is not at the end: refused.
    const spaced = `{"a":1}${" ".repeat(99_000)}\`\`\`x`;
    const refused = time(() => {
      try {
        parseModelJson(spaced);
      } catch {
        /* refused as it should be */
      }
    });
    return { length: reply.length, floor, hostile, refused };
  } finally {
    await server.close();
  }
}

const ms = (v) => `${v < 1 ? v.toFixed(2) : v.toFixed(1)} ms`;

async function main() {
  const reply = await measureReply();
  console.log(`model reply of ${reply.length} characters with a ${reply.length - 13}-character white-space run (Node)`);
  console.log(`  read: ${ms(reply.hostile)} (JSON.parse of the same length alone: ${ms(reply.floor)}, ratio ${(reply.hostile / reply.floor).toFixed(1)})`);
  console.log(`  refused (white space, then a fence not at the end): ${ms(reply.refused)}`);

  if (!existsSync(dev)) {
    console.log(`no harness at ${dev}: the page figures need the Release build`);
    return;
  }
  const browser = await launch();
  try {
    const results = new Map();
    for (const count of sizes) {
      results.set(count, await measurePage(browser, count));
      const r = results.get(count);
      const floor = results.get(sizes[0]);
      const ratio = (key) => (count === sizes[0] ? "" : ` (×${(r[key] / floor[key]).toFixed(1)})`);
      console.log(`${count} records (medians of ${runs}; ratios to ${sizes[0]} records)`);
      console.log(`  memory view first render: ${ms(r.memory)}${ratio("memory")}`);
      console.log(`  typing a query, each key's work: median ${ms(r.keyMedian)}${ratio("keyMedian")}, worst ${ms(r.keyMax)}${ratio("keyMax")}`);
      console.log(`  list settled after the last key: worst ${ms(r.settle)}${ratio("settle")}`);
      console.log(`  Explore opens: ${ms(r.explore)}${ratio("explore")}`);
      if (!Number.isNaN(r.picker)) console.log(`  the graph's root picker opens its list: ${ms(r.picker)}${ratio("picker")}`);
    }
  } finally {
    await browser.close();
  }
}

await main();
