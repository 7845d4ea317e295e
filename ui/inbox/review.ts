// The review card's rules on the proposal being edited: when it is stale,
// how an attribute input is read, and what removing an entity or dropping a
// preview card takes out of the proposal. Each edit works on the proposal in
// place; the card holds a deep copy of the stored one.
import type { Entity, ProposalRecord, Snapshot } from "../data/types";
import type { ChangeCard } from "./diff";
import type { AttributeValue, Proposal } from "../proposal/schema";

export const invalidNumber = "数字属性需要有效数字";

export function hasRemovals(p: Proposal): boolean {
  return (
    (p.entitiesToDelete?.length ?? 0) > 0 ||
    (p.relationsToDelete?.length ?? 0) > 0 ||
    (p.eventsToDelete?.length ?? 0) > 0 ||
    p.entitiesToUpdate.some((u) => (u.attributesToRemove?.length ?? 0) > 0)
  );
}

/**
 * Stale: a proposal with removals after any stored change since staging, or
 * one whose updated or deleted entity's version moved (or is gone).
 */
export function isStale(p: Proposal, record: Pick<ProposalRecord, "baseRevision">, snapshot: Snapshot, entities: Entity[]): boolean {
  if (hasRemovals(p) && record.baseRevision !== snapshot.revision) return true;
  return [...p.entitiesToUpdate, ...(p.entitiesToDelete ?? [])].some(
    (item) => item.expectedUpdatedAt !== entities.find((e) => e.id === item.id)?.updatedAt,
  );
}

/**
 * How an attribute input is read, by the kind of the current value: `ok`
 * false for a number input that is blank or not finite (the value stays).
 */
export function readAttributeInput(current: AttributeValue, input: string): { ok: boolean; value: AttributeValue } {
  if (typeof current === "number") {
    const n = Number(input);
    return input.trim() === "" || !Number.isFinite(n) ? { ok: false, value: current } : { ok: true, value: n };
  }
  if (typeof current === "boolean") return { ok: true, value: input === "true" };
  if (Array.isArray(current)) {
    return { ok: true, value: input.split(/[,，]/).map((s) => s.trim()).filter((s) => s !== "") };
  }
  return { ok: true, value: input };
}

/** The key that marks a number attribute of one entity as invalid. */
export const numberKey = (entityKey: string, attribute: string) => `${entityKey}:${attribute}`;

/** Takes an entity (by ref or id) out of the proposal with the relations and events to create that name it. */
export function removeEntity(p: Proposal, key: string, invalid: Set<string>): void {
  for (const mark of [...invalid]) if (mark.startsWith(`${key}:`)) invalid.delete(mark);
  p.entitiesToCreate = p.entitiesToCreate.filter((e) => e.ref !== key);
  p.entitiesToUpdate = p.entitiesToUpdate.filter((e) => e.id !== key);
  p.relationsToCreate = p.relationsToCreate.filter((r) => r.from !== key && r.to !== key);
  p.eventsToCreate = p.eventsToCreate.filter((e) => e.entityRef !== key);
}

/** Drops one preview card's change from the proposal. */
export function dropChange(p: Proposal, card: ChangeCard, snapshot: Snapshot, invalid: Set<string>): void {
  if (card.category === "记忆") {
    if (card.kind !== "remove") return removeEntity(p, card.id, invalid);
    p.entitiesToDelete = (p.entitiesToDelete ?? []).filter((r) => r.id !== card.id);
    const relations = new Set(
      snapshot.relations.filter((r) => r.sourceId === card.id || r.targetId === card.id).map((r) => r.id),
    );
    const events = new Set(snapshot.events.filter((e) => e.entityId === card.id).map((e) => e.id));
    if (p.relationsToDelete) p.relationsToDelete = p.relationsToDelete.filter((r) => !relations.has(r.id));
    if (p.eventsToDelete) p.eventsToDelete = p.eventsToDelete.filter((r) => !events.has(r.id));
    return;
  }
  if (card.category === "关联") {
    if (card.kind === "remove") p.relationsToDelete = (p.relationsToDelete ?? []).filter((r) => r.id !== card.id);
    else p.relationsToCreate = p.relationsToCreate.filter((r) => `${r.from}:${r.type}:${r.to}` !== card.id);
    return;
  }
  if (card.kind === "remove") p.eventsToDelete = (p.eventsToDelete ?? []).filter((r) => r.id !== card.id);
  else p.eventsToCreate = p.eventsToCreate.filter((e) => `${e.entityRef}:${e.type}:${e.dueAt}` !== card.id);
}
