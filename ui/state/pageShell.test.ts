import { describe, expect, it } from "vitest";
import { emptySnapshot, type Snapshot } from "../data/types";
import type { ShellBridge } from "../host/modes";
import { fallbackAiConfig } from "./pageShell.svelte";
import { scriptedFetch, testShell } from "./testing";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/**
 * A scripted desktop bridge: answers each command from a table, records the
 * order of the calls, and can hold a command's answer until the test lets it go.
 */
function fakeBridge(answers: Record<string, Answer>) {
  const calls: string[] = [];
  const held = new Map<string, () => void>();
  const holding = new Set<string>();
  const bridge: ShellBridge = {
    async invoke(command, args) {
      calls.push(command);
      if (holding.has(command)) await new Promise<void>((go) => held.set(command, go));
      if (!(command in answers)) throw new Error(`未知命令 ${command}`);
      const answer = answers[command];
      const value = typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
      if (value instanceof Error) throw value;
      return structuredClone(value);
    },
    listen: async () => () => {},
  };
  return {
    bridge,
    calls,
    hold: (command: string) => holding.add(command),
    release: (command: string) => {
      holding.delete(command);
      held.get(command)?.();
    },
  };
}

function shellFor(kind: "desktop" | "web" | "preview", bridge?: ShellBridge, userAgent?: string, visible = true) {
  return testShell(kind, { bridge, userAgent, visible });
}

const snapshot = (revision: number, extra: Partial<Snapshot> = {}): Snapshot => ({ ...emptySnapshot(), revision, ...extra });
const sync = { configured: false, kind: "webdav", url: "", username: "", automatic: false, lastSync: null, conflicts: [] };
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("start-up in desktop mode", () => {
  it("calls vault_status, load_snapshot, sync_status, then voice and quick-capture status", async () => {
    const fake = fakeBridge({
      vault_status: { exists: true, unlocked: true, idleMinutes: 5 },
      load_snapshot: snapshot(4),
      sync_status: sync,
      voice_status: { supported: false, ready: false },
      quick_capture_status: { enabled: true },
    });
    const { shell } = shellFor("desktop", fake.bridge);
    await shell.startPage();
    await flush();
    expect(fake.calls).toEqual(["vault_status", "load_snapshot", "sync_status", "voice_status", "quick_capture_status"]);
    expect(shell.state).toBe("ready");
    expect(shell.idleMinutes).toBe(5);
    expect(shell.snapshot.revision).toBe(4);
    expect(shell.modelConfig).toEqual(fallbackAiConfig(false));
    expect(shell.modelConfig.kind).toBe("ollama");
    expect(shell.quickCaptureStatus).toEqual({ enabled: true });
  });

  it("on an open vault says the memory is loading until it has arrived, and starts nothing that needs it", async () => {
    const fake = fakeBridge({
      vault_status: { exists: true, unlocked: true },
      load_snapshot: snapshot(7),
      sync_status: sync,
      voice_status: {},
      quick_capture_status: {},
    });
    fake.hold("load_snapshot");
    const { shell } = shellFor("desktop", fake.bridge);
    const starting = shell.startPage();
    await flush();
    expect([shell.state, shell.memoryLoading, shell.snapshot.revision]).toEqual(["ready", true, 0]);
    shell.openQuickCapture();
    expect([shell.quickOpen, shell.notice]).toEqual([false, "记忆还在载入，请稍等。"]);
    await shell.refreshStatus();
    expect(fake.calls).toEqual(["vault_status", "load_snapshot"]);
    fake.release("load_snapshot");
    await starting;
    expect([shell.memoryLoading, shell.snapshot.revision]).toEqual([false, 7]);
  });

  it("a lock while the memory loads leaves nothing loading", async () => {
    const fake = fakeBridge({ vault_status: { exists: true, unlocked: true }, load_snapshot: snapshot(7), lock_vault: null });
    fake.hold("load_snapshot");
    const { shell } = shellFor("desktop", fake.bridge);
    const starting = shell.startPage();
    await flush();
    await shell.lockNow();
    fake.release("load_snapshot");
    await starting;
    expect([shell.state, shell.memoryLoading, shell.snapshot.revision]).toEqual(["unlock", false, 0]);
  });

  const states = [
    { name: "no vault", status: { exists: false, unlocked: false }, want: "create" },
    { name: "locked", status: { exists: true, unlocked: false }, want: "unlock" },
    { name: "failure", status: new Error("Vault 状态不可用"), want: "unlock", error: "Vault 状态不可用" },
  ];
  it.each(states)("$name leads to $want", async ({ status, want, error }) => {
    const fake = fakeBridge({ vault_status: status });
    const { shell } = shellFor("desktop", fake.bridge);
    await shell.startPage();
    expect(shell.state).toBe(want);
    expect(shell.error).toBe(error ?? "");
    expect(fake.calls).toEqual(["vault_status"]);
  });

  it("outside Windows never offers device unlock, whatever the back end says", async () => {
    const fake = fakeBridge({ vault_status: { exists: true, unlocked: false, deviceUnlockEnabled: true } });
    const { shell } = shellFor("desktop", fake.bridge);
    await shell.startPage();
    expect(shell.deviceUnlockEnabled).toBe(false);
    expect(fake.calls).toEqual(["vault_status"]);
  });

  it("on Windows with device unlock offered, unlocks at once", async () => {
    const fake = fakeBridge({
      vault_status: { exists: true, unlocked: false, deviceUnlockEnabled: true },
      unlock_device: null,
      load_snapshot: snapshot(2),
      voice_status: {},
      quick_capture_status: {},
      warm_local_model: null,
    });
    const { shell } = shellFor("desktop", fake.bridge, "Mozilla/5.0 (Windows NT 10.0)");
    await shell.startPage();
    await flush();
    expect(shell.state).toBe("ready");
    expect(fake.calls.slice(0, 3)).toEqual(["vault_status", "unlock_device", "load_snapshot"]);
    expect(shell.modelConfig.kind).toBe("local");
    expect(fake.calls).toContain("warm_local_model");
  });
});

