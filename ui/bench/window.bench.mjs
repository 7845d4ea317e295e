// A day's steps in the program's own window at 1,000 and 10,000 records, as
// workflow.bench.mjs times them in the browser: unlock to records, capture to
// review card beyond the model's own time, confirm, undo, an editor save,
// and the restore of the encrypted backup through the window's file dialog.
// Each step is printed with its budget, the longest stall of the page's
// script thread inside it, and where the time of its commands went on the
// bridge: the page writing the call, the command itself, handing the answer
// to the engine, the engine bringing it into the page, and the page's parse.
//
//   node ui/bench/window.bench.mjs [--sizes 1000,10000] [--runs 3] [--restore-only | --no-restore]
//
// (--restore-only: one unlock, then the restore; --no-restore: the steps
// without the restore.)
//
// Runs the window benchmark's program (build/release/bench/
// vellamor-window-bench: the program's window and page with this
// benchmark's driver, ui/bench/windowDriver.js) under an Xvfb of its own,
// over a vault made at the real key-derivation cost from ui/bench/memory.mjs
// by the harness (build/release/tools/dev/vellamor-dev), with the model
// played by the model double (build/release/tests/model-peer). xdotool picks
// the backup in the window's file dialog.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { startModelPeer } from "../tests/browser/modelPeer.mjs";
import { nivar } from "../tests/browser/records.mjs";
import { memory } from "./memory.mjs";

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const sizes = option("--sizes", "1000,10000").split(",").map(Number);
const runs = Number(option("--runs", "3"));
const build = fileURLToPath(new URL("../../build/release/", import.meta.url));
const dev = process.env.VELLAMOR_DEV ?? join(build, "tools/dev/vellamor-dev");
const program = process.env.VELLAMOR_WINDOW_BENCH ?? join(build, "bench/vellamor-window-bench");
const driver = readFileSync(new URL("./windowDriver.js", import.meta.url), "utf8");

const password = "correct horse battery";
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Desktop commands over `data`, one per line, through the harness at the real cost; answers each reply. */
function devInvoke(data, calls) {
  const input = calls.map((c) => JSON.stringify(c)).join("\n") + "\n";
  const run = spawnSync(dev, ["invoke", data], { input, maxBuffer: 1 << 30, encoding: "utf8" });
  if (run.status !== 0) throw new Error(`vellamor-dev: ${run.stderr}`);
  const replies = run.stdout.split("\n").filter((l) => l.startsWith("OK ") || l.startsWith("ERR "));
  for (const r of replies) if (r.startsWith("ERR ")) throw new Error(r);
  return replies.map((r) => JSON.parse(r.slice(3)));
}

async function startXvfb(work) {
  const file = join(work, "display");
  const child = spawn("bash", ["-c", `exec Xvfb -displayfd 3 -noreset -screen 0 1600x1000x24 -nolisten tcp 3>"${file}"`], {
    stdio: "ignore",
  });
  for (let i = 0; i < 100; i++) {
    await sleep(100);
    try {
      const n = readFileSync(file, "utf8").trim();
      if (n) return { child, display: `:${n}` };
    } catch {}
  }
  throw new Error("Xvfb did not start");
}

const xdotool = (display, ...args) =>
  spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" }).stdout.trim();

/** Picks `file` in the program's open dialog, once it shows beside the window. */
async function pickFile(display, pid, file) {
  for (let i = 0; i < 200; i++) {
    const windows = xdotool(display, "search", "--onlyvisible", "--pid", String(pid)).split("\n").filter(Boolean);
    if (windows.length >= 2) {
      const dialog = windows[windows.length - 1];
      await sleep(300);
      xdotool(display, "windowfocus", "--sync", dialog);
      // The location field first: typed into the file list, the first
      // characters only open it and are lost.
      xdotool(display, "key", "ctrl+l");
      await sleep(300);
      xdotool(display, "type", "--delay", "5", file);
      await sleep(300);
      xdotool(display, "key", "Return");
      return;
    }
    await sleep(50);
  }
  throw new Error("the file dialog did not show");
}

