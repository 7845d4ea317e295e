// A day's steps in the page at 1,000 and 10,000 records (ui/bench/memory.mjs:
// 1.5 relations and 1.3 events per record, a hub of 357 relations), in
// headless chromium against the program's own web server over a vault made
// at the real key-derivation cost, with the model played by the model-server
// double. Each step is printed with its budget and the commands it sent:
// how long the server took to answer each (until the reply's head arrived),
// how long its body took to arrive, and how long the page took to parse it.
//
//   node bench/workflow.bench.mjs [--sizes 1000,10000] [--runs 3] [--profile 12]
//
// --profile N records chromium's own CPU profile of each step of the last run
// and prints the N functions that took the most time by themselves (with
// the garbage collector and the idle time as chromium names them).
//
// The page must reach the server as "localhost:5011" with nothing in
// between (a proxy in the test browser would copy every 20 MB answer through
// its own channel), so the bench runs itself in a network namespace of its
// own (unshare -n, as the tests' fixed ports do) and the server takes port
// 5011 there. Needs the Release build's harness and model double
// (build/release/tools/dev/vellamor-dev, build/release/tests/model-peer).
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "../tests/browser/harness.mjs";
import { startModelPeer } from "../tests/browser/modelPeer.mjs";
import { nav, nivar } from "../tests/browser/records.mjs";
import { memory } from "./memory.mjs";

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const sizes = option("--sizes", "1000,10000").split(",").map(Number);
const runs = Number(option("--runs", "3"));
const profileTop = Number(option("--profile", "0"));
const dev = process.env.VELLAMOR_DEV ?? fileURLToPath(new URL("../../build/release/tools/dev/vellamor-dev", import.meta.url));

if (!process.env.VELLAMOR_BENCH_NETNS) {
  const self = fileURLToPath(import.meta.url);
  const args = process.argv.slice(2).map((a) => `'${a.replaceAll("'", "")}'`).join(" ");
  const run = spawnSync("unshare", ["-n", "bash", "-c", `ip link set lo up && exec "${process.execPath}" "${self}" ${args}`], {
    stdio: "inherit",
    env: { ...process.env, VELLAMOR_BENCH_NETNS: "1" },
  });
  if (run.error) console.error(`unshare failed (${run.error.message}): the bench needs a network namespace of its own`);
  process.exit(run.status ?? 1);
}

const token = "0123456789abcdef".repeat(4);
const password = "correct horse battery";
const origin = "http://localhost:5011";
const captureText = "新办了一张 Orrin Mobile 的电话卡，月费 8 元";
const reply = {
  entitiesToCreate: [
    { ref: "sim", name: "Orrin Mobile 电话卡", type: "Phone / SIM", status: "ACTIVE", attributes: { monthly_cost: 8 }, notes: "" },
  ],
  entitiesToUpdate: [],
  relationsToCreate: [],
  eventsToCreate: [],
  uncertainty: [],
};

/** The program's web server on port 5011 over a fresh data directory, at the real key-derivation cost. */
async function startServer() {
  const data = mkdtempSync(join(tmpdir(), "vellamor-bench-"));
  const child = spawn(dev, ["web", "--data-dir", join(data, "data"), "--token", token, "--port", "5011"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (c) => String(c).includes('"port"') && resolve());
    child.on("exit", () => reject(new Error("the web server ended")));
  });
  return {
    data,
    stop: async () => {
      child.kill();
      await new Promise((r) => (child.exitCode === null ? child.on("exit", r) : r()));
      rmSync(data, { recursive: true, force: true });
    },
  };
}

/** One command straight to the server, as curl would send it; answers [milliseconds, envelope]. */
function direct(command, args) {
  const body = Buffer.from(JSON.stringify({ command, args }));
  const start = performance.now();
  return new Promise((resolve, reject) => {
    const r = request(
      {
        host: "127.0.0.1",
        port: 5011,
        method: "POST",
        path: "/api/invoke",
        headers: { host: "localhost:5011", authorization: `Bearer ${token}`, "content-length": body.length },
      },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve([performance.now() - start, JSON.parse(Buffer.concat(chunks).toString())]));
      },
    );
    r.on("error", reject);
    r.end(body);
  });
}

