// The cloud account panel's state and actions (desktop mode only): sign-in
// by device code polled every 5 seconds, status, features and balance, the
// two purchases and the billing portal, sign-out.
//
// A purchase keeps its request id per kind and currency until the next
// refresh, so a retried click cannot buy twice. The poll is a chain of single
// timeouts (one outstanding at most) and stops when the panel goes away.
import type { Timers } from "../state/pageShell.svelte";
import { PanelStep } from "./step.svelte";

export const cloudMsg = {
  failed: "操作失败，请重试",
  signInFailed: "登录失败，请重新连接",
  signedIn: "已登录",
} as const;

export const cloudPollMs = 5_000;

export const currencies: readonly { value: string; label: string }[] = [
  { value: "cny", label: "CNY ¥20" },
  { value: "hkd", label: "HKD HK$23.50" },
  { value: "usd", label: "USD US$2.99" },
];

export type PurchaseKind = "monthly" | "topup";

export interface Balance {
  total?: number | null;
  monthly?: number | null;
  topup?: number | null;
}

export interface Features {
  cloud?: boolean;
  billing?: boolean;
}

export interface CloudPanelDeps {
  readonly invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  readonly changed: () => Promise<unknown> | unknown;
  readonly timers: Timers;
  /** A new random version-4 UUID. */
  readonly newRequestId: () => string;
}

/** A failure's text: a text itself, an error's message, else the panel's own. */
function failureMessage(failure: unknown, fallback: string): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "object" && failure !== null && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message;
  }
  return fallback;
}

export class CloudAccountModel extends PanelStep {
  connected = $state(false);
  email = $state("");
  userCode = $state("");
  balance = $state<Balance | null>(null);
  features = $state<Features | null>(null);
  currency = $state("cny");
  private timer: unknown = null;
  private destroyed = false;
  private requestIds = new Map<string, string>();

  constructor(private readonly deps: CloudPanelDeps) {
    super();
  }

  protected override failureText(failure: unknown): string {
    return failureMessage(failure, cloudMsg.failed);
  }

  private request(path: string, body?: unknown): Promise<unknown> {
    return this.deps.invoke("cloud_request", body === undefined ? { path } : { path, body });
  }

  async refreshAccount(): Promise<void> {
    this.requestIds.clear();
    const status = (await this.deps.invoke("cloud_status")) as { connected?: boolean; email?: string | null };
    this.connected = status?.connected === true;
    this.email = status?.email ?? "";
    this.features = (await this.request("/api/features")) as Features;
    this.balance = this.connected ? ((await this.request("/api/account/balance")) as Balance) : null;
  }

  private stopPolling(): void {
    if (this.timer !== null) this.deps.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private schedulePoll(): void {
    if (this.destroyed) return;
    this.timer = this.deps.timers.setTimeout(() => {
      this.timer = null;
      void this.pollSignIn();
    }, cloudPollMs);
  }

  async signIn(): Promise<void> {
    await this.run(async () => {
      this.stopPolling();
      const start = (await this.deps.invoke("cloud_device_start")) as { userCode: string };
      this.userCode = start.userCode;
      this.schedulePoll();
    });
  }

  async pollSignIn(): Promise<void> {
    if (this.destroyed) return;
    try {
      const answer = (await this.deps.invoke("cloud_device_poll")) as { pending?: boolean };
      if (this.destroyed) return;
      if (answer?.pending === true) {
        this.schedulePoll();
        return;
      }
      this.userCode = "";
      this.message = cloudMsg.signedIn;
      await this.deps.changed();
      await this.refreshAccount();
    } catch (failure) {
      if (this.destroyed) return;
      this.userCode = "";
      this.message = typeof failure === "string" ? failure : cloudMsg.signInFailed;
    }
  }

  async signOut(): Promise<void> {
    await this.run(async () => {
      this.stopPolling();
      this.userCode = "";
      try {
        await this.deps.invoke("cloud_logout");
      } finally {
        await this.deps.changed();
        await this.refreshAccount();
      }
    });
  }

  async checkout(kind: PurchaseKind): Promise<void> {
    await this.run(async () => {
      const key = `${kind}:${this.currency}`;
      let requestId = this.requestIds.get(key);
      if (requestId === undefined) this.requestIds.set(key, (requestId = this.deps.newRequestId()));
      const answer = (await this.request("/api/account/checkout", { kind, currency: this.currency, requestId })) as {
        url: string;
      };
      await this.deps.invoke("cloud_open_payment", { url: answer.url });
    });
  }

  async openPortal(): Promise<void> {
    await this.run(async () => {
      const answer = (await this.request("/api/account/portal", {})) as { url: string };
      await this.deps.invoke("cloud_open_payment", { url: answer.url });
    });
  }

  async showPricing(): Promise<void> {
    await this.run(async () => void (await this.deps.invoke("cloud_open", { path: "/pricing" })));
  }

  destroy(): void {
    this.destroyed = true;
    this.stopPolling();
  }
}
