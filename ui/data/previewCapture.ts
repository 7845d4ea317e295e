// Confirm and undo in preview mode, where the page is its own back end:
// `applyProposalLocally` and `undoProposalLocally` work on a copy of the
// preview store and answer the new snapshot or fail with the first failing
// check's message; the store is replaced only by their result. The change
// preview uses `patchEntity` too, to show an update before it is confirmed.
import { canonicalType, normalizeName, removalTargets, validateProposal } from "../proposal/rules";
import type { EntityToCreate, EntityToUpdate, Proposal, Removal } from "../proposal/schema";
import { browserSources, newId, nowText, type Sources } from "./ids";
import { deepCopy, type ChangeRecords, type Entity, type Field, type ProposalUndo, type Snapshot } from "./types";

export const msg = {
  secretField: "AI 不可覆盖秘密字段",
  noProposal: "提案不存在",
  withdrawn: "提案已撤回",
  captureHandled: "原文已处理",
  changedBeforeDelete: "记忆库已变化，请重新解析后确认删除",
  removalChanged: "删除目标或版本已变化，请重新解析",
  deleteTargetChanged: "待删除记忆已变化，请重新解析",
  sameName: "同名实体已存在，请重新解析",
  entityChanged: "记忆已变化，请重新解析",
  cannotUndo: "这次变更不能撤销",
  laterChanges: "记忆库已有新的操作，不能覆盖后续变更；请用新提案修正",
} as const;

function fail(message: string): never {
  throw new Error(message);
}

function valueType(value: unknown): string {
  if (typeof value === "number") return "number";
  if (typeof value === "boolean") return "boolean";
  return Array.isArray(value) ? "json" : "text";
}

function notesText(entity: Entity): string {
  const value = entity.fields.find((f) => f.key === "notes")?.value;
  return value === undefined || value === null ? "" : String(value);
}

/** Applies one proposed entity (a create or an update) to a copy of `entity`. */
export function patchEntity(
  entity: Entity,
  update: EntityToCreate | EntityToUpdate,
  now: string = entity.updatedAt,
  sources: Sources = browserSources,
): Entity {
  const next = deepCopy(entity);
  next.name = update.name.trim();
  next.status = update.status;
  next.updatedAt = now;
  const removed = new Set(update.attributesToRemove ?? []);
  next.fields = next.fields.filter((f) => !removed.has(f.key));

  const values = new Map<string, unknown>(Object.entries(update.attributes));
  if (update.notes !== "") {
    const current = notesText(entity);
    const notes = current === "" ? update.notes : current.includes(update.notes) ? current : `${current}\n${update.notes}`;
    values.set("notes", notes);
  }
  for (const [key, value] of values) {
    const field = next.fields.find((f) => f.key === key);
    if (field?.privacy === "SECRET") fail(msg.secretField);
    if (field) {
      field.value = deepCopy(value);
      field.valueType = valueType(value);
    } else {
      const added: Field = {
        id: newId("field", sources),
        entityId: next.id,
        key,
        value: deepCopy(value),
        valueType: valueType(value),
        privacy: "PRIVATE",
        searchable: true,
      };
      next.fields.push(added);
    }
  }
  return next;
}

function changed<T extends { id: string }>(from: T[], to: T[]): T[] {
  const other = new Map(to.map((r) => [r.id, JSON.stringify(r)]));
  return from.filter((r) => other.get(r.id) !== JSON.stringify(r)).map((r) => deepCopy(r));
}

/** What a confirm changed: the old records it replaced or removed and the new ones it wrote. */
export function undoRecord(before: Snapshot, after: Snapshot, appliedRevision: number): ProposalUndo {
  const side = (a: Snapshot, b: Snapshot): ChangeRecords => ({
    entities: changed(a.entities, b.entities),
    relations: changed(a.relations, b.relations),
    events: changed(a.events, b.events),
  });
  return { appliedRevision, before: side(before, after), after: side(after, before) };
}

const removes = (p: Proposal) =>
  (p.entitiesToDelete ?? []).length > 0 ||
  (p.relationsToDelete ?? []).length > 0 ||
  (p.eventsToDelete ?? []).length > 0 ||
  p.entitiesToUpdate.some((u) => (u.attributesToRemove ?? []).length > 0);

function sameRemovals(given: Removal[] | undefined, staged: Removal[] | undefined) {
  for (const item of given ?? []) {
    const match = (staged ?? []).find((s) => s.id === item.id);
    if (!match || match.expectedUpdatedAt !== item.expectedUpdatedAt) fail(msg.removalChanged);
  }
}

