import { describe, expect, it, vi } from "vitest";
import { accessKey, blobFrom, createBackend, errorText, takeAccessFromAddress } from "./bridge";
import { memoryStorage, modesOf, scriptedFetch } from "./testing";

const token = "ab".repeat(32);

describe("invokeBackend in web-host mode", () => {
  const cases = [
    { name: "ok envelope gives its data", status: 200, body: { ok: true, data: { exists: true } }, want: { exists: true } },
    { name: "ok false gives its error text", status: 200, body: { ok: false, error: "参数 password 无效" }, error: "参数 password 无效" },
    { name: "401 is a bad token", status: 401, body: {}, error: "访问口令无效", dropsToken: true },
    { name: "other status names it", status: 503, body: {}, error: "网页服务返回 503" },
    { name: "redirect status is not success", status: 302, body: {}, error: "网页服务返回 302" },
  ];
  it.each(cases)("$name", async ({ status, body, want, error, dropsToken }) => {
    const storage = memoryStorage({ [accessKey]: token });
    const { fetch, requests } = scriptedFetch(() => ({ status, body }));
    const backend = createBackend({ modes: modesOf("web"), fetch, storage });
    const call = backend.invoke("unlock_vault", { password: "x" });
    if (error) await expect(call).rejects.toThrow(error);
    else await expect(call).resolves.toEqual(want);
    expect(requests).toEqual([
      {
        url: "/api/invoke",
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: { command: "unlock_vault", args: { password: "x" } },
      },
    ]);
    expect(storage.items.has(accessKey)).toBe(!dropsToken);
  });

  it("sends a long envelope as a Blob of the same text", async () => {
    const { fetch, requests } = scriptedFetch(() => ({ status: 200, body: { ok: true, data: null } }));
    const bodies: unknown[] = [];
    const watched = (async (input, init) => (bodies.push(init?.body), fetch(input, init))) as typeof globalThis.fetch;
    const backend = createBackend({ modes: modesOf("web"), fetch: watched, storage: memoryStorage() });
    const snapshot = { entities: [{ id: "a", name: "名".repeat(blobFrom) }] };
    await backend.invoke("save_snapshot", { snapshot });
    await backend.invoke("vault_status");
    expect(bodies[0]).toBeInstanceOf(Blob);
    expect(typeof bodies[1]).toBe("string");
    expect(requests[0].body).toEqual({ command: "save_snapshot", args: { snapshot } });
  });

  it("sends an empty bearer when no token is stored, and an empty object by default", async () => {
    const { fetch, requests } = scriptedFetch(() => ({ status: 200, body: { ok: true, data: null } }));
    await createBackend({ modes: modesOf("web"), fetch, storage: memoryStorage() }).invoke("vault_status");
    expect(requests[0].headers.Authorization).toBe("Bearer ");
    expect(requests[0].body).toEqual({ command: "vault_status", args: {} });
  });

  it("self host sends no token and reads 401 as an expired sign-in", async () => {
    const storage = memoryStorage({ [accessKey]: token });
    const { fetch, requests } = scriptedFetch(() => ({ status: 401, body: {} }));
    const call = createBackend({ modes: modesOf("self"), fetch, storage }).invoke("vault_status");
    await expect(call).rejects.toThrow("登录已过期，请重新登录");
    expect(requests[0].headers.Authorization).toBeUndefined();
  });

  it("no failure text carries the token", async () => {
    for (const status of [401, 403, 500]) {
      const { fetch } = scriptedFetch(() => ({ status, body: { ok: false, error: "x" } }));
      const backend = createBackend({ modes: modesOf("web"), fetch, storage: memoryStorage({ [accessKey]: token }) });
      const text = await backend.invoke("vault_status").then(() => "", errorText);
      expect(text).not.toContain(token);
    }
  });
});

/** A request double: records what it was given and answers `status` and `text` once the body is sent. */
function scriptedRequest(status: number, text: string) {
  const seen = { method: "", url: "", headers: {} as Record<string, string>, body: null as Blob | null };
  const request = {
    upload: {} as { onprogress?: (e: { loaded: number; total: number; lengthComputable: boolean }) => void; onload?: () => void },
    status: 0,
    responseText: "",
    onload: null as null | (() => void),
    onerror: null as null | (() => void),
    open: (method: string, url: string) => Object.assign(seen, { method, url }),
    setRequestHeader: (name: string, value: string) => (seen.headers[name] = value),
    send(body: Blob) {
      seen.body = body;
      request.upload.onprogress?.({ loaded: body.size / 2, total: body.size, lengthComputable: true });
      request.upload.onload?.();
      Object.assign(request, { status, responseText: text });
      request.onload?.();
    },
  };
  return { seen, request: () => request as unknown as XMLHttpRequest };
}

describe("sending a written envelope in web-host mode", () => {
  const cases = [
    { name: "ok envelope gives its data", status: 200, text: '{"data":{"revision":3},"ok":true}', want: { revision: 3 } },
    { name: "ok false gives its error text", status: 200, text: '{"error":"认证失败","ok":false}', error: "认证失败" },
    { name: "401 is a bad token", status: 401, text: "Unauthorized", error: "访问口令无效", dropsToken: true },
    { name: "other status names it", status: 500, text: "", error: "网页服务返回 500" },
  ];
  it.each(cases)("$name", async ({ status, text, want, error, dropsToken }) => {
    const storage = memoryStorage({ [accessKey]: token });
    const { seen, request } = scriptedRequest(status, text);
    const backend = createBackend({ modes: modesOf("web"), fetch: scriptedFetch(() => ({ status: 500, body: {} })).fetch, storage, request });
    const heard: [number, number][] = [];
    const body = new Blob(['{"command":"import_backup","args":{}}']);
    const call = backend.send(body, (sent, total) => heard.push([sent, total]));
    if (error) await expect(call).rejects.toThrow(error);
    else await expect(call).resolves.toEqual(want);
    expect(seen).toEqual({
      method: "POST",
      url: "/api/invoke",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body,
    });
    expect(heard).toEqual([
      [body.size / 2, body.size],
      [body.size, body.size],
    ]);
    expect(storage.items.has(accessKey)).toBe(!dropsToken);
  });

  it("is refused where commands go through the window's bridge or nowhere", async () => {
    for (const mode of ["desktop", "preview"] as const) {
      const backend = createBackend({ modes: modesOf(mode), fetch: scriptedFetch(() => ({ status: 200, body: {} })).fetch, storage: memoryStorage() });
      await expect(backend.send(new Blob(["{}"]))).rejects.toThrow("此操作需要应用或本机网页入口");
    }
  });
});

