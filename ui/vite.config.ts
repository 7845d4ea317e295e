import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig, type Plugin } from "vite";

// Files the page requests by a fixed path and that must reach the program byte
// for byte: the build copies them, it never transforms them.
export const verbatimFiles: Record<string, string> = {
  "mark.svg": "shell/mark.svg",
  "nivar-recorder.worklet.js": "capture/nivar-recorder.worklet.js",
};

const here = fileURLToPath(new URL(".", import.meta.url));

function verbatim(): Plugin {
  return {
    name: "vellamor-verbatim-files",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const name = (req.url ?? "").split("?")[0].replace(/^\//, "");
        const source = verbatimFiles[name];
        if (!source) return next();
        res.setHeader("Content-Type", name.endsWith(".svg") ? "image/svg+xml" : "text/javascript");
        res.end(readFileSync(here + source));
      });
    },
    generateBundle() {
      for (const [fileName, source] of Object.entries(verbatimFiles)) {
        this.emitFile({ type: "asset", fileName, source: readFileSync(here + source) });
      }
    },
  };
}

// The program embeds exactly five files (the index, one script, one
// stylesheet, the mark and the worklet), so everything else is folded in:
// no code splitting, no separate asset files, no public folder.
export default defineConfig({
  root: here,
  publicDir: false,
  plugins: [svelte(), verbatim()],
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  preview: { host: "127.0.0.1" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        // With one stylesheet the bundler names it "style"; the program's file
        // table expects the script's stem for both.
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});