/** The preview twin of confirming a proposal. */
export function applyProposalLocally(
  snapshot: Snapshot,
  proposalId: string,
  content: Proposal,
  sources: Sources = browserSources,
): Snapshot {
  const record = (snapshot.proposals ?? []).find((p) => p.id === proposalId) ?? fail(msg.noProposal);
  if (record.status === "CONFIRMED") return deepCopy(snapshot);
  if (record.status !== "PENDING") fail(msg.withdrawn);
  const capture =
    (snapshot.captures ?? []).find((c) => c.id === record.captureId && c.status === "PENDING") ?? fail(msg.captureHandled);
  validateProposal(content, snapshot, capture.rawText);
  if (removes(content) && record.baseRevision !== snapshot.revision) fail(msg.changedBeforeDelete);
  sameRemovals(content.entitiesToDelete, record.content.entitiesToDelete);
  sameRemovals(content.relationsToDelete, record.content.relationsToDelete);
  sameRemovals(content.eventsToDelete, record.content.eventsToDelete);

  const targets = removalTargets(content, snapshot);
  for (const item of content.entitiesToDelete ?? []) {
    const current = snapshot.entities.find((e) => e.id === item.id);
    if (current?.updatedAt !== item.expectedUpdatedAt) fail(msg.deleteTargetChanged);
  }

  const next = deepCopy(snapshot);
  const touched = new Set<string>(targets.entities);
  for (const r of next.relations) {
    if (targets.relations.has(r.id)) {
      touched.add(r.sourceId);
      touched.add(r.targetId);
    }
  }
  for (const e of next.events) if (targets.events.has(e.id)) touched.add(e.entityId);
  next.entities = next.entities.filter((e) => !targets.entities.has(e.id));
  next.relations = next.relations.filter((r) => !targets.relations.has(r.id));
  next.events = next.events.filter((e) => !targets.events.has(e.id));
  const refs = new Map(next.entities.map((e) => [e.id, e.id]));
  const time = nowText(sources);

  for (const create of content.entitiesToCreate) {
    const name = normalizeName(create.name);
    const type = canonicalType({ category: create.type });
    if (next.entities.some((e) => normalizeName(e.name) === name && canonicalType(e) === type)) fail(msg.sameName);
    const blank: Entity = {
      id: newId("entity", sources),
      name: create.name,
      category: create.type,
      status: create.status,
      privacy: "PRIVATE",
      tags: [],
      fields: [],
      createdAt: time,
      updatedAt: time,
    };
    const entity = patchEntity(blank, create, time, sources);
    refs.set(create.ref, entity.id);
    touched.add(entity.id);
    next.entities.push(entity);
  }

  for (const update of content.entitiesToUpdate) {
    const index = next.entities.findIndex((e) => e.id === update.id);
    const staged = record.content.entitiesToUpdate.find((u) => u.id === update.id);
    if (
      index < 0 ||
      next.entities[index].updatedAt !== update.expectedUpdatedAt ||
      !staged ||
      staged.expectedUpdatedAt !== update.expectedUpdatedAt
    ) {
      fail(msg.entityChanged);
    }
    next.entities[index] = patchEntity(next.entities[index], update, time, sources);
    touched.add(update.id);
  }

  for (const relation of content.relationsToCreate) {
    const sourceId = refs.get(relation.from) ?? relation.from;
    const targetId = refs.get(relation.to) ?? relation.to;
    const exists = next.relations.some((r) => r.sourceId === sourceId && r.targetId === targetId && r.type === relation.type);
    if (!exists) {
      next.relations.push({
        id: newId("relation", sources),
        sourceId,
        targetId,
        type: relation.type,
        note: relation.note,
        privacy: "PRIVATE",
        createdAt: time,
      });
    }
    touched.add(sourceId);
    touched.add(targetId);
  }

  for (const event of content.eventsToCreate) {
    const entityId = refs.get(event.entityRef) ?? event.entityRef;
    const exists = next.events.some(
      (e) => e.entityId === entityId && e.type === event.type && (e.dueAt ?? "") === event.dueAt && e.policy === event.policy,
    );
    if (!exists) {
      next.events.push({
        id: newId("event", sources),
        entityId,
        type: event.type,
        ...(event.dueAt === "" ? {} : { dueAt: event.dueAt }),
        ...(event.precision === "unknown" ? {} : { duePrecision: event.precision }),
        policy: event.policy,
        status: event.precision === "unknown" ? "UNKNOWN" : "UPCOMING",
        note: event.note,
      });
    }
    touched.add(entityId);
  }

  for (const c of next.captures ?? []) if (c.id === capture.id) c.status = "CONFIRMED";
  const undo = undoRecord(snapshot, next, snapshot.revision + 1);
  next.proposals = (next.proposals ?? []).map((p) => {
    if (p.id !== record.id) {
      const { undo: _cleared, ...rest } = p;
      return rest;
    }
    return { ...p, status: "CONFIRMED", content: deepCopy(content), entityIds: [...touched], undo };
  });
  next.revision = snapshot.revision + 1;
  return next;
}

/** The preview twin of undoing a confirmed proposal. */
export function undoProposalLocally(snapshot: Snapshot, proposalId: string): Snapshot {
  const record = (snapshot.proposals ?? []).find((p) => p.id === proposalId);
  if (!record || record.status !== "CONFIRMED" || !record.undo) fail(msg.cannotUndo);
  const undo = record.undo;
  if (undo.appliedRevision !== snapshot.revision) fail(msg.laterChanges);
  const next = deepCopy(snapshot);
  const restore = <T extends { id: string }>(list: T[], before: T[], after: T[]) => {
    const ids = new Set([...before, ...after].map((r) => r.id));
    return [...list.filter((r) => !ids.has(r.id)), ...deepCopy(before)];
  };
  next.entities = restore(next.entities, undo.before.entities, undo.after.entities);
  next.relations = restore(next.relations, undo.before.relations, undo.after.relations);
  next.events = restore(next.events, undo.before.events, undo.after.events);
  let first = true;
  next.proposals = (next.proposals ?? []).map((p) => {
    if (p.id !== proposalId || !first) return p;
    first = false;
    const { undo: _cleared, ...rest } = p;
    return { ...rest, status: "PENDING", entityIds: [], baseRevision: snapshot.revision + 1 };
  });
  for (const c of next.captures ?? []) if (c.id === record.captureId) c.status = "PENDING";
  next.revision = snapshot.revision + 1;
  return next;
}