describe("a reply that arrives after a lock changes nothing", () => {
  it("a slow load_snapshot at start-up", async () => {
    const fake = fakeBridge({
      vault_status: { exists: true, unlocked: true },
      load_snapshot: snapshot(9, { entities: [{ id: "e" } as never] }),
      lock_vault: null,
      sync_status: sync,
    });
    fake.hold("load_snapshot");
    const { shell } = shellFor("desktop", fake.bridge);
    const starting = shell.startPage();
    await flush();
    await shell.lockNow();
    expect(shell.state).toBe("unlock");
    fake.release("load_snapshot");
    await starting;
    expect(shell.state).toBe("unlock");
    expect(shell.snapshot).toEqual(emptySnapshot());
    expect(fake.calls).not.toContain("sync_status");
  });

  it("a slow unlock answered after the lock", async () => {
    const fake = fakeBridge({ vault_status: { exists: true, unlocked: false }, unlock_vault: null, load_snapshot: snapshot(3), lock_vault: null });
    const { shell } = shellFor("desktop", fake.bridge);
    await shell.startPage();
    fake.hold("unlock_vault");
    shell.password = "x".repeat(12);
    const unlocking = shell.submitPassword();
    await flush();
    expect(shell.busy).toBe(true);
    await shell.lockNow();
    expect(shell.busy).toBe(false);
    fake.release("unlock_vault");
    await unlocking;
    expect(shell.state).toBe("unlock");
    expect(shell.snapshot.revision).toBe(0);
    expect(shell.error).toBe("");
  });
});

describe("the password form", () => {
  const cases = [
    { name: "11 characters", password: "x".repeat(11), repeat: "x".repeat(11), error: "主密码至少 12 个字符" },
    { name: "length is tested first", password: "short", repeat: "other", error: "主密码至少 12 个字符" },
    { name: "a mismatch", password: "x".repeat(12), repeat: "y".repeat(12), error: "两次密码不一致" },
    { name: "12 characters", password: "澄".repeat(12), repeat: "澄".repeat(12), error: "" },
  ];
  it.each(cases)("create with $name", async ({ password, repeat, error }) => {
    const fake = fakeBridge({
      vault_status: { exists: false, unlocked: false },
      initialize_vault: null,
      load_snapshot: snapshot(0),
      sync_status: sync,
      voice_status: {},
      quick_capture_status: {},
    });
    const { shell } = shellFor("desktop", fake.bridge);
    await shell.startPage();
    shell.password = password;
    shell.passwordRepeat = repeat;
    await shell.submitPassword();
    expect(shell.error).toBe(error);
    expect(shell.state).toBe(error ? "create" : "ready");
    expect(fake.calls.includes("initialize_vault")).toBe(!error);
    expect(shell.busy).toBe(false);
    if (!error) expect(shell.password + shell.passwordRepeat).toBe("");
  });

  it("a wrong password shows the back end's text, stays on the unlock form and leaves the field empty", async () => {
    const fake = fakeBridge({
      vault_status: { exists: true, unlocked: false },
      unlock_vault: new Error("认证失败：密码错误或数据被篡改"),
    });
    const { shell } = shellFor("desktop", fake.bridge);
    await shell.startPage();
    shell.password = "x".repeat(12);
    await shell.submitPassword();
    expect(shell.state).toBe("unlock");
    expect(shell.error).toBe("认证失败：密码错误或数据被篡改");
    expect(shell.password).toBe("");
  });
});

