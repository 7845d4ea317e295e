import { fireEvent, render, screen } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";
import { defaultSyncStatus, type SyncStatus } from "../state/pageShell.svelte";
import { modesOf } from "../state/testing";
import { serverLoginMs, serverPollMs, SyncPanelModel } from "./sync.svelte";
import SyncPanel from "./SyncPanel.svelte";
import { fakeBridge, flush, manualClock } from "./testing";

const synced = (extra: Partial<SyncStatus> = {}): SyncStatus => ({
  ...defaultSyncStatus(),
  configured: true,
  url: "https://dav.example.com/vellamor/vellamor.nivar-backup.json",
  username: "lin",
  lastSync: "2026-12-17T08:00:00Z",
  ...extra,
});

function panelOver(
  answers: Record<string, unknown>,
  {
    status = defaultSyncStatus(),
    confirm = (_question: string) => true,
    password = null as string | null,
  }: { status?: SyncStatus; confirm?: (question: string) => boolean; password?: string | null } = {},
) {
  const fake = fakeBridge(answers);
  const clock = manualClock();
  const box = { status, changes: 0 };
  const panel = new SyncPanelModel({
    modes: modesOf("desktop"),
    invoke: (command, args) => fake.bridge.invoke(command, args ?? {}),
    status: { get: () => box.status, set: (s) => (box.status = s) },
    changed: () => void (box.changes += 1),
    confirm,
    askPassword: async () => password,
    clock,
  });
  return { panel, fake, clock, box };
}

const login = { deviceCode: "dev-1", userCode: "WXYZ-1234", url: "https://sync.example.com/api/sync", verificationUrl: "https://sync.example.com/device" };

describe("sync panel", () => {
  it("starts its form from the status, a server address without its /api/sync", () => {
    const { panel } = panelOver({}, { status: synced({ kind: "server", url: "https://sync.example.com/api/sync", automatic: true }) });
    expect([panel.kind, panel.serverUrl, panel.automatic, panel.password]).toEqual(["server", "https://sync.example.com", true, ""]);
  });

  it("saves a WebDAV configuration, empties the password, syncs and refreshes the page", async () => {
    const { panel, fake, box } = panelOver({ sync_configure: synced({ lastSync: null }), sync_run: synced() });
    panel.webdavUrl = "https://dav.example.com/vellamor/vellamor.nivar-backup.json";
    panel.username = "lin";
    panel.password = "app password";
    await panel.submit();
    expect(fake.calls).toEqual([
      {
        command: "sync_configure",
        args: { config: { kind: "webdav", url: panel.webdavUrl, username: "lin", password: "app password", automatic: false } },
      },
      { command: "sync_run", args: {} },
    ]);
    expect(panel.password).toBe("");
    expect(box.status.lastSync).toBe("2026-12-17T08:00:00Z");
    expect(box.changes).toBe(1);
  });

  it("a configured WebDAV saved with an empty password field sends the empty password", async () => {
    const { panel, fake } = panelOver({ sync_configure: synced(), sync_run: synced() }, { status: synced() });
    await panel.submit();
    expect((fake.calls[0].args.config as { password: string }).password).toBe("");
  });

  it("another vault shows its own message and the adopt button until a different failure", async () => {
    let failure = "REMOTE_VAULT_DIFFERENT";
    const { panel } = panelOver({ sync_run: () => new Error(failure) }, { status: synced() });
    await panel.syncNow();
    expect([panel.message, panel.otherVault]).toEqual(["远端是另一份记忆库", true]);
    failure = "网络不可达";
    await panel.syncNow();
    expect([panel.message, panel.otherVault]).toEqual(["网络不可达", false]);
  });

  it("adopts the remote vault with its password and drops the flag", async () => {
    const { panel, fake, box } = panelOver({ sync_adopt: synced() }, { password: "remote password" });
    panel.otherVault = true;
    await panel.adoptRemote();
    expect(fake.calls).toEqual([{ command: "sync_adopt", args: { password: "remote password" } }]);
    expect([panel.otherVault, box.changes]).toEqual([false, 1]);
  });

  it("adopting with a cancelled password sends nothing", async () => {
    const { panel, fake } = panelOver({ sync_adopt: synced() }, { password: null });
    panel.otherVault = true;
    await panel.adoptRemote();
    expect(fake.calls).toEqual([]);
    expect(panel.otherVault).toBe(true);
  });

  const choices = [
    { strategy: "local", question: "冲突条目保留本机版本？两份原始库会保留为加密备份。" },
    { strategy: "remote", question: "冲突条目使用远端版本？两份原始库会保留为加密备份。" },
  ] as const;
  it.each(choices)("the conflict choice $strategy asks first and sends its strategy", async ({ strategy, question }) => {
    const asked: string[] = [];
    const { panel, fake } = panelOver({ sync_run: synced() }, { confirm: (q) => (asked.push(q), true) });
    await panel.syncNow(strategy);
    expect(asked).toEqual([question]);
    expect(fake.calls).toEqual([{ command: "sync_run", args: { strategy } }]);
  });

  it("declining the conflict question sends nothing", async () => {
    const { panel, fake } = panelOver({ sync_run: synced() }, { confirm: () => false });
    await panel.syncNow("remote");
    expect(fake.calls).toEqual([]);
  });

  it("disconnects, reads the status again and refreshes the page", async () => {
    const { panel, fake, box } = panelOver({ sync_disconnect: null, sync_status: defaultSyncStatus() }, { status: synced() });
    await panel.disconnect();
    expect(fake.commands()).toEqual(["sync_disconnect", "sync_status"]);
    expect([box.status.configured, box.changes]).toEqual([false, 1]);
  });
});

