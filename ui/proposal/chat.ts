// The chat-model client: turns the raw text of one capture into a validated
// proposal, and a question into a search filter, by asking the configured
// chat model, either through the back end's `ai_chat` command or, in preview
// mode, directly over HTTP. It owns the messages, the JSON Schema sent with
// them, the repair of a reply and the one retry with the validation issue.
//
// A provider keeps nothing between calls but its configuration and
// transport; every operation awaits one request at a time. Nothing SECRET
// ever enters a request (see context.ts).
import "./zodSetup";
import * as z from "zod";
import type { AiConfig } from "./config";
import { candidateEntities, existingLinks } from "./context";
import { failureText, pageEnvironment, type ModelEnvironment } from "./environment";
import { hasRemovalIntent, wordMatcher } from "./intent";
import { attributeLabel } from "./lists";
import { accessible, type MemorySnapshot } from "./memory";
import { cutText, parseModelJson } from "./modelJson";
import { capturePrompt, editPrompt, keepExistingLine, queryPrompt, retryInstruction } from "./prompts";
import { precisionOf, validateProposal } from "./rules";
import { captureSchema, readProposal, readStrict, text, type JsonObject, type Proposal } from "./schema";
import { retireWords } from "./words";

export interface ChatMessage {
  role: "system" | "user";
  content: string;
}

export interface ChatRequest {
  config: AiConfig;
  messages: ChatMessage[];
  schema: JsonObject;
}

/** Sends one chat request and answers the model's reply text. */
export type ChatTransport = (request: ChatRequest) => Promise<string>;

export const msg = {
  notAnObject: "提案应为 JSON 对象",
  finalFailure: "模型提案仍不完整或引用无效，原文已保留，请重试或补充描述",
  httpsRequired: "远程模型需使用 HTTPS；本机模型可使用 HTTP",
  noText: "模型没有返回文本提案",
  // The direct transport speaks as the back end's does when the model
  // server is out of reach or too slow.
  unreachable: "无法连接模型；请在设置中准备模型或检查连接",
  // A key that a header cannot carry is refused before anything is sent.
  configInvalid: "模型配置无效",
  timeout: "模型响应超时，原文已保留",
} as const;

export const httpStatusFailure = (status: number) => `模型返回 HTTP ${status}，原文已保留`;

/** What a question typed in the Memory view asks for. */
export const queryInterpretationSchema = z.strictObject({
  search: text(500),
  region: z.enum(["", "US", "JP", "CN", "HK", "TW"]),
});
export type QueryInterpretation = z.output<typeof queryInterpretationSchema>;

export function queryJsonSchema(): JsonObject {
  return z.toJSONSchema(queryInterpretationSchema, { target: "draft-2020-12" }) as JsonObject;
}

export interface CaptureContext {
  snapshot: MemorySnapshot;
  /** The current time, ISO 8601 UTC with milliseconds and "Z". */
  now: string;
}

/** The three operations every model provider offers. */
export interface Provider {
  healthCheck(): Promise<boolean>;
  parseCapture(rawText: string, context: CaptureContext): Promise<Proposal>;
  parseQuery(question: string): Promise<QueryInterpretation>;
}

// ---------------------------------------------------------------------------
// Transport

const loopbackHosts = new Set(["localhost", "127.0.0.1", "[::1]"]);

/**
 * The model server's address as it will be used, when it passes the back
 * end's address rule: an absolute http(s) URL with a host and without user
 * name, password, query or fragment, https unless the host is loopback.
 */
export function checkedModelUrl(baseUrl: string): URL | null {
  let url: URL;
  try {
    url = new URL(baseUrl);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" && !(url.protocol === "http:" && loopbackHosts.has(url.hostname))) return null;
  if (url.hostname === "" || url.username !== "" || url.password !== "") return null;
  // An empty query or fragment ("…/?") still shows in href.
  if (url.href.includes("?") || url.href.includes("#")) return null;
  return url;
}

function endpoint(url: URL, path: string): string {
  return url.href.replace(/\/$/, "") + path;
}

function headers(config: AiConfig): Record<string, string> {
  const out: Record<string, string> = { "Content-Type": "application/json" };
  if (config.apiKey !== "") out.Authorization = `Bearer ${config.apiKey}`;
  return out;
}

/** The body of a direct chat request, keys in the order the model servers document. */
export function directChatBody(request: ChatRequest): Record<string, unknown> {
  const { config, messages, schema } = request;
  if (config.kind === "openai-compatible") {
    const body: Record<string, unknown> = { model: config.model, messages, temperature: 0.1, max_tokens: 3072, stream: false };
    if (config.responseFormat === "json_schema") {
      body.response_format = { type: "json_schema", json_schema: { name: "nivar_proposal", strict: false, schema } };
    } else if (config.responseFormat === "json_object") {
      body.response_format = { type: "json_object" };
    }
    return body;
  }
  const body: Record<string, unknown> = { model: config.model, messages };
  if (config.responseFormat === "json_object") body.format = "json";
  else if (config.responseFormat === "json_schema") body.format = schema;
  Object.assign(body, {
    stream: false,
    think: false,
    keep_alive: "10m",
    options: {
      temperature: 0,
      seed: 42,
      num_ctx: 4096,
      num_predict: 1536,
      num_thread: 8,
      repeat_penalty: 1,
      presence_penalty: 0,
    },
  });
  return body;
}

/** fetch with a time limit covering the body; answers the status and the body text. */
async function timedFetch(
  env: ModelEnvironment,
  url: string,
  init: RequestInit,
  timeoutMs: number,
): Promise<{ status: number; ok: boolean; text: string }> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const reply = await env.fetch(url, { ...init, signal: controller.signal });
    const text = await reply.text();
    return { status: reply.status, ok: reply.ok, text };
  } catch {
    throw new Error(controller.signal.aborted ? msg.timeout : msg.unreachable);
  } finally {
    clearTimeout(timer);
  }
}