// Installed before the page's own script: every command the page sends is
// timed (server, body, parse), and the main thread's stalls are watched.
const watchScript = () => {
  const calls = [];
  const fetch0 = window.fetch.bind(window);
  window.__bench = { calls, stalls: [], fetch0 };
  window.fetch = async (url, init) => {
    if (url !== "/api/invoke") return fetch0(url, init);
    parsing = null;
    const start = performance.now();
    // The envelope starts with its command; the rest (a whole memory, say) is not read here.
    const long = init.body instanceof Blob;
    const head = long ? await init.body.slice(0, 64).text() : init.body;
    const command = /^\{"command":"([a-z_]+)"/.exec(head)?.[1] ?? "?";
    const call = { command, start, bytesOut: long ? init.body.size : init.body.length };
    calls.push(call);
    const response = await fetch0(url, init);
    call.head = performance.now();
    // The page takes the answer as a Blob and reads it, as text or as bytes
    // (an answer of the length of the one before, compared with it): the
    // body has arrived when that read is done; its parse is the JSON.parse of
    // its text, none when the page recognised the answer.
    const blob0 = response.blob.bind(response);
    response.blob = async () => {
      const blob = await blob0();
      call.bytesIn = blob.size;
      for (const read of ["text", "arrayBuffer"]) {
        const read0 = blob[read].bind(blob);
        blob[read] = async () => {
          const value = await read0();
          call.body ??= performance.now();
          parsing = call;
          return value;
        };
      }
      return blob;
    };
    return response;
  };
  let parsing = null;
  const parse0 = JSON.parse;
  JSON.parse = function (text, reviver) {
    // The answer's text: as many UTF-16 units as its bytes, or down to a third of them.
    const call =
      parsing !== null && typeof text === "string" && text.length <= parsing.bytesIn && text.length * 3 >= parsing.bytesIn
        ? parsing
        : null;
    const value = parse0(text, reviver);
    if (call) {
      call.parsed = performance.now();
      parsing = null;
    }
    return value;
  };
  // A restore sends its body through XMLHttpRequest, to hear the upload.
  const send0 = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function (body) {
    const call = { command: "import_backup (a body)", start: performance.now(), bytesOut: body?.size ?? 0 };
    parsing = null;
    calls.push(call);
    this.addEventListener("readystatechange", () => this.readyState === 2 && (call.head = performance.now()));
    this.addEventListener("loadend", () => (call.body = call.parsed = performance.now()));
    return send0.call(this, body);
  };
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    if (now - last > 200) window.__bench.stalls.push({ at: last, length: now - last - 50 });
    last = now;
  }, 50);
};

const pageCalls = (page, since) =>
  page.evaluate((since) => window.__bench.calls.filter((c) => c.start >= since), since);
const pageNow = (page) => page.evaluate(() => performance.now());
const longestStall = (page, from, to) =>
  page.evaluate(
    ([from, to]) => Math.max(0, ...window.__bench.stalls.filter((s) => s.at >= from && s.at <= to).map((s) => s.length)),
    [from, to],
  );

/**
 * The functions of a CPU profile by the time spent in them alone and by the
 * time spent in them and what they called, most first: { own, whole } of [name, ms].
 */
function profileTimes(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const nameOf = ({ functionName, url, lineNumber, columnNumber }) => {
    const file = url.split("/").pop();
    return file ? `${functionName || "(anonymous)"} ${file}:${lineNumber + 1}:${columnNumber + 1}` : functionName;
  };
  const own = new Map();
  const whole = new Map();
  profile.samples.forEach((id, i) => {
    const t = (profile.timeDeltas[i] ?? 0) / 1000;
    const name = nameOf(byId.get(id).callFrame);
    own.set(name, (own.get(name) ?? 0) + t);
    const seen = new Set();
    for (let at = id; at !== undefined; at = parent.get(at)) {
      const n = nameOf(byId.get(at).callFrame);
      if (seen.has(n) || n === "(root)") continue;
      seen.add(n);
      whole.set(n, (whole.get(n) ?? 0) + t);
    }
  });
  const sorted = (m) => [...m].sort((a, b) => b[1] - a[1]);
  return { own: sorted(own), whole: sorted(whole) };
}

