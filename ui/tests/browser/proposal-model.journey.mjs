// The page's model client in chromium, in preview mode (`vite preview`, no
// back end), calling the model-server test double directly: a capture
// becomes a validated proposal, and a plain-http model address outside the
// loopback hosts is refused before anything is sent.
//
// The client is bundled on the fly and served from the preview page's own
// origin, so it runs next to the page and under a script policy without
// eval, as in the window.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startModelPeer } from "./modelPeer.mjs";
import { build, preview } from "vite";

const ui = fileURLToPath(new URL("../..", import.meta.url));

let peer;
let server;
let browser;
let profile;
let page;
let origin;
const sent = [];

const control = (path, body) => peer.control(path, body);

async function bundle() {
  const output = await build({
    configFile: false,
    root: ui,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      lib: { entry: join(ui, "tests", "browser", "proposal-entry.ts"), formats: ["iife"], name: "ProposalJourney" },
    },
  });
  const chunks = (Array.isArray(output) ? output : [output]).flatMap((o) => o.output);
  return chunks.find((c) => c.type === "chunk").code;
}

before(async () => {
  peer = await startModelPeer();
  const code = await bundle();
  server = await preview({ root: ui, logLevel: "silent", preview: { host: "127.0.0.1", port: 0, strictPort: true } });
  origin = `http://127.0.0.1:${server.httpServer.address().port}`;
  profile = await mkdtemp(join(tmpdir(), "vellamor-chromium-"));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic"],
  });
  page = browser.pages()[0] ?? (await browser.newPage());
  page.on("request", (request) => sent.push(request.url()));
  await page.route(`${origin}/proposal-journey.js`, (route) =>
    route.fulfill({ status: 200, contentType: "text/javascript; charset=utf-8", body: code }),
  );
  await page.goto(`${origin}/`);
  // The window's script rules (no eval), with the model server reachable as
  // preview mode needs it, in force before the client loads; every breach
  // is recorded.
  await page.evaluate((peerUrl) => {
    window.policyBreaches = [];
    document.addEventListener("securitypolicyviolation", (e) => window.policyBreaches.push(e.violatedDirective));
    const policy = document.createElement("meta");
    policy.httpEquiv = "Content-Security-Policy";
    policy.content = `script-src 'self'; connect-src 'self' ${peerUrl}`;
    document.head.append(policy);
  }, peer.url);
  await page.addScriptTag({ url: `${origin}/proposal-journey.js` });
});

after(async () => {
  await browser?.close();
  await server?.close();
  await peer?.stop();
  if (profile) await rm(profile, { recursive: true, force: true });
});

const snapshot = {
  entities: [
    { id: "e-old", name: "Old SIM", category: "SIM", status: "ACTIVE", privacy: "PRIVATE", fields: [], updatedAt: "2026-01-01T00:00:00+00:00" },
  ],
  relations: [],
  events: [],
};
const now = "2026-12-17T05:00:00.000Z";

test("a capture becomes a validated proposal through the model server", async () => {
  await control("/reset", {});
  const rawText = "新买了一台 Beta 服务器，2027 年 8 月到期；Old SIM 改为备用";
  const reply = {
    entitiesToCreate: [{ ref: "beta", name: "Beta", type: "Server", status: "ACTIVE", attributes: {}, notes: "" }],
    entitiesToUpdate: [],
    relationsToCreate: [],
    eventsToCreate: [{ entityRef: "beta", type: "EXPIRY", dueAt: "2027-08", policy: "MANUAL", note: "" }],
    uncertainty: [],
  };
  const fenced = "<think>先想一想</think>\n```json\n" + JSON.stringify(reply) + "\n```";
  await control("/state", { models: ["m"], reply: fenced });
  const config = { kind: "ollama", baseUrl: peer.url, model: "m", apiKey: "", responseFormat: "json_object" };

  assert.equal(await page.evaluate((c) => window.ProposalJourney.healthy(c), config), true);
  const proposal = await page.evaluate(
    ([c, t, s, n]) => window.ProposalJourney.organize(c, t, s, n),
    [config, rawText, snapshot, now],
  );
  assert.deepEqual(proposal.entitiesToCreate, [{ ...reply.entitiesToCreate[0], evidence: rawText }]);
  assert.deepEqual(proposal.eventsToCreate, [{ ...reply.eventsToCreate[0], precision: "month", evidence: rawText }]);

  assert.deepEqual(await page.evaluate(() => window.policyBreaches), []);

  const chats = (await control("/requests")).filter((r) => r.path.endsWith("/api/chat"));
  assert.equal(chats.length, 1);
  const body = JSON.parse(chats[0].body);
  assert.deepEqual(Object.keys(body), ["model", "messages", "format", "stream", "think", "keep_alive", "options"]);
  assert.equal(body.format, "json");
  assert.match(body.messages[0].content, /^你是 Nivar 的记忆整理器。/);
  assert.equal(
    body.messages[1].content,
    JSON.stringify({ input: rawText, existingEntities: [{ id: "e-old", name: "Old SIM", type: "Phone / SIM", status: "ACTIVE" }] }),
  );
});

test("a plain-http model address outside the loopback hosts is refused and nothing is sent", async () => {
  await control("/reset", {});
  const port = new URL(peer.url).port;
  const config = { kind: "ollama", baseUrl: `http://127.0.0.2:${port}`, model: "m", apiKey: "", responseFormat: "json_object" };
  const before = sent.length;
  const failure = await page.evaluate(
    ([c, s, n]) => window.ProposalJourney.organize(c, "新买了一台 Beta 服务器", s, n).then(() => "", (e) => e.message),
    [config, snapshot, now],
  );
  assert.equal(failure, "远程模型需使用 HTTPS；本机模型可使用 HTTP");
  assert.equal(await page.evaluate((c) => window.ProposalJourney.healthy(c), config), false);
  assert.deepEqual(sent.slice(before), []);
  assert.deepEqual(await control("/requests"), []);
});
