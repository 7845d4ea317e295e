// The Settings view's handlers on the page shell: the model kinds, check and
// save, the local model and voice preparation (Windows desktop only), the
// idle lock, device unlock, the quick-capture switch, export, import with its
// preview, and the restore of an encrypted backup, which the lock screen and
// the self-host server copy use as well.
//
// They follow the shell's rules: `busy` for one user operation at a time, the
// page's error line for failures, and `sessionGeneration` noted before the
// first wait so that an answer arriving after a lock changes nothing. The
// status line of the model section belongs to the session it was written in:
// a reset hides it without this module hearing of the reset.
import type { AiConfig } from "../proposal/config";
import { providerFor } from "../proposal/providers";
import type { ImportPreview, Snapshot } from "../data/types";
import { errorText } from "../host/bridge";
import { fallbackAiConfig, type PageShell } from "../state/pageShell.svelte";
import { cloudBaseUrl } from "./links";
import { askPasswordInPage, type AskPassword } from "./passwordPrompt";

export const settingsMsg = {
  tooLarge: "文件超过 128 MiB",
  checking: "正在检查…",
  modelOk: "模型可用",
  modelMissing: "没有连接到这个模型，请检查服务和模型名称",
  modelReady: "模型已就绪",
  modelSaved: "模型设置已保存",
  localReady: "本地模型已准备好，可以回首页记第一条了。",
  saved: "已保存",
  deviceOn: "已开启自动解锁",
  deviceOff: "已关闭自动解锁",
  deviceQuestion: "开启自动解锁？使用当前 Windows 账户的人都能打开记忆库。",
  voiceReady: "语音已就绪",
  restored: "加密备份已恢复",
  loadingRestored: "正在载入恢复的记忆",
  imported: "旧记忆已导入",
  restorePassword: "恢复将替换当前记忆库。输入备份主密码以继续。",
  preparing: "正在准备…",
} as const;

export const maxImportBytes = 128 * 1024 * 1024;
export const backupFileName = "vellamor-encrypted-backup.json";
export const redactedFileName = "vellamor-redacted.json";

/** The example provider of the "自带 API Key" kind: a reserved example domain, no real service. */
export const exampleProviderUrl = "https://api.example.com/v1";

export type ProviderKind = "local" | "ollama" | "openai-compatible" | "cloud";
export type ImportMode = "restore" | "import";

export interface QuickCaptureView {
  enabled: boolean;
  shortcuts: { action: string; key: string; registered: boolean }[];
}

export interface VoiceStatusView {
  supported?: boolean;
  ready?: boolean;
  prerequisite?: string | null;
}

export interface PendingImport {
  text: string;
  summary: string;
}

/** What the handlers need beyond the shell; the page's own unless a test brings them. */
export interface SettingsDeps {
  readonly askPassword: AskPassword;
  /** Offers `text` for download as a JSON file named `filename` (outside desktop mode). */
  readonly download: (filename: string, text: string) => void;
}

export function downloadInPage(filename: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = filename;
  link.click();
  URL.revokeObjectURL(url);
}

/** The provider kinds offered, in order, with their labels. */
export function providerKinds(modes: { isWindows: boolean; isDesktop: boolean }): { kind: ProviderKind; label: string }[] {
  const kinds: { kind: ProviderKind; label: string }[] = [];
  if (modes.isWindows) kinds.push({ kind: "local", label: "本地模型" });
  kinds.push({ kind: "ollama", label: "Ollama" }, { kind: "openai-compatible", label: "自带 API Key" });
  if (modes.isDesktop) kinds.push({ kind: "cloud", label: "官网云服务" });
  return kinds;
}

/** The configuration a kind starts from when it is chosen. */
export function kindConfig(kind: ProviderKind): AiConfig {
  const local = fallbackAiConfig(true);
  switch (kind) {
    case "local":
      return local;
    case "ollama":
      return { ...local, kind, baseUrl: "http://localhost:11434" };
    case "openai-compatible":
      return { kind, baseUrl: exampleProviderUrl, model: "", apiKey: "", responseFormat: "json_object" };
    case "cloud":
      return { kind, baseUrl: cloudBaseUrl, model: "qwen3.7-flash-2026-07-15", apiKey: "", responseFormat: "json_schema" };
  }
}

