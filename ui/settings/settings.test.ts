import { describe, expect, it, vi } from "vitest";
import type { Provider } from "../proposal/chat";
import type { AiConfig } from "../proposal/config";
import { emptySnapshot } from "../data/types";
import { fallbackAiConfig, type PageShell } from "../state/pageShell.svelte";
import { kindConfig, maxImportBytes, progressLine, providerKinds, settingsMsg, type ProviderKind } from "./settings.svelte";
import { fakeBridge, flush, settingsShell } from "./testing";
import { modesOf } from "../state/testing";

const sync = { configured: false, kind: "webdav", url: "", username: "", automatic: false, lastSync: null, conflicts: [] };
const snapshotWith = (revision: number, aiConfig?: AiConfig) => ({ ...emptySnapshot(), revision, ...(aiConfig ? { aiConfig } : {}) });

function withHealth(shell: PageShell, health: () => Promise<boolean>) {
  const asked: AiConfig[] = [];
  const provider = (config: AiConfig) => (asked.push(config), { healthCheck: health } as unknown as Provider);
  Object.assign(shell.deps, { providerFor: provider });
  return asked;
}

describe("model kinds", () => {
  const offered = [
    { name: "Linux desktop", kind: "desktop", agent: undefined, labels: ["Ollama", "自带 API Key", "官网云服务"] },
    { name: "Windows desktop", kind: "desktop", agent: "Mozilla/5.0 (Windows NT 10.0)", labels: ["本地模型", "Ollama", "自带 API Key", "官网云服务"] },
    { name: "local web server", kind: "web", agent: undefined, labels: ["Ollama", "自带 API Key"] },
    { name: "preview", kind: "preview", agent: undefined, labels: ["Ollama", "自带 API Key"] },
  ] as const;
  it.each(offered)("$name offers $labels", ({ kind, agent, labels }) => {
    expect(providerKinds(modesOf(kind, agent)).map((k) => k.label)).toEqual(labels);
  });

  it("choosing Ollama after the cloud resets address, model and key and clears the status line", async () => {
    const { shell, actions } = settingsShell("desktop", { bridge: fakeBridge({}).bridge });
    actions.chooseProviderKind("cloud");
    expect(shell.modelDraft).toEqual({
      kind: "cloud",
      baseUrl: "https://cloud.vellamor.example",
      model: "qwen3.7-flash-2026-07-15",
      apiKey: "",
      responseFormat: "json_schema",
    });
    shell.modelDraft.apiKey = "typed";
    actions.modelStatus = "模型可用";
    actions.chooseProviderKind("ollama");
    expect(shell.modelDraft).toEqual({
      kind: "ollama",
      baseUrl: "http://localhost:11434",
      model: "qwen3.5:4b-q4_K_M",
      apiKey: "",
      responseFormat: "json_object",
    });
    expect(actions.modelStatus).toBe("");
  });

  it("each kind starts from its own configuration, an example provider for a key of one's own", () => {
    const kinds: ProviderKind[] = ["local", "ollama", "openai-compatible", "cloud"];
    const starts = kinds.map((k) => [kindConfig(k).kind, kindConfig(k).baseUrl]);
    expect(starts).toEqual([
      ["local", "http://127.0.0.1:11435"],
      ["ollama", "http://localhost:11434"],
      ["openai-compatible", "https://api.example.com/v1"],
      ["cloud", "https://cloud.vellamor.example"],
    ]);
  });
});