/** Runs the window over a fresh vault of `count` records; answers the page's reports and the bridge's lines. */
async function measure(peer, count) {
  const work = mkdtempSync(join(tmpdir(), "vellamor-window-bench-"));
  const xvfb = await startXvfb(work);
  try {
    for (const d of ["share", "home", "config", "cache"]) mkdirSync(join(work, d), { mode: 0o700 });
    const data = join(work, "share", "org.drumel.nivar");
    const [, , , backup] = devInvoke(data, [
      { command: "initialize_vault", args: { password } },
      { command: "import_nivar_json", args: { text: nivar(memory(count)) } },
      { command: "save_ai_config", args: { config: { kind: "ollama", baseUrl: peer.url, model: "m", apiKey: "", responseFormat: "json_object" } } },
      { command: "export_backup", args: {} },
    ]);
    const backupFile = join(work, "vellamor-encrypted-backup.json");
    writeFileSync(backupFile, backup);
    await peer.control("/state", { models: ["m"], reply: JSON.stringify(reply) });

    const script = join(work, "driver.js");
    writeFileSync(script, `const windowBenchParams = ${JSON.stringify({ password, captureText, runs, restore: !process.argv.includes("--no-restore"), restoreOnly: process.argv.includes("--restore-only") })};\n${driver}`);
    const env = {
      ...process.env,
      DISPLAY: xvfb.display,
      HOME: join(work, "home"),
      XDG_CONFIG_HOME: join(work, "config"),
      XDG_DATA_HOME: join(work, "share"),
      XDG_CACHE_HOME: join(work, "cache"),
    };
    delete env.WAYLAND_DISPLAY;
    const child = spawn(program, [script], { env, stdio: ["ignore", "pipe", "pipe"] });
    const reports = [];
    const bridge = [];
    let finished;
    const over = new Promise((resolve) => (finished = resolve));
    const read = (stream) =>
      createInterface({ input: stream }).on("line", (line) => {
        const at = line.indexOf("bench {");
        if (at >= 0) {
          const report = JSON.parse(line.slice(at + 6).replace(/ \(.*$/, ""));
          reports.push(report);
          if (report.kind === "need-file") pickFile(xvfb.display, child.pid, backupFile).catch((e) => finished(e));
          if (report.kind === "done" || report.kind === "failed") finished(report);
        } else if (line.startsWith("bridge ")) {
          const [, stage, at, bytes, command, id] = line.split(" ");
          bridge.push({ stage, at: Number(at), bytes: Number(bytes), command, id });
        }
      });
    read(child.stdout);
    read(child.stderr);
    child.on("exit", (code) => finished(new Error(`the window ended (${code})`)));
    let timer;
    const end = await Promise.race([over, new Promise((r) => (timer = setTimeout(() => r(new Error("timed out")), 30 * 60_000)))]);
    clearTimeout(timer);
    child.kill();
    if (end instanceof Error || end.kind === "failed") throw new Error(JSON.stringify(end instanceof Error ? end.message : end));
    return { reports, bridge, backupBytes: backup.length };
  } finally {
    xvfb.child.kill();
    rmSync(work, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const range = (values) => `${Math.round(Math.min(...values))}–${Math.round(Math.max(...values))}`;
const ms = (v) => `${Math.round(v)} ms`;
const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;

/** The calls of the bridge that began inside [start, end], each with the time of its stages. */
function callsIn(bridge, start, end) {
  const calls = new Map();
  let arrived;
  for (const line of bridge) {
    if (line.stage === "arrived") {
      arrived = line.at;
      continue;
    }
    if (line.stage === "read") {
      if (line.at < start || line.at > end) continue;
      calls.set(line.id, { command: line.command, arrived, read: line.at, argBytes: line.bytes });
    }
    const call = calls.get(line.id);
    if (call && line.stage !== "read") {
      call[line.stage] = line.at;
      if (line.stage === "answered") call.replyBytes = line.bytes;
      if (line.stage === "changes") call.changedBytes = line.bytes;
    }
  }
  return [...calls.values()];
}

/** The page's big parses and writes inside [start, end]. */
const jsonIn = (reports, kind, start, end) => reports.filter((r) => r.kind === kind && r.start >= start && r.end <= end + 1);

function modelTime(bridge, s) {
  return callsIn(bridge, s.start, s.end)
    .filter((c) => c.command === "ai_chat" && c.delivered)
    .reduce((t, c) => t + (c.delivered - c.read), 0);
}

// How many times the floor (the page decoding as many bytes of ASCII) a stage
// that carried `bytes` took.
function timesFloor(reports, time, bytes) {
  const floor = reports.find((r) => r.kind === "floor");
  if (!floor || bytes < 1e5) return "";
  return ` (${(time / ((floor.decode * bytes) / floor.bytes)).toFixed(1)}× floor)`;
}

function printStep(label, steps, budget, bridge, reports, beyondModel = false) {
  if (steps.length === 0) return;
  const times = steps.map((s) => s.end - s.start - (beyondModel ? modelTime(bridge, s) : 0));
  const ok = median(times) <= budget;
  const stalls = steps.map((s) => s.stall);
  const model = beyondModel ? ` (the model: ${ms(median(steps.map((s) => modelTime(bridge, s))))})` : "";
  console.log(
    `  ${label}: median ${ms(median(times))} (range ${range(times)}), budget ${ms(budget)} ${ok ? "ok" : "OVER"}${model}; longest stall ${range(stalls)} ms`,
  );
  const last = steps[steps.length - 1];
  for (const c of callsIn(bridge, last.start, last.end)) {
    if (c.delivered === undefined) continue;
    const parts = [];
    if (c.argBytes > 1e5) {
      // The page's write of the arguments that ended last before they came
      // in, inside the step (arguments sent as a recipe over the held answer
      // are written without one).
      const written = reports.filter((r) => r.kind === "stringify" && r.start >= last.start && r.end <= c.arrived).at(-1);
      if (written) parts.push(`across to the window ${ms(c.arrived - written.end)}${timesFloor(reports, c.arrived - written.end, c.argBytes)}`);
      parts.push(`taken ${ms(c.read - c.arrived)}`);
    }
    parts.push(`command ${ms(c.answered - c.read)}`);
    if (c.written !== undefined) parts.push(`made ASCII ${ms(c.written - c.answered)}`, `to the GUI thread ${ms(c.settling - c.written)}`);
    else parts.push(`to the GUI thread ${ms(c.settling - c.answered)}`);
    if (c.changes !== undefined) parts.push(`as changes, ${(c.changedBytes / 1e3).toFixed(1)} kB new`);
    if (c.resent !== undefined) parts.push("whole again");
    parts.push(
      `to the engine ${ms(c.sent - c.settling)}`,
      `into the page ${ms(c.delivered - c.sent)}${timesFloor(reports, c.delivered - c.sent, c.replyBytes ?? 0)}`,
    );
    const sizes = [c.argBytes > 1e5 ? `${mb(c.argBytes)} out` : "", c.replyBytes > 1e5 ? `${mb(c.replyBytes)} in` : ""].filter(Boolean);
    console.log(`      ${c.command}: ${parts.join(", ")}${sizes.length ? `; ${sizes.join(", ")}` : ""}`);
  }
  for (const kind of ["stringify", "parse"]) {
    for (const j of jsonIn(reports, kind, last.start, last.end)) console.log(`      page ${kind} of ${mb(j.length)} characters: ${ms(j.end - j.start)}`);
  }
}

const peer = await startModelPeer();
try {
  for (const count of sizes) {
    const { reports, bridge, backupBytes } = await measure(peer, count);
    const steps = (name) => reports.filter((r) => r.kind === "step" && r.name === name);
    console.log(`${count} records in the window (${runs} runs each)`);
    const floor = reports.find((r) => r.kind === "floor");
    if (floor) {
      console.log(
        `  floor in the page, ${mb(floor.bytes)}: copy ${floor.copy.toFixed(1)} ms, ASCII decode ${floor.decode.toFixed(1)} ms`,
      );
    }
    const carried = reports.find((r) => r.kind === "transport");
    if (carried) {
      console.log(
        `  a ${mb(carried.bytes)} text argument to a command that answers at once: ${ms(carried.across)}${timesFloor(reports, carried.across, carried.bytes)}; a whole memory loaded again: ${ms(carried.back)}`,
      );
    }
    printStep("unlock to records", steps("unlock to records"), 2000, bridge, reports);
    printStep("capture to review card, beyond the model", steps("capture to review card"), 2000, bridge, reports, true);
    printStep("confirm", steps("confirm"), 1000, bridge, reports);
    printStep("undo", steps("undo"), 1000, bridge, reports);
    printStep("editor save", steps("editor save"), 1000, bridge, reports);
    const [restore] = steps("restore");
    const [chosen] = steps("restore: file chosen to password asked");
    if (!restore) continue;
    console.log(
      `  restore of a ${mb(backupBytes)} backup: ${ms(restore.end - restore.start)} from the password, longest stall ${ms(restore.stall)}, progress ${restore.progress ? "shown" : "NOT shown"}`,
    );
    if (restore.lines?.length) console.log(`    the restore's status lines: ${restore.lines.join(" | ")}`);
    console.log(`    the file dialog's answer reaching the page (dialog time included): ${ms(chosen.end - chosen.start)}, longest stall ${ms(chosen.stall)}`);
    printStep("restore (commands)", [restore], Infinity, bridge, reports);
    printStep("file dialog (commands)", [chosen], Infinity, bridge, reports);
  }
} finally {
  await peer.stop();
}
