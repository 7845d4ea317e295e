import { describe, expect, it, vi } from "vitest";
import { captureRequest, chatTransport, ModelProvider, msg, type ChatRequest } from "./chat";
import { CloudModelProvider } from "./cloud";
import { defaultAiConfig, type AiConfig } from "./config";
import { candidateEntities, existingLinks } from "./context";
import type { Backend, ModelEnvironment } from "./environment";
import type { MemorySnapshot } from "./memory";
import { parseModelJson, replyNotJson, replyTooLong } from "./modelJson";
import { capturePrompt, keepExistingLine, retryInstruction } from "./prompts";
import { providerFor } from "./providers";
import { entity, event, memory, relation } from "./testMemory";

const now = "2026-12-17T05:00:00.000Z";
const ollama: AiConfig = { kind: "ollama", baseUrl: "http://127.0.0.1:11434", model: "m", apiKey: "", responseFormat: "json_object" };

function environment(overrides: Partial<ModelEnvironment> = {}): ModelEnvironment {
  return {
    backend: null,
    fetch: vi.fn(async () => {
      throw new Error("no network in this test");
    }),
    chatTimeoutMs: 180_000,
    healthTimeoutMs: 5_000,
    newRequestId: () => crypto.randomUUID(),
    ...overrides,
  };
}

/** A transport that answers the scripted replies in turn and records every request. */
function scripted(...replies: (string | Error)[]) {
  const requests: ChatRequest[] = [];
  const transport = async (request: ChatRequest) => {
    requests.push(structuredClone(request));
    const reply = replies.shift();
    if (reply === undefined) throw new Error("unexpected request");
    if (reply instanceof Error) throw reply;
    return reply;
  };
  return { requests, transport };
}

const reply = (value: unknown) => JSON.stringify(value);
const lists = { entitiesToCreate: [], entitiesToUpdate: [], relationsToCreate: [], eventsToCreate: [], uncertainty: [] };
const beta = { ref: "b", name: "Beta", type: "Server", status: "ACTIVE", attributes: {}, notes: "" };

describe("reading a model reply", () => {
  it.each([
    ["a think block and a json fence", '<think>\n{"not": "this"}\n</think>\n```JSON\n{"a":1}\n```  ', { a: 1 }],
    ["two think blocks", "<think>x</think>[1]<think>y</think>", [1]],
    ["a bare fence", "```\n[true]\n```", [true]],
    ["plain JSON with white space", '  {"a":"b"}\n', { a: "b" }],
    ["an opening tag inside a think block", "<think><think>x</think>[3]", [3]],
    ["99,000 white-space characters before the closing fence", `\`\`\`json\n{"a":1}${" \n\t".repeat(33_000)}\`\`\``, { a: 1 }],
    ["99,000 white-space characters inside the value", `{"a":${" ".repeat(99_000)}2}`, { a: 2 }],
    ["a closing fence and then white space", "[4]\n```\n\n", [4]],
  ])("parses %s", (_name, text, value) => {
    expect(parseModelJson(text)).toEqual(value);
  });

  it.each([
    ["100,001 characters, before any parsing", `"${"x".repeat(99_999)}"`, replyTooLong],
    ["text that is not JSON", "这是提案", replyNotJson],
    ["an unclosed think block", "<think>{}", replyNotJson],
    ["an unclosed think block after a closed one", "<think>a</think><think>[2]", replyNotJson],
    ["14,000 unclosed think tags", `${"<think>".repeat(14_000)}[1]`, replyNotJson],
    ["a fence in the middle of white space", `[1]${" ".repeat(50_000)}\`\`\`${" ".repeat(40_000)}x`, replyNotJson],
  ])("refuses %s", (_name, text, message) => {
    expect(() => parseModelJson(text)).toThrow(new Error(message));
  });

  it("accepts exactly 100,000 characters", () => {
    expect(parseModelJson(`"${"x".repeat(99_998)}"`)).toHaveLength(99_998);
  });
});