let profiling = false;

/**
 * Clicks `target` and answers the page's milliseconds from the click until
 * `done` holds, with the commands sent meanwhile. The button is found and
 * waited for before the clock starts and clicked by the page's own `click()`:
 * finding a button by its role and name is the test browser's work, and in
 * a page of 1,500 elements it takes hundreds of milliseconds.
 */
async function step(page, target, done) {
  await target.waitFor();
  const button = await target.elementHandle();
  await page.waitForFunction((b) => !b.disabled, button);
  const cdp = profiling ? await page.context().newCDPSession(page) : null;
  const events = [];
  if (cdp) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
    await cdp.send("Tracing.start", { categories: "devtools.timeline", transferMode: "ReportEvents" });
    await cdp.send("Profiler.start");
  }
  const start = await page.evaluate((b) => {
    const now = performance.now();
    b.click();
    return now;
  }, button);
  await done();
  const end = await pageNow(page);
  const profile = cdp ? (await cdp.send("Profiler.stop")).profile : null;
  if (cdp) {
    const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.end");
    await complete;
    await cdp.detach();
    // The renderer's own work: the main thread's top-level tasks by name.
    const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
    const totals = new Map();
    for (const e of events) {
      if (!main || e.pid !== main.pid || e.tid !== main.tid || e.ph !== "X" || e.dur === undefined) continue;
      totals.set(e.name, (totals.get(e.name) ?? 0) + e.dur / 1000);
    }
    profile.native = [...totals].sort((a, b) => b[1] - a[1]);
    profile.elements = await page.evaluate(() => document.getElementsByTagName("*").length);
  }
  return { ms: end - start, calls: await pageCalls(page, start), start, end, profile };
}

async function openVault(browser, peer, count) {
  const server = await startServer();
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.addInitScript(watchScript);
  await page.goto(`${origin}/#access=${token}`);
  await page.getByLabel("再输入一次").waitFor();
  await page.getByLabel("主密码").fill(password);
  await page.getByLabel("再输入一次").fill(password);
  await page.getByRole("button", { name: "创建" }).click();
  await nav(page, "首页").waitFor();
  const seeded = await direct("import_nivar_json", { text: nivar(memory(count)) });
  if (!seeded[1].ok) throw new Error(seeded[1].error);
  await direct("save_ai_config", { config: { kind: "ollama", baseUrl: peer.url, model: "m", apiKey: "", responseFormat: "json_object" } });
  await peer.control("/state", { models: ["m"], reply: JSON.stringify(reply) });
  return { server, page };
}

/**
 * The floor the page's shares are measured against: what taking one answer
 * of the whole memory costs the page (body and parse, from the head's
 * arrival), sent beside the page's own calls. The least of three.
 */
async function answerFloor(page) {
  const one = () =>
    page.evaluate(async () => {
      const start = performance.now();
      const response = await window.__bench.fetch0("/api/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("vellamor-access")}` },
        body: '{"command":"load_snapshot","args":{}}',
      });
      const head = performance.now();
      JSON.parse(await (await response.blob()).text());
      return [head - start, performance.now() - head];
    });
  const takes = [await one(), await one(), await one()].map(([, take]) => take);
  return Math.min(...takes);
}

async function unlockToRecords(page) {
  await direct("lock_vault", {});
  await page.reload();
  await page.getByLabel("主密码").waitFor();
  await page.getByLabel("主密码").fill(password);
  return step(
    page,
    page.getByRole("button", { name: "解锁" }),
    () => page.locator(".recent .record-row").first().waitFor({ timeout: 120_000 }),
  );
}

const card = (page) => page.getByRole("region", { name: "记忆提案" });

async function captureToCard(page) {
  await nav(page, "首页").click();
  await page.locator("textarea#capture").fill(captureText);
  const s = await step(
    page,
    page.getByRole("button", { name: "整理预览" }),
    () => card(page).waitFor({ timeout: 120_000 }),
  );
  const model = s.calls.filter((c) => c.command === "ai_chat").reduce((t, c) => t + (c.parsed - c.start), 0);
  return { ...s, model };
}

