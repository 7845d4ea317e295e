// Checks the build output that the program embeds: exactly five files (the
// index, one script under assets/, one stylesheet under assets/, the mark and
// the recorder worklet), an index page that runs no inline script and names
// no file but these, and the two verbatim files equal to their sources.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const verbatim = {
  "mark.svg": "shell/mark.svg",
  "nivar-recorder.worklet.js": "capture/nivar-recorder.worklet.js",
};

function listFiles(dir, prefix = "") {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...listFiles(path, `${prefix}${name}/`));
    else out.push(prefix + name);
  }
  return out;
}

/** Returns the problems found in `dist` (empty when the output is sound). */
export function checkDist(dist, sourceRoot) {
  const problems = [];
  let files;
  try {
    files = listFiles(dist);
  } catch {
    return [`没有构建输出: ${dist}`];
  }
  const scripts = files.filter((f) => /^assets\/index-[\w-]+\.js$/.test(f));
  const styles = files.filter((f) => /^assets\/index-[\w-]+\.css$/.test(f));
  const expected = new Set(["index.html", ...Object.keys(verbatim)]);
  if (scripts.length !== 1) problems.push(`assets/ 下应恰有一个脚本，实有 ${scripts.length} 个`);
  if (styles.length !== 1) problems.push(`assets/ 下应恰有一个样式表，实有 ${styles.length} 个`);
  for (const f of files) {
    if (!expected.has(f) && !scripts.includes(f) && !styles.includes(f)) problems.push(`多余的文件: ${f}`);
  }
  for (const f of expected) if (!files.includes(f)) problems.push(`缺少文件: ${f}`);
  if (problems.length) return problems;

  for (const [name, source] of Object.entries(verbatim)) {
    if (!readFileSync(join(dist, name)).equals(readFileSync(join(sourceRoot, source)))) {
      problems.push(`${name} 与源文件 ${source} 不一致`);
    }
  }

  const index = readFileSync(join(dist, "index.html"), "utf8");
  const script = `/${scripts[0]}`;
  const style = `/${styles[0]}`;
  const scriptTags = [...index.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  if (scriptTags.length !== 1) problems.push(`index.html 应恰有一个 script 元素，实有 ${scriptTags.length} 个`);
  for (const [, attrs, body] of scriptTags) {
    if (body.trim() !== "") problems.push("index.html 含内联脚本");
    if (!/\btype="module"/.test(attrs) || !attrs.includes(`src="${script}"`) || !/\bcrossorigin\b/.test(attrs)) {
      problems.push(`script 元素应以匿名跨源模式载入 ${script}`);
    }
  }
  if (/\son[a-z]+\s*=/i.test(index)) problems.push("index.html 含内联事件处理");
  const links = [...index.matchAll(/<link\b([^>]*)>/gi)].map((m) => m[1]);
  const sheet = links.filter((a) => /\brel="stylesheet"/.test(a));
  if (sheet.length !== 1 || !sheet[0].includes(`href="${style}"`) || !/\bcrossorigin\b/.test(sheet[0])) {
    problems.push(`index.html 应以匿名跨源模式载入唯一样式表 ${style}`);
  }
  const named = [...index.matchAll(/\b(?:src|href)="([^"]*)"/gi)].map((m) => m[1]);
  const allowed = new Set([script, style, "/mark.svg"]);
  for (const ref of named) if (!allowed.has(ref)) problems.push(`index.html 引用了构建之外的地址: ${ref}`);
  if (!/<html lang="zh-CN"/.test(index)) problems.push('index.html 的根元素应为 lang="zh-CN"');
  if (!/<div id="app"><\/div>/.test(index)) problems.push('index.html 应有空的 id="app" 元素');
  return problems;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const root = fileURLToPath(new URL("..", import.meta.url));
  const dist = process.argv[2] ?? join(root, "dist");
  const problems = checkDist(dist, root);
  for (const p of problems) console.error(`构建检查: ${p}`);
  if (problems.length) process.exit(1);
  console.log(`构建检查通过: ${listFiles(dist).join(", ")}`);
}