describe("a capture request", () => {
  const messages = (raw: string, snapshot: MemorySnapshot = memory()) => {
    const request = captureRequest(ollama, raw, { snapshot, now });
    const [system, user] = request.messages;
    return { request, system: system.content, context: JSON.parse(user.content), user: user.content };
  };

  it("without removal or retire words and naming nothing: the capture prompt and empty entities", () => {
    const { request, system, user } = messages("新买了一台 Beta 服务器");
    expect(system).toBe(`${capturePrompt}\nCurrent time: ${now}\nJSON Schema: ${JSON.stringify(request.schema)}`);
    expect(user).toBe('{"input":"新买了一台 Beta 服务器","existingEntities":[]}');
    expect(request.messages.map((m) => m.role)).toEqual(["system", "user"]);
  });

  it("naming a stored entity adds the keep-existing line", () => {
    const { system, context } = messages("Old SIM 月费涨到 12 元");
    expect(system.startsWith(`${capturePrompt}\n${keepExistingLine}\nCurrent time: `)).toBe(true);
    // "old" and "sim" both name Old SIM; "sim" alone names New SIM.
    expect(context.existingEntities).toEqual([
      { id: "e-old", name: "Old SIM", type: "Phone / SIM", status: "ACTIVE" },
      { id: "e-new", name: "New SIM", type: "Phone / SIM", status: "ACTIVE" },
    ]);
  });

  it("with removal words and no stored match: the link keys present and empty", () => {
    const { user } = messages("删除 Gamma");
    expect(user).toBe('{"input":"删除 Gamma","existingEntities":[],"existingRelations":[],"existingEvents":[]}');
  });

  it("放弃 with a stored name: the edit prompt with the deactivate example and no removal lists", () => {
    const { request, system } = messages("放弃 Old SIM");
    expect(system).toContain("完整停用并新增示例");
    const sent = JSON.stringify(request.schema);
    expect(sent).not.toContain("entitiesToDelete");
    expect(sent).not.toContain("attributesToRemove");
  });

  it("retire words without a candidate keep the capture prompt", () => {
    expect(messages("放弃 Gamma").system.startsWith(`${capturePrompt}\nCurrent time: `)).toBe(true);
  });

  it("deleting an attribute: field example only, field keys, removal lists required", () => {
    const { request, system, context } = messages("删除 Old SIM 的月费属性");
    expect(system).toContain("字段示例");
    expect(system).not.toContain("提醒示例");
    expect(system).not.toContain("完整增删示例");
    expect(context.existingEntities[0].fieldKeys).toEqual(["monthly_cost", "region"]);
    expect(context.existingEvents).toEqual([{ id: "ev-review", entityRef: "e-old", type: "REVIEW", dueAt: "2027-08" }]);
    expect(request.schema.required).toEqual([
      "entitiesToCreate",
      "entitiesToUpdate",
      "relationsToCreate",
      "eventsToCreate",
      "uncertainty",
      "entitiesToDelete",
      "relationsToDelete",
      "eventsToDelete",
    ]);
  });
});

