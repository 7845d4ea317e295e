import { describe, expect, it } from "vitest";
import type { Backend } from "../host/bridge";
import { modesOf } from "../host/testing";
import { fixedSources } from "./ids";
import { PreviewStore } from "./previewStore";
import { createDataService, type PageDataService } from "./service";
import type { AiConfig, Snapshot } from "./types";

function recordingBackend(answers: Record<string, unknown> = {}) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const backend: Backend = {
    invoke: async (command, args, onSent) => {
      calls.push([command, args]);
      // The window's bridge: half the long text taken, then all of it.
      onSent?.(5, 10);
      onSent?.(10, 10);
      if (answers[command] instanceof Error) throw answers[command];
      return answers[command] ?? { from: command };
    },
    send: async (body, onUpload) => {
      const envelope = JSON.parse(await body.text()) as { command: string; args: Record<string, unknown> };
      onUpload?.(body.size / 2, body.size);
      onUpload?.(body.size, body.size);
      return backend.invoke(envelope.command, envelope.args);
    },
    hasAccess: async () => true,
    storeAccessToken: () => {},
    forgetAnswers: () => {},
    lastAnswer: () => null,
    invokeWritten: (body) => backend.send(body),
    heldAnswer: () => null,
    invokeFrom: (command, args) => backend.invoke(command, args),
  };
  return { backend, calls };
}

const config: AiConfig = { kind: "local", baseUrl: "http://127.0.0.1:11435", model: "qwen3.5:4b-q4_K_M", apiKey: "", responseFormat: "json_object" };
const snap = { revision: 2, entities: [], relations: [], events: [] } as Snapshot;
const content = { entitiesToCreate: [] } as never;

const backendCases: { name: string; run: (d: PageDataService) => Promise<unknown>; calls: [string, unknown][] }[] = [
  { name: "getVaultStatus", run: (d) => d.getVaultStatus(), calls: [["vault_status", undefined]] },
  { name: "createVault", run: (d) => d.createVault("pw"), calls: [["initialize_vault", { password: "pw" }], ["load_snapshot", undefined]] },
  { name: "unlockVault", run: (d) => d.unlockVault("pw"), calls: [["unlock_vault", { password: "pw" }], ["load_snapshot", undefined]] },
  { name: "loadSnapshot", run: (d) => d.loadSnapshot(), calls: [["load_snapshot", undefined]] },
  { name: "setDeviceUnlock", run: (d) => d.setDeviceUnlock(true), calls: [["set_device_unlock", { enabled: true }]] },
  { name: "unlockDevice", run: (d) => d.unlockDevice(), calls: [["unlock_device", undefined], ["load_snapshot", undefined]] },
  { name: "lockVault", run: (d) => d.lockVault(), calls: [["lock_vault", undefined]] },
  { name: "saveSnapshot", run: (d) => d.saveSnapshot(snap), calls: [["save_snapshot", { snapshot: snap, unlinkIds: [] }]] },
  { name: "saveSnapshot with unlinks", run: (d) => d.saveSnapshot(snap, ["e"]), calls: [["save_snapshot", { snapshot: snap, unlinkIds: ["e"] }]] },
  { name: "exportBackup", run: (d) => d.exportBackup(), calls: [["export_backup", undefined]] },
  { name: "restoreBackup", run: (d) => d.restoreBackup("{}", "pw"), calls: [["import_backup", { payload: "{}", password: "pw" }]] },
  { name: "previewImport", run: (d) => d.previewImport("t"), calls: [["preview_nivar_json", { text: "t" }]] },
  { name: "importNivarFile", run: (d) => d.importNivarFile("t"), calls: [["import_nivar_json", { text: "t" }]] },
  { name: "exportRedacted masks by default", run: (d) => d.exportRedacted(), calls: [["export_redacted", { maskPrivate: true }]] },
  { name: "beginCapture as text by default", run: (d) => d.beginCapture(" x "), calls: [["begin_text_capture", { text: " x ", inputType: "text" }]] },
  { name: "stageProposal", run: (d) => d.stageProposal("c", content, "m"), calls: [["stage_proposal", { captureId: "c", content, provider: "m" }]] },
  { name: "reviseProposal", run: (d) => d.reviseProposal("p", content), calls: [["revise_proposal", { proposalId: "p", content }]] },
  { name: "confirmProposal", run: (d) => d.confirmProposal("p", content), calls: [["confirm_proposal", { proposalId: "p", content }]] },
  { name: "undoProposal", run: (d) => d.undoProposal("p"), calls: [["undo_proposal", { proposalId: "p" }]] },
  { name: "dismissCapture", run: (d) => d.dismissCapture("c"), calls: [["dismiss_capture", { captureId: "c" }]] },
  { name: "saveAiConfig", run: (d) => d.saveAiConfig(config), calls: [["save_ai_config", { config }]] },
  { name: "prepareLocalModel", run: (d) => d.prepareLocalModel("m"), calls: [["prepare_local_model", { model: "m" }]] },
  { name: "warmLocalModel outside Windows sends nothing", run: (d) => d.warmLocalModel(config), calls: [] },
];

