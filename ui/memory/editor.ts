// The manual editor's rules, apart from its dialog: the draft it opens with,
// tags, templates, new rows, turning the rows back into a record and the
// whole snapshot that a save or a delete sends. The editor works on a copy
// of the snapshot taken when it opens; SECRET fields and relations of the
// record never enter its rows and are put back unchanged when it saves.
import { newId, nowText, browserSources, type Sources } from "../data/ids";
import { deepCopy, type Entity, type Field, type MemoryEvent, type Relation, type Snapshot } from "../data/types";

export const msg = {
  needsName: "请输入名称",
  duplicateKey: "字段名称不能重复",
  notNumber: "：请输入数字",
  notBoolean: "：请选择是或否",
  badJson: "：JSON 格式不正确",
  replaceFields: "更换类型并替换当前字段？",
} as const;

/** The type choices, in order; "自定义" (CUSTOM) follows them. */
export const editorTypes = [
  "Account",
  "Email",
  "Phone / SIM",
  "Payment Card",
  "Bank Account",
  "Subscription",
  "Service",
  "Domain",
  "Server",
  "Project",
  "Repository",
  "Generic",
] as const;

export const tagSuggestions = ["主用", "备用", "工作", "个人", "待处理"] as const;

export const valueTypes: readonly { value: string; label: string }[] = [
  { value: "text", label: "文字" },
  { value: "number", label: "数字" },
  { value: "date", label: "日期" },
  { value: "url", label: "网址" },
  { value: "boolean", label: "是否" },
  { value: "json", label: "JSON" },
];

export const visibilityChoices: readonly { value: string; label: string }[] = [
  { value: "PRIVATE", label: "私有" },
  { value: "PUBLIC", label: "公开" },
];

export const policyChoices: readonly { value: string; label: string }[] = [
  { value: "MANUAL", label: "手动" },
  { value: "AUTO_RENEW", label: "自动续费" },
  { value: "DO_NOT_RENEW", label: "不续费" },
  { value: "REVIEW", label: "待检查" },
];

export const eventStatusChoices: readonly { value: string; label: string }[] = [
  { value: "UPCOMING", label: "待处理" },
  { value: "DONE", label: "已完成" },
  { value: "DISMISSED", label: "已忽略" },
  { value: "UNKNOWN", label: "待确认" },
];

export const editorEventTypes = ["EXPIRY", "RENEWAL", "REVIEW", "PAYMENT_DUE", "CANCELLATION", "REMINDER", "CUSTOM"] as const;

/** The field sets of "使用类型模板": template id, category, and each field's key and value type. */
export const fieldTemplates: readonly { id: string; category: string; fields: readonly [string, string][] }[] = [
  { id: "email", category: "Email", fields: [["address", "text"], ["provider", "text"], ["region", "text"]] },
  { id: "identity", category: "Identity", fields: [["provider", "text"], ["region", "text"], ["role", "text"]] },
  { id: "website-account", category: "Website Account", fields: [["origin", "url"], ["username", "text"]] },
  { id: "server", category: "Server", fields: [["provider", "text"], ["region", "text"], ["role", "text"]] },
  { id: "domain", category: "Domain", fields: [["fqdn", "text"], ["registrar", "text"]] },
  { id: "sim", category: "SIM", fields: [["country", "text"], ["carrier", "text"], ["role", "text"]] },
  { id: "subscription", category: "Subscription", fields: [["provider", "text"], ["cost", "text"], ["renewal", "text"]] },
  { id: "project", category: "Project", fields: [["purpose", "text"], ["url", "url"]] },
  { id: "repository", category: "Repository", fields: [["host", "text"], ["url", "url"]] },
  { id: "ai-provider-account", category: "AI Provider Account", fields: [["provider", "text"], ["plan", "text"], ["role", "text"]] },
  { id: "payment-card", category: "Payment Card", fields: [["issuer", "text"], ["last4", "text"], ["expires", "date"]] },
];

/** A field as the editor shows it: `text` is what the value input holds. */
export interface FieldRow extends Field {
  text: string;
}

/** Everything the editor edits, set up once when it opens. */
export interface EditorDraft {
  /**
   * The snapshot as it was at opening; every save and delete starts from it.
   * It is the page's own snapshot, which nothing changes, so it is kept as it
   * is, not copied (a copy of 10,000 records takes a second).
   */
  base: Snapshot;
  entity: Entity;
  editing: boolean;
  fields: FieldRow[];
  tagsText: string;
  customType: boolean;
  relations: Relation[];
  events: MemoryEvent[];
}

