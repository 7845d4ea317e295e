// The page's proposal schema: one zod schema is both the strict reader of
// every proposal the page stages, confirms or receives from a model, and the
// source of the JSON Schema that chat models are sent.
//
// Every object is strict (an unknown key fails the whole read), trimmed texts
// are measured after trimming, and every length counts UTF-16 code units, as
// JavaScript strings do. A successful read answers a copy with the trimmed
// texts; a failed one throws an Error whose message names every failing path
// with its reason.
import "./zodSetup";
import * as z from "zod";
import {
  entityStatuses,
  entityTypes,
  eventPolicies,
  eventPrecisions,
  proposedEventTypes,
  relationTypes,
} from "./lists";

// zod measures strings in code points; the page's limits count UTF-16
// units, as the rest of the page does. The limit is also written into the
// JSON Schema, where the zod check would have put it.
const withinUnits = (max: number) =>
  z.superRefine<string>((value, ctx) => {
    if (value.length > max) ctx.addIssue({ code: "too_big", origin: "string", maximum: max, inclusive: true, input: value });
  });

/** A text of at most `max` UTF-16 units (and at least `min`), measured after trimming when `trim`. */
export function text(max: number, { min = 0, trim = false }: { min?: number; trim?: boolean } = {}) {
  let schema = z.string();
  if (trim) schema = schema.trim();
  // One unit and one code point are the same lower bound for the limits used here.
  if (min > 0) schema = schema.min(min);
  return schema.check(withinUnits(max)).meta({ maxLength: max });
}

const trimmed = () => text(500, { min: 1, trim: true });
const evidence = () => text(10_000, { min: 1 });
const longText = () => text(5_000);

/** One attribute value: a short text, a finite number, a boolean or a short list of texts. */
export const attributeValueSchema = z.union([
  text(5_000),
  z.number(),
  z.boolean(),
  z.array(text(500)).max(20),
]);
const attributes = () => z.record(text(100, { min: 1 }), attributeValueSchema);

// What an entity to create and an entity to update both carry, after their key.
const entityFields = () => ({
  name: trimmed(),
  type: z.enum(entityTypes),
  status: z.enum(entityStatuses),
  attributes: attributes(),
  notes: longText(),
  evidence: evidence(),
  attributesToRemove: z.array(trimmed()).max(50).optional(),
});

export const entityToCreateSchema = z.strictObject({ ref: trimmed(), ...entityFields() });

export const entityToUpdateSchema = z.strictObject({
  id: trimmed(),
  expectedUpdatedAt: z.string().optional(),
  ...entityFields(),
});

export const relationToCreateSchema = z.strictObject({
  from: trimmed(),
  to: trimmed(),
  type: z.enum(relationTypes),
  note: longText(),
  evidence: evidence(),
});

export const eventToCreateSchema = z.strictObject({
  entityRef: trimmed(),
  type: z.enum(proposedEventTypes),
  dueAt: text(35),
  precision: z.enum(eventPrecisions),
  policy: z.enum(eventPolicies),
  note: longText(),
  evidence: evidence(),
});

export const removalSchema = z.strictObject({
  id: trimmed(),
  expectedUpdatedAt: z.string().optional(),
  evidence: evidence(),
});

export const proposalSchema = z.strictObject({
  entitiesToCreate: z.array(entityToCreateSchema).max(20),
  entitiesToUpdate: z.array(entityToUpdateSchema).max(20),
  relationsToCreate: z.array(relationToCreateSchema).max(50),
  eventsToCreate: z.array(eventToCreateSchema).max(30),
  uncertainty: z.array(text(1_000)).max(30),
  entitiesToDelete: z.array(removalSchema).max(20).optional(),
  relationsToDelete: z.array(removalSchema).max(50).optional(),
  eventsToDelete: z.array(removalSchema).max(30).optional(),
});

