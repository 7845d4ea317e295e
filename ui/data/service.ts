// Every read and write of stored data the page makes. With a back end
// (desktop or web host) each operation calls one or two commands through
// `invokeBackend` and answers their results unchanged; in preview mode it
// works on the in-memory `PreviewStore`. The two-call operations send their
// second call only after the first has answered.
import type { Backend } from "../host/bridge";
import type { PageModes } from "../host/modes";
import type { Proposal } from "../proposal/schema";
import { backupBody } from "./backupBody";
import { maxCaptureUnits, type PreviewStore } from "./previewStore";
import { prepareSaveBody, prepareSaveRecipe, saveSnapshotBody, saveSnapshotRecipe } from "./snapshotBody";
import type { AiConfig, ImportPreview, Snapshot, VaultStatus } from "./types";

/** How a restore goes: the stage's words, and bytes done of a known total (0 when there is none). */
export interface RestoreProgress {
  stage: string;
  completed: number;
  total: number;
}

export const restoreStage = {
  reading: "正在读取备份",
  uploading: "正在上传备份",
  sending: "正在传送备份",
  restoring: "正在解密并恢复",
} as const;

export const msg = {
  deviceUnlock: "设备解锁仅支持 Windows 桌面版",
  backup: "浏览器预览模式不支持加密备份",
  restore: "浏览器预览模式不支持恢复备份",
  localModel: "请在桌面版下载本地模型；浏览器仅提供临时预览",
  clipboardEmpty: "剪贴板里没有文字",
  clipboardLong: "剪贴板超过 10000 字，请选取需要的内容",
} as const;

export interface PageDataService {
  getVaultStatus(): Promise<VaultStatus>;
  createVault(password: string): Promise<Snapshot>;
  unlockVault(password: string): Promise<Snapshot>;
  loadSnapshot(): Promise<Snapshot>;
  setDeviceUnlock(enabled: boolean): Promise<unknown>;
  unlockDevice(): Promise<Snapshot>;
  lockVault(): Promise<void>;
  saveSnapshot(snapshot: Snapshot, unlinkIds?: string[]): Promise<Snapshot>;
  /** A save is likely soon (the editor opened): what writing its body needs is read ahead, in the background. */
  prepareSave(): void;
  exportBackup(): Promise<string>;
  /**
   * `import_backup`. A chosen file in the browser goes as a body made piece
   * by piece (./backupBody.ts) and `onProgress` hears how the reading and
   * the upload go and when the program is restoring; a text goes as it is,
   * in the window with how much of it the window has taken.
   */
  restoreBackup(payload: string | Blob, password: string, onProgress?: (progress: RestoreProgress) => void): Promise<unknown>;
  previewImport(text: string): Promise<ImportPreview>;
  importNivarFile(text: string): Promise<Snapshot>;
  exportRedacted(maskPrivate?: boolean): Promise<string>;
  beginCapture(text: string, inputType?: string): Promise<Snapshot>;
  stageProposal(captureId: string, content: Proposal, provider: string): Promise<Snapshot>;
  reviseProposal(proposalId: string, content: Proposal): Promise<Snapshot>;
  confirmProposal(proposalId: string, content: Proposal): Promise<Snapshot>;
  undoProposal(proposalId: string): Promise<Snapshot>;
  dismissCapture(captureId: string): Promise<Snapshot>;
  saveAiConfig(config: AiConfig): Promise<Snapshot>;
  prepareLocalModel(model: string): Promise<unknown>;
  readClipboardText(): Promise<string>;
  warmLocalModel(config: AiConfig): Promise<void>;
}

export interface DataServiceDeps {
  readonly modes: PageModes;
  readonly backend: Backend;
  readonly preview: PreviewStore;
  /** The browser's clipboard reader; its refusal's message is the failure. */
  readonly readBrowserClipboard: () => Promise<string>;
}

