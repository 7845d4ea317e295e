// The page's folders stand in floors: a module imports only from its own
// folder and from folders on lower floors, and no chain of imports comes back
// to where it started. Breaking either makes the page's parts depend on each
// other both ways, which is how a change to a low piece starts breaking views.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const floors: Record<string, number> = {
  host: 0,
  proposal: 1,
  data: 2,
  state: 3,
  capture: 4,
  inbox: 5,
  memory: 5,
  settings: 5,
  shell: 6,
};

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");

function sources(dir: string, out: string[] = []): string[] {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) sources(path, out);
    else if (/\.(ts|svelte|js)$/.test(entry.name)) out.push(path);
  }
  return out;
}

/** Every relative import of a module's text, static, bare or dynamic, resolved to a file of the page. */
export function importsOf(file: string, text: string, exists: (path: string) => boolean): string[] {
  const found: string[] = [];
  for (const match of text.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*)["'](\.{1,2}\/[^"'?]+)(?:\?[^"']*)?["']/g)) {
    const base = resolve(dirname(file), match[1]);
    const target = ["", ".ts", ".svelte", ".js"].map((ext) => base + ext).find(exists);
    if (target) found.push(target);
  }
  return found;
}

const folderOf = (file: string) => relative(root, file).split("/")[0];

describe("the page's folders", () => {
  const files = Object.keys(floors).flatMap((folder) => sources(join(root, folder)));
  const known = new Set(files);
  const graph = new Map(files.map((f) => [f, importsOf(f, readFileSync(f, "utf8"), (p) => known.has(p))]));

  it("import only from their own folder and lower floors", () => {
    const upward: string[] = [];
    for (const [file, targets] of graph)
      for (const target of targets) {
        const from = folderOf(file);
        const to = folderOf(target);
        if (from !== to && !(floors[to] < floors[from])) upward.push(`${relative(root, file)} -> ${relative(root, target)}`);
      }
    expect(upward).toEqual([]);
  });

  it("have no import cycles", () => {
    const state = new Map<string, "open" | "done">();
    const cycles: string[] = [];
    const visit = (file: string, path: string[]) => {
      state.set(file, "open");
      for (const target of graph.get(file) ?? []) {
        if (state.get(target) === "open") cycles.push([...path.slice(path.indexOf(target)), target].map((f) => relative(root, f)).join(" -> "));
        else if (!state.has(target)) visit(target, [...path, target]);
      }
      state.set(file, "done");
    };
    for (const file of files) if (!state.has(file)) visit(file, [file]);
    expect(cycles).toEqual([]);
  });

  it("finds the imports it checks", () => {
    const exists = (p: string) => p.endsWith("/b.ts") || p.endsWith("/C.svelte");
    const text = `import { x } from "./b";\nimport C from "../c/C.svelte";\nconst m = await import("./b");\nimport "./b.ts?raw";`;
    expect(importsOf("/ui/a/a.ts", text, exists)).toEqual(["/ui/a/b.ts", "/ui/c/C.svelte", "/ui/a/b.ts", "/ui/a/b.ts"]);
  });
});
