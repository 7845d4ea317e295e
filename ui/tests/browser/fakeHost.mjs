// A stand-in for the local web server while the program's own is not part of
// the build: serves the built page marked with "data-vellamor-host" and
// answers POST /api/invoke for the vault commands the lock screen uses, with
// a bearer token checked like the real one.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const dist = fileURLToPath(new URL("../../dist/", import.meta.url));
const types = { ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".html": "text/html; charset=utf-8" };

/** The vault commands of the lock screen and start-up over one in-memory vault. */
export function vaultCommands() {
  const vault = { exists: false, unlocked: false, password: "", revision: 0 };
  const snapshot = () => ({ revision: vault.revision, entities: [], relations: [], events: [] });
  return {
    vault_status: () => ({ exists: vault.exists, unlocked: vault.unlocked, entityCount: 0, idleMinutes: 0 }),
    initialize_vault: ({ password }) => {
      Object.assign(vault, { exists: true, unlocked: true, password, revision: 0 });
      return null;
    },
    unlock_vault: ({ password }) => {
      if (password !== vault.password) throw new Error("认证失败：密码错误或数据被篡改");
      vault.unlocked = true;
      return null;
    },
    lock_vault: () => ((vault.unlocked = false), null),
    load_snapshot: () => {
      if (!vault.unlocked) throw new Error("Vault 已锁定，请重新解锁");
      return snapshot();
    },
    sync_status: () => ({ configured: false, kind: "webdav", url: "", username: "", automatic: false, lastSync: null, conflicts: [] }),
    voice_status: () => ({ supported: false, ready: false, model: "Whisper Small Q5_1", prerequisite: null }),
  };
}

export async function startFakeHost(token) {
  const commands = vaultCommands();

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      if (req.url === "/api/invoke" && req.method === "POST") {
        if (req.headers.authorization !== `Bearer ${token}`) {
          res.writeHead(401, { "Content-Type": "application/json" }).end(JSON.stringify({ ok: false, error: "访问口令无效" }));
          return;
        }
        const { command, args } = JSON.parse(body);
        let reply;
        try {
          const run = commands[command];
          if (!run) throw new Error(`网页入口不支持 ${command}`);
          reply = { ok: true, data: run(args) };
        } catch (failure) {
          reply = { ok: false, error: failure.message };
        }
        res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(reply));
        return;
      }
      const path = req.url.split("?")[0];
      const name = path === "/" ? "index.html" : path.slice(1);
      try {
        let bytes = readFileSync(join(dist, name));
        if (name === "index.html") bytes = Buffer.from(bytes.toString("utf8").replace('<html lang="zh-CN"', '<html lang="zh-CN" data-vellamor-host'));
        res.writeHead(200, { "Content-Type": types[name.slice(name.lastIndexOf("."))] ?? "application/octet-stream" }).end(bytes);
      } catch {
        res.writeHead(404).end("Not found");
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { origin: `http://localhost:${port}`, attach: async () => {}, stop: () => new Promise((r) => server.close(r)) };
}