const confirm = (page) =>
  step(
    page,
    page.getByRole("button", { name: "确认保存" }),
    () => page.getByRole("button", { name: "撤销这次变更" }).waitFor({ timeout: 120_000 }),
  );

const undo = (page) =>
  step(
    page,
    page.getByRole("button", { name: "撤销这次变更" }),
    () => page.getByText("已撤销，提案已回到待确认").waitFor({ timeout: 120_000 }),
  );

async function editorSave(page, run) {
  await nav(page, "首页").click();
  await page.locator(".recent .record-row").first().click();
  await page.locator(".detail-actions").getByRole("button", { name: "编辑" }).click();
  const name = page.locator("dialog.manual-editor").getByLabel("名称");
  await name.fill(`改过的名称 ${run}`);
  return step(
    page,
    page.locator("dialog.manual-editor").getByRole("button", { name: "保存", exact: true }),
    () => page.locator("dialog.manual-editor").waitFor({ state: "detached", timeout: 120_000 }),
  );
}

/** Restores `file` from Settings with `secret`; answers the step with the longest stall of the main thread and whether progress showed. */
async function restore(page, file, secret, expectFailure) {
  await nav(page, "设置").click();
  await page.locator('label:has-text("恢复加密备份") input[type="file"]').setInputFiles(file);
  const dialog = page.locator("dialog.password-dialog");
  await dialog.waitFor();
  await dialog.locator('input[type="password"]').fill(secret);
  let progressSeen = false;
  const watchProgress = page
    .locator('[role="progressbar"], progress')
    .first()
    .waitFor({ timeout: 120_000 })
    .then(() => (progressSeen = true))
    .catch(() => {});
  const s = await step(
    page,
    dialog.getByRole("button", { name: "确定" }),
    () =>
      expectFailure
        ? page.locator(".error-bar").waitFor({ timeout: 300_000 })
        : page.getByText("加密备份已恢复").waitFor({ timeout: 300_000 }),
  );
  void watchProgress;
  const stall = await longestStall(page, s.start, s.end);
  if (expectFailure) await page.getByRole("button", { name: "关闭错误提示" }).click();
  return { ...s, stall, progressSeen };
}

// ---------------------------------------------------------------------------

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const range = (values) => `${Math.round(Math.min(...values))}–${Math.round(Math.max(...values))}`;
const ms = (v) => `${Math.round(v)} ms`;

/** How long a step waited for the server's heads: the union of its calls' [start, head] spans, clipped to the step. */
function serverWait(result) {
  const spans = result.calls
    .filter((c) => c.head !== undefined)
    .map((c) => [Math.max(c.start, result.start), Math.min(c.head, result.end)])
    .filter(([a, b]) => b > a)
    .sort((x, y) => x[0] - y[0]);
  let total = 0;
  let reached = -Infinity;
  for (const [a, b] of spans) {
    if (b <= reached) continue;
    total += b - Math.max(a, reached);
    reached = b;
  }
  return total;
}