describe("the data service with a back end", () => {
  it.each(backendCases)("$name", async ({ run, calls }) => {
    const { backend, calls: sent } = recordingBackend();
    const data = createDataService({ modes: modesOf("web"), backend, preview: new PreviewStore(fixedSources()), readBrowserClipboard: async () => "" });
    await run(data);
    expect(sent).toEqual(calls);
  });

  it("restores a backup with each stage told: the browser's reading and upload, the window's hand-over", async () => {
    const cases = [
      { mode: "web" as const, payload: new Blob(['{"v":"备份"}']), stages: ["正在读取备份 0%", "正在读取备份 100%", "正在上传备份 50%", "正在解密并恢复"] },
      { mode: "web" as const, payload: '{"v":"备份"}', stages: ["正在解密并恢复"] },
      { mode: "desktop" as const, payload: new Blob(['{"v":"备份"}']), stages: ["正在传送备份 50%", "正在解密并恢复"] },
      { mode: "desktop" as const, payload: '{"v":"备份"}', stages: ["正在传送备份 50%", "正在解密并恢复"] },
    ];
    for (const { mode, payload, stages } of cases) {
      const { backend, calls } = recordingBackend();
      const data = createDataService({ modes: modesOf(mode), backend, preview: new PreviewStore(fixedSources()), readBrowserClipboard: async () => "" });
      const heard: string[] = [];
      await data.restoreBackup(payload, "pw", (p) => heard.push(p.total > 0 ? `${p.stage} ${Math.round((p.completed / p.total) * 100)}%` : p.stage));
      expect(calls).toEqual([["import_backup", { payload: '{"v":"备份"}', password: "pw" }]]);
      expect(heard).toEqual(stages);
    }
  });

  it("a failed first call sends no second one, and its message passes unchanged", async () => {
    const { backend, calls } = recordingBackend({ unlock_vault: new Error("认证失败：密码错误或数据被篡改") });
    const data = createDataService({ modes: modesOf("desktop"), backend, preview: new PreviewStore(fixedSources()), readBrowserClipboard: async () => "" });
    await expect(data.unlockVault("x")).rejects.toThrow("认证失败：密码错误或数据被篡改");
    expect(calls.map((c) => c[0])).toEqual(["unlock_vault"]);
  });

  it("warms the local model on Windows only for the local kind", async () => {
    const { backend, calls } = recordingBackend();
    const modes = modesOf("desktop", "Mozilla/5.0 (Windows NT 10.0)");
    const data = createDataService({ modes, backend, preview: new PreviewStore(fixedSources()), readBrowserClipboard: async () => "" });
    await data.warmLocalModel({ ...config, kind: "ollama" });
    await data.warmLocalModel(config);
    expect(calls).toEqual([["warm_local_model", { config }]]);
  });
});

