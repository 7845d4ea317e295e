import { fireEvent, render, screen } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";
import { scriptedFetch, type RecordedRequest } from "../state/testing";
import { createAuthClient } from "./authClient";
import { importServerCopy, serverFetch, type ServerEnv } from "./server.svelte";
import ServerLoginForm from "./ServerLoginForm.svelte";
import ServerSecurityPanel from "./ServerSecurityPanel.svelte";
import { flush, settingsShell } from "./testing";

type Reply = { status: number; body: unknown };
const ok = (body: unknown = {}): Reply => ({ status: 200, body });

/** A server answering by method and path (query and origin left out). */
function server(routes: Record<string, Reply | ((r: RecordedRequest) => Reply)>) {
  const scripted = scriptedFetch((request) => {
    const url = new URL(request.url, "https://sync.example.com");
    const route = routes[`${request.method} ${url.pathname}`];
    if (route === undefined) return { status: 404, body: { message: `没有 ${url.pathname}` } };
    return typeof route === "function" ? route(request) : route;
  });
  return scripted;
}

function envOver(fetcher: typeof fetch, extra: Partial<ServerEnv> = {}) {
  const addresses: string[] = [];
  const env: ServerEnv = {
    fetch: fetcher,
    auth: createAuthClient({ baseURL: "https://sync.example.com", fetch: fetcher }),
    isSecureContext: true,
    confirm: () => true,
    search: () => "",
    pathname: () => "/settings",
    replaceAddress: (path) => void addresses.push(path),
    today: () => "2026/12/17",
    ...extra,
  };
  return { env, addresses };
}

const paths = (requests: RecordedRequest[]) => requests.map((r) => `${r.method} ${new URL(r.url, "https://sync.example.com").pathname}`);
const settle = async () => {
  for (let i = 0; i < 6; i++) await flush();
};

describe("serverFetch", () => {
  const cases = [
    { name: "a 2xx answer", reply: { status: 200, body: { required: true } }, want: { required: true } },
    { name: "a refusal with a message", reply: { status: 403, body: { message: "设置码无效" } }, fails: "设置码无效" },
    { name: "a refusal without one", reply: { status: 500, body: {} }, fails: "请求失败" },
  ];
  it.each(cases)("$name", async ({ reply, want, fails }) => {
    const { fetch } = scriptedFetch(() => reply);
    const result = serverFetch("/api/setup", undefined, fetch);
    if (fails) await expect(result).rejects.toThrow(fails);
    else expect(await result).toEqual(want);
  });

  it("sends a GET without headers and a POST as JSON", async () => {
    const { fetch, requests } = scriptedFetch(() => ok());
    await serverFetch("/api/setup", undefined, fetch);
    await serverFetch("/api/setup", { email: "a@example.com" }, fetch);
    expect(requests.map((r) => [r.method, r.headers, r.body])).toEqual([
      ["GET", {}, undefined],
      ["POST", { "Content-Type": "application/json" }, { email: "a@example.com" }],
    ]);
  });
});

describe("importServerCopy", () => {
  const answers = [
    { status: 404, message: "服务器尚无同步副本" },
    { status: 500, message: "读取同步副本失败" },
  ];
  it.each(answers)("a $status answer: $message", async ({ status, message }) => {
    const { fetch } = scriptedFetch(() => ({ status, body: {} }));
    const { shell, asked } = settingsShell("self", { fetch, password: "pw" });
    shell.state = "unlock";
    await importServerCopy(shell, fetch);
    expect(shell.error).toBe(message);
    expect(asked).toEqual([]);
  });

  it("a copy goes to the backup restore after its password", async () => {
    const snapshot = { revision: 4, entities: [], relations: [], events: [] };
    const scripted = server({
      "GET /api/sync": ok({ kind: "backup" }),
      "POST /api/invoke": (r) => {
        const { command } = r.body as { command: string };
        if (command === "import_backup" || command === "load_snapshot") return ok({ ok: true, data: snapshot });
        return ok({ ok: true, data: { configured: true, kind: "server", url: "", username: "", automatic: false, lastSync: null, conflicts: [] } });
      },
    });
    const { shell, asked } = settingsShell("self", { fetch: scripted.fetch, password: "pw" });
    shell.state = "unlock";
    await importServerCopy(shell, scripted.fetch);
    expect(asked).toEqual(["恢复将替换当前记忆库。输入备份主密码以继续。"]);
    const invoke = scripted.requests.find((r) => (r.body as { command?: string })?.command === "import_backup");
    expect(invoke?.body).toEqual({ command: "import_backup", args: { payload: '{"kind":"backup"}', password: "pw" } });
    expect(invoke?.headers.Authorization).toBeUndefined();
    expect([shell.state, shell.notice]).toEqual(["ready", "加密备份已恢复"]);
  });
});

