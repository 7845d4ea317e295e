// The part of the memory a model is shown for one capture: the entities the
// text seems to speak of, and with removal intent their relations and events.
// Nothing SECRET is ever among them: SECRET entities are never candidates,
// SECRET fields never give a field key, SECRET relations are left out.
import { hasRemovalIntent } from "./intent";
import { accessible, type MemorySnapshot } from "./memory";
import { canonicalType } from "./rules";

export interface CandidateEntity {
  id: string;
  name: string;
  type: string;
  status: string;
  fieldKeys?: string[];
}

export interface ExistingRelation {
  id: string;
  from: string;
  to: string;
  type: string;
}

export interface ExistingEvent {
  id: string;
  entityRef: string;
  type: string;
  dueAt: string;
}

export interface ExistingLinks {
  existingRelations: ExistingRelation[];
  existingEvents: ExistingEvent[];
}

const maxCandidates = 12;
const maxFieldKeys = 50;
const maxRelations = 30;
const maxEvents = 20;

/** The tokens of a text: lower-cased runs of 3+ of a-z 0-9 @ . _ + - and runs of 2+ CJK ideographs, left to right. */
export function captureTokens(text: string): string[] {
  return text.toLowerCase().match(/[a-z0-9@._+-]{3,}|[\u4e00-\u9fff]{2,}/g) ?? [];
}

/**
 * The accessible entities the text seems to name, best first: each scores one
 * per token that its lower-cased name contains or that contains its name;
 * ties keep snapshot order; at most twelve. With removal intent each carries
 * the keys of its fields that are not SECRET.
 */
export function candidateEntities(text: string, snapshot: MemorySnapshot): CandidateEntity[] {
  const tokens = captureTokens(text);
  const removal = hasRemovalIntent(text);
  const scored = snapshot.entities
    .filter(accessible)
    .map((entity) => {
      const name = entity.name.toLowerCase();
      const score = tokens.filter((t) => name.includes(t) || t.includes(name)).length;
      return { entity, score };
    })
    .filter((s) => s.score > 0);
  // Array.prototype.sort is stable, so equal scores keep snapshot order.
  scored.sort((a, b) => b.score - a.score);
  return scored.slice(0, maxCandidates).map(({ entity }) => {
    const candidate: CandidateEntity = {
      id: entity.id,
      name: entity.name,
      type: canonicalType(entity),
      status: entity.status,
    };
    if (removal) {
      candidate.fieldKeys = entity.fields
        .filter((f) => f.privacy !== "SECRET")
        .map((f) => f.key)
        .slice(0, maxFieldKeys);
    }
    return candidate;
  });
}

/** The relations between candidates that are not SECRET (first 30) and the candidates' events (first 20). */
export function existingLinks(text: string, snapshot: MemorySnapshot): ExistingLinks {
  const ids = new Set(candidateEntities(text, snapshot).map((c) => c.id));
  const existingRelations = snapshot.relations
    .filter((r) => accessible(r) && ids.has(r.sourceId) && ids.has(r.targetId))
    .slice(0, maxRelations)
    .map((r) => ({ id: r.id, from: r.sourceId, to: r.targetId, type: r.type }));
  const existingEvents = snapshot.events
    .filter((e) => ids.has(e.entityId))
    .slice(0, maxEvents)
    .map((e) => ({ id: e.id, entityRef: e.entityId, type: e.type, dueAt: e.dueAt ?? "" }));
  return { existingRelations, existingEvents };
}
