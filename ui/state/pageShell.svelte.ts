// The page's state and its shell handlers: start-up, the access token, create
// and unlock, device unlock, the lock-screen cloud sign-in, the refresh every
// 30 seconds, navigation, notices, reset and lock.
//
// One script thread runs everything; handlers interleave only where they wait
// for the back end. Three guards keep them apart:
// - `busy`: one user operation at a time; most handlers do nothing while set;
// - `refreshing`: one refresh's sync steps at a time;
// - `sessionGeneration`: raised by every reset and at teardown. A handler
//   that waits notes it before its first wait and drops its result when it
//   moved, so a reply arriving after a lock changes nothing.
// Everything outside (back end, data service, timers, visibility, the confirm
// question) comes in through `ShellDeps`, so tests drive it without a browser.
import { tick } from "svelte";
import type { Provider } from "../proposal/chat";
import { defaultAiConfig, type AiConfig } from "../proposal/config";
import { providerFor } from "../proposal/providers";
import { normalizeProposal, validateProposal } from "../proposal/rules";
import type { Proposal } from "../proposal/schema";
import type { PageDataService } from "../data/service";
import { emptySnapshot, type Capture, type Entity, type ProposalRecord, type Snapshot, type VaultStatus } from "../data/types";
import { errorText, type Backend } from "../host/bridge";
import type { PageModes } from "../host/modes";

export type PageState = "loading" | "access" | "create" | "unlock" | "ready";
export type ViewKey = "Home" | "Memory" | "Explore" | "Inbox" | "Settings";
export type QuickAction = "text" | "clipboard" | "voice";

export const views: readonly { key: ViewKey; label: string }[] = [
  { key: "Home", label: "首页" },
  { key: "Memory", label: "记忆" },
  { key: "Explore", label: "关系图" },
  { key: "Inbox", label: "待确认" },
  { key: "Settings", label: "设置" },
];

export const msg = {
  shortPassword: "主密码至少 12 个字符",
  passwordMismatch: "两次密码不一致",
  remoteVaultDifferent: "远端是另一份记忆库，请在同步设置中导入",
  cloudSignedIn: "官网账号已登录。首次打开需解锁本机记忆库。",
  deviceConnected: "设备已连接",
  unlockFirst: "先解锁记忆库，再使用快捷键记录。",
  busyCapture: "正在处理当前记录，请稍等。",
  memoryLoading: "正在载入记忆…",
  waitForMemory: "记忆还在载入，请稍等。",
  undone: "已撤销，提案已回到待确认",
  captureKept: "原文已保留在待确认区。",
  /** What the model's own failures already say; such a failure is shown without the suffix. */
  kept: "原文已保留",
  proposalKept: "提案已保存",
  dismissed: "已移出待确认",
} as const;

/**
 * The error line after a failed organise: the failure's text and that the
 * capture is kept, said once. The model's own failures ("模型响应超时，原文已保留")
 * say it already and stand alone. A failure that does not end its sentence
 * gets a full stop first, so that the two read as two sentences; after a
 * Chinese stop no space follows, after a Latin one a space does.
 */
