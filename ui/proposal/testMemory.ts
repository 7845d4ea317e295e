// A small memory and proposal builders shared by the proposal tests.
import type { MemoryEntity, MemoryEvent, MemoryRelation, MemorySnapshot } from "./memory";

export function entity(
  id: string,
  name: string,
  category: string,
  extra: Partial<Omit<MemoryEntity, "id" | "name" | "category">> = {},
): MemoryEntity {
  return { id, name, category, status: "ACTIVE", privacy: "PRIVATE", fields: [], updatedAt: `updated-${id}`, ...extra };
}

export function relation(id: string, sourceId: string, type: string, targetId: string, privacy = "PRIVATE"): MemoryRelation {
  return { id, sourceId, type, targetId, privacy };
}

export function event(id: string, entityId: string, type: string, dueAt?: string, policy?: string): MemoryEvent {
  return { id, entityId, type, dueAt, policy };
}

/**
 * Old SIM (legacy category "SIM", two plain fields), New SIM, an e-mail
 * address, an account with a SECRET field, a SECRET entity, a relation
 * between account and e-mail, a SECRET relation between New SIM and the
 * e-mail, and a review reminder of Old SIM.
 */
export function memory(): MemorySnapshot {
  return {
    entities: [
      entity("e-old", "Old SIM", "SIM", {
        fields: [
          { key: "monthly_cost", privacy: "PRIVATE" },
          { key: "region", privacy: "PRIVATE" },
        ],
      }),
      entity("e-new", "New SIM", "Phone / SIM"),
      entity("e-mail", "lin@example.org", "Email"),
      entity("e-acct", "ExampleDNS 主号", "Website Account", { fields: [{ key: "recovery_code", privacy: "SECRET" }] }),
      entity("e-hidden", "Hidden Box", "Server", { privacy: "SECRET" }),
    ],
    relations: [
      relation("r-acct-mail", "e-acct", "REGISTERED_WITH", "e-mail"),
      relation("r-hidden", "e-new", "RELATED_TO", "e-mail", "SECRET"),
    ],
    events: [event("ev-review", "e-old", "REVIEW", "2027-08", "REVIEW")],
  };
}

type Lists = {
  entitiesToCreate?: Record<string, unknown>[];
  entitiesToUpdate?: Record<string, unknown>[];
  relationsToCreate?: Record<string, unknown>[];
  eventsToCreate?: Record<string, unknown>[];
  uncertainty?: string[];
  entitiesToDelete?: Record<string, unknown>[];
  relationsToDelete?: Record<string, unknown>[];
  eventsToDelete?: Record<string, unknown>[];
};

/** A proposal with the five required lists, every item quoting `evidence` unless it says otherwise. */
export function proposal(evidence: string, lists: Lists): Record<string, unknown> {
  const fill = (items: Record<string, unknown>[] | undefined) => items?.map((item) => ({ evidence, ...item }));
  const out: Record<string, unknown> = {
    entitiesToCreate: fill(lists.entitiesToCreate) ?? [],
    entitiesToUpdate: fill(lists.entitiesToUpdate) ?? [],
    relationsToCreate: fill(lists.relationsToCreate) ?? [],
    eventsToCreate: fill(lists.eventsToCreate) ?? [],
    uncertainty: lists.uncertainty ?? [],
  };
  for (const key of ["entitiesToDelete", "relationsToDelete", "eventsToDelete"] as const) {
    if (lists[key] !== undefined) out[key] = fill(lists[key]);
  }
  return out;
}

const proposedEntity =
  (key: "ref" | "id") =>
  (value: string, name: string, type: string, extra: Record<string, unknown> = {}) => ({
    [key]: value,
    name,
    type,
    status: "ACTIVE",
    attributes: {},
    notes: "",
    ...extra,
  });

/** An entity to create, without evidence. */
export const create = proposedEntity("ref");
/** An entity to update, without evidence. */
export const update = proposedEntity("id");

export const link = (from: string, to: string, type = "RELATED_TO") => ({ from, to, type, note: "" });

export const dated = (entityRef: string, dueAt: string, precision: string, extra: Record<string, unknown> = {}) => ({
  entityRef,
  type: "EXPIRY",
  dueAt,
  precision,
  policy: "MANUAL",
  note: "",
  ...extra,
});
