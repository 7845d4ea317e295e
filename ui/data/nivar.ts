// The portable "Nivar JSON" file in preview mode: the page's own reader, the
// import preview counts, the merge of an imported file into the store and
// the redacted export. Pure: every function answers a new value.
import { deepCopy, type Entity, type ImportPreview, type MemoryEvent, type Relation, type Snapshot } from "./types";

export const msg = {
  tooLarge: "导入文件超过 32 MiB",
  notNivar: "不是有效 Nivar JSON；请检查文件格式",
  badVersion: "不支持的 Nivar 文件版本",
  missingLists: "Nivar JSON 缺少实体、关系或事件列表",
  entityConflict: "导入 ID 与现有数据冲突",
  relationConflict: "导入关系 ID 冲突",
  eventConflict: "导入事件 ID 冲突",
} as const;

/** 32 MiB, counted in UTF-16 units of the text as the page holds it. */
export const maxImportUnits = 33_554_432;

export interface NivarContent {
  revision: number;
  entities: Entity[];
  relations: Relation[];
  events: MemoryEvent[];
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** Reads the text of a Nivar JSON file; the records are taken as they are. */
export function readNivarFile(text: string): NivarContent {
  if (text.length > maxImportUnits) throw new Error(msg.tooLarge);
  let file: unknown;
  try {
    file = JSON.parse(text);
  } catch {
    throw new Error(msg.notNivar);
  }
  // A list is still JSON of an object kind here; it fails on the version test.
  if (typeof file !== "object" || file === null) throw new Error(msg.notNivar);
  const { format, version, snapshot } = file as Record<string, unknown>;
  if (format !== "pemko-nivar" || version !== 1 || !isObject(snapshot)) throw new Error(msg.badVersion);
  const { entities, relations, events, revision } = snapshot;
  if (!Array.isArray(entities) || !Array.isArray(relations) || !Array.isArray(events)) throw new Error(msg.missingLists);
  return { revision: Number(revision ?? 0), entities, relations, events };
}

const triple = (r: Pick<Relation, "sourceId" | "type" | "targetId">) => JSON.stringify([r.sourceId, r.type, r.targetId]);

export function countImport(file: NivarContent, snapshot: Snapshot): ImportPreview {
  const ids = (list: { id: string }[]) => new Set(list.map((r) => r.id));
  const entityIds = ids(snapshot.entities);
  const relationIds = ids(snapshot.relations);
  const eventIds = ids(snapshot.events);
  const triples = new Set(snapshot.relations.map(triple));
  return {
    entityCount: file.entities.length,
    relationCount: file.relations.length,
    eventCount: file.events.length,
    duplicateEntityCount: file.entities.filter((e) => entityIds.has(e.id)).length,
    duplicateRelationCount: file.relations.filter((r) => relationIds.has(r.id) || triples.has(triple(r))).length,
    duplicateEventCount: file.events.filter((e) => eventIds.has(e.id)).length,
  };
}

function checkConflicts<T extends { id: string }>(stored: T[], imported: T[], message: string) {
  const byId = new Map(stored.map((r) => [r.id, JSON.stringify(r)]));
  for (const record of imported) {
    const existing = byId.get(record.id);
    if (existing !== undefined && existing !== JSON.stringify(record)) throw new Error(message);
  }
}

/**
 * The store with the file's records added: new ids appended in the file's
 * order, identical records skipped, a relation whose ends and type are
 * already linked skipped; a different record under a stored id refuses the
 * whole file. The file's revision is ignored; the store's rises by one.
 */
export function importLocally(store: Snapshot, text: string): Snapshot {
  const file = readNivarFile(text);
  checkConflicts(store.entities, file.entities, msg.entityConflict);
  checkConflicts(store.relations, file.relations, msg.relationConflict);
  checkConflicts(store.events, file.events, msg.eventConflict);
  const next = deepCopy(store);
  const append = <T extends { id: string }>(list: T[], imported: T[], keep: (r: T) => boolean = () => true) => {
    const ids = new Set(list.map((r) => r.id));
    for (const record of imported) {
      if (ids.has(record.id) || !keep(record)) continue;
      ids.add(record.id);
      list.push(deepCopy(record));
    }
  };
  append(next.entities, file.entities);
  const triples = new Set(next.relations.map(triple));
  append(next.relations, file.relations, (r) => {
    if (triples.has(triple(r))) return false;
    triples.add(triple(r));
    return true;
  });
  append(next.events, file.events);
  next.revision = store.revision + 1;
  return next;
}

/**
 * The text of the file for sharing: no model configuration, captures or
 * proposals, nothing SECRET; with masking, private values emptied and no
 * events. Names, ids and the revision stay.
 */
export function redactLocally(store: Snapshot, maskPrivate = true): string {
  const removed = new Set(store.entities.filter((e) => e.privacy === "SECRET").map((e) => e.id));
  const entities = deepCopy(store.entities.filter((e) => !removed.has(e.id))).map((entity) => ({
    ...entity,
    fields: entity.fields
      .filter((f) => f.privacy !== "SECRET")
      .map(({ sourceOfTruth: _dropped, ...field }) =>
        maskPrivate && field.privacy === "PRIVATE" ? { ...field, value: "", searchable: false } : field,
      ),
  }));
  const relations = deepCopy(
    store.relations.filter((r) => r.privacy !== "SECRET" && !removed.has(r.sourceId) && !removed.has(r.targetId)),
  );
  const events = maskPrivate ? [] : deepCopy(store.events.filter((e) => !removed.has(e.entityId)));
  const snapshot: Snapshot = { revision: store.revision, entities, relations, events };
  return JSON.stringify({ format: "pemko-nivar", version: 1, snapshot }, null, 2);
}
