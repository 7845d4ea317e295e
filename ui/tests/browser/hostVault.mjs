// What the journeys against the program itself share: its own web server
// (`vellamor-dev web`, named by VELLAMOR_DEV) over a fresh vault file for
// every test, with the model-server test double on loopback as the
// configured model. The page reaches the model only through the back end's
// `ai_chat`, so every request the double records came from the program.
import { after, before, beforeEach } from "node:test";
import { launch } from "./harness.mjs";
import { startModelPeer } from "./modelPeer.mjs";
import { startRealHost } from "./realHost.mjs";
import { invoke, nav } from "./records.mjs";

export { invoke, nav };

export const dev = process.env.VELLAMOR_DEV;
/** For `describe`: skips the journeys when there is no harness to start the program with. */
export const needsProgram = { skip: !dev && "VELLAMOR_DEV names no harness" };

export const token = "0123456789abcdef".repeat(4);
export const password = "correct horse battery";
export const keptSuffix = "原文已保留在待确认区。";

/** A model reply in the page's proposal shape; empty lists unless given. */
export const proposal = (parts) => ({
  entitiesToCreate: [],
  entitiesToUpdate: [],
  relationsToCreate: [],
  eventsToCreate: [],
  uncertainty: [],
  ...parts,
});

export const simText = "新办了一张 Orrin Mobile 的电话卡，月费 8 元";
export const simReply = proposal({
  entitiesToCreate: [
    { ref: "sim", name: "Orrin Mobile 电话卡", type: "Phone / SIM", status: "ACTIVE", attributes: { monthly_cost: 8 }, notes: "" },
  ],
});


/** The stored snapshot, with the capture lists a fresh vault leaves out. */
export async function stored(page) {
  const snapshot = await invoke(page, "load_snapshot");
  return { ...snapshot, captures: snapshot.captures ?? [], proposals: snapshot.proposals ?? [] };
}

export const modelConfig = (baseUrl) => ({ kind: "ollama", baseUrl, model: "m", apiKey: "", responseFormat: "json_object" });

export const inboxCount = (page) => nav(page, "待确认").locator(".count");
export const errorLine = (page) => page.locator(".error-bar span");
export const card = (page) => page.getByRole("region", { name: "记忆提案" });

/**
 * For a journey file: the double and chromium for all its tests, a fresh
 * program for each (stopped before the next), the double's record cleared.
 */
export function programSession() {
  const session = { peer: null, browser: null, host: null };
  before(async () => {
    if (!dev) return;
    session.peer = await startModelPeer();
    session.browser = await launch();
  });
  after(async () => {
    await session.host?.stop();
    await session.browser?.close();
    await session.peer?.stop();
  });
  beforeEach(async () => {
    await session.host?.stop();
    session.host = null;
    await session.peer?.control("/reset", {});
  });

  /**
   * A fresh program over a fresh vault: the page creates the vault, the
   * model configuration names `modelUrl` (the double unless given), and the
   * page is loaded again so that it uses it.
   */
  session.openVault = async (modelUrl = session.peer.url) => {
    session.host = await startRealHost(dev, token);
    const page = await session.browser.context.newPage();
    await session.host.attach(page);
    await page.goto(`${session.host.origin}/#access=${token}`);
    await page.getByLabel("再输入一次").waitFor();
    await page.getByLabel("主密码").fill(password);
    await page.getByLabel("再输入一次").fill(password);
    await page.getByRole("button", { name: "创建" }).click();
    const frame = page.getByRole("navigation", { name: "主导航" });
    await frame.waitFor();
    await invoke(page, "save_ai_config", { config: modelConfig(modelUrl) });
    await page.reload();
    await frame.waitFor();
    return page;
  };

  session.chatRequests = async () => (await session.peer.control("/requests")).filter((r) => r.path.endsWith("/api/chat"));

  /** Types `text` into the Home capture box and sends it with "整理预览"; the double answers `reply`. */
  session.organise = async (page, text, reply) => {
    await session.peer.control("/state", { models: ["m"], reply: typeof reply === "string" ? reply : JSON.stringify(reply) });
    await page.locator("textarea#capture").fill(text);
    await page.getByRole("button", { name: "整理预览" }).click();
  };
  return session;
}
