// The page's own checks of a proposal against the snapshot and the capture's
// raw text, run before every stage and confirm (the back end checks again
// with its rules). Every function here only reads its inputs;
// `normalizeProposal` answers a new proposal. A failure is an Error carrying
// the finished message; the checks run in a fixed order and the first
// failure wins, so the order below decides which message the user sees.
import { hasDeleteIntent, hasRemovalIntent, namesDeleteTarget, removalMentions } from "./intent";
import { entityTypes, type EntityType } from "./lists";
import { accessible, oncePerList, type MemoryEntity, type MemorySnapshot } from "./memory";
import { readProposal, type EntityToUpdate, type Proposal } from "./schema";

export const msg = {
  duplicateModelUpdate: "模型对同一实体提出了重复修改，请重试",
  unknownUpdateTarget: "模型引用了不存在或不可访问的实体，请重试",
  unknownDeleteTarget: "待删除记忆不存在或不可访问",
  nothingToSave: "没有识别出可保存的记忆，请补充名称或信息",
  duplicateRef: "提案含重复实体引用",
  invalidUpdate: "提案含无效或重复更新",
  secretOverwrite: "AI 不可覆盖秘密字段",
  unknownRelationEnd: "关系必须连接两个已知实体",
  duplicateRelation: "提案含重复关系",
  unknownEventEntity: "事件引用了不存在或待删除的实体",
  guessedDate: "日期必须保留原文精度，不能猜测具体日期",
  invalidDate: "事件日期无效",
  missingEvidence: "提案缺少原文依据，请重试",
  deleteWithoutIntent: "停用不等于删除；删除记忆需要原文明说",
  invalidDeleteTarget: "无效或重复的删除目标",
  unclearDeleteTarget: "删除对象不明确，或原文没有同意删除它，请补充完整名称",
  secretFieldDelete: "这项记忆含秘密字段，请手动处理，或选择停用保留",
  updateAndDelete: "同一记忆不能同时修改和删除",
  attributeRemovalWithoutIntent: "只有明确提出的已有属性才能删除",
  unclearAttributeOwner: "待删除属性的对象不明确，请补充名称",
  invalidAttributeRemoval: "待删除属性不存在、重复或与修改冲突",
  linkRemovalWithoutIntent: "解除关联或移除提醒需要原文依据",
  duplicateRemoval: "重复删除操作",
  unknownRelationRemoval: "待删除关联不存在或不可访问",
  unclearRelationEnds: "解除关联的对象不明确，请补充两端名称",
  relationAddAndRemove: "同一关联不能同时新增和删除",
  unknownEventRemoval: "待删除事件不存在或不可访问",
  unclearEventOwner: "待删除提醒的对象不明确，请补充名称",
  eventAddAndRemove: "同一事件不能同时新增和删除",
  hiddenRelation: "此删除会涉及隐藏关联，请先手动处理，或选择停用保留",
} as const;

function fail(message: string): never {
  throw new Error(message);
}

/** The entity type a stored category stands for: legacy categories map to their canonical type. */
export function canonicalType(entity: Pick<MemoryEntity, "category">): EntityType {
  const category = entity.category;
  if (category === "Identity" || category === "Website Account" || category === "AI Provider Account") return "Account";
  if (category === "SIM") return "Phone / SIM";
  return (entityTypes as readonly string[]).includes(category) ? (category as EntityType) : "Generic";
}

/** The comparison form of a name: trimmed, NFKC, lower case. */
export function normalizeName(text: string): string {
  return text.trim().normalize("NFKC").toLowerCase();
}

// Looked up by every check of a proposal, several times per stage and confirm
// and on every edit in the review card: made once per snapshot, read only.
const accessibleOf = oncePerList((entities: readonly MemoryEntity[]): ReadonlyMap<string, MemoryEntity> => {
  const out = new Map<string, MemoryEntity>();
  for (const entity of entities) if (accessible(entity) && !out.has(entity.id)) out.set(entity.id, entity);
  return out;
});

const accessibleById = (snapshot: MemorySnapshot) => accessibleOf(snapshot.entities);

