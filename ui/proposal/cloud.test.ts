import { afterEach, describe, expect, it, vi } from "vitest";
import { callCloudAi, clearCloudRequestCache, CloudModelProvider, msg, rejectSecrets } from "./cloud";
import type { Backend, ModelEnvironment } from "./environment";
import { entity, memory } from "./testMemory";

const now = "2026-12-17T05:00:00.000Z";
let ids = 0;

function environment(backend: Backend | null): ModelEnvironment {
  return {
    backend,
    fetch: vi.fn() as unknown as typeof fetch,
    chatTimeoutMs: 180_000,
    healthTimeoutMs: 5_000,
    newRequestId: () => `00000000-0000-4000-8000-${String(++ids).padStart(12, "0")}`,
  };
}

/** A back end whose cloud_request answers the scripted results in turn and records every call. */
function cloud(...answers: (unknown | Error | string)[]) {
  const calls: { command: string; args?: Record<string, unknown> }[] = [];
  const backend: Backend = {
    invoke: async (command, args) => {
      calls.push({ command, args: structuredClone(args) });
      const answer = answers.shift();
      if (answer instanceof Error || typeof answer === "string") throw answer;
      return answer;
    },
  };
  return { calls, backend, env: environment(backend) };
}

const lists = { entitiesToCreate: [], entitiesToUpdate: [], relationsToCreate: [], eventsToCreate: [], uncertainty: [] };

afterEach(() => clearCloudRequestCache());