const isSecret = (item: { privacy: string }) => item.privacy === "SECRET";

function rowText(field: Field): string {
  const value = field.value;
  if (field.valueType === "json") return value === undefined ? "" : JSON.stringify(value);
  if (value === undefined || value === null) return "";
  return typeof value === "object" ? JSON.stringify(value) : String(value);
}

export const isEditorType = (category: string) => (editorTypes as readonly string[]).includes(category);

/** The editor's draft for `entity`, or for a new record when it is absent. */
export function openDraft(snapshot: Snapshot, entity: Entity | null, sources: Sources = browserSources): EditorDraft {
  const base = snapshot;
  const now = nowText(sources);
  const draft: Entity = entity
    ? deepCopy(entity)
    : {
        id: newId("entity", sources),
        name: "",
        category: "Account",
        status: "ACTIVE",
        privacy: "PRIVATE",
        tags: [],
        fields: [],
        createdAt: now,
        updatedAt: now,
      };
  const touches = (r: Relation) => r.sourceId === draft.id || r.targetId === draft.id;
  return {
    base,
    entity: draft,
    editing: entity !== null,
    fields: draft.fields.filter((f) => !isSecret(f)).map((f) => ({ ...deepCopy(f), text: rowText(f) })),
    tagsText: draft.tags.join("，"),
    customType: !isEditorType(draft.category),
    relations: base.relations.filter((r) => !isSecret(r) && touches(r)).map((r) => deepCopy(r)),
    events: base.events.filter((e) => e.entityId === draft.id).map((e) => deepCopy(e)),
  };
}

/** The records the record may be linked to: every visible entity but itself. */
export function relationCandidates(snapshot: Snapshot, entityId: string): Entity[] {
  return snapshot.entities.filter((e) => e.id !== entityId && !isSecret(e));
}

/** The tags of a tags text: cut at commas (either width) and line breaks, trimmed, empty pieces and repeats dropped. */
export function splitTags(text: string): string[] {
  return [...new Set(text.split(/[,，\r\n]/).map((t) => t.trim()).filter((t) => t !== ""))];
}

/** A suggestion chip: removes the tag when present, else appends it. */
export function toggleTag(text: string, tag: string): string {
  const pieces = text.split(/[,，\r\n]/).map((t) => t.trim()).filter((t) => t !== "");
  const next = pieces.includes(tag) ? pieces.filter((t) => t !== tag) : [...pieces, tag];
  return next.join("，");
}

/** The template "使用类型模板" picks for a category, if any. */
export function templateFor(category: string) {
  const fallback = category === "Account" ? "Website Account" : category === "Phone / SIM" ? "SIM" : category;
  return fieldTemplates.find((t) => t.category === category) ?? fieldTemplates.find((t) => t.category === fallback);
}

function emptyRow(entityId: string, key: string, valueType: string, sources: Sources): FieldRow {
  return {
    id: newId("field", sources),
    entityId,
    key,
    valueType,
    value: "",
    privacy: "PRIVATE",
    searchable: true,
    text: "",
  };
}

/** "使用类型模板": the template's id on the record and its fields as the rows (none without a template). */
export function applyTemplate(draft: EditorDraft, sources: Sources = browserSources): void {
  const template = templateFor(draft.entity.category);
  if (template) draft.entity.templateId = template.id;
  else delete draft.entity.templateId;
  draft.fields = (template?.fields ?? []).map(([key, valueType]) => emptyRow(draft.entity.id, key, valueType, sources));
}

export const newFieldRow = (entityId: string, sources: Sources = browserSources) => emptyRow(entityId, "", "text", sources);

export function newRelationRow(entityId: string, targetId: string, sources: Sources = browserSources): Relation {
  return {
    id: newId("relation", sources),
    sourceId: entityId,
    targetId,
    type: "RELATED_TO",
    privacy: "PRIVATE",
    createdAt: nowText(sources),
  };
}

export function newEventRow(entityId: string, sources: Sources = browserSources): MemoryEvent {
  return { id: newId("event", sources), entityId, type: "REMINDER", dueAt: "", status: "UPCOMING", policy: "MANUAL" };
}

