import { render, screen } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";
import { settingsShell, fakeBridge, flush } from "./testing";
import SettingsView from "./SettingsView.svelte";

const desktopAnswers = {
  cloud_status: { connected: false },
  cloud_request: { cloud: true, billing: true },
};

const headings = () => screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent);
const buttonNames = (container: HTMLElement, selector: string) =>
  [...container.querySelectorAll<HTMLElement>(selector)].map((b) => b.textContent?.trim());

describe("settings view by mode", () => {
  it("Linux desktop: 记忆库 with 锁定 first, three model kinds, no voice section, the account panel", async () => {
    const { shell } = settingsShell("desktop", { bridge: fakeBridge(desktopAnswers).bridge });
    const { container } = render(SettingsView, { shell });
    await flush();
    expect(headings()).toEqual(["记忆库", "同步", "官网账户", "模型", "快捷记录", "记忆与备份"]);
    expect(container.querySelector(".settings-panel button")?.textContent).toBe("锁定");
    const kinds = [...container.querySelectorAll(".settings-panel")].find((p) => p.querySelector("h2")?.textContent === "模型")!;
    expect(buttonNames(kinds as HTMLElement, ".choice-row button")).toEqual(["Ollama", "自带 API Key", "官网云服务"]);
    expect(screen.queryByText("语音输入")).toBeNull();
    expect(screen.queryByRole("switch")).toBeNull();
    expect(screen.getByLabelText("自动锁定")).toBeTruthy();
    expect(screen.getByRole("button", { name: "关闭全局快捷键" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "导入 Nivar JSON" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "恢复加密备份" })).toBeTruthy();
  });

  it("the local web server: no cloud kind, the account only a link, shortcuts without their switch", () => {
    const { shell } = settingsShell("web");
    const { container } = render(SettingsView, { shell });
    expect(screen.queryByRole("button", { name: "官网云服务" })).toBeNull();
    const login = screen.getByRole("link", { name: "登录" });
    expect([login.getAttribute("href"), login.getAttribute("target"), login.getAttribute("rel")]).toEqual([
      "https://cloud.vellamor.example/login",
      "_blank",
      "noopener noreferrer",
    ]);
    expect(screen.getByRole("link", { name: "GitHub 备份教程" }).getAttribute("rel")).toBe("noopener noreferrer");
    expect(screen.queryByRole("button", { name: /全局快捷键/ })).toBeNull();
    expect(document.body.textContent).toContain("唤起快速输入");
    const pickers = [...container.querySelectorAll<HTMLInputElement>('input[type="file"]')];
    expect(pickers.map((p) => [p.parentElement?.textContent, p.accept, p.disabled])).toEqual([
      ["恢复加密备份", ".json", false],
      ["导入旧 Nivar JSON", ".json", false],
    ]);
  });

  it("preview: no idle lock and no sync, backup export and restore disabled, the redacted list and import still there", () => {
    const { shell } = settingsShell("preview");
    const { container } = render(SettingsView, { shell });
    expect(screen.queryByLabelText("自动锁定")).toBeNull();
    expect(screen.queryByText("同步")).toBeNull();
    expect((screen.getByRole("button", { name: "导出加密备份" }) as HTMLButtonElement).disabled).toBe(true);
    const [restore, load] = container.querySelectorAll<HTMLInputElement>('input[type="file"]');
    expect([restore.disabled, load.disabled]).toEqual([true, false]);
    expect((screen.getByRole("button", { name: "导出脱敏清单" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("Windows desktop: the device switch and the voice section", async () => {
    const { shell } = settingsShell("desktop", { bridge: fakeBridge(desktopAnswers).bridge, userAgent: "Mozilla/5.0 (Windows NT 10.0)" });
    shell.deviceUnlockEnabled = true;
    shell.voiceStatus = { supported: true, ready: false, prerequisite: "Microsoft Visual C++ v14 x64 运行库" };
    render(SettingsView, { shell });
    await flush();
    expect(headings()[0]).toBe("打开与锁定");
    const toggle = screen.getByRole("switch", { name: "记住这台电脑" });
    expect([toggle.getAttribute("aria-checked"), toggle.classList.contains("enabled")]).toEqual(["true", true]);
    expect(screen.getByRole("button", { name: "下载语音模型（约 199 MB）" })).toBeTruthy();
    expect(document.body.textContent).toContain("需要先安装 Microsoft Visual C++ v14 x64 运行库。");
    expect(screen.getByRole("group", { name: "本地模型选择" })).toBeTruthy();
  });

  it("while enabled, a shortcut that failed to register says so; when disabled nothing does", async () => {
    const { shell } = settingsShell("desktop", { bridge: fakeBridge(desktopAnswers).bridge });
    const shortcuts = [
      { action: "text", key: "Ctrl Shift Space", registered: true },
      { action: "clipboard", key: "Ctrl Alt V", registered: false },
    ];
    shell.quickCaptureStatus = { enabled: true, shortcuts };
    render(SettingsView, { shell });
    await flush();
    const line = "Ctrl Alt V 未能注册，可能被其他应用占用。仍可点击首页入口。";
    expect(screen.getByText(line)).toBeTruthy();
    shell.quickCaptureStatus = { enabled: false, shortcuts };
    await flush();
    expect(screen.queryByText(line)).toBeNull();
    expect(screen.getByRole("button", { name: "启用全局快捷键" })).toBeTruthy();
  });

  it("an import waiting for confirmation shows its summary, and 取消 drops it", async () => {
    const { shell } = settingsShell("web");
    shell.importPreview = { text: "{}", summary: "2 个实体 · 1 条关系 · 0 个事件" };
    render(SettingsView, { shell });
    expect(screen.getByText("2 个实体 · 1 条关系 · 0 个事件")).toBeTruthy();
    screen.getByRole("button", { name: "取消" }).click();
    await flush();
    expect(shell.importPreview).toBeNull();
  });

  it("the self-hosted server's page shows its security panel and only 立即同步 for sync", async () => {
    const { shell } = settingsShell("self", { fetch: (async () => new Response("{}", { status: 401 })) as typeof fetch });
    render(SettingsView, { shell });
    await flush();
    expect(headings()).toContain("服务器登录");
    expect(screen.queryByRole("button", { name: "保存并同步" })).toBeNull();
  });
});