function printStep(label, results, budget, extra = () => "") {
  const times = results.map((r) => r.ms - (r.model ?? 0));
  const ok = median(times) <= budget;
  console.log(`  ${label}: median ${ms(median(times))} (range ${range(times)}), budget ${ms(budget)} ${ok ? "ok" : "OVER"}${extra(results)}`);
  // The model's calls are counted in the server's wait, so they drop out here too.
  const page = results.map((r) => r.ms - serverWait(r));
  const ratios = results.map((r, i) => page[i] / r.floor);
  const ratio = (v) => v.toFixed(2);
  console.log(
    `    the page's share (all but waiting for the server's answers to begin): median ${ms(median(page))} (range ${range(page)}),` +
      ` ${ratio(median(ratios))}× (${ratio(Math.min(...ratios))}–${ratio(Math.max(...ratios))}) the floor of taking one memory answer` +
      ` (${range(results.map((r) => r.floor))} ms)`,
  );
  const last = results[results.length - 1];
  if (last.profile) {
    const { own, whole } = profileTimes(last.profile);
    console.log("      by itself:");
    for (const [name, t] of own.slice(0, profileTop)) console.log(`        ${ms(t).padStart(8)}  ${name}`);
    console.log("      with what it called:");
    for (const [name, t] of whole.slice(0, profileTop)) console.log(`        ${ms(t).padStart(8)}  ${name}`);
    console.log(`      the renderer's main thread (events nest; ${last.profile.elements} elements after):`);
    for (const [name, t] of last.profile.native.slice(0, profileTop)) console.log(`        ${ms(t).padStart(8)}  ${name}`);
  }
  for (const c of last.calls.filter((c) => c.head !== undefined)) {
    const parts = [`server ${ms(c.head - c.start)}`];
    if (c.body !== undefined) parts.push(`body ${ms(c.body - c.head)}`, c.parsed === undefined ? "the same answer, not parsed" : `parse ${ms(c.parsed - c.body)}`);
    const size = c.bytesIn ? `, ${(c.bytesIn / 1e6).toFixed(1)} MB in` : "";
    console.log(`      ${c.command}: ${parts.join(", ")}${size}${c.bytesOut > 1e5 ? `, ${(c.bytesOut / 1e6).toFixed(1)} MB out` : ""}`);
  }
}

async function measure(browser, peer, count) {
  const { server, page } = await openVault(browser, peer, count);
  try {
    const unlocks = [];
    for (let i = 0; i < runs; i++) {
      profiling = profileTop > 0 && i === runs - 1;
      const unlocked = await unlockToRecords(page);
      unlocks.push({ ...unlocked, floor: await answerFloor(page) });
    }
    const captures = [], confirms = [], undos = [], saves = [];
    for (let i = 0; i < runs; i++) {
      profiling = profileTop > 0 && i === runs - 1;
      const floor = await answerFloor(page);
      captures.push({ ...(await captureToCard(page)), floor });
      confirms.push({ ...(await confirm(page)), floor });
      undos.push({ ...(await undo(page)), floor });
      // The undone proposal goes back to the inbox; dismiss it so the next run starts alike.
      saves.push({ ...(await editorSave(page, i)), floor });
    }
    profiling = false;
    console.log(`${count} records (${runs} runs each)`);
    printStep("unlock to records", unlocks, 2000);
    printStep("capture to review card, beyond the model", captures, 2000, (r) => ` (the model: ${ms(median(r.map((x) => x.model)))})`);
    printStep("confirm", confirms, 1000);
    printStep("undo", undos, 1000);
    printStep("editor save", saves, 1000);

    const [, backup] = await direct("export_backup", {});
    const file = join(server.data, "vellamor-encrypted-backup.json");
    writeFileSync(file, backup.data);
    const [curlWrong] = await direct("import_backup", { payload: backup.data, password: "a wrong password" });
    const wrong = await restore(page, file, "a wrong password", true);
    const right = await restore(page, file, password, false);
    const mb = (backup.data.length / 1e6).toFixed(1);
    console.log(`  restore of a ${mb} MB backup: ${ms(right.ms)}, longest main-thread stall ${ms(right.stall)}, progress ${right.progressSeen ? "shown" : "NOT shown"}`);
    console.log(`  the same with a wrong password: ${ms(wrong.ms)} in the page, ${ms(curlWrong)} sent directly; longest stall ${ms(wrong.stall)}`);
    for (const c of right.calls) {
      const parts = [`server ${ms(c.head - c.start)}`];
      if (c.body !== undefined) parts.push(`body ${ms(c.body - c.head)}`, c.parsed === undefined ? "the same answer, not parsed" : `parse ${ms(c.parsed - c.body)}`);
      console.log(`      ${c.command}: ${parts.join(", ")}`);
    }
  } finally {
    await page.close();
    await server.stop();
  }
}

const peer = await startModelPeer();
const browser = await launch();
try {
  for (const count of sizes) await measure(browser, peer, count);
} finally {
  await browser.close();
  await peer.stop();
}
