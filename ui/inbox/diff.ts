// The change preview of a proposal: one card per entity, relation or event
// that confirming it would add, change or remove, each with its before and
// after rows. Nothing SECRET is shown. The labels here are the preview's
// own; the memory views word some codes differently on purpose.
import { patchEntity } from "../data/previewCapture";
import type { Entity, Snapshot } from "../data/types";
import { attributeLabel } from "../proposal/lists";
import { oncePerList } from "../proposal/memory";
import { removalTargets } from "../proposal/rules";
import type { Proposal } from "../proposal/schema";

export type ChangeKind = "add" | "update" | "remove";
export type ChangeCategory = "记忆" | "关联" | "生命周期";

export interface DiffRow {
  key: string;
  before?: string;
  after?: string;
}

export interface ChangeCard {
  id: string;
  kind: ChangeKind;
  label: string;
  /** A relation's two names, which the label joins; shown apart so that each keeps its own text direction. */
  ends?: [string, string];
  category: ChangeCategory;
  automatic?: boolean;
  rows: DiffRow[];
}

const statusLabels: Record<string, string> = {
  ACTIVE: "使用中",
  INACTIVE: "已停用",
  ARCHIVED: "已归档",
  PLANNED: "计划中",
  NEEDS_REVIEW: "待检查",
};

export const kindLabels: Record<ChangeKind, string> = { add: "＋ 新增", update: "修改", remove: "－ 删除" };

const rowLabels: Record<string, string> = {
  name: "名称",
  type: "类型",
  status: "状态",
  relation: "关联",
  event: "事件",
  dueAt: "日期",
  policy: "续费策略",
  recurrence: "重复规则",
};

const codeLabels: Record<string, string> = {
  RELATED_TO: "相关",
  AUTHENTICATES_WITH: "登录身份",
  REGISTERED_WITH: "注册绑定",
  RECOVERS_WITH: "找回方式",
  PAID_BY: "付款方式",
  MANAGED_BY: "由此管理",
  MANAGES: "管理",
  OWNS: "持有",
  ISSUED_BY: "发行方",
  HOSTED_ON: "托管于",
  DEPENDS_ON: "依赖",
  SOURCE_IN: "源码位于",
  DEPLOYED_ON: "部署于",
  EXPIRY: "到期",
  RENEWAL: "续费",
  REVIEW: "复查",
  CANCELLATION: "取消",
  REMINDER: "提醒",
  AUTO_RENEW: "自动续费",
  MANUAL: "手动续费",
  DO_NOT_RENEW: "不续费",
};

/** A field value as the preview shows it. */
export function valueText(value: unknown): string {
  if (Array.isArray(value)) return value.map(String).join("、");
  if (typeof value === "boolean") return value ? "是" : "否";
  if (value === null || typeof value === "object") return JSON.stringify(value);
  return String(value);
}

export function entityRows(entity: Entity): Map<string, string> {
  const rows = new Map<string, string>([
    ["name", entity.name],
    ["type", entity.category],
    ["status", statusLabels[entity.status] ?? entity.status],
  ]);
  for (const field of entity.fields) if (field.privacy !== "SECRET") rows.set(`attribute:${field.key}`, valueText(field.value));
  return rows;
}

export function rowChanges(before: Entity | undefined, after: Entity | undefined): DiffRow[] {
  const a = before ? entityRows(before) : new Map<string, string>();
  const b = after ? entityRows(after) : new Map<string, string>();
  const keys = [...a.keys(), ...[...b.keys()].filter((k) => !a.has(k))];
  return keys
    .filter((k) => a.get(k) !== b.get(k))
    .map((key) => {
      const row: DiffRow = { key };
      if (a.has(key)) row.before = a.get(key);
      if (b.has(key)) row.after = b.get(key);
      return row;
    });
}

/** The row's label in the preview. */
export function rowLabel(key: string): string {
  return rowLabels[key] ?? attributeLabel(key.startsWith("attribute:") ? key.slice("attribute:".length) : key);
}

/** A row value as shown: a stored date-time in the local form, a known code by its label. */
export function shownValue(key: string, value: string): string {
  if (key === "dueAt" && /^\d{4}-\d{2}-\d{2}T/.test(value)) {
    const at = new Date(value);
    if (!Number.isNaN(at.getTime())) return at.toLocaleString("zh-CN", { hour12: false });
  }
  if ((key === "relation" || key === "event" || key === "policy") && Object.hasOwn(codeLabels, value)) return codeLabels[value];
  return value;
}

const blankEntity = (id: string, category: string): Entity => ({
  id,
  name: "",
  category,
  privacy: "PRIVATE",
  status: "",
  fields: [],
  tags: [],
  createdAt: "",
  updatedAt: "",
});