describe("rejectSecrets", () => {
  const digits = (n: number) => "1234567890".repeat(2).slice(0, n);
  it.each([
    ["16 digits", `卡号 ${digits(16)}`, true],
    ["16 digits right after CJK text", `卡号${digits(16)}`, true],
    ["13 digits", digits(13), true],
    ["19 digits", `${digits(19)}。`, true],
    ["12 digits", digits(12), false],
    ["20 digits", digits(20), false],
    ["16 digits inside a word", `order${digits(16)}`, false],
    ["16 digits after _", `_${digits(16)}`, false],
    ["the last four digits", "卡号后四位 4242", false],
    ["a Bearer credential of 15", `Authorization: Bearer ${"a".repeat(15)}`, false],
    ["a Bearer credential of 16", `Authorization: Bearer ${"a".repeat(16)}`, true],
    ["bearer in lower case", `bearer\t${"a".repeat(16)}`, true],
    ["Bearer inside a word", `xBearer ${"a".repeat(16)}`, false],
    ["密码：x", "Old SIM 密码：x", true],
    ["密码 = x", "密码 = x", true],
    ["密码 without a value", "密码：", false],
    ["密码 without a sign", "密码在密码库里", false],
    ["api_key=…", "api_key=abc", true],
    ["API-Key: …", "API-Key: abc", true],
    ["api key：…", "api key：abc", true],
    ["apikey = …", "apikey = abc", true],
    ["PASSWORD=", "PASSWORD=hunter2", true],
    ["token: …", "token: abc", true],
    ["CVV …", "cvv:123", true],
    ["a private-key header", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn", true],
    ["a bare private-key header", "-----BEGIN PRIVATE KEY-----", true],
    ["a lower-case private-key header", "-----begin rsa private key-----", true],
    ["a public-key header", "-----BEGIN PUBLIC KEY-----", false],
    ["an AI-service key", `key sk-${"a".repeat(16)}`, true],
    ["an AI-service key too short", `key sk-${"a".repeat(15)}`, false],
    ["sk- inside a word", `task-${"a".repeat(16)}`, false],
    ["a code-hosting token", `ghp_${"A".repeat(20)}`, true],
    ["a code-hosting token of another kind", `GHS_${"A".repeat(20)}`, true],
    ["a code-hosting token too short", `ghp_${"A".repeat(19)}`, false],
    ["plain text", "Old SIM 是我的日本备用号码，每月十元", false],
  ])("%s: refused %s", (_name, text, refused) => {
    if (refused) expect(() => rejectSecrets(text)).toThrow(new Error(msg.secretFound));
    else expect(() => rejectSecrets(text)).not.toThrow();
  });
});

describe("callCloudAi", () => {
  const request = (text: string, time = now) => ({ kind: "capture" as const, text, now: time, entities: [], relations: [], events: [] });

  it("sends the strict body, keys in order and text trimmed", async () => {
    const { calls, env } = cloud({ result: 1 });
    expect(await callCloudAi(request("  Beta 服务器 "), env)).toBe(1);
    expect(calls[0].command).toBe("cloud_request");
    expect(calls[0].args?.path).toBe("/api/account/ai");
    expect(JSON.stringify(calls[0].args?.body)).toBe(
      `{"requestId":"00000000-0000-4000-8000-${String(ids).padStart(12, "0")}","kind":"capture","text":"Beta 服务器","now":"${now}","entities":[],"relations":[],"events":[]}`,
    );
  });

  it("reuses one request id and time for a failed request tried again, a new one after success or a reset", async () => {
    const { calls, env } = cloud("云连接中断；重试相同请求不会重复扣费", { result: 1 }, { result: 2 }, new Error("未知命令"), { result: 3 });
    await expect(callCloudAi(request("Beta"), env)).rejects.toThrow(new Error("云连接中断；重试相同请求不会重复扣费"));
    await callCloudAi(request("Beta", "2026-12-17T06:00:00.000Z"), env);
    await callCloudAi(request("Beta"), env);
    await expect(callCloudAi(request("Beta"), env)).rejects.toThrow(new Error("云请求失败，请重试。"));
    clearCloudRequestCache();
    await callCloudAi(request("Beta"), env);
    const bodies = calls.map((c) => c.args?.body as { requestId: string; now: string });
    expect(bodies[1]).toEqual(bodies[0]);
    expect(bodies[1].now).toBe(now);
    expect(bodies[2].requestId).not.toBe(bodies[1].requestId);
    expect(bodies[4].requestId).not.toBe(bodies[3].requestId);
  });

  it("refuses a secret before any back-end call", async () => {
    const { calls, env } = cloud({ result: 1 });
    await expect(callCloudAi(request("密码：hunter2"), env)).rejects.toThrow(msg.secretFound);
    expect(calls).toHaveLength(0);
  });

  it("caches nothing when the request does not read", async () => {
    const { calls, env } = cloud({ result: 1 });
    await expect(callCloudAi(request("   "), env)).rejects.toThrow("text");
    await expect(callCloudAi(request("x", "2026-12-17T05:00:00+08:00"), env)).rejects.toThrow("now");
    expect(calls).toHaveLength(0);
  });
});

describe("the cloud provider", () => {
  const snapshot = memory();

  it("sends relations and events only with removal intent, and every candidate with field keys", async () => {
    const { calls, env } = cloud(new Error("x"), new Error("x"));
    const provider = new CloudModelProvider(env);
    await expect(provider.parseCapture("Old SIM 月费 12 元", { snapshot, now })).rejects.toThrow();
    await expect(provider.parseCapture("取消 Old SIM 的复查提醒", { snapshot, now })).rejects.toThrow();
    const [plain, removal] = calls.map((c) => c.args?.body as Record<string, unknown>);
    expect(plain.entities).toEqual([
      { id: "e-old", name: "Old SIM", type: "Phone / SIM", status: "ACTIVE", fieldKeys: [] },
      { id: "e-new", name: "New SIM", type: "Phone / SIM", status: "ACTIVE", fieldKeys: [] },
    ]);
    expect(plain.relations).toEqual([]);
    expect(plain.events).toEqual([]);
    expect((removal.entities as { fieldKeys: string[] }[])[0].fieldKeys).toEqual(["monthly_cost", "region"]);
    expect(removal.events).toEqual([{ id: "ev-review", entityRef: "e-old", type: "REVIEW", dueAt: "2027-08" }]);
  });

  it("answers the cloud's proposal once it reads and validates", async () => {
    const raw = "Beta 服务器";
    const beta = { ref: "b", name: "Beta", type: "Server", status: "ACTIVE", attributes: {}, notes: "", evidence: raw };
    const { env } = cloud({ result: { ...lists, entitiesToCreate: [beta] } });
    const proposal = await new CloudModelProvider(env).parseCapture(raw, { snapshot, now });
    expect(proposal.entitiesToCreate).toEqual([beta]);
  });

  it("refuses a proposal whose evidence the user never wrote, with no retry and no repair", async () => {
    const beta = { ref: "b", name: "Beta", type: "Server", status: "ACTIVE", attributes: {}, notes: "", evidence: "Gamma" };
    const { calls, env } = cloud({ result: { ...lists, entitiesToCreate: [beta] } });
    await expect(new CloudModelProvider(env).parseCapture("Beta 服务器", { snapshot, now })).rejects.toThrow(
      new Error("提案缺少原文依据，请重试"),
    );
    expect(calls).toHaveLength(1);
  });

  it("refuses a candidate over the cloud's limits before sending", async () => {
    const long = { entities: [entity("x".repeat(101), "Beta", "Server")], relations: [], events: [] };
    const { calls, env } = cloud();
    await expect(new CloudModelProvider(env).parseCapture("Beta", { snapshot: long, now })).rejects.toThrow("id");
    expect(calls).toHaveLength(0);
  });

  it("reads a query interpretation strictly", async () => {
    const { calls, env } = cloud({ result: { search: "Beta", region: "JP" } }, { result: { search: "Beta" } });
    const provider = new CloudModelProvider(env);
    expect(await provider.parseQuery("日本的 Beta")).toEqual({ search: "Beta", region: "JP" });
    await expect(provider.parseQuery("Beta")).rejects.toThrow("region");
    expect(calls[0].args?.body).toMatchObject({ kind: "query", text: "日本的 Beta", entities: [], relations: [], events: [] });
  });

  it("is healthy when the cloud offers its service and the desktop is signed in", async () => {
    for (const [features, status, healthy] of [
      [{ cloud: true }, { connected: true }, true],
      [{ cloud: false }, { connected: true }, false],
      [{ cloud: true }, { connected: false }, false],
    ] as const) {
      const invoke = vi.fn(async (command: string) => (command === "cloud_status" ? status : features));
      expect(await new CloudModelProvider(environment({ invoke })).healthCheck()).toBe(healthy);
      expect(invoke.mock.calls.map((c) => c[0])).toEqual(["cloud_request", "cloud_status"]);
    }
  });

  it("in preview mode is unhealthy and parses nothing", async () => {
    const provider = new CloudModelProvider(environment(null));
    expect(await provider.healthCheck()).toBe(false);
    await expect(provider.parseCapture("Beta", { snapshot, now })).rejects.toThrow(new Error("官网云服务请在桌面版使用"));
    await expect(provider.parseQuery("Beta")).rejects.toThrow(new Error("官网云服务请在桌面版使用"));
  });
});
