// The window benchmark's driver of the page, injected by the benchmark's
// program (bench/window_driver.cpp) into the program's own page after the
// bridge; ui/bench/window.bench.mjs puts `windowBenchParams` in front of it.
// It works the page as a user would, by its buttons and fields, and reports
// on the console, one line each, "bench " and a JSON object: every step with
// its start and end on the wall clock (performance.timeOrigin + now, as the
// program's bridge lines), the longest stall of the script thread inside it,
// and every JSON text of more than 100,000 characters the page parsed or
// wrote, with how long that took.
(() => {
  "use strict";
  if (window.top !== window || location.protocol !== "vellamor:") return;
  // The page's own reload (none is expected) would start the run again.
  if (sessionStorage.getItem("window-bench")) return;
  sessionStorage.setItem("window-bench", "1");
  // eslint-disable-next-line no-undef
  const params = windowBenchParams;
  const wall = () => performance.timeOrigin + performance.now();
  const say = (kind, data = {}) => console.log(`bench ${JSON.stringify({ kind, ...data })}`);

  const big = 100_000;
  const parse0 = JSON.parse;
  const stringify0 = JSON.stringify;
  JSON.parse = function (text, reviver) {
    if (typeof text !== "string" || text.length < big) return parse0.call(JSON, text, reviver);
    const start = wall();
    const value = parse0.call(JSON, text, reviver);
    say("parse", { start, end: wall(), length: text.length });
    return value;
  };
  JSON.stringify = function (value, replacer, space) {
    const start = wall();
    const text = stringify0.call(JSON, value, replacer, space);
    if (typeof text === "string" && text.length >= big) say("stringify", { start, end: wall(), length: text.length });
    return text;
  };

  // The script thread's stalls: a 50 ms tick that comes late.
  const stalls = [];
  let last = wall();
  setInterval(() => {
    const now = wall();
    if (now - last > 100) stalls.push({ at: last, length: now - last - 50 });
    last = now;
  }, 50);
  const longestStall = (from, to) => Math.max(0, ...stalls.filter((s) => s.at >= from - 50 && s.at <= to).map((s) => s.length));

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function waitFor(find, what, timeout = 300_000) {
    const until = performance.now() + timeout;
    for (;;) {
      const found = find();
      if (found) return found;
      if (performance.now() > until) throw new Error(`not seen within ${timeout} ms: ${what}`);
      await sleep(5);
    }
  }
  const shown = (el) => el && el.getClientRects().length > 0;
  const button = (text, root = document) =>
    [...root.querySelectorAll("button")].find((b) => shown(b) && !b.disabled && b.textContent.trim() === text);
  const labelled = (text, root = document) =>
    [...root.querySelectorAll("label")].find((l) => shown(l) && l.textContent.trim().startsWith(text))?.querySelector("input, textarea");
  const fill = (input, value) => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const nav = (text) => button(text, document.querySelector('nav[aria-label="主导航"]') ?? document);
  const textShown = (text) => document.body.innerText.includes(text);

  /** Runs `act`, then waits for `done`; reports the step. */
  async function step(name, act, done, extra = {}) {
    const start = wall();
    await act();
    await waitFor(done, name);
    const end = wall();
    say("step", { name, start, end, stall: longestStall(start, end), ...extra });
  }

  async function unlock() {
    const input = await waitFor(() => labelled("主密码"), "the lock screen");
    fill(input, params.password);
    await step("unlock to records", () => button("解锁").click(), () => document.querySelector(".recent .record-row"));
  }

  async function lock() {
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "L", code: "KeyL", ctrlKey: true, shiftKey: true, bubbles: true }));
    await waitFor(() => labelled("主密码"), "the lock screen after locking");
  }

  async function captureToCard() {
    nav("首页").click();
    const box = await waitFor(() => document.querySelector("textarea#capture"), "the capture box");
    fill(box, params.captureText);
    await step("capture to review card", async () => (await waitFor(() => button("整理预览"), "整理预览")).click(), () =>
      document.querySelector('section[aria-label="记忆提案"]'),
    );
  }

  async function confirm() {
    await step("confirm", () => button("确认保存").click(), () => button("撤销这次变更"));
  }

  async function undo() {
    await step("undo", () => button("撤销这次变更").click(), () => !button("撤销这次变更") && textShown("已撤销，提案已回到待确认"));
  }

  async function editorSave(run) {
    nav("首页").click();
    (await waitFor(() => document.querySelector(".recent .record-row"), "a record")).click();
    (await waitFor(() => button("编辑", document.querySelector(".detail-actions") ?? document), "编辑")).click();
    const dialog = await waitFor(() => document.querySelector("dialog.manual-editor"), "the editor");
    fill(await waitFor(() => labelled("名称", dialog), "名称"), `改过的名称 ${run}`);
    await step("editor save", () => button("保存", dialog).click(), () => !document.querySelector("dialog.manual-editor"));
  }

  async function restore() {
    nav("设置").click();
    const open = await waitFor(() => button("恢复加密备份"), "恢复加密备份");
    // The window's file dialog opens; the harness picks the backup in it.
    const picked = wall();
    open.click();
    say("need-file");
    const dialog = await waitFor(() => document.querySelector("dialog.password-dialog"), "the password dialog", 60_000);
    const asked = wall();
    fill(dialog.querySelector('input[type="password"]'), params.password);
    let progress = false;
    // Every line of the restore's status the page showed, in order.
    const lines = [];
    const watch = new MutationObserver(() => {
      if (document.querySelector(".restore-status progress")) progress = true;
      const line = document.querySelector(".restore-status p")?.textContent;
      if (line && lines.at(-1) !== line) lines.push(line);
    });
    watch.observe(document.body, { childList: true, subtree: true, characterData: true });
    const start = wall();
    button("确定", dialog).click();
    await waitFor(() => textShown("加密备份已恢复"), "加密备份已恢复");
    const end = wall();
    watch.disconnect();
    say("step", { name: "restore", start, end, stall: longestStall(start, end), progress, lines });
    say("step", { name: "restore: file chosen to password asked", start: picked, end: asked, stall: longestStall(picked, asked) });
  }

  async function main() {
    await waitFor(() => document.body, "the page");
    for (let run = 0; run < (params.restoreOnly ? 1 : params.runs); run++) {
      if (run > 0) await lock();
      await unlock();
    }
    for (let run = 0; run < (params.restoreOnly ? 0 : params.runs); run++) {
      await captureToCard();
      await confirm();
      await undo();
      await editorSave(run);
    }
    if (params.restore) await restore();
  }

  // The floor the bridge's stages are read against, taken in the same run on
  // the same page: copying 20 MB of bytes, and decoding 20 MB of ASCII to a
  // string (the least that bringing a memory's answer into the page can cost).
  function floor() {
    const bytes = new Uint8Array(20e6).fill(0x61);
    const decoder = new TextDecoder();
    const times = { copy: [], decode: [] };
    for (let i = 0; i < 5; i++) {
      let start = wall();
      bytes.slice();
      times.copy.push(wall() - start);
      start = wall();
      decoder.decode(bytes);
      times.decode.push(wall() - start);
    }
    const median = (v) => [...v].sort((a, b) => a - b)[2];
    say("floor", { bytes: bytes.length, copy: median(times.copy), decode: median(times.decode) });
  }

  // The hand-over itself, beside the floor: a long text member of 17 MB
  // (Chinese among ASCII, as a memory's records are) sent to a command that
  // answers at once, and a whole memory's answer taken again.
  async function transport() {
    const bridge = window.vellamorBridge;
    const text = "澄页记忆 Orrin Mobile 8 元；".repeat(800_000);
    const bytes = new TextEncoder().encode(text).length;
    const across = [];
    const back = [];
    for (let i = 0; i < 3; i++) {
      let start = wall();
      await bridge.invoke("vault_status", { pad: text }).catch(() => {});
      across.push(wall() - start);
      start = wall();
      bridge.forget();
      await bridge.invoke("load_snapshot");
      back.push(wall() - start);
    }
    const median = (v) => [...v].sort((a, b) => a - b)[1];
    say("transport", { chars: text.length, bytes, across: median(across), back: median(back) });
  }

  main().then(
    async () => {
      floor();
      await transport();
      say("done");
    },
    (failure) => say("failed", { message: String(failure?.message ?? failure), page: document.body?.innerText.slice(0, 400) }),
  );
})();