export const idleChoices: readonly { minutes: number; label: string }[] = [
  { minutes: 0, label: "不自动锁定" },
  { minutes: 5, label: "5 分钟" },
  { minutes: 15, label: "15 分钟" },
  { minutes: 30, label: "30 分钟" },
  { minutes: 60, label: "1 小时" },
];

export const transcriptionLanguages: readonly { value: string; label: string }[] = [
  { value: "auto", label: "自动识别" },
  { value: "zh", label: "中文" },
  { value: "en", label: "English" },
  { value: "ja", label: "日本語" },
];

export const shortcutList: readonly { key: string; label: string }[] = [
  { key: "Ctrl / ⌘ Shift Space", label: "唤起快速输入" },
  { key: "Ctrl / ⌘ Alt V", label: "唤起并读取剪贴板文字" },
  { key: "Ctrl / ⌘ Alt R", label: "唤起并开始语音" },
  { key: "Ctrl / ⌘ Enter", label: "整理当前输入" },
  { key: "Esc", label: "取消录音或关闭快速输入" },
];

/** "N 个实体 · N 条关系 · N 个事件". */
export function importSummary(preview: ImportPreview): string {
  return `${preview.entityCount} 个实体 · ${preview.relationCount} 条关系 · ${preview.eventCount} 个事件`;
}

/** The progress line of a download: the stage, and the rounded percentage once the total is known. */
export function progressLine(progress: { stage: string; completed: number; total: number }): string {
  return progress.total > 0 ? `${progress.stage} · ${Math.round((progress.completed / progress.total) * 100)}%` : progress.stage;
}

export class SettingsActions {
  private statusText = $state("");
  private statusGeneration = $state(0);
  preparingLocalModel = $state(false);
  preparingVoice = $state(false);
  voiceLanguage = $state("auto");

  constructor(
    private readonly shell: PageShell,
    private readonly deps: SettingsDeps = { askPassword: askPasswordInPage, download: downloadInPage },
  ) {}

  /** The line under the model settings; empty once the session it was written in has ended. */
  get modelStatus(): string {
    return this.statusGeneration === this.shell.sessionGeneration ? this.statusText : "";
  }

  set modelStatus(text: string) {
    this.statusText = text;
    this.statusGeneration = this.shell.sessionGeneration;
  }

  get quickCapture(): QuickCaptureView {
    return (this.shell.quickCaptureStatus as QuickCaptureView | null) ?? { enabled: true, shortcuts: [] };
  }

  get voiceStatus(): VoiceStatusView {
    return (this.shell.voiceStatus as VoiceStatusView | null) ?? {};
  }

  get importPreview(): PendingImport | null {
    return (this.shell.importPreview as PendingImport | null) ?? null;
  }

  private current(generation: number): boolean {
    return this.shell.sessionGeneration === generation;
  }

