// The memory of preview mode: one snapshot held in the page, starting with the
// demonstration data and lost on reload. Every write works on a copy and
// replaces the store whole only when it succeeded, with the revision one
// higher; every answer is a deep copy, so the page never shares an object
// with the store.
import { validateProposal } from "../proposal/rules";
import type { Proposal } from "../proposal/schema";
import { demoSnapshot } from "./demo";
import { browserSources, newId, nowText, type Sources } from "./ids";
import { countImport, importLocally, readNivarFile, redactLocally } from "./nivar";
import { applyProposalLocally, undoProposalLocally } from "./previewCapture";
import { deepCopy, emptySnapshot, type AiConfig, type ImportPreview, type Snapshot, type VaultStatus } from "./types";

export const msg = {
  captureLength: "请输入 1–10000 字的记忆",
  noPendingCapture: "原文不存在或已处理",
  entityChanged: "记忆已变化，请重新解析",
} as const;

/** The longest capture, in UTF-16 units before trimming. */
export const maxCaptureUnits = 10_000;

export class PreviewStore {
  store: Snapshot;
  unlocked = true;

  constructor(private readonly sources: Sources = browserSources) {
    this.store = demoSnapshot(sources);
  }

  private commit(next: Snapshot): Snapshot {
    this.store = next;
    return deepCopy(next);
  }

  /** A copy of the store with one more revision, for a write to change. */
  private draft(): Snapshot {
    const next = deepCopy(this.store);
    next.revision = this.store.revision + 1;
    return next;
  }

  status(): VaultStatus {
    return { exists: true, unlocked: this.unlocked, entityCount: this.store.entities.length };
  }

  create(): Snapshot {
    this.unlocked = true;
    this.store = emptySnapshot();
    return deepCopy(this.store);
  }

  unlock(): Snapshot {
    this.unlocked = true;
    return deepCopy(this.store);
  }

  lock(): void {
    this.unlocked = false;
  }

  load(): Snapshot {
    return deepCopy(this.store);
  }

  save(snapshot: Snapshot): Snapshot {
    const next = deepCopy(snapshot);
    next.revision = snapshot.revision + 1;
    return this.commit(next);
  }

  previewImport(text: string): ImportPreview {
    return countImport(readNivarFile(text), this.store);
  }

  importFile(text: string): Snapshot {
    return this.commit(importLocally(this.store, text));
  }

  exportRedacted(maskPrivate: boolean): string {
    return redactLocally(this.store, maskPrivate);
  }

  beginCapture(text: string, inputType: string): Snapshot {
    const rawText = text.trim();
    if (rawText === "" || text.length > maxCaptureUnits) throw new Error(msg.captureLength);
    const next = this.draft();
    next.captures = [
      ...(next.captures ?? []),
      { id: newId("capture", this.sources), rawText, inputType, timestamp: nowText(this.sources), status: "PENDING" },
    ];
    return this.commit(next);
  }

  stageProposal(captureId: string, content: Proposal, provider: string): Snapshot {
    const capture = (this.store.captures ?? []).find((c) => c.id === captureId && c.status === "PENDING");
    if (!capture) throw new Error(msg.noPendingCapture);
    const stamped = deepCopy(content);
    for (const item of [...stamped.entitiesToUpdate, ...(stamped.entitiesToDelete ?? [])]) {
      const entity = this.store.entities.find((e) => e.id === item.id && e.privacy !== "SECRET");
      if (!entity || (item.expectedUpdatedAt !== undefined && item.expectedUpdatedAt !== entity.updatedAt)) {
        throw new Error(msg.entityChanged);
      }
      item.expectedUpdatedAt = entity.updatedAt;
    }
    validateProposal(stamped, this.store, capture.rawText);
    const next = this.draft();
    next.proposals = (next.proposals ?? []).map((p) =>
      p.captureId === captureId && p.status === "PENDING" ? { ...p, status: "DISMISSED" } : p,
    );
    next.proposals.push({
      id: newId("proposal", this.sources),
      captureId,
      content: stamped,
      provider,
      status: "PENDING",
      createdAt: nowText(this.sources),
      entityIds: [],
      baseRevision: next.revision,
    });
    return this.commit(next);
  }

  reviseProposal(proposalId: string, content: Proposal): Snapshot {
    // The trial confirm refuses what a confirm would refuse; its result is dropped.
    applyProposalLocally(this.store, proposalId, content, this.sources);
    const next = this.draft();
    next.proposals = (next.proposals ?? []).map((p) =>
      p.id === proposalId && p.status === "PENDING" ? { ...p, content: deepCopy(content), baseRevision: next.revision } : p,
    );
    return this.commit(next);
  }

  confirmProposal(proposalId: string, content: Proposal): Snapshot {
    return this.commit(applyProposalLocally(this.store, proposalId, content, this.sources));
  }

  undoProposal(proposalId: string): Snapshot {
    return this.commit(undoProposalLocally(this.store, proposalId));
  }

  dismissCapture(captureId: string): Snapshot {
    const next = this.draft();
    next.captures = (next.captures ?? []).map((c) => (c.id === captureId ? { ...c, status: "DISMISSED" } : c));
    next.proposals = (next.proposals ?? []).map((p) =>
      p.captureId === captureId && p.status === "PENDING" ? { ...p, status: "DISMISSED" } : p,
    );
    if (!this.store.captures) delete next.captures;
    if (!this.store.proposals) delete next.proposals;
    return this.commit(next);
  }

  saveAiConfig(config: AiConfig): Snapshot {
    const next = this.draft();
    next.aiConfig = deepCopy(config);
    return this.commit(next);
  }
}