const controlCharacter = /[\u0000-\u001f\u007f]/;

async function directChat(request: ChatRequest, env: ModelEnvironment): Promise<string> {
  const url = checkedModelUrl(request.config.baseUrl);
  if (url === null) throw new Error(msg.httpsRequired);
  if (controlCharacter.test(request.config.apiKey)) throw new Error(msg.configInvalid);
  const path = request.config.kind === "openai-compatible" ? "/chat/completions" : "/api/chat";
  const reply = await timedFetch(
    env,
    endpoint(url, path),
    { method: "POST", headers: headers(request.config), body: JSON.stringify(directChatBody(request)) },
    env.chatTimeoutMs,
  );
  if (!reply.ok) throw new Error(httpStatusFailure(reply.status));
  let value: unknown;
  try {
    value = JSON.parse(reply.text);
  } catch (error) {
    throw new Error(failureText(error));
  }
  const content =
    request.config.kind === "openai-compatible"
      ? (value as { choices?: { message?: { content?: unknown } }[] } | null)?.choices?.[0]?.message?.content
      : (value as { message?: { content?: unknown } } | null)?.message?.content;
  if (typeof content !== "string") throw new Error(msg.noText);
  return content;
}

/**
 * Sends one chat request: through the back end's `ai_chat` when there is
 * one, else straight to the model server after the address check (nothing
 * is sent to an address that fails it).
 */
export async function chatTransport(request: ChatRequest, env: ModelEnvironment = pageEnvironment()): Promise<string> {
  if (env.backend !== null) {
    const reply = await env.backend.invoke("ai_chat", { request });
    if (typeof reply !== "string") throw new Error(msg.noText);
    return reply;
  }
  return directChat(request, env);
}