describe("ServerLoginForm", () => {
  function renderForm(routes: Parameters<typeof server>[0], extra: Partial<ServerEnv> = {}) {
    const scripted = server(routes);
    const { env } = envOver(scripted.fetch, extra);
    const { shell } = settingsShell("self", { fetch: scripted.fetch });
    let signedIn = 0;
    render(ServerLoginForm, { shell, env, authenticated: async () => void (signedIn += 1) });
    return { ...scripted, signedIn: () => signedIn };
  }

  it("a server that needs set-up asks for the set-up code and a 12-character password and never offers passkeys", async () => {
    const { requests, signedIn } = renderForm({ "GET /api/setup": ok({ required: true, passkeys: true }), "POST /api/setup": ok() });
    await settle();
    const password = screen.getByLabelText("密码") as HTMLInputElement;
    expect([password.minLength, password.autocomplete]).toEqual([12, "new-password"]);
    expect(screen.getByRole("button", { name: "创建登录账户" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "使用通行密钥" })).toBeNull();

    await fireEvent.input(screen.getByLabelText("设置码"), { target: { value: "setup-123" } });
    await fireEvent.input(screen.getByLabelText("邮箱"), { target: { value: "lin@example.com" } });
    await fireEvent.input(password, { target: { value: "a long password" } });
    await fireEvent.submit(password.form!);
    await settle();
    expect(requests.at(-1)?.body).toEqual({ email: "lin@example.com", password: "a long password", setupToken: "setup-123" });
    expect([password.value, signedIn()]).toEqual(["", 1]);
  });

  it("a two-step sign-in empties the password and switches between 验证码 and 恢复码", async () => {
    const { requests, signedIn } = renderForm({
      "GET /api/setup": ok({ required: false, passkeys: true }),
      "POST /api/auth/sign-in/email": ok({ twoFactorRedirect: true }),
      "POST /api/auth/two-factor/verify-backup-code": ok({}),
    });
    await settle();
    expect(screen.getByRole("button", { name: "使用通行密钥" })).toBeTruthy();
    await fireEvent.input(screen.getByLabelText("邮箱"), { target: { value: "lin@example.com" } });
    const password = screen.getByLabelText("密码") as HTMLInputElement;
    await fireEvent.input(password, { target: { value: "current password" } });
    await fireEvent.submit(password.form!);
    await settle();
    expect(requests.at(-1)?.body).toEqual({ email: "lin@example.com", password: "current password" });
    expect(signedIn()).toBe(0);
    expect(screen.queryByLabelText("密码")).toBeNull();

    const code = screen.getByLabelText("验证码") as HTMLInputElement;
    expect([code.inputMode, code.autocomplete]).toEqual(["numeric", "one-time-code"]);
    await fireEvent.click(screen.getByRole("button", { name: "使用恢复码" }));
    const recovery = screen.getByLabelText("恢复码") as HTMLInputElement;
    expect(recovery.inputMode).toBe("text");
    expect(screen.getByRole("button", { name: "使用验证器" })).toBeTruthy();
    await fireEvent.input(recovery, { target: { value: "abcd-efgh" } });
    await fireEvent.submit(recovery.form!);
    await settle();
    expect(paths(requests).at(-1)).toBe("POST /api/auth/two-factor/verify-backup-code");
    expect(requests.at(-1)?.body).toEqual({ code: "abcd-efgh" });
    expect(signedIn()).toBe(1);
  });

  it("a refused sign-in shows the server's message", async () => {
    renderForm({
      "GET /api/setup": ok({ required: false }),
      "POST /api/auth/sign-in/email": { status: 401, body: { message: "邮箱或密码错误" } },
    });
    await settle();
    await fireEvent.submit(screen.getByLabelText("密码").closest("form")!);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("邮箱或密码错误");
  });

  it("no passkeys on a page that is not a secure context", async () => {
    renderForm({ "GET /api/setup": ok({ required: false, passkeys: true }) }, { isSecureContext: false });
    await settle();
    expect(screen.queryByRole("button", { name: "使用通行密钥" })).toBeNull();
  });
});