describe("refresh", () => {
  async function readyShell(answers: Record<string, Answer>, visible = true) {
    const fake = fakeBridge({
      vault_status: { exists: true, unlocked: true },
      load_snapshot: snapshot(5),
      sync_status: sync,
      voice_status: {},
      quick_capture_status: {},
      ...answers,
    });
    const { shell } = shellFor("desktop", fake.bridge, undefined, visible);
    await shell.startPage();
    await flush();
    fake.calls.length = 0;
    return { shell, fake };
  }

  it("finding the vault locked resets the page and shows the unlock form, keeping the view", async () => {
    let unlocked = true;
    const { shell, fake } = await readyShell({ vault_status: () => ({ exists: true, unlocked }) });
    shell.navigate("Memory");
    shell.selectedEntityId = "x";
    shell.draftText = "草稿";
    unlocked = false;
    await shell.refreshStatus();
    expect(fake.calls).toEqual(["vault_status"]);
    expect(shell.state).toBe("unlock");
    expect(shell.view).toBe("Memory");
    expect([shell.selectedEntityId, shell.draftText, shell.snapshot.revision]).toEqual(["", "", 0]);
  });

  it("runs an automatic sync only without conflicts, and maps another remote vault to its own text", async () => {
    let conflicts: string[] = ["entity:a"];
    let revision = 5;
    const { shell, fake } = await readyShell({
      sync_status: () => ({ ...sync, automatic: true, conflicts }),
      sync_run: new Error("REMOTE_VAULT_DIFFERENT"),
      load_snapshot: () => snapshot(revision),
    });
    await shell.refreshStatus();
    expect(fake.calls).toEqual(["vault_status", "sync_status", "load_snapshot"]);
    conflicts = [];
    revision = 6;
    fake.calls.length = 0;
    await shell.refreshStatus();
    expect(fake.calls).toEqual(["vault_status", "sync_status", "sync_run", "load_snapshot"]);
    expect(shell.syncError).toBe("远端是另一份记忆库，请在同步设置中导入");
    expect(shell.snapshot.revision).toBe(6);
    expect(shell.refreshing).toBe(false);
  });

  it("keeps the page's snapshot when the revision is the same or the page saved meanwhile", async () => {
    let stored = snapshot(5);
    const { shell, fake } = await readyShell({ load_snapshot: () => stored });
    stored = snapshot(5, { entities: [{ id: "other" } as never] });
    await shell.refreshStatus();
    expect(shell.snapshot.entities).toEqual([]);
    fake.hold("load_snapshot");
    const running = shell.refreshStatus();
    await flush();
    stored = snapshot(8);
    shell.snapshot = snapshot(7);
    fake.release("load_snapshot");
    await running;
    expect(shell.snapshot.revision).toBe(7);
  });

  it("a lock during a refresh does not keep later refreshes out", async () => {
    let unlocked = true;
    const { shell, fake } = await readyShell({ vault_status: () => ({ exists: true, unlocked }), lock_vault: () => ((unlocked = false), null) });
    fake.hold("sync_status");
    const running = shell.refreshStatus();
    await flush();
    expect(shell.refreshing).toBe(true);
    await shell.lockNow();
    fake.release("sync_status");
    await running;
    expect(shell.refreshing).toBe(false);
    unlocked = true;
    shell.password = "x".repeat(12);
    fake.calls.length = 0;
    shell.state = "ready";
    await shell.refreshStatus();
    expect(fake.calls).toContain("sync_status");
  });

  it("does nothing while busy, hidden, or without a back end", async () => {
    const { shell, fake } = await readyShell({});
    shell.busy = true;
    await shell.refreshStatus();
    expect(fake.calls).toEqual([]);
    const hidden = await readyShell({}, false);
    await hidden.shell.refreshStatus();
    expect(hidden.fake.calls).toEqual([]);
    const { shell: preview } = shellFor("preview");
    await preview.startPage();
    expect(preview.state).toBe("ready");
    const before = preview.snapshot;
    await preview.refreshStatus();
    expect(preview.snapshot).toBe(before);
  });
});