describe("the memory a model is shown", () => {
  it("ranks by score, keeps snapshot order on ties and leaves out a thirteenth match", () => {
    const entities = Array.from({ length: 13 }, (_, i) => entity(`s${i}`, `node${i} box`, "Server"));
    entities.push(entity("best", "alpha node box", "Server"));
    const snapshot = { entities, relations: [], events: [] };
    const ids = candidateEntities("alpha node box 的配置", snapshot).map((c) => c.id);
    expect(ids).toEqual(["best", ...Array.from({ length: 11 }, (_, i) => `s${i}`)]);
  });

  it("counts a repeated token each time, and a token containing the name", () => {
    const snapshot = { entities: [entity("a", "box", "Server"), entity("b", "mailbox two", "Server")], relations: [], events: [] };
    expect(candidateEntities("mailbox mailbox two", snapshot).map((c) => c.id)).toEqual(["b", "a"]);
  });

  it("never shows a SECRET entity, field or relation, nor the SECRET entity's links", () => {
    const snapshot: MemorySnapshot = {
      entities: [
        entity("a", "Alpha Box", "Server", { fields: [{ key: "ip", privacy: "PRIVATE" }, { key: "root_pw_ref", privacy: "SECRET" }] }),
        entity("b", "Beta Box", "Server"),
        entity("s", "Secret Box", "Server", { privacy: "SECRET" }),
      ],
      relations: [relation("r1", "a", "USES", "b"), relation("r2", "a", "DEPENDS_ON", "b", "SECRET"), relation("r3", "a", "USES", "s")],
      events: [event("v1", "a", "REVIEW"), event("v2", "s", "REVIEW", "2027")],
    };
    const text = "解除 Alpha Box、Beta Box 与 Secret Box 的关联";
    expect(candidateEntities(text, snapshot)).toEqual([
      { id: "a", name: "Alpha Box", type: "Server", status: "ACTIVE", fieldKeys: ["ip"] },
      { id: "b", name: "Beta Box", type: "Server", status: "ACTIVE", fieldKeys: [] },
    ]);
    expect(existingLinks(text, snapshot)).toEqual({
      existingRelations: [{ id: "r1", from: "a", to: "b", type: "USES" }],
      existingEvents: [{ id: "v1", entityRef: "a", type: "REVIEW", dueAt: "" }],
    });
  });
});

describe("parseCapture", () => {
  const raw = "新买了一台 Beta 服务器，2027 年 8 月到期";
  const parse = (transport: (r: ChatRequest) => Promise<string>, text = raw, snapshot = memory()) =>
    new ModelProvider(ollama, transport, environment()).parseCapture(text, { snapshot, now });

  it("repairs a reply: evidence and precision filled, placeholders and dangling relations dropped", async () => {
    const { transport, requests } = scripted(
      reply({
        ...lists,
        entitiesToCreate: [{ ...beta, evidence: "model wrote this", attributes: { region: "未知", carrier: " N/A ", account_count: 3 } }],
        relationsToCreate: [{ from: "b", to: "nowhere", type: "USES", note: "" }],
        eventsToCreate: [{ entityRef: "b", type: "EXPIRY", dueAt: "2027-08", policy: "MANUAL", note: "" }],
      }),
    );
    const proposal = await parse(transport);
    expect(requests).toHaveLength(1);
    expect(proposal.entitiesToCreate[0].evidence).toBe(raw);
    expect(proposal.entitiesToCreate[0].attributes).toEqual({ account_count: 3 });
    expect(proposal.eventsToCreate[0]).toMatchObject({ precision: "month", evidence: raw });
    expect(proposal.relationsToCreate).toEqual([]);
    expect(proposal.uncertainty).toEqual([
      "Beta 的地区未提供，本次不更改它。",
      "Beta 的服务商未提供，本次不更改它。",
      "提到了多个账号；这里只整理可辨认的身份，其余账号可以以后补充。",
      "1 条关联缺少可辨认的对象，暂不建立。请补充具体账号或资产名称。",
    ]);
  });

  it("keeps a placeholder value the user wrote", async () => {
    const text = "Beta 服务器的地区未知";
    const { transport } = scripted(reply({ ...lists, entitiesToCreate: [{ ...beta, attributes: { region: "未知" } }] }));
    const proposal = await parse(transport, text);
    expect(proposal.entitiesToCreate[0].attributes).toEqual({ region: "未知" });
    expect(proposal.uncertainty).toEqual([]);
  });

  it("retries once with exactly three messages, then gives the final message", async () => {
    const first = reply({ ...lists, entitiesToCreate: [{ ...beta, colour: "red" }] });
    const { transport, requests } = scripted(first, reply([]));
    await expect(parse(transport)).rejects.toThrow(new Error("模型提案仍不完整或引用无效，原文已保留，请重试或补充描述"));
    expect(requests).toHaveLength(2);
    expect(requests[1].messages).toHaveLength(3);
    expect(requests[1].messages.slice(0, 2)).toEqual(requests[0].messages);
    expect(requests[1].schema).toEqual(requests[0].schema);
    const retry = requests[1].messages[2];
    expect(retry.role).toBe("user");
    const object = JSON.parse(retry.content);
    expect(Object.keys(object)).toEqual(["validationIssue", "previousProposal", "instruction"]);
    expect(object.validationIssue).toContain("entitiesToCreate[0]");
    expect(object.previousProposal).toBe(first);
    expect(object.instruction).toBe(retryInstruction);
    expect(retry.content).toBe(JSON.stringify(object));
  });

  it("a second attempt that passes is the answer", async () => {
    const { transport, requests } = scripted("[]", reply({ ...lists, entitiesToCreate: [beta] }));
    const proposal = await parse(transport);
    expect(JSON.parse(requests[1].messages[2].content).validationIssue).toBe(msg.notAnObject);
    expect(proposal.entitiesToCreate[0].name).toBe("Beta");
  });

  it("cuts the issue and the previous reply, never inside a surrogate pair", async () => {
    const long = `${"😀".repeat(6_000)}`;
    const { transport, requests } = scripted(long, long);
    await expect(parse(transport)).rejects.toThrow(msg.finalFailure);
    const object = JSON.parse(requests[1].messages[2].content);
    expect(object.previousProposal).toBe("😀".repeat(5_000));
  });

  it("an event whose month has one digit gets precision unknown and fails the date check", async () => {
    const bad = reply({ ...lists, entitiesToCreate: [beta], eventsToCreate: [{ entityRef: "b", type: "EXPIRY", dueAt: "2027-8", policy: "MANUAL", note: "" }] });
    const { transport, requests } = scripted(bad, bad);
    await expect(parse(transport)).rejects.toThrow(msg.finalFailure);
    expect(JSON.parse(requests[1].messages[2].content).validationIssue).toBe("日期必须保留原文精度，不能猜测具体日期");
  });

  it("does not retry a failure of the transport itself", async () => {
    const { transport, requests } = scripted(new Error("无法连接模型；请在设置中准备模型或检查连接"), reply(lists));
    await expect(parse(transport)).rejects.toThrow(new Error("无法连接模型；请在设置中准备模型或检查连接"));
    expect(requests).toHaveLength(1);
  });

  it("a transport failure on the second attempt ends it with that failure", async () => {
    const { transport } = scripted("[]", new Error("模型响应超时，原文已保留"));
    await expect(parse(transport)).rejects.toThrow(new Error("模型响应超时，原文已保留"));
  });
});

