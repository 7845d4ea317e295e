// Small records for the memory views' tests: an entity with its fields given
// as key → value (optionally with privacy and searchable), relations and events.
import { emptySnapshot, type Entity, type Field, type MemoryEvent, type Relation, type Snapshot } from "../data/types";

type FieldSpec = unknown | { value: unknown; privacy?: string; searchable?: boolean; valueType?: string };
const isSpec = (v: unknown): v is { value: unknown } => v !== null && typeof v === "object" && "value" in v;

export function entity(id: string, name: string, extra: Partial<Entity> & { values?: Record<string, FieldSpec> } = {}): Entity {
  const { values = {}, ...rest } = extra;
  const fields: Field[] = Object.entries(values).map(([key, spec]) => {
    const s = isSpec(spec) ? spec : { value: spec };
    return {
      id: `${id}-${key}`,
      entityId: id,
      key,
      valueType: (s as { valueType?: string }).valueType ?? (typeof s.value === "number" ? "number" : "text"),
      value: s.value,
      privacy: (s as { privacy?: string }).privacy ?? "PRIVATE",
      searchable: (s as { searchable?: boolean }).searchable ?? true,
    };
  });
  return {
    id,
    name,
    category: "Account",
    status: "ACTIVE",
    privacy: "PRIVATE",
    tags: [],
    fields,
    createdAt: "2026-01-01T00:00:00.000Z",
    updatedAt: "2026-01-01T00:00:00.000Z",
    ...rest,
  };
}

export function relation(sourceId: string, type: string, targetId: string, privacy = "PRIVATE"): Relation {
  return { id: `${sourceId}>${type}>${targetId}`, sourceId, type, targetId, privacy, createdAt: "2026-01-01T00:00:00.000Z" };
}

export function event(id: string, entityId: string, extra: Partial<MemoryEvent> = {}): MemoryEvent {
  return { id, entityId, type: "RENEWAL", status: "UPCOMING", policy: "MANUAL", ...extra };
}

export function snapshotOf(entities: Entity[], relations: Relation[] = [], events: MemoryEvent[] = []): Snapshot {
  return { ...emptySnapshot(), revision: 3, entities, relations, events };
}