describe("invokeBackend in the other modes", () => {
  it("desktop passes the bridge's result and its rejection through unchanged", async () => {
    const bridge = {
      invoke: vi.fn(async (command: string) => {
        if (command === "unlock_vault") throw "认证失败：密码错误或数据被篡改";
        return { revision: 3 };
      }),
      listen: vi.fn(),
    };
    const { fetch, requests } = scriptedFetch(() => ({ status: 500, body: {} }));
    const backend = createBackend({ modes: modesOf("desktop"), bridge, fetch, storage: memoryStorage() });
    await expect(backend.invoke("load_snapshot")).resolves.toEqual({ revision: 3 });
    expect(bridge.invoke).toHaveBeenCalledWith("load_snapshot", {});
    const onSent = () => {};
    await backend.invoke("import_backup", { payload: "x" }, onSent);
    expect(bridge.invoke).toHaveBeenLastCalledWith("import_backup", { payload: "x" }, onSent);
    const failure = await backend.invoke("unlock_vault", { password: "p" }).catch((e) => e);
    expect(errorText(failure)).toBe("认证失败：密码错误或数据被篡改");
    expect(requests).toEqual([]);
  });

  it("forgetting answers on a lock reaches the window's bridge, which keeps the last long one too", () => {
    const bridge = { invoke: vi.fn(), listen: vi.fn(), forget: vi.fn() };
    const { fetch } = scriptedFetch(() => ({ status: 500, body: {} }));
    const backend = createBackend({ modes: modesOf("desktop"), bridge, fetch, storage: memoryStorage() });
    backend.forgetAnswers();
    expect(bridge.forget).toHaveBeenCalledTimes(1);
  });

  it("preview refuses every command without sending anything", async () => {
    const { fetch, requests } = scriptedFetch(() => ({ status: 200, body: { ok: true } }));
    const backend = createBackend({ modes: modesOf("preview"), fetch, storage: memoryStorage() });
    await expect(backend.invoke("vault_status")).rejects.toThrow("此操作需要应用或本机网页入口");
    expect(requests).toEqual([]);
  });
});

describe("hasAccess", () => {
  const cases = [
    { name: "web host with a token", kind: "web", stored: token, want: true },
    { name: "web host without one", kind: "web", stored: null, want: false },
    { name: "desktop", kind: "desktop", stored: null, want: true },
    { name: "preview", kind: "preview", stored: null, want: true },
  ] as const;
  it.each(cases)("$name", async ({ kind, stored, want }) => {
    const storage = memoryStorage(stored ? { [accessKey]: stored } : {});
    const { fetch, requests } = scriptedFetch(() => ({ status: 200, body: {} }));
    await expect(createBackend({ modes: modesOf(kind), fetch, storage }).hasAccess()).resolves.toBe(want);
    expect(requests).toEqual([]);
  });

  it("self host asks the sign-in service", async () => {
    const answers = [
      { status: 200, body: { user: { id: "u" } }, want: true },
      { status: 200, body: { user: null }, want: false },
      { status: 200, body: null, want: false },
      { status: 500, body: {}, want: "无法连接登录服务" },
    ];
    for (const { status, body, want } of answers) {
      const { fetch, requests } = scriptedFetch(() => ({ status, body }));
      const call = createBackend({ modes: modesOf("self"), fetch, storage: memoryStorage() }).hasAccess();
      if (typeof want === "string") await expect(call).rejects.toThrow(want);
      else await expect(call).resolves.toBe(want);
      expect(requests.map((r) => `${r.method} ${r.url}`)).toEqual(["GET /api/auth/get-session"]);
    }
  });
});

describe("the access token", () => {
  it("storeAccessToken trims", () => {
    const storage = memoryStorage();
    createBackend({ modes: modesOf("web"), fetch: globalThis.fetch, storage }).storeAccessToken(`  ${token}\n`);
    expect(storage.items.get(accessKey)).toBe(token);
  });

  const addresses = [
    { name: "moves the token and cuts the address", kind: "web", hash: `#access=${token}`, stored: token, replaced: "/" },
    { name: "decodes and keeps blanks", kind: "web", hash: "#x=1&access=%20a%2Bb+c", stored: " a+b c", replaced: "/" },
    { name: "no access parameter leaves all alone", kind: "web", hash: "#home", stored: undefined, replaced: undefined },
    { name: "not in preview", kind: "preview", hash: `#access=${token}`, stored: undefined, replaced: undefined },
  ] as const;
  it.each(addresses)("$name", ({ kind, hash, stored, replaced }) => {
    const storage = memoryStorage();
    const replaceState = vi.fn();
    takeAccessFromAddress(modesOf(kind), { hash, pathname: "/" }, { replaceState }, storage);
    expect(storage.items.get(accessKey)).toBe(stored);
    expect(replaceState.mock.calls.map((c) => c[2])).toEqual(replaced ? [replaced] : []);
  });
});