/** The accessible entities by normalised name, in snapshot order. */
const accessibleByName = oncePerList((entities: readonly MemoryEntity[]): ReadonlyMap<string, MemoryEntity[]> => {
  const out = new Map<string, MemoryEntity[]>();
  for (const entity of entities) {
    if (!accessible(entity)) continue;
    const name = normalizeName(entity.name);
    const named = out.get(name);
    if (named) named.push(entity);
    else out.set(name, [entity]);
  }
  return out;
});

/** The ids a proposal removes: its own removals plus the relations and events of the entities it deletes. */
export interface RemovalTargets {
  entities: Set<string>;
  relations: Set<string>;
  events: Set<string>;
}

export function removalTargets(proposal: Proposal, snapshot: MemorySnapshot): RemovalTargets {
  const entities = new Set((proposal.entitiesToDelete ?? []).map((r) => r.id));
  const relations = new Set((proposal.relationsToDelete ?? []).map((r) => r.id));
  const events = new Set((proposal.eventsToDelete ?? []).map((r) => r.id));
  if (entities.size > 0) {
    for (const relation of snapshot.relations) {
      if (entities.has(relation.sourceId) || entities.has(relation.targetId)) relations.add(relation.id);
    }
    for (const event of snapshot.events) if (entities.has(event.entityId)) events.add(event.id);
  }
  return { entities, relations, events };
}

/**
 * The proposal to stage: read strictly, a create of something that already
 * exists (same normalised name and canonical type, exactly one match) turned
 * into an update of it, the versions of updated and deleted entities stamped
 * from the snapshot, refs of such creates replaced by the entity's id, and
 * the result validated.
 */
export function normalizeProposal(input: unknown, snapshot: MemorySnapshot, rawText: string): Proposal {
  const proposal = readProposal(input);
  const byId = accessibleById(snapshot);
  const refToId = new Map<string, string>();
  const creates: Proposal["entitiesToCreate"] = [];
  const updates: EntityToUpdate[] = [...proposal.entitiesToUpdate];
  const uncertainty = [...proposal.uncertainty];

  for (const create of proposal.entitiesToCreate) {
    const name = normalizeName(create.name);
    const matches = (accessibleByName(snapshot.entities).get(name) ?? []).filter((e) => canonicalType(e) === create.type);
    if (matches.length === 1) {
      const entity = matches[0];
      if (updates.some((u) => u.id === entity.id)) fail(msg.duplicateModelUpdate);
      refToId.set(create.ref, entity.id);
      const { ref: _ref, ...fields } = create;
      updates.push({ id: entity.id, ...fields });
      continue;
    }
    creates.push(create);
    if (matches.length > 1) uncertainty.push(`“${create.name}”匹配多个现有记忆，请修改名称或重新说明。`);
  }

  // The version always comes from the snapshot, whatever the model wrote.
  const stampedUpdates = updates.map(({ id, expectedUpdatedAt: _given, ...rest }) => {
    const entity = byId.get(id) ?? fail(msg.unknownUpdateTarget);
    return { id, expectedUpdatedAt: entity.updatedAt, ...rest };
  });
  const result: Proposal = {
    ...proposal,
    entitiesToCreate: creates,
    entitiesToUpdate: stampedUpdates,
    relationsToCreate: proposal.relationsToCreate.map((r) => ({
      ...r,
      from: refToId.get(r.from) ?? r.from,
      to: refToId.get(r.to) ?? r.to,
    })),
    eventsToCreate: proposal.eventsToCreate.map((e) => ({ ...e, entityRef: refToId.get(e.entityRef) ?? e.entityRef })),
    uncertainty,
  };
  if (proposal.entitiesToDelete !== undefined) {
    result.entitiesToDelete = proposal.entitiesToDelete.map(({ id, evidence }) => {
      const entity = byId.get(id) ?? fail(msg.unknownDeleteTarget);
      return { id, expectedUpdatedAt: entity.updatedAt, evidence };
    });
  }
  validateProposal(result, snapshot, rawText);
  return result;
}