describe("the data service in preview", () => {
  const refusals: [string, (d: PageDataService) => Promise<unknown>, string][] = [
    ["setDeviceUnlock", (d) => d.setDeviceUnlock(true), "设备解锁仅支持 Windows 桌面版"],
    ["unlockDevice", (d) => d.unlockDevice(), "设备解锁仅支持 Windows 桌面版"],
    ["exportBackup", (d) => d.exportBackup(), "浏览器预览模式不支持加密备份"],
    ["restoreBackup", (d) => d.restoreBackup("{}", "pw"), "浏览器预览模式不支持恢复备份"],
    ["prepareLocalModel", (d) => d.prepareLocalModel("m"), "请在桌面版下载本地模型；浏览器仅提供临时预览"],
    ["beginCapture too long", (d) => d.beginCapture("x".repeat(10_001)), "请输入 1–10000 字的记忆"],
    ["importNivarFile of a list", (d) => d.importNivarFile("[]"), "不支持的 Nivar 文件版本"],
  ];
  it.each(refusals)("%s is refused", async (_name, run, message) => {
    const { backend, calls } = recordingBackend();
    const data = createDataService({ modes: modesOf("preview"), backend, preview: new PreviewStore(fixedSources()), readBrowserClipboard: async () => "" });
    await expect(run(data)).rejects.toThrow(message);
    expect(calls).toEqual([]);
  });

  it("status says the store exists and follows the lock", async () => {
    const data = createDataService({ modes: modesOf("preview"), backend: recordingBackend().backend, preview: new PreviewStore(fixedSources()), readBrowserClipboard: async () => "" });
    await expect(data.getVaultStatus()).resolves.toEqual({ exists: true, unlocked: true, entityCount: 15 });
    await data.lockVault();
    await expect(data.getVaultStatus()).resolves.toMatchObject({ unlocked: false });
    await expect(data.createVault("p")).resolves.toMatchObject({ revision: 0, entities: [] });
    await expect(data.getVaultStatus()).resolves.toEqual({ exists: true, unlocked: true, entityCount: 0 });
  });
});

describe("readClipboardText", () => {
  const cases = [
    { name: "trimmed text", text: "  记下这个 \n", want: "记下这个" },
    { name: "blank", text: " \n ", error: "剪贴板里没有文字" },
    { name: "10,000 units", text: "x".repeat(10_000), want: "x".repeat(10_000) },
    { name: "over 10,000 before trimming", text: ` ${"x".repeat(10_000)}`, error: "剪贴板超过 10000 字，请选取需要的内容" },
  ];
  it.each(cases)("$name", async ({ text, want, error }) => {
    const { backend } = recordingBackend();
    const data = createDataService({ modes: modesOf("preview"), backend, preview: new PreviewStore(fixedSources()), readBrowserClipboard: async () => text });
    if (error) await expect(data.readClipboardText()).rejects.toThrow(error);
    else await expect(data.readClipboardText()).resolves.toBe(want);
  });

  it("desktop reads through the back end, web host through the browser", async () => {
    const desktop = recordingBackend({ read_capture_clipboard: "来自桌面" });
    const browserText = async () => "来自浏览器";
    const d = createDataService({ modes: modesOf("desktop"), backend: desktop.backend, preview: new PreviewStore(fixedSources()), readBrowserClipboard: browserText });
    await expect(d.readClipboardText()).resolves.toBe("来自桌面");
    const web = recordingBackend();
    const w = createDataService({ modes: modesOf("web"), backend: web.backend, preview: new PreviewStore(fixedSources()), readBrowserClipboard: browserText });
    await expect(w.readClipboardText()).resolves.toBe("来自浏览器");
    expect(web.calls).toEqual([]);
  });
});