async function directHealth(config: AiConfig, env: ModelEnvironment): Promise<boolean> {
  const url = checkedModelUrl(config.baseUrl);
  if (url === null || controlCharacter.test(config.apiKey)) return false;
  const openai = config.kind === "openai-compatible";
  try {
    const init: RequestInit = { method: "GET" };
    if (config.apiKey !== "") init.headers = { Authorization: `Bearer ${config.apiKey}` };
    const reply = await timedFetch(env, endpoint(url, openai ? "/models" : "/api/tags"), init, env.healthTimeoutMs);
    if (!reply.ok) return false;
    const value = JSON.parse(reply.text) as Record<string, unknown> | null;
    const list = openai ? value?.data : value?.models;
    if (!Array.isArray(list)) return false;
    return list.some((item) => item !== null && typeof item === "object" && item[openai ? "id" : "name"] === config.model);
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Reading a capture reply

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

const itemLists = [
  "entitiesToCreate",
  "entitiesToUpdate",
  "relationsToCreate",
  "eventsToCreate",
  "entitiesToDelete",
  "relationsToDelete",
  "eventsToDelete",
] as const;

const placeholders = new Set(["未知", "不详", "未提供", "未提及", "待补充", "unknown", "not provided", "not specified", "na", "n/a"]);

/**
 * A reply turned into a validated proposal: parsed, every item's evidence set
 * to the whole raw text, every event's precision computed from its due text,
 * read strictly, placeholder attributes the user never wrote dropped, a note
 * for several accounts, relations to unknown entities dropped, then
 * `validateProposal`.
 */
export function repairCaptureReply(reply: string, rawText: string, snapshot: MemorySnapshot): Proposal {
  const value = parseModelJson(reply);
  if (!isObject(value)) throw new Error(msg.notAnObject);
  for (const list of itemLists) {
    const items = value[list];
    if (!Array.isArray(items)) continue;
    for (const item of items) if (isObject(item)) item.evidence = rawText;
  }
  if (Array.isArray(value.eventsToCreate)) {
    for (const event of value.eventsToCreate) {
      if (isObject(event)) event.precision = precisionOf(typeof event.dueAt === "string" ? event.dueAt : "");
    }
  }
  const proposal = readProposal(value);

  // The raw text is searched once per placeholder, not once per attribute.
  const loweredRaw = rawText.toLowerCase();
  const unwritten = new Set([...placeholders].filter((form) => !loweredRaw.includes(form)));
  for (const entity of [...proposal.entitiesToCreate, ...proposal.entitiesToUpdate]) {
    for (const [key, attribute] of Object.entries(entity.attributes)) {
      if (typeof attribute !== "string") continue;
      const form = attribute.trim().toLowerCase();
      if (!unwritten.has(form)) continue;
      delete entity.attributes[key];
      proposal.uncertainty.push(`${entity.name} 的${attributeLabel(key)}未提供，本次不更改它。`);
    }
  }

  const severalAccounts = [...proposal.entitiesToCreate, ...proposal.entitiesToUpdate].some((entity) => {
    const count = entity.attributes.account_count;
    return typeof count === "number" && count > 1;
  });
  if (severalAccounts) proposal.uncertainty.push("提到了多个账号；这里只整理可辨认的身份，其余账号可以以后补充。");

  const known = new Set([
    ...snapshot.entities.filter(accessible).map((e) => e.id),
    ...proposal.entitiesToCreate.map((e) => e.ref),
  ]);
  const kept = proposal.relationsToCreate.filter((r) => known.has(r.from) && known.has(r.to));
  const dropped = proposal.relationsToCreate.length - kept.length;
  if (dropped > 0) {
    proposal.relationsToCreate = kept;
    proposal.uncertainty.push(`${dropped} 条关联缺少可辨认的对象，暂不建立。请补充具体账号或资产名称。`);
  }

  validateProposal(proposal, snapshot, rawText);
  return proposal;
}

// ---------------------------------------------------------------------------
// The provider

const hasRetireWord = wordMatcher(retireWords);
const maxIssueLength = 1_500;
const maxPreviousLength = 10_000;

/** The messages of a capture's first attempt and the schema sent with them. */
export function captureRequest(
  config: AiConfig,
  rawText: string,
  { snapshot, now }: CaptureContext,
): ChatRequest {
  const removal = hasRemovalIntent(rawText);
  const candidates = candidateEntities(rawText, snapshot);
  const retire = candidates.length > 0 && hasRetireWord(rawText.toLowerCase());
  let prompt: string;
  if (removal || retire) prompt = editPrompt(rawText);
  else prompt = candidates.length > 0 ? `${capturePrompt}\n${keepExistingLine}` : capturePrompt;
  const schema = captureSchema(removal);
  const context = { input: rawText, existingEntities: candidates, ...(removal ? existingLinks(rawText, snapshot) : {}) };
  return {
    config,
    messages: [
      { role: "system", content: `${prompt}\nCurrent time: ${now}\nJSON Schema: ${JSON.stringify(schema)}` },
      { role: "user", content: JSON.stringify(context) },
    ],
    schema,
  };
}

export class ModelProvider implements Provider {
  readonly config: AiConfig;
  private readonly transport: ChatTransport;
  private readonly env: ModelEnvironment;

  constructor(config: AiConfig, transport?: ChatTransport, env: ModelEnvironment = pageEnvironment()) {
    this.config = { ...config };
    this.env = env;
    this.transport = transport ?? ((request) => chatTransport(request, env));
  }

  /** Whether the configured model is reachable and present. */
  async healthCheck(): Promise<boolean> {
    if (this.env.backend !== null) return (await this.env.backend.invoke("ai_health", { config: this.config })) === true;
    return directHealth(this.config, this.env);
  }

  /**
   * A validated, not yet normalised proposal for the raw text. A reply that
   * fails a check gets one second attempt carrying the issue and the reply;
   * a failure of the transport itself is never retried.
   */
  async parseCapture(rawText: string, context: CaptureContext): Promise<Proposal> {
    const request = captureRequest(this.config, rawText, context);
    const first = await this.transport(request);
    let issue: string;
    try {
      return repairCaptureReply(first, rawText, context.snapshot);
    } catch (error) {
      issue = failureText(error);
    }
    const retry = {
      validationIssue: cutText(issue, maxIssueLength),
      previousProposal: cutText(first, maxPreviousLength),
      instruction: retryInstruction,
    };
    const second = await this.transport({
      ...request,
      messages: [...request.messages, { role: "user", content: JSON.stringify(retry) }],
    });
    try {
      return repairCaptureReply(second, rawText, context.snapshot);
    } catch {
      throw new Error(msg.finalFailure);
    }
  }

  /** A search filter for a question; one request, no retry. */
  async parseQuery(question: string): Promise<QueryInterpretation> {
    const schema = queryJsonSchema();
    const reply = await this.transport({
      config: this.config,
      messages: [
        { role: "system", content: `${queryPrompt}${JSON.stringify(schema)}` },
        { role: "user", content: question },
      ],
      schema,
    });
    return readStrict(queryInterpretationSchema, parseModelJson(reply));
  }
}