const dayForm = /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/;
const monthForm = /^[0-9]{4}-[0-9]{2}$/;
const yearForm = /^[0-9]{4}$/;

/** The precision that a due text's form shows; anything but a day, month or year is "unknown". */
export function precisionOf(dueAt: string): "day" | "month" | "year" | "unknown" {
  if (dayForm.test(dueAt)) return "day";
  if (monthForm.test(dueAt)) return "month";
  if (yearForm.test(dueAt)) return "year";
  return "unknown";
}

function realDate(year: number, month: number, day: number): boolean {
  if (month < 1 || month > 12 || day < 1) return false;
  const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
  return day <= days;
}

function checkEventDate(dueAt: string, precision: string): void {
  const forms: Record<string, (text: string) => boolean> = {
    day: (t) => dayForm.test(t),
    month: (t) => monthForm.test(t),
    year: (t) => yearForm.test(t),
    unknown: (t) => t === "",
  };
  if (!(forms[precision]?.(dueAt) ?? false)) fail(msg.guessedDate);
  if (precision === "unknown") return;
  const [year, month = 1, day = 1] = dueAt.split("-").map(Number);
  if (!realDate(year, month, day)) fail(msg.invalidDate);
}

/**
 * Checks a proposal against the snapshot and the raw text: its strict read,
 * something to save, unique refs, valid updates that leave SECRET fields
 * alone, the removals (`checkDeletions`), relations and events between known
 * entities, dates kept at the precision the user gave, and evidence quoted
 * from the raw text. The checks look at the proposal as given, not at the
 * trimmed copy of the read.
 */
export function validateProposal(input: unknown, snapshot: MemorySnapshot, rawText: string): void {
  readProposal(input);
  const proposal = input as Proposal;
  const byId = accessibleById(snapshot);
  const deletes = proposal.entitiesToDelete ?? [];
  const lists = [
    proposal.entitiesToCreate,
    proposal.entitiesToUpdate,
    proposal.relationsToCreate,
    proposal.eventsToCreate,
    deletes,
    proposal.relationsToDelete ?? [],
    proposal.eventsToDelete ?? [],
  ];
  if (lists.every((list) => list.length === 0)) fail(msg.nothingToSave);

  const refs = new Set<string>();
  for (const create of proposal.entitiesToCreate) {
    if (byId.has(create.ref) || refs.has(create.ref)) fail(msg.duplicateRef);
    refs.add(create.ref);
  }

  const updated = new Set<string>();
  for (const update of proposal.entitiesToUpdate) {
    const entity = byId.get(update.id);
    if (entity === undefined || updated.has(update.id)) fail(msg.invalidUpdate);
    updated.add(update.id);
    const keys = new Set(Object.keys(update.attributes));
    const overwritesSecret = entity.fields.some(
      (f) => f.privacy === "SECRET" && (keys.has(f.key) || (f.key === "notes" && update.notes !== "")),
    );
    if (overwritesSecret) fail(msg.secretOverwrite);
  }

  checkDeletions(proposal, snapshot, rawText);

  const deleted = new Set(deletes.map((r) => r.id));
  const known = (id: string) => (byId.has(id) || refs.has(id)) && !deleted.has(id);
  const relationKeys = new Set<string>();
  for (const relation of proposal.relationsToCreate) {
    if (!known(relation.from) || !known(relation.to) || relation.from === relation.to) fail(msg.unknownRelationEnd);
    const key = JSON.stringify([relation.from, relation.type, relation.to]);
    if (relationKeys.has(key)) fail(msg.duplicateRelation);
    relationKeys.add(key);
  }

  for (const event of proposal.eventsToCreate) {
    if (!known(event.entityRef)) fail(msg.unknownEventEntity);
    checkEventDate(event.dueAt, event.precision);
  }

  for (const list of lists) {
    for (const item of list) if (!rawText.includes(item.evidence)) fail(msg.missingEvidence);
  }
}