describe("server device login", () => {
  it("polls every 5 s, goes on after a failed poll, and syncs at once after the approval", async () => {
    let answer: unknown = { pending: true };
    const { panel, fake, clock, box } = panelOver({
      sync_server_start: login,
      sync_server_poll: () => answer,
      sync_run: synced({ kind: "server" }),
    });
    panel.kind = "server";
    panel.serverUrl = "https://sync.example.com";
    panel.automatic = true;
    await panel.submit();
    expect(fake.calls[0]).toEqual({ command: "sync_server_start", args: { url: "https://sync.example.com" } });
    expect(panel.pending?.userCode).toBe("WXYZ-1234");
    expect([...clock.intervals.values()].map((t) => t.ms)).toEqual([serverPollMs]);

    clock.advance(serverPollMs);
    await flush();
    expect(fake.calls[1]).toEqual({ command: "sync_server_poll", args: { url: login.url, deviceCode: "dev-1", automatic: true } });
    expect(panel.pending).not.toBeNull();

    answer = new Error("服务器暂时不可用");
    clock.advance(serverPollMs);
    await flush();
    expect(panel.message).toBe("服务器暂时不可用");
    expect(clock.intervals.size).toBe(1);

    answer = { pending: false, status: synced({ kind: "server", lastSync: null }) };
    clock.advance(serverPollMs);
    await flush();
    await flush();
    expect(fake.commands().slice(-2)).toEqual(["sync_server_poll", "sync_run"]);
    expect([panel.pending, clock.intervals.size, panel.message]).toEqual([null, 0, ""]);
    expect(box.status.lastSync).toBe("2026-12-17T08:00:00Z");
    expect(box.changes).toBe(1);
  });

  it("an answer that is neither pending nor carries a status fails with its own message", async () => {
    const { panel, clock } = panelOver({ sync_server_start: login, sync_server_poll: { pending: false } });
    panel.kind = "server";
    await panel.submit();
    clock.advance(serverPollMs);
    await flush();
    expect(panel.message).toBe("同步状态缺失");
  });

  it("a login never approved ends after 10 minutes and the user code goes away", async () => {
    const { panel, fake, clock } = panelOver({ sync_server_start: login, sync_server_poll: { pending: true } });
    panel.kind = "server";
    await panel.submit();
    clock.advance(serverLoginMs - 1);
    await flush();
    expect(panel.pending).not.toBeNull();
    const polls = fake.commands().length;
    clock.advance(1);
    await flush();
    expect([panel.pending, panel.message, clock.intervals.size]).toEqual([null, "授权已过期，请重新连接", 0]);
    expect(fake.commands().length).toBe(polls);
  });

  it("removing the panel stops the poll", async () => {
    const { panel, clock } = panelOver({ sync_server_start: login });
    panel.kind = "server";
    await panel.submit();
    panel.destroy();
    expect(clock.intervals.size).toBe(0);
  });
});