describe("parseQuery", () => {
  it("sends the query prompt with its schema and reads the answer strictly", async () => {
    const { transport, requests } = scripted('```json\n{"search":"Beta","region":"JP"}\n```', '{"search":"","region":"FR"}');
    const provider = new ModelProvider(ollama, transport, environment());
    expect(await provider.parseQuery("日本的 Beta")).toEqual({ search: "Beta", region: "JP" });
    const schema =
      '{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{"search":{"type":"string","maxLength":500},"region":{"type":"string","enum":["","US","JP","CN","HK","TW"]}},"required":["search","region"],"additionalProperties":false}';
    expect(JSON.stringify(requests[0].schema)).toBe(schema);
    expect(requests[0].messages[0].content.endsWith(`。 Schema: ${schema}`)).toBe(true);
    expect(requests[0].messages[1]).toEqual({ role: "user", content: "日本的 Beta" });
    await expect(provider.parseQuery("法国")).rejects.toThrow("region");
  });
});

describe("the chat transport", () => {
  const messages = [
    { role: "system" as const, content: "s" },
    { role: "user" as const, content: "u" },
  ];
  const schema = { type: "object" };
  const options =
    '{"temperature":0,"seed":42,"num_ctx":4096,"num_predict":1536,"num_thread":8,"repeat_penalty":1,"presence_penalty":0}';
  const base = '"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]';

  function recordingFetch(status: number, body: string) {
    const calls: { url: string; init: RequestInit }[] = [];
    const fetch = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
      calls.push({ url: String(url), init: init ?? {} });
      return new Response(body, { status });
    });
    return { calls, fetch: fetch as unknown as typeof globalThis.fetch };
  }

  it.each([
    ["ollama", "json_object", "http://127.0.0.1:11434/", "http://127.0.0.1:11434/api/chat", `{${base},"format":"json","stream":false,"think":false,"keep_alive":"10m","options":${options}}`],
    ["ollama", "json_schema", "http://localhost:11434", "http://localhost:11434/api/chat", `{${base},"format":{"type":"object"},"stream":false,"think":false,"keep_alive":"10m","options":${options}}`],
    ["local", "prompt", "http://[::1]:11435", "http://[::1]:11435/api/chat", `{${base},"stream":false,"think":false,"keep_alive":"10m","options":${options}}`],
    ["openai-compatible", "json_schema", "https://models.example.com/v1/", "https://models.example.com/v1/chat/completions", `{${base},"temperature":0.1,"max_tokens":3072,"stream":false,"response_format":{"type":"json_schema","json_schema":{"name":"nivar_proposal","strict":false,"schema":{"type":"object"}}}}`],
    ["openai-compatible", "json_object", "https://models.example.com/v1", "https://models.example.com/v1/chat/completions", `{${base},"temperature":0.1,"max_tokens":3072,"stream":false,"response_format":{"type":"json_object"}}`],
    ["openai-compatible", "prompt", "https://models.example.com", "https://models.example.com/chat/completions", `{${base},"temperature":0.1,"max_tokens":3072,"stream":false}`],
  ])("%s with %s posts the golden body", async (kind, responseFormat, baseUrl, url, body) => {
    const openai = kind === "openai-compatible";
    const answer = openai ? { choices: [{ message: { content: "{}" } }] } : { message: { content: "{}" } };
    const { calls, fetch } = recordingFetch(200, JSON.stringify(answer));
    const config = { kind, baseUrl, model: "m", apiKey: openai ? "k-123" : "", responseFormat };
    expect(await chatTransport({ config, messages, schema }, environment({ fetch }))).toBe("{}");
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe(url);
    expect(calls[0].init.method).toBe("POST");
    expect(calls[0].init.body).toBe(body);
    const headers = calls[0].init.headers as Record<string, string>;
    expect(headers["Content-Type"]).toBe("application/json");
    expect(headers.Authorization).toBe(openai ? "Bearer k-123" : undefined);
  });

  it.each([
    "http://192.0.2.10:11434",
    "http://models.example.com",
    "https://user:pw@models.example.com",
    "https://models.example.com/v1?key=x",
    "https://models.example.com/v1?",
    "https://models.example.com/#x",
    "ftp://127.0.0.1",
    "127.0.0.1:11434",
    "",
  ])("refuses %j before sending anything", async (baseUrl) => {
    const { calls, fetch } = recordingFetch(200, "{}");
    const env = environment({ fetch });
    await expect(chatTransport({ config: { ...ollama, baseUrl }, messages, schema }, env)).rejects.toThrow(
      new Error("远程模型需使用 HTTPS；本机模型可使用 HTTP"),
    );
    expect(await new ModelProvider({ ...ollama, baseUrl }, undefined, env).healthCheck()).toBe(false);
    expect(calls).toHaveLength(0);
  });

  it.each([
    [500, '{"error":"boom"}', "模型返回 HTTP 500，原文已保留"],
    [200, '{"message":{"content":7}}', "模型没有返回文本提案"],
    [200, '{"message":{}}', "模型没有返回文本提案"],
    [200, "null", "模型没有返回文本提案"],
  ])("status %i with %s fails with %j", async (status, body, message) => {
    const { fetch } = recordingFetch(status, body);
    await expect(chatTransport({ config: ollama, messages, schema }, environment({ fetch }))).rejects.toThrow(new Error(message));
  });

  it("refuses a key that a header cannot carry before sending anything", async () => {
    const { calls, fetch } = recordingFetch(200, "{}");
    const config = { ...ollama, apiKey: "k\r\nX-Other: 1" };
    await expect(chatTransport({ config, messages, schema }, environment({ fetch }))).rejects.toThrow(new Error("模型配置无效"));
    expect(await new ModelProvider(config, undefined, environment({ fetch })).healthCheck()).toBe(false);
    expect(calls).toHaveLength(0);
  });

  it("fails with the reader's error on a reply that is not JSON", async () => {
    const { fetch } = recordingFetch(200, "<html>");
    const failure = chatTransport({ config: ollama, messages, schema }, environment({ fetch }));
    await expect(failure).rejects.toThrow(/JSON/);
  });

  it("gives up after its time limit", async () => {
    const fetch = ((_url: string, init: RequestInit) =>
      new Promise((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(new Error("aborted"))))) as unknown as typeof globalThis.fetch;
    const env = environment({ fetch, chatTimeoutMs: 20 });
    await expect(chatTransport({ config: ollama, messages, schema }, env)).rejects.toThrow(new Error(msg.timeout));
  });

  it("goes through ai_chat when there is a back end", async () => {
    const invoke = vi.fn(async () => "reply text");
    const env = environment({ backend: { invoke } });
    const request = { config: ollama, messages, schema };
    expect(await chatTransport(request, env)).toBe("reply text");
    expect(invoke).toHaveBeenCalledWith("ai_chat", { request });
    expect(env.fetch).not.toHaveBeenCalled();
  });

  it("passes a back-end failure on unchanged", async () => {
    const backend: Backend = { invoke: async () => Promise.reject(new Error("Vault 已锁定")) };
    await expect(chatTransport({ config: ollama, messages, schema }, environment({ backend }))).rejects.toThrow("Vault 已锁定");
  });
});

