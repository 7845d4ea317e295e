// The sync panel's state and actions: where the vault syncs (a WebDAV file or
// a self-hosted server), the server's device login polled every 5 seconds for
// at most 10 minutes, syncing on demand, both conflict choices, adopting a
// remote vault that belongs to another vault, and disconnecting.
//
// The panel's failures stay in its own line. Timers come in through
// `PanelClock` so tests drive them by hand; `destroy` stops the poll when the
// panel goes away.
import { errorText } from "../host/bridge";
import { PanelStep } from "./step.svelte";
import type { PageModes } from "../host/modes";
import type { SyncStatus } from "../state/pageShell.svelte";
import type { AskPassword } from "./passwordPrompt";

export const syncMsg = {
  otherVault: "远端是另一份记忆库",
  expired: "授权已过期，请重新连接",
  statusMissing: "同步状态缺失",
  adoptPassword: "导入远端记忆库将替换本机库，并保留本机加密备份。输入远端主密码以继续。",
  conflictQuestion: (strategy: Strategy) =>
    `冲突条目${strategy === "local" ? "保留本机" : "使用远端"}版本？两份原始库会保留为加密备份。`,
} as const;

export const remoteVaultDifferent = "REMOTE_VAULT_DIFFERENT";
export const serverPollMs = 5_000;
export const serverLoginMs = 600_000;

/** Placeholders: reserved example hosts, no real service. */
export const serverPlaceholder = "https://sync.example.com 或 IP:端口";
export const webdavPlaceholder = "https://dav.example.com/vellamor/";

export type Strategy = "local" | "remote";

export interface DeviceLogin {
  deviceCode: string;
  userCode: string;
  url: string;
  verificationUrl: string;
}

export interface PanelClock {
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  now(): number;
}

export interface SyncPanelDeps {
  readonly modes: PageModes;
  readonly invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  /** The panel's status, shared with the page (two-way). */
  readonly status: { get(): SyncStatus; set(status: SyncStatus): void };
  readonly changed: () => Promise<unknown> | unknown;
  readonly confirm: (question: string) => boolean | Promise<boolean>;
  readonly askPassword: AskPassword;
  readonly clock: PanelClock;
}

export class SyncPanelModel extends PanelStep {
  kind = $state("webdav");
  webdavUrl = $state("");
  username = $state("");
  password = $state("");
  automatic = $state(false);
  serverUrl = $state("");
  pending = $state<DeviceLogin | null>(null);
  otherVault = $state(false);
  private timer: unknown = null;
  private deadline = 0;

  constructor(private readonly deps: SyncPanelDeps) {
    super();
    const status = deps.status.get();
    this.kind = status.kind;
    this.webdavUrl = status.url;
    this.username = status.username;
    this.automatic = status.automatic;
    this.serverUrl = status.kind === "server" ? status.url.replace(/\/api\/sync$/, "") : "";
  }

  private setStatus(status: unknown): void {
    this.deps.status.set(status as SyncStatus);
  }

  /** Another vault gets the panel's own message and the adopt button; any other failure hides that button. */
  protected override failureText(failure: unknown): string {
    const text = errorText(failure);
    this.otherVault = text === remoteVaultDifferent;
    return this.otherVault ? syncMsg.otherVault : text;
  }

  private async syncWith(strategy?: Strategy): Promise<void> {
    this.setStatus(await this.deps.invoke("sync_run", strategy === undefined ? {} : { strategy }));
    await this.deps.changed();
  }

  async syncNow(strategy?: Strategy): Promise<void> {
    if (strategy !== undefined && !(await this.deps.confirm(syncMsg.conflictQuestion(strategy)))) return;
    await this.run(() => this.syncWith(strategy));
  }

  async submit(): Promise<void> {
    if (this.kind === "server") {
      await this.run(() => this.startServerLogin());
      return;
    }
    await this.run(async () => {
      const config = {
        kind: this.kind,
        url: this.webdavUrl,
        username: this.username,
        password: this.password,
        automatic: this.automatic,
      };
      this.setStatus(await this.deps.invoke("sync_configure", { config }));
      this.password = "";
      await this.syncWith();
    });
  }

  private async startServerLogin(): Promise<void> {
    this.stopPolling();
    const login = (await this.deps.invoke("sync_server_start", { url: this.serverUrl })) as DeviceLogin;
    this.pending = login;
    this.deadline = this.deps.clock.now() + serverLoginMs;
    this.timer = this.deps.clock.setInterval(() => void this.tick(), serverPollMs);
  }

  /** One tick of the device-login poll. */
  async tick(): Promise<void> {
    const login = this.pending;
    if (this.busy || login === null) return;
    if (this.deps.clock.now() >= this.deadline) {
      this.stopPolling();
      this.pending = null;
      this.message = syncMsg.expired;
      return;
    }
    let signedIn = false;
    await this.run(async () => {
      const answer = (await this.deps.invoke("sync_server_poll", {
        url: login.url,
        deviceCode: login.deviceCode,
        automatic: this.automatic,
      })) as { pending?: boolean; status?: SyncStatus };
      if (answer.pending === true) return;
      if (!answer.status) throw new Error(syncMsg.statusMissing);
      this.stopPolling();
      this.pending = null;
      this.setStatus(answer.status);
      signedIn = true;
    });
    if (signedIn) await this.syncNow();
  }

  async adoptRemote(): Promise<void> {
    const password = await this.deps.askPassword(syncMsg.adoptPassword);
    if (password === null || password === "") return;
    await this.run(async () => {
      this.setStatus(await this.deps.invoke("sync_adopt", { password }));
      this.otherVault = false;
      await this.deps.changed();
    });
  }

  async disconnect(): Promise<void> {
    await this.run(async () => {
      await this.deps.invoke("sync_disconnect");
      this.setStatus(await this.deps.invoke("sync_status"));
      await this.deps.changed();
    });
  }

  async openInBrowser(): Promise<void> {
    await this.run(async () => void (await this.deps.invoke("web_open")));
  }

  private stopPolling(): void {
    if (this.timer !== null) this.deps.clock.clearInterval(this.timer);
    this.timer = null;
  }

  /** The panel went away: no poll outlives it. */
  destroy(): void {
    this.stopPolling();
  }
}

export const pageClock: PanelClock = {
  setInterval: (run, ms) => window.setInterval(run, ms),
  clearInterval: (handle) => window.clearInterval(handle as number),
  now: () => Date.now(),
};