describe("model check and save", () => {
  const outcomes = [
    { name: "a healthy model", health: async () => true, line: "模型可用" },
    { name: "a missing model", health: async () => false, line: "没有连接到这个模型，请检查服务和模型名称" },
    { name: "a failed check", health: async () => Promise.reject(new Error("模型服务不可达")), line: "模型服务不可达" },
  ];
  it.each(outcomes)("$name: $line", async ({ health, line }) => {
    const { shell, actions } = settingsShell("web");
    const asked = withHealth(shell, health);
    shell.modelDraft = { ...shell.modelDraft, model: "草稿模型" };
    const checking = actions.checkModel();
    expect(actions.modelStatus).toBe(settingsMsg.checking);
    await checking;
    expect(actions.modelStatus).toBe(line);
    // The draft is checked, not the saved configuration.
    expect(asked[0].model).toBe("草稿模型");
  });

  it("a check answered after a lock leaves the status line empty", async () => {
    const { shell, actions } = settingsShell("web");
    let answer: (v: boolean) => void = () => {};
    withHealth(shell, () => new Promise((r) => (answer = r)));
    const checking = actions.checkModel();
    shell.resetSession();
    answer(true);
    await checking;
    expect(actions.modelStatus).toBe("");
  });

  it("saves the draft as the model in use", async () => {
    const fake = fakeBridge({ save_ai_config: ({ config }: Record<string, unknown>) => snapshotWith(3, config as AiConfig) });
    const { shell, actions } = settingsShell("desktop", { bridge: fake.bridge });
    actions.chooseProviderKind("openai-compatible");
    shell.modelDraft.model = "m1";
    await actions.saveModelSettings();
    expect(fake.calls[0]).toEqual({ command: "save_ai_config", args: { config: { ...kindConfig("openai-compatible"), model: "m1" } } });
    expect(shell.modelConfig.model).toBe("m1");
    expect(shell.snapshot.revision).toBe(3);
    expect(shell.notice).toBe("模型设置已保存");
    expect(shell.busy).toBe(false);
  });

  it("a failed save keeps the draft as edited and the model in use as it was", async () => {
    const fake = fakeBridge({ save_ai_config: new Error("接口地址无效") });
    const { shell, actions } = settingsShell("desktop", { bridge: fake.bridge });
    const before = { ...shell.modelConfig };
    shell.modelDraft.baseUrl = "ftp://x";
    await actions.saveModelSettings();
    expect(shell.error).toBe("接口地址无效");
    expect(shell.modelDraft.baseUrl).toBe("ftp://x");
    expect(shell.modelConfig).toEqual(before);
  });

  it("the download line shows the percentage once the total is known", () => {
    expect(progressLine({ stage: "正在下载", completed: 0, total: 0 })).toBe("正在下载");
    expect(progressLine({ stage: "正在下载", completed: 1, total: 3 })).toBe("正在下载 · 33%");
  });
});

describe("idle lock and shortcuts", () => {
  it("sends the idle minutes as a number", async () => {
    const fake = fakeBridge({ set_idle_minutes: null });
    const { shell, actions } = settingsShell("desktop", { bridge: fake.bridge });
    (shell as { idleMinutes: unknown }).idleMinutes = "15";
    await actions.saveIdleMinutes();
    expect(fake.calls).toEqual([{ command: "set_idle_minutes", args: { minutes: 15 } }]);
    expect(shell.notice).toBe("已保存");
  });

  it("switches the global shortcuts to the opposite and keeps the answer", async () => {
    const fake = fakeBridge({ set_quick_capture_enabled: ({ enabled }: Record<string, unknown>) => ({ enabled, shortcuts: [] }) });
    const { shell, actions } = settingsShell("desktop", { bridge: fake.bridge });
    shell.quickCaptureStatus = { enabled: true, shortcuts: [] };
    await actions.toggleQuickCapture();
    expect(fake.calls[0].args).toEqual({ enabled: false });
    expect(actions.quickCapture.enabled).toBe(false);
  });
});

describe("export", () => {
  it("in desktop mode hands both files to the save dialog under their names", async () => {
    const fake = fakeBridge({ export_backup: "BACKUP", export_redacted: "REDACTED", save_export_file: true });
    const { actions, downloads } = settingsShell("desktop", { bridge: fake.bridge });
    await actions.exportEncryptedBackup();
    await actions.exportRedactedList();
    expect(fake.calls).toEqual([
      { command: "export_backup", args: {} },
      { command: "save_export_file", args: { filename: "vellamor-encrypted-backup.json", payload: "BACKUP" } },
      { command: "export_redacted", args: { maskPrivate: true } },
      { command: "save_export_file", args: { filename: "vellamor-redacted.json", payload: "REDACTED" } },
    ]);
    expect(downloads).toEqual([]);
  });

  it("in preview mode downloads the redacted list and refuses the backup", async () => {
    const { shell, actions, downloads } = settingsShell("preview");
    await actions.exportRedactedList();
    expect(downloads.map((d) => d.filename)).toEqual(["vellamor-redacted.json"]);
    expect(JSON.parse(downloads[0].text).format).toBe("pemko-nivar");
    await actions.exportEncryptedBackup();
    expect(shell.error).toBe("浏览器预览模式不支持加密备份");
    expect(downloads).toHaveLength(1);
  });
});