  private invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    return this.shell.deps.backend.invoke(command, args);
  }

  chooseProviderKind(kind: ProviderKind): void {
    this.shell.modelDraft = kindConfig(kind);
    this.modelStatus = "";
  }

  chooseLocalModel(model: string): void {
    this.shell.modelDraft = { ...this.shell.modelDraft, model, responseFormat: "json_object" };
    this.modelStatus = "";
  }

  async saveModelSettings(): Promise<void> {
    const { shell } = this;
    if (shell.busy) return;
    const generation = shell.sessionGeneration;
    shell.busy = true;
    shell.error = "";
    try {
      const config = { ...shell.modelDraft };
      const snapshot = await shell.deps.data.saveAiConfig(config);
      if (!this.current(generation)) return;
      shell.snapshot = snapshot;
      shell.modelConfig = { ...config };
      void shell.deps.data.warmLocalModel(shell.modelConfig).catch(() => undefined);
      shell.showNotice(settingsMsg.modelSaved);
    } catch (failure) {
      if (this.current(generation)) shell.error = errorText(failure);
    } finally {
      if (this.current(generation)) shell.busy = false;
    }
  }

  async checkModel(): Promise<void> {
    const { shell } = this;
    const generation = shell.sessionGeneration;
    this.modelStatus = settingsMsg.checking;
    let line: string;
    try {
      const healthy = await (shell.deps.providerFor ?? providerFor)({ ...shell.modelDraft }).healthCheck();
      line = healthy ? settingsMsg.modelOk : settingsMsg.modelMissing;
    } catch (failure) {
      line = errorText(failure);
    }
    if (this.current(generation)) this.modelStatus = line;
  }

  async prepareAndUseLocalModel(): Promise<void> {
    const { shell } = this;
    if (this.preparingLocalModel) return;
    const generation = shell.sessionGeneration;
    this.preparingLocalModel = true;
    shell.modelProgress = { stage: settingsMsg.preparing, completed: 0, total: 0 };
    shell.error = "";
    try {
      const config = { ...shell.modelDraft };
      await shell.deps.data.prepareLocalModel(config.model);
      if (!this.current(generation)) return;
      const snapshot = await shell.deps.data.saveAiConfig(config);
      if (!this.current(generation)) return;
      shell.snapshot = snapshot;
      shell.modelConfig = { ...config };
      shell.modelDraft = { ...config };
      this.modelStatus = settingsMsg.modelReady;
      shell.showNotice(settingsMsg.localReady);
      void shell.deps.data.warmLocalModel(shell.modelConfig).catch(() => undefined);
    } catch (failure) {
      if (this.current(generation)) shell.error = errorText(failure);
    } finally {
      this.preparingLocalModel = false;
    }
  }

  async saveIdleMinutes(): Promise<void> {
    const { shell } = this;
    const generation = shell.sessionGeneration;
    try {
      await this.invoke("set_idle_minutes", { minutes: Number(shell.idleMinutes) });
      if (this.current(generation)) shell.showNotice(settingsMsg.saved);
    } catch (failure) {
      if (this.current(generation)) shell.error = errorText(failure);
    }
  }

  async toggleDeviceUnlock(): Promise<void> {
    const { shell } = this;
    if (shell.busy) return;
    const enabled = !shell.deviceUnlockEnabled;
    if (enabled && !shell.deps.confirm(settingsMsg.deviceQuestion)) return;
    const generation = shell.sessionGeneration;
    shell.busy = true;
    shell.error = "";
    try {
      await shell.deps.data.setDeviceUnlock(enabled);
      if (!this.current(generation)) return;
      shell.deviceUnlockEnabled = enabled;
      shell.rememberDevice = enabled;
      shell.showNotice(enabled ? settingsMsg.deviceOn : settingsMsg.deviceOff);
    } catch (failure) {
      if (this.current(generation)) shell.error = errorText(failure);
    } finally {
      if (this.current(generation)) shell.busy = false;
    }
  }

  async prepareVoice(): Promise<void> {
    const { shell } = this;
    if (this.preparingVoice) return;
    const generation = shell.sessionGeneration;
    this.preparingVoice = true;
    shell.error = "";
    try {
      await this.invoke("prepare_voice_model");
      if (!this.current(generation)) return;
      const status = await this.invoke("voice_status");
      if (!this.current(generation)) return;
      shell.voiceStatus = status;
      shell.showNotice(settingsMsg.voiceReady);
    } catch (failure) {
      if (this.current(generation)) shell.error = errorText(failure);
    } finally {
      this.preparingVoice = false;
    }
  }

  async openVoicePrerequisite(): Promise<void> {
    try {
      await this.invoke("open_voice_prerequisite");
    } catch (failure) {
      this.shell.error = errorText(failure);
    }
  }

  async toggleQuickCapture(): Promise<void> {
    const { shell } = this;
    const generation = shell.sessionGeneration;
    try {
      const status = await this.invoke("set_quick_capture_enabled", { enabled: !this.quickCapture.enabled });
      if (this.current(generation)) shell.quickCaptureStatus = status;
    } catch (failure) {
      if (this.current(generation)) shell.error = errorText(failure);
    }
  }

  async saveFile(filename: string, text: string): Promise<void> {
    if (this.shell.modes.isDesktop) await this.invoke("save_export_file", { filename, payload: text });
    else this.deps.download(filename, text);
  }

  async exportEncryptedBackup(): Promise<void> {
    await this.exportWith(backupFileName, () => this.shell.deps.data.exportBackup());
  }

  async exportRedactedList(): Promise<void> {
    await this.exportWith(redactedFileName, () => this.shell.deps.data.exportRedacted(true));
  }

  private async exportWith(filename: string, make: () => Promise<string>): Promise<void> {
    const { shell } = this;
    const generation = shell.sessionGeneration;
    shell.error = "";
    try {
      const text = await make();
      if (this.current(generation)) await this.saveFile(filename, text);
    } catch (failure) {
      if (this.current(generation)) shell.error = errorText(failure);
    }
  }

  /** A file picker's change: its first file, then the picker emptied so the same file can be chosen again. */
  async importFromFileInput(event: Event, mode: ImportMode): Promise<void> {
    const input = event.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (file) await this.importFromFile(file, mode);
  }

  /** Reads a chosen file (never one over 128 MiB) and hands its text on. */
  async importFromFile(file: File, mode: ImportMode): Promise<void> {
    const { shell } = this;
    shell.error = "";
    try {
      if (file.size > maxImportBytes) throw new Error(settingsMsg.tooLarge);
      // A backup goes to the program as it is read, never whole in one string.
      if (mode === "restore") await this.restore(file);
      else await this.handleImportText(await file.text(), mode);
    } catch (failure) {
      shell.error = errorText(failure);
    }
  }

  async importFromDialog(mode: ImportMode): Promise<void> {
    const { shell } = this;
    const generation = shell.sessionGeneration;
    try {
      const text = (await this.invoke("read_import_file")) as string | null;
      if (text !== null && this.current(generation)) await this.handleImportText(text, mode);
    } catch (failure) {
      if (this.current(generation)) shell.error = errorText(failure);
    }
  }

  /** Restores an encrypted backup (after its master password) or previews a "Nivar JSON" file; failures go to the caller. */
  async handleImportText(text: string, mode: ImportMode): Promise<void> {
    const { shell } = this;
    shell.error = "";
    if (mode === "import") {
      const generation = shell.sessionGeneration;
      const preview = await shell.deps.data.previewImport(text);
      if (this.current(generation)) shell.importPreview = { text, summary: importSummary(preview) } satisfies PendingImport;
      return;
    }
    await this.restore(text);
  }

  /**
   * Restores an encrypted backup after asking its master password, showing
   * how it goes (`restoreProgress`) until the restored memory is in the page;
   * failures go to the caller.
   */
  private async restore(payload: string | Blob): Promise<void> {
    const { shell } = this;
    const password = await this.deps.askPassword(settingsMsg.restorePassword);
    if (password === null || password === "") return;
    const generation = shell.sessionGeneration;
    shell.restoreProgress = { stage: settingsMsg.preparing, completed: 0, total: 0 };
    try {
      const snapshot = (await shell.deps.data.restoreBackup(payload, password, (progress) => {
        if (this.current(generation)) shell.restoreProgress = progress;
      })) as Snapshot;
      if (!this.current(generation)) return;
      shell.deviceUnlockEnabled = false;
      shell.rememberDevice = false;
      shell.state = "ready";
      shell.restoreProgress = { stage: settingsMsg.loadingRestored, completed: 0, total: 0 };
      await shell.loadWorkspace();
      if (!this.current(generation)) return;
      shell.modelConfig = snapshot?.aiConfig ? { ...snapshot.aiConfig } : fallbackAiConfig(shell.modes.isWindows);
      shell.modelDraft = { ...shell.modelConfig };
      shell.showNotice(settingsMsg.restored);
    } finally {
      shell.restoreProgress = null;
    }
  }

  async confirmImport(): Promise<void> {
    const { shell } = this;
    const pending = this.importPreview;
    if (!pending || shell.busy) return;
    const generation = shell.sessionGeneration;
    shell.busy = true;
    shell.error = "";
    try {
      const snapshot = await shell.deps.data.importNivarFile(pending.text);
      if (!this.current(generation)) return;
      shell.snapshot = snapshot;
      shell.importPreview = null;
      shell.showNotice(settingsMsg.imported);
    } catch (failure) {
      if (this.current(generation)) shell.error = errorText(failure);
    } finally {
      if (this.current(generation)) shell.busy = false;
    }
  }
}

const actions = new WeakMap<PageShell, SettingsActions>();

/** The settings handlers of one page shell. */
export function settingsOf(shell: PageShell): SettingsActions {
  let found = actions.get(shell);
  if (!found) actions.set(shell, (found = new SettingsActions(shell)));
  return found;
}

/** Lets a test hand in its own dialog and download. */
export function useSettingsDeps(shell: PageShell, deps: SettingsDeps): SettingsActions {
  const made = new SettingsActions(shell, deps);
  actions.set(shell, made);
  return made;
}