describe("preview mode", () => {
  it("opens on the demonstration memory; lock and unlock with any password show it again", async () => {
    const { shell } = shellFor("preview");
    await shell.startPage();
    expect(shell.state).toBe("ready");
    expect(shell.snapshot.entities).toHaveLength(15);
    await shell.lockNow();
    expect(shell.state).toBe("unlock");
    expect(shell.snapshot.entities).toHaveLength(0);
    shell.password = "anything";
    await shell.submitPassword();
    expect(shell.state).toBe("ready");
    expect(shell.snapshot.entities).toHaveLength(15);
  });
});

describe("navigation, notices and the cloud sign-in", () => {
  it("Explore picks the selected entity, else the current root, else the first visibly linked entity", async () => {
    const { shell } = shellFor("preview");
    await shell.startPage();
    shell.snapshot.entities[0].privacy = "SECRET";
    shell.snapshot.relations[1].privacy = "SECRET";
    shell.navigate("Explore");
    expect(shell.graphRootId).toBe("identity-edgeway");
    shell.selectedEntityId = "card-main";
    shell.error = "x";
    shell.navigate("Explore");
    expect([shell.graphRootId, shell.selectedEntityId, shell.error]).toEqual(["card-main", "", ""]);
  });

  it("a newer notice cancels the older one's clearing", () => {
    const { shell, clock } = shellFor("preview");
    shell.showNotice("一");
    shell.showNotice("二");
    expect(clock.pending.size).toBe(1);
    clock.fire(5_000);
    expect(shell.notice).toBe("");
  });

  it("polls every 5 seconds until the sign-in is done, then starts again", async () => {
    let pending = true;
    const fake = fakeBridge({
      vault_status: { exists: true, unlocked: false },
      cloud_device_start: { userCode: "WXYZ-1234", deviceCode: "secret" },
      cloud_device_poll: () => ({ pending }),
    });
    const { shell, clock } = shellFor("desktop", fake.bridge);
    await shell.startPage();
    await shell.startCloudLogin();
    expect(shell.cloudUserCode).toBe("WXYZ-1234");
    clock.fire(5_000);
    await flush();
    expect(fake.calls.filter((c) => c === "cloud_device_poll")).toHaveLength(1);
    pending = false;
    clock.fire(5_000);
    await flush();
    await flush();
    expect(shell.cloudUserCode).toBe("");
    expect(shell.cloudMessage).toBe("官网账号已登录。首次打开需解锁本机记忆库。");
    expect(fake.calls.filter((c) => c === "vault_status")).toHaveLength(2);
  });
});

describe("self host", () => {
  const answers = (r: { url: string; method: string }) => {
    if (r.url === "/api/auth/get-session") return { status: 200, body: { user: { id: "u" } } };
    if (r.url.startsWith("/api/auth/device")) return { status: 200, body: {} };
    return { status: 200, body: { ok: true, data: { exists: true, unlocked: false } } };
  };

  it("approves a device the user accepts, then cleans the address and starts", async () => {
    const { fetch, requests } = scriptedFetch(answers);
    const questions: string[] = [];
    const { shell, addresses } = testShell("self", {
      fetch,
      search: "?user_code=AB%20CD",
      confirm: (q) => (questions.push(q), true),
    });
    await shell.startPage();
    expect(questions).toEqual(["允许设备 AB CD 同步此服务器？"]);
    expect(requests.map((r) => `${r.method} ${r.url}`)).toEqual([
      "GET /api/auth/get-session",
      "GET /api/auth/device?user_code=AB%20CD",
      "POST /api/auth/device/approve",
      "POST /api/invoke",
    ]);
    expect(requests[2].body).toEqual({ userCode: "AB CD" });
    expect(requests[3].headers.Authorization).toBeUndefined();
    expect(addresses).toEqual(["/"]);
    expect(shell.notice).toBe("设备已连接");
    expect(shell.state).toBe("unlock");
  });

  it("declining leaves the address alone and start-up goes on", async () => {
    const { fetch, requests } = scriptedFetch(answers);
    const { shell, addresses } = testShell("self", { fetch, search: "?user_code=X", confirm: () => false });
    await shell.startPage();
    expect(requests.map((r) => r.url)).toEqual(["/api/auth/get-session", "/api/invoke"]);
    expect(addresses).toEqual([]);
    expect(shell.state).toBe("unlock");
  });

  it("a sign-in service that cannot be reached shows the access screen", async () => {
    const { fetch } = scriptedFetch(() => ({ status: 502, body: {} }));
    const { shell } = testShell("self", { fetch });
    await shell.startPage();
    expect([shell.state, shell.error]).toEqual(["access", "无法连接登录服务"]);
  });
});
