// The memory's records as the page holds them: the JSON forms the back end
// answers, with every member kept so that a snapshot sent back (the entity
// editor saves the whole of it) loses nothing.
import type { AiConfig } from "../proposal/config";
import type { Proposal } from "../proposal/schema";

export type { AiConfig, Proposal };

export interface Field {
  id: string;
  entityId: string;
  key: string;
  valueType: string;
  value: unknown;
  privacy: string;
  searchable: boolean;
  sourceOfTruth?: unknown;
}

export interface Entity {
  id: string;
  name: string;
  templateId?: string | null;
  category: string;
  status: string;
  privacy: string;
  tags: string[];
  fields: Field[];
  createdAt: string;
  updatedAt: string;
}

export interface Relation {
  id: string;
  sourceId: string;
  type: string;
  targetId: string;
  note?: string;
  privacy: string;
  createdAt: string;
}

export interface MemoryEvent {
  id: string;
  entityId: string;
  type: string;
  dueAt?: string;
  duePrecision?: string;
  recurrence?: string;
  policy?: string;
  status: string;
  note?: string;
}

export interface Capture {
  id: string;
  rawText: string;
  inputType: string;
  timestamp: string;
  status: string;
}

export interface ChangeRecords {
  entities: Entity[];
  relations: Relation[];
  events: MemoryEvent[];
}

export interface ProposalUndo {
  appliedRevision: number;
  before: ChangeRecords;
  after: ChangeRecords;
}

export interface ProposalRecord {
  id: string;
  captureId: string;
  status: string;
  content: Proposal;
  provider: string;
  createdAt: string;
  entityIds: string[];
  baseRevision?: number;
  undo?: ProposalUndo;
}

export interface Snapshot {
  revision: number;
  entities: Entity[];
  relations: Relation[];
  events: MemoryEvent[];
  captures?: Capture[];
  proposals?: ProposalRecord[];
  aiConfig?: AiConfig;
}

/** What `vault_status` answers (the fields the page reads). */
export interface VaultStatus {
  exists: boolean;
  unlocked: boolean;
  entityCount?: number;
  deviceUnlockEnabled?: boolean;
  idleMinutes?: number;
}

/** The counts of an import preview. */
export interface ImportPreview {
  entityCount: number;
  relationCount: number;
  eventCount: number;
  duplicateEntityCount: number;
  duplicateRelationCount: number;
  duplicateEventCount: number;
}

/** A structural copy of a JSON value. */
export function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

/** A snapshot with revision 0 and nothing in it. */
export function emptySnapshot(): Snapshot {
  return { revision: 0, entities: [], relations: [], events: [] };
}