/** The other end of a relation row. */
export const otherEnd = (relation: Relation, entityId: string) =>
  relation.sourceId === entityId ? relation.targetId : relation.sourceId;

/** "方向": outwards the record is the source, inwards the target; the other end stays. */
export function setDirection(relation: Relation, entityId: string, outwards: boolean): void {
  const other = otherEnd(relation, entityId);
  relation.sourceId = outwards ? entityId : other;
  relation.targetId = outwards ? other : entityId;
}

/** "对方": replaces the end that is not the record. */
export function setOtherEnd(relation: Relation, entityId: string, otherId: string): void {
  if (relation.sourceId === entityId) relation.targetId = otherId;
  else relation.sourceId = otherId;
}

/** The precision of a typed due date: by its length, four "year", seven "month", else "day". */
export function datePrecision(text: string): string {
  return text.length === 4 ? "year" : text.length === 7 ? "month" : "day";
}

/** A field row turned back into a field; fails with the key as typed and what is wrong. */
export function convertRow(row: FieldRow): Field {
  const { text, ...field } = row;
  let value: unknown = text;
  if (row.valueType === "number") {
    const number = Number(text);
    if (text.trim() === "" || !Number.isFinite(number)) throw new Error(row.key + msg.notNumber);
    value = number;
  } else if (row.valueType === "boolean") {
    if (text !== "true" && text !== "false") throw new Error(row.key + msg.notBoolean);
    value = text === "true";
  } else if (row.valueType === "json") {
    try {
      value = JSON.parse(text);
    } catch {
      throw new Error(row.key + msg.badJson);
    }
  }
  return { ...field, key: row.key.trim(), value };
}

/**
 * The snapshot a save sends: the base snapshot with the record replaced (or
 * appended), its SECRET fields and relations kept, its relations and events
 * replaced by the rows. An event without a date loses both its date and its
 * precision: the user may keep a reminder undated.
 */
export function savedSnapshot(draft: EditorDraft, sources: Sources = browserSources): Snapshot {
  const converted = draft.fields.map(convertRow);
  const secretFields = draft.entity.fields.filter(isSecret);
  const entity: Entity = {
    ...deepCopy(draft.entity),
    name: draft.entity.name.trim(),
    tags: splitTags(draft.tagsText),
    fields: [...converted, ...deepCopy(secretFields)],
    updatedAt: nowText(sources),
  };
  if (entity.name === "") throw new Error(msg.needsName);
  const keys = entity.fields.map((f) => f.key);
  if (new Set(keys).size !== keys.length) throw new Error(msg.duplicateKey);

  // A new snapshot that shares the records it does not change with the base.
  const base = draft.base;
  const at = base.entities.findIndex((e) => e.id === entity.id);
  const entities = at >= 0 ? base.entities.map((e, i) => (i === at ? entity : e)) : [...base.entities, entity];
  const touches = (r: Relation) => r.sourceId === entity.id || r.targetId === entity.id;
  const relations = [...base.relations.filter((r) => isSecret(r) || !touches(r)), ...deepCopy(draft.relations)];
  const events = deepCopy(draft.events).map((e) => {
    if (e.dueAt) return e;
    const { dueAt: _date, duePrecision: _precision, ...undated } = e;
    return undated;
  });
  return { ...base, entities, relations, events: [...base.events.filter((e) => e.entityId !== entity.id), ...events] };
}

/** Whether any relation of `snapshot`, SECRET ones included, touches the record. */
export const hasRelations = (snapshot: Snapshot, entityId: string) =>
  snapshot.relations.some((r) => r.sourceId === entityId || r.targetId === entityId);

/** The question a delete asks first. */
export function deleteQuestion(name: string, linked: boolean): string {
  return linked ? `删除“${name}”并解除它的全部关联？其他记录保留。` : `删除“${name}”？`;
}

/** The snapshot a delete sends: the record, its relations and its events gone from the base snapshot. */
export function deletedSnapshot(base: Snapshot, entityId: string): Snapshot {
  return {
    ...base,
    entities: base.entities.filter((e) => e.id !== entityId),
    relations: base.relations.filter((r) => r.sourceId !== entityId && r.targetId !== entityId),
    events: base.events.filter((e) => e.entityId !== entityId),
  };
}