describe("health check", () => {
  const check = (config: AiConfig, status: number, body: string) => {
    const fetch = vi.fn(async () => new Response(body, { status }));
    const env = environment({ fetch: fetch as unknown as typeof globalThis.fetch });
    return { result: new ModelProvider(config, undefined, env).healthCheck(), fetch };
  };
  const openai = { ...ollama, kind: "openai-compatible", baseUrl: "https://models.example.com/v1/", apiKey: "k" };

  it.each([
    [ollama, 200, '{"models":[{"name":"x"},{"name":"m"}]}', true],
    [ollama, 200, '{"models":[{"name":"x"}]}', false],
    [ollama, 404, '{"models":[{"name":"m"}]}', false],
    [ollama, 200, "not json", false],
    [openai, 200, '{"data":[{"id":"m"}]}', true],
    [openai, 200, '{"models":[{"name":"m"}]}', false],
  ])("%#: %s", async (config, status, body, expected) => {
    expect(await check(config, status, body).result).toBe(expected);
  });

  it("asks the model list with the key", async () => {
    const { result, fetch } = check(openai, 200, '{"data":[]}');
    await result;
    expect(fetch).toHaveBeenCalledWith("https://models.example.com/v1/models", expect.objectContaining({ method: "GET", headers: { Authorization: "Bearer k" } }));
  });

  it("asks ai_health with a back end", async () => {
    const invoke = vi.fn(async () => true);
    expect(await new ModelProvider(ollama, undefined, environment({ backend: { invoke } })).healthCheck()).toBe(true);
    expect(invoke).toHaveBeenCalledWith("ai_health", { config: ollama });
  });
});

describe("providerFor", () => {
  it("forces JSON-object replies for the local kind and leaves the others alone", () => {
    const env = environment();
    const local = providerFor({ ...defaultAiConfig, responseFormat: "prompt" }, undefined, env) as ModelProvider;
    expect(local.config.responseFormat).toBe("json_object");
    const schemaKind = providerFor({ ...ollama, responseFormat: "json_schema" }, undefined, env) as ModelProvider;
    expect(schemaKind.config.responseFormat).toBe("json_schema");
    expect(providerFor({ ...ollama, kind: "cloud" }, undefined, env)).toBeInstanceOf(CloudModelProvider);
  });

  it("starts a local configuration from the default", () => {
    expect(defaultAiConfig).toEqual({
      kind: "local",
      baseUrl: "http://127.0.0.1:11435",
      model: "qwen3.5:4b-q4_K_M",
      apiKey: "",
      responseFormat: "json_object",
    });
  });
});