/** The names of the entities that may be shown, by id; made once per snapshot (the card recomputes on every edit). */
const shownNames = oncePerList((entities: readonly Entity[]): ReadonlyMap<string, string> => {
  const names = new Map<string, string>();
  for (const entity of entities) if (entity.privacy !== "SECRET") names.set(entity.id, entity.name);
  return names;
});

export function diffRows(proposal: Proposal, snapshot: Snapshot): ChangeCard[] {
  const storedNames = shownNames(snapshot.entities);
  const created = new Map(proposal.entitiesToCreate.map((create) => [create.ref, create.name]));
  const names = { get: (id: string) => (created.has(id) ? created.get(id) : storedNames.get(id)) };
  const targets = removalTargets(proposal, snapshot);
  const deleted = new Set((proposal.entitiesToDelete ?? []).map((r) => r.id));
  const cards: ChangeCard[] = [];

  for (const create of proposal.entitiesToCreate) {
    const after = patchEntity(blankEntity(create.ref, create.type), create);
    cards.push({ id: create.ref, kind: "add", label: create.name, category: "记忆", rows: rowChanges(undefined, after) });
  }
  for (const update of proposal.entitiesToUpdate) {
    const stored = snapshot.entities.find((e) => e.id === update.id);
    if (!stored || stored.privacy === "SECRET") continue;
    let rows: DiffRow[];
    try {
      rows = rowChanges(stored, patchEntity(stored, update));
    } catch {
      // A field became SECRET after staging: the card's stale warning covers it.
      continue;
    }
    if (rows.length > 0) cards.push({ id: stored.id, kind: "update", label: stored.name, category: "记忆", rows });
  }
  for (const entity of snapshot.entities) {
    if (!targets.entities.has(entity.id) || entity.privacy === "SECRET") continue;
    cards.push({ id: entity.id, kind: "remove", label: entity.name, category: "记忆", rows: rowChanges(entity, undefined) });
  }
  const nameOr = (id: string) => names.get(id) ?? id;
  for (const relation of proposal.relationsToCreate) {
    const exists = snapshot.relations.some(
      (r) => r.sourceId === relation.from && r.targetId === relation.to && r.type === relation.type,
    );
    if (exists) continue;
    const rows: DiffRow[] = [{ key: "relation", after: relation.type }];
    if (relation.note !== "") rows.push({ key: "notes", after: relation.note });
    cards.push({
      id: `${relation.from}:${relation.type}:${relation.to}`,
      kind: "add",
      label: `${nameOr(relation.from)} → ${nameOr(relation.to)}`,
      ends: [nameOr(relation.from), nameOr(relation.to)],
      category: "关联",
      rows,
    });
  }
  for (const relation of snapshot.relations) {
    if (!targets.relations.has(relation.id) || relation.privacy === "SECRET") continue;
    const from = names.get(relation.sourceId);
    const to = names.get(relation.targetId);
    if (from === undefined || to === undefined) continue;
    const rows: DiffRow[] = [{ key: "relation", before: relation.type }];
    if (relation.note) rows.push({ key: "notes", before: relation.note });
    cards.push({
      id: relation.id,
      kind: "remove",
      label: `${from} → ${to}`,
      ends: [from, to],
      category: "关联",
      automatic: deleted.has(relation.sourceId) || deleted.has(relation.targetId),
      rows,
    });
  }
  for (const event of proposal.eventsToCreate) {
    const exists = snapshot.events.some(
      (e) => e.entityId === event.entityRef && e.type === event.type && (e.dueAt ?? "") === event.dueAt && e.policy === event.policy,
    );
    if (exists) continue;
    const rows: DiffRow[] = [
      { key: "event", after: event.type },
      { key: "dueAt", after: event.dueAt === "" ? "日期待定" : event.dueAt },
      { key: "policy", after: event.policy },
    ];
    if (event.note !== "") rows.push({ key: "notes", after: event.note });
    cards.push({
      id: `${event.entityRef}:${event.type}:${event.dueAt}`,
      kind: "add",
      label: nameOr(event.entityRef),
      category: "生命周期",
      rows,
    });
  }
  for (const event of snapshot.events) {
    const name = names.get(event.entityId);
    if (!targets.events.has(event.id) || name === undefined) continue;
    const rows: DiffRow[] = [
      { key: "event", before: event.type },
      { key: "dueAt", before: event.dueAt ? event.dueAt : "日期待定" },
    ];
    if (event.policy) rows.push({ key: "policy", before: event.policy });
    if (event.recurrence) rows.push({ key: "recurrence", before: event.recurrence });
    if (event.note) rows.push({ key: "notes", before: event.note });
    cards.push({ id: event.id, kind: "remove", label: name, category: "生命周期", automatic: deleted.has(event.entityId), rows });
  }
  return cards;
}
