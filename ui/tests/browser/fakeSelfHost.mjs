// A stand-in for the separate self-hosted sync server, written from what the
// page sends and reads: it serves the built page marked with both
// "data-vellamor-host" and "data-vellamor-selfhost", keeps one account with
// an optional second step behind a session cookie, answers the set-up, the
// device approval, the security and sync-copy routes, and the few vault
// commands the lock screen uses on POST /api/invoke (signed in only).
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { vaultCommands } from "./fakeHost.mjs";

const dist = fileURLToPath(new URL("../../dist/", import.meta.url));
const types = { ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".html": "text/html; charset=utf-8" };

export const setupToken = "setup-code-2026";
export const totpCode = "123456";
export const recoveryCode = "recovery-0001";

/**
 * `account`: an existing account {email, password, twoFactor}, or none (the
 * server then asks for set-up). Answers the origin, what the server saw
 * (`approved` device codes, `requests`) and a stop function.
 */
export async function startFakeSelfHost({ account = null } = {}) {
  const state = { account, sessions: new Set(), pending: new Set(), approved: [], requests: [] };
  const commands = {
    ...vaultCommands(),
    sync_status: () => ({ configured: true, kind: "server", url: "", username: "", automatic: false, lastSync: null, conflicts: [] }),
  };

  const cookie = (req, name) =>
    (req.headers.cookie ?? "")
      .split(";")
      .map((c) => c.trim().split("="))
      .find(([k]) => k === name)?.[1];
  const signedIn = (req) => state.sessions.has(cookie(req, "sid"));

  function json(res, status, body, headers = {}) {
    res.writeHead(status, { "Content-Type": "application/json", ...headers }).end(JSON.stringify(body));
  }
  function startSession(res, body = {}) {
    const sid = randomUUID();
    state.sessions.add(sid);
    json(res, 200, body, { "Set-Cookie": `sid=${sid}; Path=/; HttpOnly; SameSite=Lax` });
  }

  const routes = {
    "GET /api/setup": (req, res) => json(res, 200, { required: state.account === null, passkeys: false }),
    "POST /api/setup": (req, res, body) => {
      if (state.account !== null) return json(res, 409, { message: "已设置" });
      if (body.setupToken !== setupToken) return json(res, 403, { message: "设置码无效" });
      if (String(body.password ?? "").length < 12) return json(res, 400, { message: "密码至少 12 个字符" });
      state.account = { email: body.email, password: body.password, twoFactor: false };
      startSession(res);
    },
    "POST /api/auth/sign-in/email": (req, res, body) => {
      const a = state.account;
      if (!a || a.email !== body.email || a.password !== body.password) return json(res, 401, { message: "邮箱或密码错误" });
      if (!a.twoFactor) return startSession(res, { redirect: false });
      const pending = randomUUID();
      state.pending.add(pending);
      json(res, 200, { twoFactorRedirect: true }, { "Set-Cookie": `two_factor=${pending}; Path=/; HttpOnly; SameSite=Lax` });
    },
    "POST /api/auth/two-factor/verify-totp": (req, res, body) => verify(req, res, body.code === totpCode),
    "POST /api/auth/two-factor/verify-backup-code": (req, res, body) => verify(req, res, body.code === recoveryCode),
    "GET /api/auth/get-session": (req, res) =>
      json(res, 200, signedIn(req) ? { user: { email: state.account.email, twoFactorEnabled: state.account.twoFactor } } : null),
    "GET /api/auth/device": (req, res, body, url) =>
      signedIn(req) && url.searchParams.get("user_code") ? json(res, 200, {}) : json(res, 400, { message: "设备码无效" }),
    "POST /api/auth/device/approve": (req, res, body) => {
      if (!signedIn(req)) return json(res, 401, { message: "请先登录" });
      state.approved.push(body.userCode);
      json(res, 200, {});
    },
    "GET /api/security/environment": (req, res) => json(res, 200, { enabled: false, passkeys: false }),
    "GET /api/auth/list-sessions": (req, res) => json(res, 200, []),
    "GET /api/sync": (req, res) =>
      signedIn(req) ? json(res, 404, { message: "没有同步副本" }) : json(res, 401, { message: "请先登录" }),
  };

  function verify(req, res, good) {
    if (!state.pending.has(cookie(req, "two_factor"))) return json(res, 401, { message: "请重新登录" });
    if (!good) return json(res, 401, { message: "验证码无效" });
    startSession(res);
  }

  function invoke(req, res, body) {
    if (!signedIn(req)) return json(res, 401, { ok: false, error: "请先登录" });
    try {
      const run = commands[body.command];
      if (!run) throw new Error(`网页入口不支持 ${body.command}`);
      json(res, 200, { ok: true, data: run(body.args ?? {}) });
    } catch (failure) {
      json(res, 200, { ok: false, error: failure.message });
    }
  }

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url, "http://self.host");
      const text = Buffer.concat(chunks).toString("utf8");
      const body = text ? JSON.parse(text) : {};
      state.requests.push({ method: req.method, path: url.pathname, search: url.search, body });
      if (req.method === "POST" && url.pathname === "/api/invoke") return invoke(req, res, body);
      const route = routes[`${req.method} ${url.pathname}`];
      if (route) return route(req, res, body, url);
      const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
      try {
        let bytes = readFileSync(join(dist, name));
        if (name === "index.html") {
          bytes = Buffer.from(
            bytes.toString("utf8").replace('<html lang="zh-CN"', '<html lang="zh-CN" data-vellamor-host data-vellamor-selfhost'),
          );
        }
        res.writeHead(200, { "Content-Type": types[name.slice(name.lastIndexOf("."))] ?? "application/octet-stream" }).end(bytes);
      } catch {
        res.writeHead(404).end("Not found");
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, state, stop: () => new Promise((r) => server.close(r)) };
}
