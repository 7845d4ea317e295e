// @vitest-environment node
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
// @ts-expect-error plain build script without type declarations
import { checkDist } from "./check-dist.mjs";

const root = fileURLToPath(new URL("..", import.meta.url));
const soundIndex = `<!doctype html>
<html lang="zh-CN">
  <head>
    <meta charset="UTF-8" />
    <link rel="icon" type="image/svg+xml" href="/mark.svg" />
    <title>澄页 Vellamor</title>
    <script type="module" crossorigin src="/assets/index-AAAA.js"></script>
    <link rel="stylesheet" crossorigin href="/assets/index-BBBB.css">
  </head>
  <body>
    <div id="app"></div>
  </body>
</html>`;

type Files = Record<string, string | Buffer>;
function soundFiles(): Files {
  return {
    "index.html": soundIndex,
    "assets/index-AAAA.js": "console.log(1)",
    "assets/index-BBBB.css": "body{}",
    "mark.svg": readFileSync(join(root, "shell/mark.svg")),
    "nivar-recorder.worklet.js": readFileSync(join(root, "capture/nivar-recorder.worklet.js")),
  };
}

const dirs: string[] = [];
afterEach(() => dirs.splice(0).forEach((d) => rmSync(d, { recursive: true, force: true })));
function write(files: Files): string {
  const dir = mkdtempSync(join(tmpdir(), "dist-"));
  dirs.push(dir);
  for (const [name, body] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), body);
  }
  return dir;
}

const cases: { name: string; change: (f: Files) => void; problem: string | null }[] = [
  { name: "sound output", change: () => {}, problem: null },
  { name: "a sixth file", change: (f) => (f["assets/chunk-CCCC.js"] = "x"), problem: "多余的文件: assets/chunk-CCCC.js" },
  { name: "worklet missing", change: (f) => delete f["nivar-recorder.worklet.js"], problem: "缺少文件: nivar-recorder.worklet.js" },
  { name: "two stylesheets", change: (f) => (f["assets/index-DDDD.css"] = ""), problem: "assets/ 下应恰有一个样式表，实有 2 个" },
  { name: "mark rewritten", change: (f) => (f["mark.svg"] = "<svg/>"), problem: "mark.svg 与源文件 shell/mark.svg 不一致" },
  {
    name: "inline script",
    change: (f) => (f["index.html"] = soundIndex.replace("</head>", "<script>alert(1)</script></head>")),
    problem: "index.html 应恰有一个 script 元素，实有 2 个",
  },
  {
    name: "inline handler",
    change: (f) => (f["index.html"] = soundIndex.replace('<div id="app">', '<div id="app" onclick="x()">')),
    problem: "index.html 含内联事件处理",
  },
  {
    name: "outside address",
    change: (f) => (f["index.html"] = soundIndex.replace("</head>", '<link rel="preconnect" href="https://example.com"></head>')),
    problem: "index.html 引用了构建之外的地址: https://example.com",
  },
  {
    name: "script without anonymous cross-origin mode",
    change: (f) => (f["index.html"] = soundIndex.replace("module\" crossorigin", "module\"")),
    problem: "script 元素应以匿名跨源模式载入 /assets/index-AAAA.js",
  },
];

describe("checkDist", () => {
  it.each(cases)("$name", ({ change, problem }) => {
    const files = soundFiles();
    change(files);
    const problems: string[] = checkDist(write(files), root);
    if (problem === null) expect(problems).toEqual([]);
    else expect(problems).toContain(problem);
  });
});