export function keptCaptureMessage(failure: string): string {
  if (failure.includes(msg.kept)) return failure;
  const ended = /[。！？.!?…][”’"'）)」』]*$/u.test(failure) ? failure : `${failure}。`;
  return /[.!?][”’"')]*$/u.test(ended) ? `${ended} ${msg.captureKept}` : ended + msg.captureKept;
}

/** The id prefix of a proposal kept in the page after the back end refused to stage it. */
export const unstagedPrefix = "unstaged-";

export const isUnstaged = (record: ProposalRecord) => record.id.startsWith(unstagedPrefix);

/** The capture's stored proposal that waits for the user, if any. */
export const pendingProposalOf = (snapshot: Snapshot, captureId: string) =>
  (snapshot.proposals ?? []).find((p) => p.captureId === captureId && p.status === "PENDING");

export interface SyncStatus {
  configured: boolean;
  kind: string;
  url: string;
  username: string;
  automatic: boolean;
  lastSync: string | null;
  conflicts: string[];
}

export interface ModelProgress {
  stage: string;
  completed: number;
  total: number;
}

export const defaultSyncStatus = (): SyncStatus => ({
  configured: false,
  kind: "webdav",
  url: "",
  username: "",
  automatic: false,
  lastSync: null,
  conflicts: [],
});

/**
 * The model configuration used wherever none is stored: the program-managed
 * local model only where this build can prepare it (the Windows desktop),
 * else a local Ollama server.
 */
export function fallbackAiConfig(isWindows: boolean): AiConfig {
  return isWindows ? { ...defaultAiConfig } : { ...defaultAiConfig, kind: "ollama", baseUrl: "http://localhost:11434" };
}

export const passingNoticeMs = 5_000;
export const refreshIntervalMs = 30_000;
export const cloudPollMs = 5_000;
export const minPasswordUnits = 12;

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ShellDeps {
  readonly modes: PageModes;
  readonly backend: Backend;
  readonly data: PageDataService;
  readonly timers: Timers;
  /** Whether the document is visible; a hidden page does not refresh. */
  readonly isVisible: () => boolean;
  /** The browser's confirm question (self-host device approval). */
  readonly confirm: (question: string) => boolean;
  /** The page's address, for the self-host device approval. */
  readonly location: () => Pick<Location, "search" | "pathname">;
  readonly replaceAddress: (path: string) => void;
  readonly fetch: typeof fetch;
  /** The model provider for a configuration; the page's own unless a test brings one. */
  readonly providerFor?: (config: AiConfig) => Provider;
}

export class PageShell {
  state = $state<PageState>("loading");
  view = $state<ViewKey>("Home");
  // Replaced whole, never changed in place: held without deep proxies, so
  // reading ten thousand records does not track every field of each.
  snapshot = $state.raw<Snapshot>(emptySnapshot());
  busy = $state(false);
  /**
   * The vault is open but its memory has not arrived yet (a page opened or
   * reloaded on an unlocked vault): the frame says so instead of showing an
   * empty memory, and nothing that needs the memory can start.
   */
  memoryLoading = $state(false);
  error = $state("");
  notice = $state("");
  deviceUnlockEnabled = $state(false);
  rememberDevice = $state(false);
  idleMinutes = $state(0);
  syncStatus = $state<SyncStatus>(defaultSyncStatus());
  syncError = $state("");
  refreshing = $state(false);
  sessionGeneration = $state(0);
  accessInput = $state("");
  password = $state("");
  passwordRepeat = $state("");
  cloudUserCode = $state("");
  cloudMessage = $state("");
  modelConfig = $state<AiConfig>(fallbackAiConfig(false));
  modelDraft = $state<AiConfig>(fallbackAiConfig(false));
  selectedEntityId = $state("");
  graphRootId = $state("");
  selectedProposalId = $state("");
  parsingCaptureId = $state("");
  quickOpen = $state(false);
  modelProgress = $state<ModelProgress>({ stage: "", completed: 0, total: 0 });
  voiceProgress = $state<ModelProgress>({ stage: "", completed: 0, total: 0 });
  /** How a running restore of an encrypted backup goes; none when none runs. */
  restoreProgress = $state<ModelProgress | null>(null);
  // Owned by the capture box and the settings; the shell resets or keeps them.
  draftText = $state("");
  draftInputType = $state("text");
  recording = $state(false);
  voiceBusy = $state(false);
  voiceStatus = $state<unknown>(null);
  quickCaptureStatus = $state<unknown>(null);
  memoryQuery = $state("");
  queryInterpretation = $state<unknown>(null);
  categoryFilter = $state("");
  editorOpen = $state(false);
  /** The record the entity editor edits; none for a new one. */
  editorEntity = $state<Entity | null>(null);
  connectionStatus = $state("");
  importPreview = $state<unknown>(null);
  /** The Settings section to bring into view when Settings opens (the account button asks for the cloud account). */
  settingsSection = $state("");

  pendingCaptures: Capture[] = $derived(
    (this.snapshot.captures ?? [])
      .filter((c) => c.status === "PENDING")
      .sort((a, b) => (a.timestamp < b.timestamp ? 1 : a.timestamp > b.timestamp ? -1 : 0)),
  );
  /**
   * Proposals the back end refused to stage (for example a new record whose
   * name and type two stored ones share), kept in the page so that the user
   * can edit and then stage or confirm them: re-asking the model would bring
   * the same answer. Never stored; a lock forgets them, the capture stays.
   */
  unstaged = $state<ProposalRecord[]>([]);

  openProposal: ProposalRecord | undefined = $derived(
    (this.snapshot.proposals ?? []).find((p) => p.id === this.selectedProposalId && p.status === "PENDING") ??
      this.unstaged.find((p) => p.id === this.selectedProposalId),
  );
  openCapture: Capture | undefined = $derived(
    (this.snapshot.captures ?? []).find((c) => c.id === this.openProposal?.captureId),
  );
  undoableProposal: ProposalRecord | undefined = $derived(
    (this.snapshot.proposals ?? []).find((p) => p.status === "CONFIRMED" && p.undo?.appliedRevision === this.snapshot.revision),
  );

  private noticeTimer: unknown = null;
  private cloudTimer: unknown = null;
  private dead = false;

  constructor(readonly deps: ShellDeps) {
    this.rememberDevice = deps.modes.isWindows;
    this.modelConfig = this.fallbackConfig();
    this.modelDraft = this.fallbackConfig();
  }

  get modes(): PageModes {
    return this.deps.modes;
  }

  private fallbackConfig(): AiConfig {
    return fallbackAiConfig(this.modes.isWindows);
  }

  private configOf(snapshot: Snapshot): AiConfig {
    return snapshot.aiConfig ? { ...snapshot.aiConfig } : this.fallbackConfig();
  }

  /** Whether a handler that noted `generation` may still touch the page. */
  private current(generation: number): boolean {
    return !this.dead && this.sessionGeneration === generation;
  }

  showNotice(text: string): void {
    this.notice = text;
    if (this.noticeTimer !== null) this.deps.timers.clearTimeout(this.noticeTimer);
    this.noticeTimer = this.deps.timers.setTimeout(() => {
      this.noticeTimer = null;
      this.notice = "";
    }, passingNoticeMs);
  }

  entityName(id: string): string {
    return this.snapshot.entities.find((e) => e.id === id)?.name ?? "未知记忆";
  }

  async startPage(): Promise<void> {
    const generation = this.sessionGeneration;
    const { modes } = this;
    try {
      if (modes.isWebHost && !(await this.deps.backend.hasAccess())) {
        if (this.current(generation)) this.state = "access";
        return;
      }
      if (modes.isSelfHost) await this.approveDevice();
      const status = await this.deps.data.getVaultStatus();
      if (!this.current(generation)) return;
      this.applyVaultStatus(status);
      this.rememberDevice = modes.isWindows;
      this.memoryLoading = status.exists && status.unlocked;
      this.state = !status.exists ? "create" : status.unlocked ? "ready" : "unlock";
      if (status.exists && !status.unlocked && this.deviceUnlockEnabled) {
        await this.unlockByDevice();
        return;
      }
      if (status.exists && status.unlocked) {
        await this.loadWorkspace();
        if (!this.current(generation)) return;
        void this.refreshCaptureStatus();
      }
    } catch (failure) {
      if (!this.current(generation)) return;
      this.memoryLoading = false;
      this.error = errorText(failure);
      this.state = modes.isWebHost ? "access" : "unlock";
    }
  }

  private applyVaultStatus(status: VaultStatus): void {
    this.deviceUnlockEnabled = this.modes.isWindows && status.deviceUnlockEnabled === true;
    this.idleMinutes = status.idleMinutes ?? 0;
  }

  // A device of the self-hosted server asks to be approved.
  private async approveDevice(): Promise<void> {
    const { search, pathname } = this.deps.location();
    const code = new URLSearchParams(search).get("user_code");
    if (code === null || !this.deps.confirm(`允许设备 ${code} 同步此服务器？`)) return;
    const checked = async (response: Response) => {
      if (response.status < 200 || response.status > 299) throw new Error(`网页服务返回 ${response.status}`);
    };
    await checked(await this.deps.fetch(`/api/auth/device?user_code=${encodeURIComponent(code)}`, { credentials: "same-origin" }));
    await checked(
      await this.deps.fetch("/api/auth/device/approve", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ userCode: code }),
      }),
    );
    this.deps.replaceAddress(pathname);
    this.showNotice(msg.deviceConnected);
  }

  async loadWorkspace(): Promise<void> {
    const generation = this.sessionGeneration;
    const snapshot = await this.deps.data.loadSnapshot();
    if (!this.current(generation)) return;
    this.snapshot = snapshot;
    this.memoryLoading = false;
    this.modelConfig = this.configOf(snapshot);
    this.modelDraft = { ...this.modelConfig };
    if (!this.modes.hasBackend) return;
    const sync = (await this.deps.backend.invoke("sync_status")) as SyncStatus;
    if (this.current(generation)) this.syncStatus = sync;
  }

  private openWith(snapshot: Snapshot): void {
    this.snapshot = snapshot;
    this.state = "ready";
    this.password = "";
    this.passwordRepeat = "";
    this.modelConfig = this.configOf(snapshot);
    this.modelDraft = { ...this.modelConfig };
  }

  private async switchDeviceUnlock(generation: number): Promise<void> {
    if (this.rememberDevice === this.deviceUnlockEnabled) return;
    await this.deps.data.setDeviceUnlock(this.rememberDevice);
    if (this.current(generation)) this.deviceUnlockEnabled = this.rememberDevice;
  }

  async submitPassword(): Promise<void> {
    if (this.busy) return;
    const generation = this.sessionGeneration;
    this.busy = true;
    this.error = "";
    try {
      const creating = this.state === "create";
      if (creating) {
        if (this.password.length < minPasswordUnits) throw new Error(msg.shortPassword);
        if (this.password !== this.passwordRepeat) throw new Error(msg.passwordMismatch);
      }
      const snapshot = creating
        ? await this.deps.data.createVault(this.password)
        : await this.deps.data.unlockVault(this.password);
      if (!this.current(generation)) return;
      this.openWith(snapshot);
      if (this.modes.isWindows) await this.switchDeviceUnlock(generation);
      if (!this.current(generation)) return;
      void this.refreshCaptureStatus();
      await this.loadWorkspace();
    } catch (failure) {
      if (!this.current(generation)) return;
      this.error = errorText(failure);
      // A refused password is not left in the field for the next try.
      if (this.state === "unlock") this.password = "";
    } finally {
      if (this.current(generation)) this.busy = false;
    }
  }

  async unlockByDevice(): Promise<void> {
    if (this.busy) return;
    const generation = this.sessionGeneration;
    this.busy = true;
    this.error = "";
    try {
      const snapshot = await this.deps.data.unlockDevice();
      if (!this.current(generation)) return;
      this.openWith(snapshot);
      await this.switchDeviceUnlock(generation);
      if (!this.current(generation)) return;
      void this.refreshCaptureStatus();
    } catch (failure) {
      if (!this.current(generation)) return;
      if (this.state !== "ready") this.state = "unlock";
      this.error = errorText(failure);
    } finally {
      if (this.current(generation)) this.busy = false;
    }
  }

  async submitAccess(): Promise<void> {
    this.error = "";
    this.deps.backend.storeAccessToken(this.accessInput);
    this.accessInput = "";
    await this.startPage();
  }

  async startCloudLogin(): Promise<void> {
    if (this.busy || this.cloudUserCode !== "") return;
    const generation = this.sessionGeneration;
    this.busy = true;
    this.error = "";
    this.cloudMessage = "";
    try {
      const start = (await this.deps.backend.invoke("cloud_device_start")) as { userCode: string };
      if (!this.current(generation)) return;
      this.cloudUserCode = start.userCode;
      this.scheduleCloudPoll();
    } catch (failure) {
      if (this.current(generation)) this.error = errorText(failure);
    } finally {
      if (this.current(generation)) this.busy = false;
    }
  }

  private scheduleCloudPoll(): void {
    if (this.dead) return;
    this.cloudTimer = this.deps.timers.setTimeout(() => {
      this.cloudTimer = null;
      void this.pollCloudLogin();
    }, cloudPollMs);
  }

  async pollCloudLogin(): Promise<void> {
    try {
      const answer = (await this.deps.backend.invoke("cloud_device_poll")) as { pending?: boolean };
      if (this.dead) return;
      if (answer.pending === true) {
        this.scheduleCloudPoll();
        return;
      }
      this.cloudUserCode = "";
      await this.startPage();
      this.cloudMessage = this.state === "ready" ? "" : msg.cloudSignedIn;
    } catch (failure) {
      if (this.dead) return;
      this.cloudUserCode = "";
      this.error = errorText(failure);
    }
  }

  async refreshStatus(): Promise<void> {
    if (!this.modes.hasBackend || this.state !== "ready" || this.busy || this.memoryLoading || this.refreshing || !this.deps.isVisible())
      return;
    const generation = this.sessionGeneration;
    const revision = this.snapshot.revision;
    const stillReady = () => this.current(generation) && this.state === "ready";
    let started = false;
    try {
      const status = await this.deps.data.getVaultStatus();
      if (!stillReady()) return;
      this.applyVaultStatus(status);
      if (!status.unlocked) {
        this.resetSession();
        this.state = "unlock";
        return;
      }
      this.refreshing = true;
      started = true;
      const sync = (await this.deps.backend.invoke("sync_status")) as SyncStatus;
      if (!stillReady()) return;
      this.syncStatus = sync;
      if (sync.automatic && sync.conflicts.length === 0) {
        try {
          const ran = (await this.deps.backend.invoke("sync_run")) as SyncStatus;
          if (!stillReady()) return;
          this.syncStatus = ran;
          this.syncError = "";
        } catch (failure) {
          if (!this.current(generation)) return;
          const text = errorText(failure);
          this.syncError = text === "REMOTE_VAULT_DIFFERENT" ? msg.remoteVaultDifferent : text;
        }
      }
      const loaded = await this.deps.data.loadSnapshot();
      if (stillReady() && !this.busy && this.snapshot.revision === revision && loaded.revision !== revision) {
        this.snapshot = loaded;
      }
    } catch (failure) {
      if (this.current(generation)) this.error = errorText(failure);
    } finally {
      // Only one refresh runs at a time, so this one's flag is ours to drop
      // even after a reset: left set, it would stop every later refresh.
      if (started) this.refreshing = false;
    }
  }

  /** The first visible record with a visible relation to another visible one, else the first visible record. */
  private firstGraphRoot(): string {
    // Only what the graph may show: nothing SECRET, no link to something SECRET.
    const entities = this.snapshot.entities.filter((e) => e.privacy !== "SECRET");
    const shown = new Set(entities.map((e) => e.id));
    const linked = new Set<string>();
    for (const r of this.snapshot.relations)
      if (r.privacy !== "SECRET" && shown.has(r.sourceId) && shown.has(r.targetId)) linked.add(r.sourceId).add(r.targetId);
    return (entities.find((e) => linked.has(e.id)) ?? entities[0])?.id ?? "";
  }

  navigate(view: ViewKey): void {
    if (this.recording || this.voiceBusy) this.cancelVoice();
    if (view === "Explore") {
      this.graphRootId = this.selectedEntityId || this.graphRootId || this.firstGraphRoot();
    }
    this.view = view;
    this.selectedEntityId = "";
    this.selectedProposalId = "";
    this.error = "";
  }

  resetSession(): void {
    this.deps.backend.forgetAnswers();
    this.editorOpen = false;
    this.onReset?.();
    this.cancelVoice();
    this.quickOpen = false;
    this.sessionGeneration += 1;
    this.snapshot = emptySnapshot();
    this.memoryLoading = false;
    this.draftText = "";
    this.draftInputType = "text";
    this.memoryQuery = "";
    this.selectedEntityId = "";
    this.graphRootId = "";
    this.selectedProposalId = "";
    this.password = "";
    this.passwordRepeat = "";
    this.modelConfig = this.fallbackConfig();
    this.modelDraft = this.fallbackConfig();
    this.syncStatus = defaultSyncStatus();
    this.syncError = "";
    this.busy = false;
    this.parsingCaptureId = "";
    this.notice = "";
    this.error = "";
    this.importPreview = null;
    this.queryInterpretation = null;
    this.connectionStatus = "";
    this.unstaged = [];
  }

  /** Drops what other parts of the page cache per session (the cloud request cache). */
  onReset: (() => void) | null = null;

  async lockNow(): Promise<void> {
    try {
      await this.deps.data.lockVault();
      this.resetSession();
      this.state = "unlock";
    } catch (failure) {
      this.error = errorText(failure);
    }
  }

  // The capture road: organise, confirm, keep for later, dismiss, undo. Each
  // notes the generation before its first wait and leaves the page alone when
  // a reset came in between; `busy` is cleared only by the handler whose
  // generation is still current (a reset has cleared it already).

  /** Asks the model for a proposal for `capture` and stages it; the save path of the capture box holds `busy` already. */
  async organizeCapture(capture: Capture, fromSave = false): Promise<void> {
    const generation = this.sessionGeneration;
    const live = () => this.current(generation) && this.state === "ready";
    this.parsingCaptureId = capture.id;
    if (!fromSave) this.busy = true;
    this.error = "";
    this.notice = "";
    try {
      // On the capture box's save path the memory came back just now with
      // the capture stored in it: loading it again would only wait for the
      // same 20 MB answer.
      const loaded = fromSave ? this.snapshot : await this.deps.data.loadSnapshot();
      if (!live()) return;
      this.snapshot = loaded;
      const config = this.modelConfig;
      const provider = (this.deps.providerFor ?? providerFor)(config);
      const proposal = await provider.parseCapture(capture.rawText, { snapshot: loaded, now: new Date().toISOString() });
      if (!live()) return;
      const fresh = await this.deps.data.loadSnapshot();
      if (!live()) return;
      const staged = normalizeProposal(proposal, fresh, capture.rawText);
      let snapshot: Snapshot;
      try {
        snapshot = await this.deps.data.stageProposal(capture.id, staged, config.model);
      } catch (refusal) {
        // The page's rules let the proposal through and the back end's did
        // not: the user gets it to edit (the refusal says what to change).
        if (this.current(generation)) this.keepUnstaged(capture, staged, fresh.revision, config.model);
        throw refusal;
      }
      if (!this.current(generation)) return;
      this.snapshot = snapshot;
      this.dropUnstaged(capture.id);
      this.selectedProposalId = pendingProposalOf(snapshot, capture.id)?.id ?? "";
      this.view = "Inbox";
    } catch (failure) {
      if (!this.current(generation)) return;
      this.error = keptCaptureMessage(errorText(failure));
      this.view = "Inbox";
    } finally {
      if (this.current(generation)) {
        this.busy = false;
        this.parsingCaptureId = "";
      }
    }
  }

  private keepUnstaged(capture: Capture, content: Proposal, baseRevision: number, provider: string): void {
    const record: ProposalRecord = {
      id: `${unstagedPrefix}${capture.id}`,
      captureId: capture.id,
      status: "PENDING",
      content,
      provider,
      createdAt: new Date().toISOString(),
      entityIds: [],
      baseRevision,
    };
    this.unstaged = [...this.unstaged.filter((p) => p.captureId !== capture.id), record];
    this.selectedProposalId = record.id;
  }

  private dropUnstaged(captureId: string): void {
    if (this.unstaged.some((p) => p.captureId === captureId)) this.unstaged = this.unstaged.filter((p) => p.captureId !== captureId);
  }

  /** Stages the user's edit of a proposal the back end refused before; answers the stored proposal's id. */
  private async stageEdited(record: ProposalRecord, content: Proposal, generation: number): Promise<string | null> {
    const snapshot = await this.deps.data.stageProposal(record.captureId, content, record.provider);
    if (!this.current(generation)) return null;
    this.snapshot = snapshot;
    this.dropUnstaged(record.captureId);
    const id = pendingProposalOf(snapshot, record.captureId)?.id ?? "";
    this.selectedProposalId = id;
    return id;
  }

  /** Confirms the reviewed proposal; its failures go to the caller (the review card shows them). */
  async confirmReview(content: Proposal): Promise<void> {
    const record = this.openProposal;
    const capture = this.openCapture;
    if (!record || !capture || this.busy) return;
    validateProposal(content, this.snapshot, capture.rawText);
    const generation = this.sessionGeneration;
    this.busy = true;
    try {
      const id = isUnstaged(record) ? await this.stageEdited(record, content, generation) : record.id;
      if (id === null) return;
      const snapshot = await this.deps.data.confirmProposal(id, content);
      if (!this.current(generation)) return;
      this.snapshot = snapshot;
      this.selectedProposalId = "";
      this.notice = "";
      const confirmed = (snapshot.proposals ?? []).find((p) => p.id === id);
      const shown = new Set(snapshot.entities.filter((e) => e.privacy !== "SECRET").map((e) => e.id));
      const first = (confirmed?.entityIds ?? []).find((id) => shown.has(id));
      if (first !== undefined) this.openEntity(first);
      else this.view = "Memory";
    } catch (failure) {
      if (!this.current(generation)) return;
      // The card shows what is really stored, so a stale proposal shows its warning.
      const reloaded = await this.deps.data.loadSnapshot().catch(() => null);
      if (reloaded && this.current(generation)) this.snapshot = reloaded;
      throw failure;
    } finally {
      if (this.current(generation)) this.busy = false;
    }
  }

  /** Stores the edited proposal without confirming it; the back end checks it. */
  async keepProposalForLater(content: Proposal): Promise<void> {
    const record = this.openProposal;
    if (!record || this.busy) return;
    const generation = this.sessionGeneration;
    this.busy = true;
    try {
      if (isUnstaged(record)) {
        if ((await this.stageEdited(record, content, generation)) === null) return;
      } else {
        const snapshot = await this.deps.data.reviseProposal(record.id, content);
        if (!this.current(generation)) return;
        this.snapshot = snapshot;
      }
      this.selectedProposalId = "";
      this.showNotice(msg.proposalKept);
    } finally {
      if (this.current(generation)) this.busy = false;
    }
  }

  /** Drops a capture and its pending proposals. */
  async removeFromInbox(captureId: string): Promise<void> {
    if (this.busy) return;
    const generation = this.sessionGeneration;
    this.busy = true;
    try {
      const snapshot = await this.deps.data.dismissCapture(captureId);
      if (!this.current(generation)) return;
      this.snapshot = snapshot;
      this.dropUnstaged(captureId);
      this.selectedProposalId = "";
      this.showNotice(msg.dismissed);
    } catch (failure) {
      if (this.current(generation)) this.error = errorText(failure);
    } finally {
      if (this.current(generation)) this.busy = false;
    }
  }

  /** Shows one entity's detail in the Memory view. */
  openEntity(id: string): void {
    this.navigate("Memory");
    this.selectedEntityId = id;
  }

  /** Takes the last confirmed change back; the frame's commit-feedback bar offers it. */
  async undoLastCommit(): Promise<void> {
    const record = this.undoableProposal;
    if (!record || this.busy || this.recording || this.voiceBusy) return;
    const generation = this.sessionGeneration;
    this.busy = true;
    this.error = "";
    try {
      const snapshot = await this.deps.data.undoProposal(record.id);
      if (!this.current(generation)) return;
      this.snapshot = snapshot;
      this.selectedEntityId = "";
      this.selectedProposalId = record.id;
      this.view = "Inbox";
      this.showNotice(msg.undone);
    } catch (failure) {
      if (this.current(generation)) this.error = errorText(failure);
    } finally {
      if (this.current(generation)) this.busy = false;
    }
  }

  /** Voice and quick capture status, asked together, each allowed to fail by itself. */
  async refreshCaptureStatus(): Promise<void> {
    const generation = this.sessionGeneration;
    const [voice, quick] = await Promise.allSettled([
      this.deps.backend.invoke("voice_status"),
      this.modes.isDesktop ? this.deps.backend.invoke("quick_capture_status") : Promise.reject(new Error("")),
    ]);
    if (!this.current(generation) || this.state !== "ready") return;
    if (voice.status === "fulfilled") this.voiceStatus = voice.value;
    if (quick.status === "fulfilled") this.quickCaptureStatus = quick.value;
    await this.deps.data.warmLocalModel(this.modelConfig).catch(() => undefined);
  }

  openQuickCapture(action: QuickAction = "text"): void {
    if (this.state !== "ready") {
      this.error = msg.unlockFirst;
      return;
    }
    if (this.memoryLoading) {
      this.showNotice(msg.waitForMemory);
      return;
    }
    if (this.busy || this.recording || this.voiceBusy) {
      this.showNotice(msg.busyCapture);
      return;
    }
    this.quickOpen = true;
    this.quickAction = action;
    // The dialog's paste or recording starts once it is shown.
    void tick().then(() => {
      if (this.quickOpen && this.state === "ready") this.onQuickAction?.(action);
    });
  }

  /** The capture box's action for a quick-capture dialog opened for clipboard or voice. */
  onQuickAction: ((action: QuickAction) => void) | null = null;

  /** The action the quick-capture dialog was last opened for. */
  quickAction = $state<QuickAction>("text");

  closeQuickCapture(): void {
    this.cancelVoice();
    this.quickOpen = false;
  }

  /** Stops any recording or transcription at once. */
  cancelVoice(): void {
    this.onCancelVoice?.();
    this.recording = false;
    this.voiceBusy = false;
  }

  /** The voice capture's own cancel: the recorder, its timer and a running transcription. */
  onCancelVoice: (() => void) | null = null;

  /** Teardown: every waiting handler drops its result; the timers stop. */
  destroy(): void {
    this.dead = true;
    this.sessionGeneration += 1;
    this.cancelVoice();
    if (this.noticeTimer !== null) this.deps.timers.clearTimeout(this.noticeTimer);
    if (this.cloudTimer !== null) this.deps.timers.clearTimeout(this.cloudTimer);
    this.noticeTimer = this.cloudTimer = null;
  }
}
