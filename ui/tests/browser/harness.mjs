// What the browser journeys share: Debian's chromium through playwright-core
// (never a downloaded browser), each in a fresh profile, and the built page
// served by `vite preview` on a port the system picks.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { createServer, preview } from "vite";

const ui = fileURLToPath(new URL("../..", import.meta.url));

export const chromiumPath = process.env.VELLAMOR_CHROMIUM ?? "/usr/bin/chromium";

/** Serves ui/dist as the preview column does (no back end); answers its origin and a stop function. */
export async function startPreview() {
  const server = await preview({
    root: ui,
    configFile: join(ui, "vite.config.ts"),
    logLevel: "silent",
    preview: { host: "127.0.0.1", port: 0, strictPort: false, open: false },
  });
  const { port } = server.httpServer.address();
  return { origin: `http://127.0.0.1:${port}`, stop: () => server.close() };
}

/** The development server: serves the page's modules unbundled, for journeys that call them directly. */
export async function startDev() {
  const server = await createServer({
    root: ui,
    configFile: join(ui, "vite.config.ts"),
    logLevel: "silent",
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false, open: false },
  });
  await server.listen();
  const { port } = server.httpServer.address();
  return { origin: `http://127.0.0.1:${port}`, stop: () => server.close() };
}

/** A headless chromium with a fresh profile; `close` removes the profile too. */
export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "vellamor-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    locale: "zh-CN",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * For a journey file: serves the built page with `vite preview` and launches
 * chromium before its tests, and stops both after them.
 */
export function previewSession() {
  const session = { server: null, browser: null };
  before(async () => {
    session.server = await startPreview();
    session.browser = await launch();
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.stop();
  });
  return session;
}