describe("the panel's page", () => {
  function renderPanel(kind: "desktop" | "web" | "self", status: SyncStatus, answers: Record<string, unknown> = {}) {
    const fake = fakeBridge(answers);
    const clock = manualClock();
    const view = render(SyncPanel, {
      status,
      changed: () => {},
      modes: modesOf(kind),
      backend: { invoke: (c: string, a?: Record<string, unknown>) => fake.bridge.invoke(c, a ?? {}) },
      clock,
      askPassword: async () => null,
      confirm: () => true,
    });
    return { ...view, fake, clock };
  }

  it("a verification address that is not http(s) shows as text, never as a link", async () => {
    const { fake, container } = renderPanel("web", defaultSyncStatus(), {
      sync_server_start: { ...login, verificationUrl: "javascript:alert(1)" },
    });
    screen.getByRole("button", { name: "自建服务器" }).click();
    await flush();
    await fireEvent.input(screen.getByLabelText("服务器地址"), { target: { value: "https://sync.example.com" } });
    container.querySelector("form")!.requestSubmit();
    await flush();
    await flush();
    expect(fake.commands()).toEqual(["sync_server_start"]);
    expect(screen.getByText("WXYZ-1234")).toBeTruthy();
    expect(screen.queryByRole("link")).toBeNull();
    expect(screen.getByText("javascript:alert(1)")).toBeTruthy();
  });

  it("an http(s) verification address opens in a new tab without opener or referrer", async () => {
    const { container, fake } = renderPanel("web", defaultSyncStatus(), { sync_server_start: login });
    screen.getByRole("button", { name: "自建服务器" }).click();
    await flush();
    await fireEvent.input(screen.getByLabelText("服务器地址"), { target: { value: "sync.example.com:8443" } });
    container.querySelector("form")!.requestSubmit();
    await flush();
    await flush();
    expect(fake.calls).toEqual([{ command: "sync_server_start", args: { url: "sync.example.com:8443" } }]);
    const link = screen.getByRole("link", { name: "打开服务器授权" });
    expect([link.getAttribute("href"), link.getAttribute("target"), link.getAttribute("rel")]).toEqual([
      "https://sync.example.com/device",
      "_blank",
      "noopener noreferrer",
    ]);
  });

  it("the self-hosted server's own page offers only 立即同步", () => {
    renderPanel("self", synced());
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["立即同步"]);
  });

  it("configured: the password is not required, conflicts list with both choices, the browser button on the desktop", () => {
    renderPanel("desktop", synced({ conflicts: ["实体 书房主机"] }));
    const password = screen.getByLabelText("应用密码") as HTMLInputElement;
    expect([password.required, password.placeholder]).toEqual([false, "已保存"]);
    expect(screen.getByRole("alert").textContent).toContain("实体 书房主机");
    for (const name of ["冲突保留本机", "冲突使用远端", "立即同步", "断开", "浏览器打开"]) {
      expect(screen.getByRole("button", { name })).toBeTruthy();
    }
    expect(document.body.textContent).toContain("上次同步 ");
  });

  it("not configured in the browser: the password is required and there is no browser button", () => {
    renderPanel("web", defaultSyncStatus());
    expect((screen.getByLabelText("应用密码") as HTMLInputElement).required).toBe(true);
    expect((screen.getByLabelText("WebDAV 文件地址") as HTMLInputElement).placeholder).toBe("https://dav.example.com/vellamor/");
    expect(screen.queryByRole("button", { name: "浏览器打开" })).toBeNull();
    expect(screen.queryByRole("button", { name: "断开" })).toBeNull();
  });
});
