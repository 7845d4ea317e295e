// What the memory views show, computed from the snapshot: the search, the
// graph's neighbourhood and the lists of Home and the detail card. Nothing
// SECRET takes part: no SECRET entity, field or relation is listed, matched,
// drawn or named, and no relation to a SECRET entity is shown.
import { normalizeName } from "../proposal/rules";
import { displayValue } from "../data/format";
import type { Capture, Entity, Field, MemoryEvent, Relation, Snapshot } from "../data/types";
import { categoryGroup } from "./labels";

const visible = (item: { privacy: string }) => item.privacy !== "SECRET";

/** The codes a model may answer for a question's region, with the words that name them (lower case). */
export const regionWords: Readonly<Record<string, readonly string[]>> = {
  US: ["美国", "美國", "usa", "united states"],
  JP: ["日本", "japan"],
  CN: ["中国", "中國", "china"],
  HK: ["香港", "hong kong"],
  TW: ["台湾", "台灣", "taiwan"],
};

/** A stored value as searched: an object or list as compact JSON, anything else as text. */
function valueText(value: unknown): string {
  return value !== null && typeof value === "object" ? JSON.stringify(value) : String(value);
}

const searchedFields = (entity: Entity) => entity.fields.filter((f) => f.searchable && visible(f));

/** The region's code in lower case and its words. */
function regionTerms(code: string): string[] {
  const upper = code.toUpperCase();
  return [code.toLowerCase(), ...(Object.hasOwn(regionWords, upper) ? regionWords[upper] : [])];
}

/** The region whose code or one of whose words the normalised query is. */
function regionOfWord(q: string): string | undefined {
  return Object.keys(regionWords).find((code) => regionTerms(code).includes(q));
}

const latinOnly = /^[a-z ]+$/;
const wordCharacter = /[a-z0-9]/;

/** `term` inside `text`, standing as a whole word (no letter a-z or digit on either side). */
function containsWord(text: string, term: string): boolean {
  for (let at = text.indexOf(term); at >= 0; at = text.indexOf(term, at + 1)) {
    const before = at > 0 ? text[at - 1] : "";
    const after = text[at + term.length] ?? "";
    if (!wordCharacter.test(before) && !wordCharacter.test(after)) return true;
  }
  return false;
}

// Each visible entity's searchable texts, normalised once per list of
// entities: a keystroke then only compares, it never normalises again.
interface Searchable {
  entity: Entity;
  /** Its normalised texts: the name, the category, the tags and the searchable, visible field values. */
  texts: string[];
  /** The same texts joined by a character that cannot start or end a word, so one search covers them all. */
  joined: string;
  /** The normalised values of its searchable, visible region and country fields. */
  regions: string[];
}

const separator = "\u0000";
// Per list of entities: the searchable forms made so far, in order of the
// visible entities, and those entities.
const prepared = new WeakMap<readonly Entity[], { visible: Entity[]; made: Searchable[] }>();

function searchableOf(entity: Entity): Searchable {
  const fields = searchedFields(entity);
  const texts = [entity.name, entity.category, ...entity.tags, ...fields.map((f) => valueText(f.value))].map(normalizeName);
  return {
    entity,
    texts,
    joined: texts.join(separator),
    regions: fields.filter((f) => f.key === "region" || f.key === "country").map((f) => normalizeName(valueText(f.value))),
  };
}

function progressOf(snapshot: Snapshot) {
  let progress = prepared.get(snapshot.entities);
  if (progress === undefined) {
    progress = { visible: snapshot.entities.filter(visible), made: [] };
    prepared.set(snapshot.entities, progress);
  }
  return progress;
}

/** Prepares up to `count` more records of the snapshot for search; answers whether all are ready. */
export function prepareSearch(snapshot: Snapshot, count = Infinity): boolean {
  const { visible: all, made } = progressOf(snapshot);
  const end = Math.min(all.length, made.length + count);
  for (let i = made.length; i < end; i++) made.push(searchableOf(all[i]));
  return made.length === all.length;
}

/** The searchable form of the snapshot's visible entities, made once per list of entities (what is missing, on first use). */
export function searchableEntities(snapshot: Snapshot): Searchable[] {
  prepareSearch(snapshot);
  return progressOf(snapshot).made;
}

/**
 * The visible entities matching `query`, and with a `region` only those
 * whose searchable region or country field names it; in snapshot order.
 * A query that is a region word (us, 日本, Japan) also finds the region's
 * other words, and its Latin words then match only as whole words, so "us"
 * finds "US East" but not "Business".
 */
export function searchEntities(snapshot: Snapshot, query: string, region = ""): Entity[] {
  const q = normalizeName(query);
  if (q === "" && region === "") return snapshot.entities.filter(visible);
  let candidates = searchableEntities(snapshot);
  if (region !== "") {
    const accepted = regionTerms(region);
    candidates = candidates.filter((c) => c.regions.some((value) => accepted.includes(value)));
  }
  if (q === "") return candidates.map((c) => c.entity);
  const regionWord = regionOfWord(q);
  const terms = regionWord === undefined ? [q] : [q, ...regionTerms(regionWord)];
  // A query holding the separator itself is compared text by text.
  const whole = !q.includes(separator);
  const matches = (text: string, term: string) =>
    regionWord !== undefined && latinOnly.test(term) ? containsWord(text, term) : text.includes(term);
  return candidates
    .filter((c) => {
      const texts = whole ? [c.joined] : c.texts;
      return texts.some((text) => terms.some((term) => matches(text, term)));
    })
    .map((c) => c.entity);
}