describe("import and restore", () => {
  const preview = { entityCount: 3, relationCount: 2, eventCount: 1, duplicateEntityCount: 0, duplicateRelationCount: 0, duplicateEventCount: 0 };

  it("previews a file, then imports it on confirm", async () => {
    const fake = fakeBridge({ preview_nivar_json: preview, import_nivar_json: snapshotWith(8) });
    const { shell, actions } = settingsShell("desktop", { bridge: fake.bridge });
    await actions.handleImportText("{…}", "import");
    expect(actions.importPreview).toEqual({ text: "{…}", summary: "3 个实体 · 2 条关系 · 1 个事件" });
    await actions.confirmImport();
    expect(fake.calls.map((c) => [c.command, c.args.text])).toEqual([
      ["preview_nivar_json", "{…}"],
      ["import_nivar_json", "{…}"],
    ]);
    expect(actions.importPreview).toBeNull();
    expect(shell.snapshot.revision).toBe(8);
    expect(shell.notice).toBe("旧记忆已导入");
  });

  it("a failed import keeps the preview", async () => {
    const fake = fakeBridge({ preview_nivar_json: preview, import_nivar_json: new Error("导入文件无效") });
    const { shell, actions } = settingsShell("desktop", { bridge: fake.bridge });
    await actions.handleImportText("x", "import");
    await actions.confirmImport();
    expect(shell.error).toBe("导入文件无效");
    expect(actions.importPreview?.text).toBe("x");
  });

  it("refuses a file over 128 MiB without reading it, and empties the picker", async () => {
    const { shell, actions } = settingsShell("web");
    const text = vi.fn(async () => "");
    const input = { files: [{ size: maxImportBytes + 1, text }], value: "C:\\fakepath\\big.json" };
    await actions.importFromFileInput({ currentTarget: input } as unknown as Event, "restore");
    expect(shell.error).toBe("文件超过 128 MiB");
    expect(text).not.toHaveBeenCalled();
    expect(input.value).toBe("");
  });

  const answers = [
    { name: "cancelled", password: null },
    { name: "empty", password: "" },
  ];
  it.each(answers)("a $name password question changes nothing and shows no error", async ({ password }) => {
    const fake = fakeBridge({});
    const { shell, actions, asked } = settingsShell("desktop", { bridge: fake.bridge, password });
    await actions.handleImportText("BACKUP", "restore");
    expect(asked).toEqual(["恢复将替换当前记忆库。输入备份主密码以继续。"]);
    expect(fake.calls).toEqual([]);
    expect(shell.error).toBe("");
  });

  it("restores from the lock screen and opens the restored memory with its model", async () => {
    const restoredConfig = { kind: "openai-compatible", baseUrl: "https://api.example.com/v1", model: "m", apiKey: "", responseFormat: "json_object" };
    const fake = fakeBridge({
      import_backup: snapshotWith(5, restoredConfig),
      load_snapshot: snapshotWith(5, restoredConfig),
      sync_status: sync,
    });
    const { shell, actions } = settingsShell("desktop", { bridge: fake.bridge, password: "backup password" });
    shell.state = "unlock";
    await actions.handleImportText("BACKUP", "restore");
    expect(fake.calls[0]).toEqual({ command: "import_backup", args: { payload: "BACKUP", password: "backup password" } });
    expect(shell.state).toBe("ready");
    expect(shell.snapshot.revision).toBe(5);
    expect(shell.modelConfig).toEqual(restoredConfig);
    expect(shell.modelDraft).toEqual(restoredConfig);
    expect(shell.notice).toBe("加密备份已恢复");
  });

  it("a restored memory without a model gets this build's default", async () => {
    const fake = fakeBridge({ import_backup: snapshotWith(1), load_snapshot: snapshotWith(1), sync_status: sync });
    const { shell, actions } = settingsShell("desktop", { bridge: fake.bridge, password: "pw" });
    shell.modelConfig = kindConfig("cloud");
    await actions.handleImportText("BACKUP", "restore");
    expect(shell.modelConfig).toEqual(fallbackAiConfig(false));
  });

  it("a restore refused by the back end shows its message and stays on the lock screen", async () => {
    const fake = fakeBridge({ import_backup: new Error("认证失败：密码错误或数据被篡改") });
    const { shell, actions } = settingsShell("desktop", { bridge: fake.bridge, password: "wrong" });
    shell.state = "unlock";
    await actions.importFromFile(new File(["BACKUP"], "b.json"), "restore");
    expect(shell.error).toBe("认证失败：密码错误或数据被篡改");
    expect(shell.state).toBe("unlock");
  });

  it("the desktop dialog: a chosen file goes on, a cancelled one does nothing", async () => {
    let answer: string | null = null;
    const fake = fakeBridge({ read_import_file: () => answer, preview_nivar_json: preview });
    const { actions } = settingsShell("desktop", { bridge: fake.bridge });
    await actions.importFromDialog("import");
    expect(fake.commands()).toEqual(["read_import_file"]);
    answer = "TEXT";
    await actions.importFromDialog("import");
    await flush();
    expect(fake.commands()).toEqual(["read_import_file", "read_import_file", "preview_nivar_json"]);
  });
});
