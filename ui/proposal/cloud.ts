// The vendor cloud as a model provider. The page never talks to a model
// here: it sends the capture's text and the matching part of the memory to
// the cloud's AI path through the back end's `cloud_request` command (which
// adds the signed-in session), and the cloud answers a finished proposal or
// query interpretation.
//
// Before any text leaves the machine it passes `rejectSecrets`. A request
// that failed keeps its request id: the same text tried again goes out with
// the same id and time, so the cloud can tell a retry from a new request
// and never charges twice. That cache is the only state here; the page's
// reset empties it.
import "./zodSetup";
import * as z from "zod";
import type { CaptureContext, Provider, QueryInterpretation } from "./chat";
import { queryInterpretationSchema } from "./chat";
import { candidateEntities, existingLinks, type ExistingEvent, type ExistingRelation } from "./context";
import { pageEnvironment, type ModelEnvironment } from "./environment";
import { hasRemovalIntent } from "./intent";
import { entityStatuses, entityTypes, relationTypes } from "./lists";
import { validateProposal } from "./rules";
import { readProposal, readStrict, text, type Proposal } from "./schema";

export const msg = {
  secretFound: "请移除密码、Token、私钥或完整卡号，仅使用密码库引用和卡号后四位。",
  desktopOnly: "官网云服务请在桌面版使用",
  requestFailed: "云请求失败，请重试。",
} as const;

// Word boundaries, letters and digits here are ASCII ones, "_" counted as a
// letter, written out as classes: `\b` and `\w` would change meaning under
// a Unicode flag, and CJK text directly before a card number must not hide it.
const before = "(?<![A-Za-z0-9_])";
const after = "(?![A-Za-z0-9_])";
const secretPatterns: readonly RegExp[] = [
  // The opening line of a PEM private key of any key type.
  /-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----/i,
  // The secret-key prefix of a widely used AI service's API keys.
  new RegExp(`${before}sk-[A-Za-z0-9_-]{16,}`, "i"),
  // The token prefixes of a widely used code-hosting service (five token kinds).
  new RegExp(`${before}gh[pousr]_[A-Za-z0-9_-]{20,}`, "i"),
  new RegExp(`${before}bearer\\s+\\S{16,}`, "i"),
  /(?:password|passwd|token|cvv|cvc|密码|私钥|api[_\- ]?key)\s*[:=：]\s*\S/i,
  // A full card number; longer digit runs (order numbers, ids) pass.
  new RegExp(`${before}[0-9]{13,19}${after}`),
];

/** Fails when the text holds a credential or a full card number. */
export function rejectSecrets(text: string): void {
  if (secretPatterns.some((pattern) => pattern.test(text))) throw new Error(msg.secretFound);
}

const shortId = () => text(100, { min: 1 });

export const cloudEntitySchema = z.strictObject({
  id: shortId(),
  name: text(500, { min: 1 }),
  type: z.enum(entityTypes),
  status: z.enum(entityStatuses),
  fieldKeys: z.array(shortId()).max(50).default([]),
});

export const cloudRelationSchema = z.strictObject({
  id: shortId(),
  from: shortId(),
  to: shortId(),
  type: z.enum(relationTypes),
});

export const cloudEventSchema = z.strictObject({
  id: shortId(),
  entityRef: shortId(),
  type: z.enum(["EXPIRY", "RENEWAL", "REVIEW", "PAYMENT_DUE", "CUSTOM", "CANCELLATION", "REMINDER"]),
  dueAt: text(35),
});

/** The body sent to the cloud's AI path. */
export const cloudAiRequest = z.strictObject({
  requestId: text(100, { min: 16 }).regex(/^[A-Za-z0-9_-]+$/),
  kind: z.enum(["capture", "query"]),
  text: text(10_000, { min: 1, trim: true }),
  now: z.iso.datetime(),
  entities: z.array(cloudEntitySchema).max(12),
  relations: z.array(cloudRelationSchema).max(30),
  events: z.array(cloudEventSchema).max(20),
});
export type CloudAiRequest = z.output<typeof cloudAiRequest>;

/** A request as the caller builds it, before it gets an id and is checked. */
export interface CloudRequestInput {
  kind: "capture" | "query";
  text: string;
  now: string;
  entities: z.input<typeof cloudEntitySchema>[];
  relations: ExistingRelation[];
  events: ExistingEvent[];
}

const cloudRequestCache = new Map<string, CloudAiRequest>();

/** Forgets every pending request; the page's reset calls it. */
export function clearCloudRequestCache(): void {
  cloudRequestCache.clear();
}

// The same text and context at any later time is the same request: `now`
// is blanked in the key and the cached request keeps its first time.
function cacheKey(request: CloudRequestInput): string {
  const { kind, text, entities, relations, events } = request;
  return JSON.stringify({ kind, text, now: "", entities, relations, events });
}

/** Sends one request to the cloud's AI path and answers the reply's `result`. */
export async function callCloudAi(request: CloudRequestInput, env: ModelEnvironment = pageEnvironment()): Promise<unknown> {
  rejectSecrets(request.text);
  const key = cacheKey(request);
  let prepared = cloudRequestCache.get(key);
  if (prepared === undefined) {
    prepared = readStrict(cloudAiRequest, { requestId: env.newRequestId(), ...request });
    cloudRequestCache.set(key, prepared);
  }
  if (env.backend === null) throw new Error(msg.desktopOnly);
  let reply: unknown;
  try {
    reply = await env.backend.invoke("cloud_request", { path: "/api/account/ai", body: prepared });
  } catch (failure) {
    // The desktop command's own message arrives as a text; any other failure
    // (the local web host has no cloud command) says nothing to the user.
    throw new Error(typeof failure === "string" ? failure : msg.requestFailed);
  }
  cloudRequestCache.delete(key);
  return (reply as { result?: unknown } | null)?.result;
}

export class CloudModelProvider implements Provider {
  private readonly env: ModelEnvironment;

  constructor(env: ModelEnvironment = pageEnvironment()) {
    this.env = env;
  }

  /** True when the cloud offers its service and the desktop is signed in. */
  async healthCheck(): Promise<boolean> {
    const backend = this.env.backend;
    if (backend === null) return false;
    const features = (await backend.invoke("cloud_request", { path: "/api/features" })) as { cloud?: unknown } | null;
    const status = (await backend.invoke("cloud_status")) as { connected?: unknown } | null;
    return features?.cloud === true && status?.connected === true;
  }

  /** The cloud's proposal for the raw text, read strictly and validated; no retry, no repair. */
  async parseCapture(rawText: string, { snapshot, now }: CaptureContext): Promise<Proposal> {
    if (this.env.backend === null) throw new Error(msg.desktopOnly);
    const links = hasRemovalIntent(rawText)
      ? existingLinks(rawText, snapshot)
      : { existingRelations: [], existingEvents: [] };
    const entities = candidateEntities(rawText, snapshot).map((c) =>
      readStrict(cloudEntitySchema, { ...c, fieldKeys: c.fieldKeys ?? [] }),
    );
    const result = await callCloudAi(
      { kind: "capture", text: rawText, now, entities, relations: links.existingRelations, events: links.existingEvents },
      this.env,
    );
    const proposal = readProposal(result);
    validateProposal(proposal, snapshot, rawText);
    return proposal;
  }

  async parseQuery(question: string): Promise<QueryInterpretation> {
    if (this.env.backend === null) throw new Error(msg.desktopOnly);
    const result = await callCloudAi(
      { kind: "query", text: question, now: new Date().toISOString(), entities: [], relations: [], events: [] },
      this.env,
    );
    return readStrict(queryInterpretationSchema, result);
  }
}
