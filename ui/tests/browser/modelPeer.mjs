// The model-server test double for journeys: started from the build, its
// first stdout line tells its addresses; `control` drives its control port.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = fileURLToPath(new URL("../..", import.meta.url));
const peerProgram = process.env.VELLAMOR_MODEL_PEER ?? join(ui, "..", "build", "release", "tests", "model-peer");

/** Starts the double; answers its `url`, `control(path, body)` and `stop()`. */
export async function startModelPeer() {
  const child = spawn(peerProgram, [], { stdio: ["ignore", "pipe", "inherit"] });
  child.on("error", () => {});
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`model-peer did not start: ${peerProgram}`)), 10_000);
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(text.slice(0, text.indexOf("\n")));
      }
    });
    child.once("exit", () => reject(new Error(`model-peer ended: ${peerProgram}`)));
  });
  const { url, control: controlUrl } = JSON.parse(line);
  const peer = { child, url };
  peer.control = async (path, body) => {
    const reply = await fetch(controlUrl + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
    assert.equal(reply.status, 200, `model-peer control ${path}`);
    return reply.json();
  };
  peer.stop = async () => {
    child.kill("SIGTERM");
    await once(child, "exit");
  };
  return peer;
}
