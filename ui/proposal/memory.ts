// The parts of a snapshot that the proposal rules and the model clients read.
// Structural on purpose: the data service's full snapshot records fit them.

export interface MemoryField {
  readonly key: string;
  readonly privacy: string;
}

export interface MemoryEntity {
  readonly id: string;
  readonly name: string;
  readonly category: string;
  readonly status: string;
  readonly privacy: string;
  readonly fields: readonly MemoryField[];
  readonly updatedAt: string;
}

export interface MemoryRelation {
  readonly id: string;
  readonly sourceId: string;
  readonly targetId: string;
  readonly type: string;
  readonly privacy: string;
}

export interface MemoryEvent {
  readonly id: string;
  readonly entityId: string;
  readonly type: string;
  readonly dueAt?: string | null;
  readonly policy?: string | null;
}

export interface MemorySnapshot {
  readonly entities: readonly MemoryEntity[];
  readonly relations: readonly MemoryRelation[];
  readonly events: readonly MemoryEvent[];
}

/** Whether a model and a proposal may see and touch the entity: everything but SECRET. */
export function accessible(entity: { readonly privacy: string }): boolean {
  return entity.privacy !== "SECRET";
}

/**
 * `make(list)`, made once per list: for values derived from a snapshot's
 * lists, which the page replaces whole and never changes in place.
 */
export function oncePerList<T, V>(make: (list: readonly T[]) => V): (list: readonly T[]) => V {
  const made = new WeakMap<readonly T[], V>();
  return (list) => {
    let value = made.get(list);
    if (value === undefined) {
      value = make(list);
      made.set(list, value);
    }
    return value;
  };
}