export function createDataService({ modes, backend, preview, readBrowserClipboard }: DataServiceDeps): PageDataService {
  const call = <T>(command: string, args?: Record<string, unknown>, onSent?: (sent: number, total: number) => void) =>
    (onSent ? backend.invoke(command, args, onSent) : backend.invoke(command, args)) as Promise<T>;
  // Preview operations do not wait; an async function turns their throw into a rejection.
  const local = async <T>(work: () => T) => work();
  const refuse = (message: string) => Promise.reject(new Error(message));
  const either = <T>(withBackend: () => Promise<T>, inPreview: () => T) =>
    modes.hasBackend ? withBackend() : local(inPreview);

  const loadSnapshot = () => either(() => call<Snapshot>("load_snapshot"), () => preview.load());

  return {
    getVaultStatus: () => either(() => call<VaultStatus>("vault_status"), () => preview.status()),
    createVault: (password) =>
      either(
        async () => (await call("initialize_vault", { password }), call<Snapshot>("load_snapshot")),
        () => preview.create(),
      ),
    unlockVault: (password) =>
      either(
        async () => (await call("unlock_vault", { password }), call<Snapshot>("load_snapshot")),
        () => preview.unlock(),
      ),
    loadSnapshot,
    setDeviceUnlock: (enabled) =>
      modes.hasBackend ? call("set_device_unlock", { enabled }) : refuse(msg.deviceUnlock),
    unlockDevice: async () => {
      if (!modes.hasBackend) throw new Error(msg.deviceUnlock);
      await call("unlock_device");
      return loadSnapshot();
    },
    lockVault: () => either(async () => void (await call("lock_vault")), () => preview.lock()),
    saveSnapshot: (snapshot, unlinkIds = []) =>
      either(async () => {
        // The records the save shares with the memory last received go as
        // that answer's bytes in the browser, and in the window as runs of
        // the answer the window holds too (./snapshotBody.ts).
        const recipe = modes.isDesktop ? await saveSnapshotRecipe(backend.heldAnswer(), snapshot, unlinkIds) : null;
        if (recipe) return backend.invokeFrom("save_snapshot", { snapshot, unlinkIds }, recipe) as Promise<Snapshot>;
        const body = modes.isDesktop ? null : await saveSnapshotBody(backend.lastAnswer(), snapshot, unlinkIds);
        return body ? (backend.invokeWritten(body) as Promise<Snapshot>) : call<Snapshot>("save_snapshot", { snapshot, unlinkIds });
      }, () => preview.save(snapshot)),
    prepareSave: () => {
      if (modes.isDesktop) prepareSaveRecipe(backend.heldAnswer());
      else if (modes.hasBackend) prepareSaveBody(backend.lastAnswer());
    },
    exportBackup: () => (modes.hasBackend ? call<string>("export_backup") : refuse(msg.backup)),
    restoreBackup: async (payload, password, onProgress = () => {}) => {
      if (!modes.hasBackend) throw new Error(msg.restore);
      const restoring = () => onProgress({ stage: restoreStage.restoring, completed: 0, total: 0 });
      if (typeof payload === "string" || modes.isDesktop) {
        const text = typeof payload === "string" ? payload : await payload.text();
        if (!modes.isDesktop) {
          restoring();
          return call("import_backup", { payload: text, password });
        }
        // The window takes a long backup in slices; once the last is in, the
        // program restores.
        return call("import_backup", { payload: text, password }, (completed, total) =>
          completed < total ? onProgress({ stage: restoreStage.sending, completed, total }) : restoring(),
        );
      }
      const body = await backupBody(payload, password, (completed, total) =>
        onProgress({ stage: restoreStage.reading, completed, total }),
      );
      return backend.send(body, (completed, total) =>
        completed < total ? onProgress({ stage: restoreStage.uploading, completed, total }) : restoring(),
      );
    },
    previewImport: (text) => either(() => call<ImportPreview>("preview_nivar_json", { text }), () => preview.previewImport(text)),
    importNivarFile: (text) => either(() => call<Snapshot>("import_nivar_json", { text }), () => preview.importFile(text)),
    exportRedacted: (maskPrivate = true) =>
      either(() => call<string>("export_redacted", { maskPrivate }), () => preview.exportRedacted(maskPrivate)),
    beginCapture: (text, inputType = "text") =>
      either(() => call<Snapshot>("begin_text_capture", { text, inputType }), () => preview.beginCapture(text, inputType)),
    stageProposal: (captureId, content, provider) =>
      either(
        () => call<Snapshot>("stage_proposal", { captureId, content, provider }),
        () => preview.stageProposal(captureId, content, provider),
      ),
    reviseProposal: (proposalId, content) =>
      either(() => call<Snapshot>("revise_proposal", { proposalId, content }), () => preview.reviseProposal(proposalId, content)),
    confirmProposal: (proposalId, content) =>
      either(() => call<Snapshot>("confirm_proposal", { proposalId, content }), () => preview.confirmProposal(proposalId, content)),
    undoProposal: (proposalId) =>
      either(() => call<Snapshot>("undo_proposal", { proposalId }), () => preview.undoProposal(proposalId)),
    dismissCapture: (captureId) =>
      either(() => call<Snapshot>("dismiss_capture", { captureId }), () => preview.dismissCapture(captureId)),
    saveAiConfig: (config) => either(() => call<Snapshot>("save_ai_config", { config }), () => preview.saveAiConfig(config)),
    prepareLocalModel: (model) =>
      modes.hasBackend ? call("prepare_local_model", { model }) : refuse(msg.localModel),
    readClipboardText: async () => {
      const text =
        modes.isDesktop && !modes.isAndroid ? await call<string>("read_capture_clipboard") : await readBrowserClipboard();
      if (text.trim() === "") throw new Error(msg.clipboardEmpty);
      if (text.length > maxCaptureUnits) throw new Error(msg.clipboardLong);
      return text.trim();
    },
    warmLocalModel: async (config) => {
      if (modes.isWindows && config.kind === "local") await call("warm_local_model", { config });
    },
  };
}