describe("ServerSecurityPanel", () => {
  const signedIn = (twoFactorEnabled = false) => ok({ user: { email: "lin@example.com", twoFactorEnabled } });
  const baseRoutes = {
    "GET /api/auth/get-session": signedIn(),
    "GET /api/security/environment": ok({ enabled: false, passkeys: false }),
    "GET /api/auth/list-sessions": ok([{ token: "t1", createdAt: "2026-12-17T08:00:00Z", userAgent: "Chromium", ipAddress: "127.0.0.1" }]),
  };

  function renderPanel(routes: Parameters<typeof server>[0], extra: Partial<ServerEnv> = {}) {
    const scripted = server({ ...baseRoutes, ...routes });
    const { env, addresses } = envOver(scripted.fetch, extra);
    render(ServerSecurityPanel, { env });
    return { ...scripted, addresses };
  }

  it("a device code in the address is approved, emptied and dropped from the address", async () => {
    const { requests, addresses } = renderPanel(
      { "GET /api/auth/device": ok({}), "POST /api/auth/device/approve": ok({}) },
      { search: () => "?user_code=AB%20CD" },
    );
    await settle();
    const field = screen.getByLabelText("设备码") as HTMLInputElement;
    expect(field.value).toBe("AB CD");
    await fireEvent.submit(field.form!);
    await settle();
    const approval = requests.filter((r) => r.url.includes("/api/auth/device"));
    expect(approval.map((r) => [r.method, r.url, r.body])).toEqual([
      ["GET", "/api/auth/device?user_code=AB%20CD", undefined],
      ["POST", "/api/auth/device/approve", { userCode: "AB CD" }],
    ]);
    expect(screen.queryByLabelText("设备码")).toBeNull();
    expect(addresses).toEqual(["/settings"]);
    expect(screen.getByRole("status").textContent).toBe("设备已连接");
  });

  it("enabling two-step verification without the totp method fails and keeps the password", async () => {
    renderPanel({ "POST /api/auth/two-factor/enable": ok({ method: "otp" }) });
    await settle();
    const password = screen.getByLabelText("当前密码") as HTMLInputElement;
    await fireEvent.input(password, { target: { value: "current password" } });
    await fireEvent.submit(password.form!);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("未返回验证器设置");
    expect(password.value).toBe("current password");
  });

  const links = [
    { name: "an otpauth address is a link", uri: "otpauth://totp/Vellamor:lin?secret=JBSWY3DP&issuer=Vellamor", link: true, secret: "JBSWY3DP" },
    { name: "any other address is text", uri: "javascript:alert(1)//?secret=X", link: false, secret: "X" },
  ];
  it.each(links)("set-up: $name, with the recovery codes shown until saved", async ({ uri, link, secret }) => {
    renderPanel({ "POST /api/auth/two-factor/enable": ok({ method: "totp", totpURI: uri, backupCodes: ["c1", "c2"] }) });
    await settle();
    const password = screen.getByLabelText("当前密码") as HTMLInputElement;
    await fireEvent.input(password, { target: { value: "current password" } });
    await fireEvent.submit(password.form!);
    await settle();
    const anchor = screen.queryByRole("link", { name: "在验证器中打开" });
    expect(anchor !== null).toBe(link);
    if (anchor) expect(anchor.getAttribute("href")).toBe(uri);
    else expect(screen.getByText(uri)).toBeTruthy();
    expect((screen.getByLabelText("密钥") as HTMLInputElement).value).toBe(secret);
    expect((screen.getByLabelText("恢复码") as HTMLTextAreaElement).value).toBe("c1\nc2");
    await fireEvent.click(screen.getByRole("button", { name: "已保存" }));
    expect(screen.queryByLabelText("恢复码")).toBeNull();
  });

  it("turning two-step verification off asks first; declining sends nothing", async () => {
    const { requests } = renderPanel({ "GET /api/auth/get-session": signedIn(true) }, { confirm: () => false });
    await settle();
    const before = requests.length;
    await fireEvent.input(screen.getByLabelText("当前密码"), { target: { value: "pw" } });
    await fireEvent.click(screen.getByRole("button", { name: "关闭两步验证" }));
    await settle();
    expect(requests.length).toBe(before);
  });

  it("lists sessions and passkeys and revokes a session by its token", async () => {
    const { requests } = renderPanel({
      "GET /api/security/environment": ok({ enabled: true, passkeys: true }),
      "GET /api/auth/passkey/list-user-passkeys": ok([{ id: "p1", name: null }]),
      "POST /api/auth/revoke-session": ok({}),
    });
    await settle();
    expect((screen.getByLabelText("记录登录环境") as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText("通行密钥", { selector: "li span" })).toBeTruthy();
    expect(screen.getByText("Chromium")).toBeTruthy();
    await fireEvent.click(screen.getByRole("button", { name: "退出" }));
    await settle();
    expect(requests.find((r) => r.url.endsWith("/revoke-session"))?.body).toEqual({ token: "t1" });
  });

  it("without a session it asks to sign in again", async () => {
    renderPanel({ "GET /api/auth/get-session": ok(null) });
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("请重新登录");
  });
});