/** The removal checks of `validateProposal`: intent, named targets, SECRET data left alone, no conflicts. */
export function checkDeletions(proposal: Proposal, snapshot: MemorySnapshot, rawText: string): void {
  const byId = accessibleById(snapshot);
  const deletes = proposal.entitiesToDelete ?? [];
  const relationsToDelete = proposal.relationsToDelete ?? [];
  const eventsToDelete = proposal.eventsToDelete ?? [];

  if (deletes.length > 0 && !hasDeleteIntent(rawText)) fail(msg.deleteWithoutIntent);
  const seen = new Set<string>();
  for (const removal of deletes) {
    const entity = byId.get(removal.id);
    if (entity === undefined || seen.has(removal.id)) fail(msg.invalidDeleteTarget);
    seen.add(removal.id);
    if (!namesDeleteTarget(rawText, entity, snapshot)) fail(msg.unclearDeleteTarget);
    if (entity.fields.some((f) => f.privacy === "SECRET")) fail(msg.secretFieldDelete);
    if (proposal.entitiesToUpdate.some((u) => u.id === removal.id)) fail(msg.updateAndDelete);
  }

  const removalIntent = hasRemovalIntent(rawText);
  const records = [
    ...proposal.entitiesToCreate.map((record) => ({ record, id: undefined as string | undefined })),
    ...proposal.entitiesToUpdate.map((record) => ({ record, id: record.id as string | undefined })),
  ];
  for (const { record, id } of records) {
    const keys = record.attributesToRemove ?? [];
    if (keys.length === 0) continue;
    if (id === undefined || !removalIntent) fail(msg.attributeRemovalWithoutIntent);
    const entity = byId.get(id);
    if (entity === undefined || !removalMentions(rawText, entity)) fail(msg.unclearAttributeOwner);
    const listed = new Set<string>();
    for (const key of keys) {
      const fields = entity.fields.filter((f) => f.key === key);
      const conflict =
        fields.length === 0 ||
        fields.some((f) => f.privacy === "SECRET") ||
        listed.has(key) ||
        Object.hasOwn(record.attributes, key) ||
        (key === "notes" && record.notes !== "");
      if (conflict) fail(msg.invalidAttributeRemoval);
      listed.add(key);
    }
  }

  if ((relationsToDelete.length > 0 || eventsToDelete.length > 0) && !removalIntent) fail(msg.linkRemovalWithoutIntent);

  const relationIds = new Set<string>();
  for (const removal of relationsToDelete) {
    if (relationIds.has(removal.id)) fail(msg.duplicateRemoval);
    relationIds.add(removal.id);
    const relation = snapshot.relations.find((r) => r.id === removal.id);
    if (relation === undefined || !accessible(relation)) fail(msg.unknownRelationRemoval);
    const source = byId.get(relation.sourceId);
    const target = byId.get(relation.targetId);
    if (source === undefined || target === undefined) fail(msg.unknownRelationRemoval);
    if (!removalMentions(rawText, source) || !removalMentions(rawText, target)) fail(msg.unclearRelationEnds);
    const added = proposal.relationsToCreate.some(
      (r) => r.from === relation.sourceId && r.to === relation.targetId && r.type === relation.type,
    );
    if (added) fail(msg.relationAddAndRemove);
  }

  const eventIds = new Set<string>();
  for (const removal of eventsToDelete) {
    if (eventIds.has(removal.id)) fail(msg.duplicateRemoval);
    eventIds.add(removal.id);
    const event = snapshot.events.find((e) => e.id === removal.id);
    const owner = event === undefined ? undefined : byId.get(event.entityId);
    if (event === undefined || owner === undefined) fail(msg.unknownEventRemoval);
    if (!removalMentions(rawText, owner)) fail(msg.unclearEventOwner);
    const added = proposal.eventsToCreate.some(
      (e) => e.entityRef === event.entityId && e.type === event.type && e.dueAt === (event.dueAt ?? "") && e.policy === event.policy,
    );
    if (added) fail(msg.eventAddAndRemove);
  }

  const targets = removalTargets(proposal, snapshot);
  for (const relation of snapshot.relations) {
    if (!targets.relations.has(relation.id)) continue;
    if (!accessible(relation) || !byId.has(relation.sourceId) || !byId.has(relation.targetId)) fail(msg.hiddenRelation);
  }
}
