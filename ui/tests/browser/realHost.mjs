// The program's own local web server, started through the development
// harness (`vellamor-dev web`) on a free port over a fresh data directory.
// The server only answers requests addressed to "localhost:5011", so the
// browser is pointed at that address and every request is carried to the
// free port with its headers unchanged; no fixed port is bound.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const origin = "http://localhost:5011";

export async function startRealHost(dev, token) {
  const data = mkdtempSync(join(tmpdir(), "vellamor-web-"));
  const child = spawn(dev, ["web", "--data-dir", join(data, "data"), "--token", token, "--cheap"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let errors = "";
  child.stderr.on("data", (c) => (errors += c));
  const port = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`the web server did not start: ${errors}`)), 10_000);
    child.stdout.on("data", (c) => {
      out += c;
      const match = /\{"port":(\d+)\}/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
    child.on("exit", () => reject(new Error(`the web server ended: ${errors}`)));
  });

  /** Carries the page's requests for localhost:5011 to the server's real port. */
  async function attach(page) {
    await page.route(`${origin}/**`, async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      const body = req.postDataBuffer();
      const headers = { ...(await req.allHeaders()), host: "localhost:5011" };
      const answer = await new Promise((resolve, reject) => {
        const r = request(
          { host: "127.0.0.1", port, method: req.method(), path: url.pathname + url.search, headers },
          (res) => {
            const chunks = [];
            res.on("data", (c) => chunks.push(c));
            res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
          },
        );
        r.on("error", reject);
        r.end(body ?? undefined);
      });
      const answered = Object.fromEntries(Object.entries(answer.headers).map(([k, v]) => [k, String(v)]));
      await route.fulfill({ status: answer.status, headers: answered, body: answer.body });
    });
  }

  return {
    origin,
    attach,
    stop: async () => {
      child.kill();
      await new Promise((r) => (child.exitCode === null ? child.on("exit", r) : r()));
      rmSync(data, { recursive: true, force: true });
    },
  };
}