const choices = new WeakMap<readonly Entity[], { id: string; name: string }[]>();
/** The visible records by id and name, in snapshot order; the same list for the same entities. */
export function visibleChoices(snapshot: Snapshot): { id: string; name: string }[] {
  let known = choices.get(snapshot.entities);
  if (known === undefined) {
    known = snapshot.entities.filter(visible).map((e) => ({ id: e.id, name: e.name }));
    choices.set(snapshot.entities, known);
  }
  return known;
}

/**
 * The visible relations touching one of `ids` (only those of `types` when
 * it is not empty) whose two ends are visible, with the visible entities
 * among `ids` and at their ends; both in snapshot order.
 */
export function graphNeighbourhood(
  snapshot: Snapshot,
  ids: readonly string[],
  types: readonly string[] = [],
): { entities: Entity[]; relations: Relation[] } {
  const shown = new Set(snapshot.entities.filter(visible).map((e) => e.id));
  const wanted = new Set(ids);
  const relations = snapshot.relations.filter(
    (r) =>
      visible(r) &&
      shown.has(r.sourceId) &&
      shown.has(r.targetId) &&
      (wanted.has(r.sourceId) || wanted.has(r.targetId)) &&
      (types.length === 0 || types.includes(r.type)),
  );
  const nodes = new Set(ids.filter((id) => shown.has(id)));
  for (const r of relations) nodes.add(r.sourceId).add(r.targetId);
  return { entities: snapshot.entities.filter((e) => nodes.has(e.id) && visible(e)), relations };
}

// ---------------------------------------------------------------------------
// The lists of the views

/** The visible entity with `id`, if there is one. */
export function visibleEntity(snapshot: Snapshot, id: string): Entity | undefined {
  return id === "" ? undefined : snapshot.entities.find((e) => e.id === id && visible(e));
}

/** A name as the views show it: a missing or SECRET entity is "未知记忆". */
export function shownName(snapshot: Snapshot, id: string): string {
  return visibleEntity(snapshot, id)?.name ?? "未知记忆";
}

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** Home's "最近记住": the six visible entities changed last. */
/**
 * The first `count` of `items` that `keep` keeps, in the order `compare`
 * gives, ties in their order in `items`: what sorting them all and taking
 * the first few gives, without sorting ten thousand records to show six.
 */
function firstOf<T>(items: readonly T[], count: number, keep: (item: T) => boolean, compare: (a: T, b: T) => number): T[] {
  const best: T[] = [];
  for (const item of items) {
    if (best.length === count && compare(item, best[count - 1]) >= 0) continue;
    if (!keep(item)) continue;
    let at = best.length;
    while (at > 0 && compare(item, best[at - 1]) < 0) at--;
    best.splice(at, 0, item);
    if (best.length > count) best.pop();
  }
  return best;
}

export function recentRecords(snapshot: Snapshot): Entity[] {
  return firstOf(snapshot.entities, 6, visible, (a, b) => byText(b.updatedAt, a.updatedAt));
}

/** Home's meta line of a record: its first visible region, country or provider value. */
export function recordMeta(entity: Entity): string {
  const field = entity.fields.find((f) => ["region", "country", "provider"].includes(f.key) && visible(f));
  return field ? displayValue(field.value) : "";
}

/**
 * Home's agenda: the four open events due first (undated ones last), of
 * entities that exist and may be shown, so a SECRET record's name never
 * appears on Home.
 */
export function agenda(snapshot: Snapshot): MemoryEvent[] {
  const shown = new Set(snapshot.entities.filter(visible).map((e) => e.id));
  return firstOf(
    snapshot.events,
    4,
    (e) => (e.status === "UPCOMING" || e.status === "UNKNOWN") && shown.has(e.entityId),
    (a, b) => byText(a.dueAt || "9999", b.dueAt || "9999"),
  );
}

export interface QueryInterpretation {
  search: string;
  region: string;
}

/** The Memory list: the search (the model's reading of the question when there is one), then the category group. */
export function memoryList(
  snapshot: Snapshot,
  query: string,
  interpretation: QueryInterpretation | null,
  categoryFilter: string,
): Entity[] {
  const found = interpretation
    ? searchEntities(snapshot, interpretation.search, interpretation.region)
    : searchEntities(snapshot, query);
  return categoryFilter === "" ? found : found.filter((e) => categoryGroup(e.category) === categoryFilter);
}

/** The line that tells which filter the model made of the question. */
export function interpretationLine(interpretation: QueryInterpretation): string {
  const region = interpretation.region === "" ? "" : ` · 地区 ${interpretation.region}`;
  return `筛选：${interpretation.search === "" ? "全部名称" : interpretation.search}${region}`;
}

/** The visible relations of an entity whose other end is visible too. */
export function relationsOf(snapshot: Snapshot, id: string): Relation[] {
  return snapshot.relations.filter(
    (r) =>
      visible(r) &&
      (r.sourceId === id || r.targetId === id) &&
      visibleEntity(snapshot, r.sourceId) !== undefined &&
      visibleEntity(snapshot, r.targetId) !== undefined,
  );
}

/** The captures whose confirmed proposals touched the entity, in proposal order. */
export function capturesOf(snapshot: Snapshot, id: string): Capture[] {
  const captures = snapshot.captures ?? [];
  return (snapshot.proposals ?? [])
    .filter((p) => p.status === "CONFIRMED" && p.entityIds.includes(id))
    .map((p) => captures.find((c) => c.id === p.captureId))
    .filter((c): c is Capture => c !== undefined);
}

/** The fields a detail card lists. */
export function shownFields(entity: Entity): Field[] {
  return entity.fields.filter(visible);
}