export type Proposal = z.output<typeof proposalSchema>;
export type EntityToCreate = z.output<typeof entityToCreateSchema>;
export type EntityToUpdate = z.output<typeof entityToUpdateSchema>;
export type RelationToCreate = z.output<typeof relationToCreateSchema>;
export type EventToCreate = z.output<typeof eventToCreateSchema>;
export type Removal = z.output<typeof removalSchema>;
export type AttributeValue = z.output<typeof attributeValueSchema>;

/** The text of a failed read: every issue as its path and reason. */
export function issuesText(error: z.ZodError): string {
  return error.issues.map((issue) => `${issuePath(issue.path)}：${issue.message}`).join("；");
}

function issuePath(path: readonly PropertyKey[]): string {
  if (path.length === 0) return "（根）";
  let out = "";
  for (const part of path) {
    if (typeof part === "number") out += `[${part}]`;
    else out += out === "" ? String(part) : `.${String(part)}`;
  }
  return out;
}

/** Reads `value` with `schema`; answers the read copy or throws the list of issues. */
export function readStrict<T extends z.ZodType>(schema: T, value: unknown): z.output<T> {
  const result = schema.safeParse(value);
  if (!result.success) throw new Error(issuesText(result.error));
  return result.data;
}

/** Reads a proposal strictly: the copy with trimmed texts, or a failure listing every issue. */
export function readProposal(value: unknown): Proposal {
  return readStrict(proposalSchema, value);
}

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

/** The full JSON Schema (draft 2020-12) of the proposal, limits included. */
export function proposalJsonSchema(): JsonObject {
  return z.toJSONSchema(proposalSchema, { target: "draft-2020-12" }) as JsonObject;
}

const limitKeys = new Set(["$schema", "minLength", "maxLength", "minItems", "maxItems", "propertyNames"]);
// The page fills evidence and precision itself and takes the expected
// version from the snapshot, so a model is never asked for them.
const pageFilled = ["evidence", "precision", "expectedUpdatedAt"];
const removalKeys = ["entitiesToDelete", "relationsToDelete", "eventsToDelete", "attributesToRemove"];
const rootRemovalLists = ["entitiesToDelete", "relationsToDelete", "eventsToDelete"];

/**
 * The schema as it is sent: no limits (the page checks them when it reads
 * the reply, and they would only lengthen the prompt), no page-filled
 * fields, and the removal lists only when `keepRemovals`, then required.
 */
export function trimSchema(schema: JsonObject, keepRemovals: boolean): JsonObject {
  const dropped = new Set(keepRemovals ? pageFilled : [...pageFilled, ...removalKeys]);
  const root = trimValue(schema, dropped) as JsonObject;
  if (keepRemovals && Array.isArray(root.required)) {
    const required = root.required as Json[];
    for (const name of rootRemovalLists) if (!required.includes(name)) required.push(name);
  }
  return root;
}

function trimValue(value: Json, dropped: ReadonlySet<string>): Json {
  if (Array.isArray(value)) return value.map((item) => trimValue(item, dropped));
  if (value === null || typeof value !== "object") return value;
  const hasProperties = "properties" in value;
  const out: JsonObject = {};
  for (const [key, item] of Object.entries(value)) {
    if (limitKeys.has(key)) continue;
    if (hasProperties && key === "properties" && item !== null && typeof item === "object" && !Array.isArray(item)) {
      const properties: JsonObject = {};
      for (const [name, sub] of Object.entries(item)) {
        if (!dropped.has(name)) properties[name] = trimValue(sub, dropped);
      }
      out[key] = properties;
    } else if (hasProperties && key === "required" && Array.isArray(item)) {
      out[key] = item.filter((name) => typeof name !== "string" || !dropped.has(name));
    } else {
      out[key] = trimValue(item, dropped);
    }
  }
  return out;
}

/** The JSON Schema sent with a capture request. */
export function captureSchema(keepRemovals: boolean): JsonObject {
  return trimSchema(proposalJsonSchema(), keepRemovals);
}
