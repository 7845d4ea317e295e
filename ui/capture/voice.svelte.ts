// Voice capture on the page shell: recording through `PcmRecorder`, the
// transcription on the user's machine through the back end, and cancelling
// at any step. `generation` is raised by every start and every cancel; an
// asynchronous step whose generation (or the shell's session generation)
// moved drops its result.
import { tick } from "svelte";
import { errorText } from "../host/bridge";
import type { PageShell } from "../state/pageShell.svelte";
import { focusDraft, maxDraftUnits } from "./draft";
import { PcmRecorder, toBase64 } from "./recorder";

export const voiceMsg = {
  asking: "请允许使用麦克风…",
  transcribing: "正在本机转写…",
  refused: "麦克风未获授权。请允许澄页使用麦克风，或在输入框使用 Win H。",
  cannotStart: "无法开始录音：",
  tooLong: "转写加上草稿超过 10000 字，请分段记录",
  done: "已转成文字。核对名称和数字后，按 Ctrl Enter 整理。",
  runtime: "Microsoft Visual C++ v14 x64 运行库",
} as const;

export interface Recorder {
  start(): Promise<void>;
  stop(): Promise<Uint8Array>;
  cancel(): void;
}

export class VoiceCapture {
  voiceLabel = $state<string>(voiceMsg.transcribing);
  seconds = $state(0);
  level = $state(0);
  voiceLanguage = $state("auto");
  private generation = 0;
  private recorder: Recorder | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly shell: PageShell,
    private readonly makeRecorder: (level: (v: number) => void, limit: () => void) => Recorder = (level, limit) =>
      new PcmRecorder(level, limit),
    private readonly now: () => number = () => performance.now(),
  ) {}

  private stopTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  /** Opens the microphone and starts recording (the model is ready). */
  async start(): Promise<void> {
    const { shell } = this;
    shell.error = "";
    shell.voiceBusy = true;
    this.voiceLabel = voiceMsg.asking;
    const g = ++this.generation;
    const recorder = this.makeRecorder(
      (v) => g === this.generation && (this.level = v),
      () => g === this.generation && void this.finish(),
    );
    this.recorder = recorder;
    try {
      await recorder.start();
      if (g !== this.generation || shell.state !== "ready") {
        recorder.cancel();
        return;
      }
      shell.recording = true;
      shell.voiceBusy = false;
      this.seconds = 0;
      const began = this.now();
      this.timer = setInterval(() => {
        this.seconds = Math.floor((this.now() - began) / 1000);
        if (this.seconds >= 60) void this.finish();
      }, 250);
    } catch (failure) {
      if (g !== this.generation) return;
      this.cancel();
      shell.error =
        failure instanceof Error && failure.name === "NotAllowedError" ? voiceMsg.refused : voiceMsg.cannotStart + errorText(failure);
    }
  }

  /** Stops the recording and appends its transcript to the draft. */
  async finish(): Promise<void> {
    const { shell } = this;
    const recorder = this.recorder;
    if (!shell.recording || !recorder) return;
    const g = this.generation;
    const session = shell.sessionGeneration;
    const current = () => g === this.generation && session === shell.sessionGeneration;
    shell.recording = false;
    shell.voiceBusy = true;
    this.voiceLabel = voiceMsg.transcribing;
    this.stopTimer();
    try {
      const bytes = await recorder.stop();
      if (!current()) {
        bytes.fill(0);
        return;
      }
      const text = await this.transcribe(bytes);
      if (!current() || shell.state !== "ready") return;
      const draft = shell.draftText;
      const empty = draft.trim() === "";
      if (draft.length + text.length + (empty ? 0 : 1) > maxDraftUnits) throw new Error(voiceMsg.tooLong);
      shell.draftText = empty ? text : `${draft}\n${text}`;
      shell.draftInputType = empty ? "voice" : "text";
      shell.showNotice(voiceMsg.done);
      await tick();
      focusDraft(shell);
    } catch (failure) {
      if (!current()) return;
      const text = errorText(failure);
      shell.error = text;
      if (text.includes("运行库")) {
        shell.voiceStatus = { ...(shell.voiceStatus as object | null), ready: false, prerequisite: voiceMsg.runtime };
      }
    } finally {
      if (g === this.generation) {
        shell.voiceBusy = false;
        this.recorder = null;
        this.level = 0;
      }
    }
  }

  private async transcribe(bytes: Uint8Array): Promise<string> {
    try {
      return (await this.shell.deps.backend.invoke("transcribe_voice", {
        wavBase64: toBase64(bytes),
        language: this.voiceLanguage,
      })) as string;
    } finally {
      bytes.fill(0);
    }
  }

  /** Returns any voice state to idle at once. */
  cancel(): void {
    const { shell } = this;
    this.generation += 1;
    this.recorder?.cancel();
    this.recorder = null;
    this.stopTimer();
    shell.recording = false;
    shell.voiceBusy = false;
    this.seconds = 0;
    this.level = 0;
    if (shell.modes.hasBackend) void shell.deps.backend.invoke("cancel_voice_transcription").catch(() => undefined);
  }
}

const sessions = new WeakMap<PageShell, VoiceCapture>();

/** The voice capture of one page shell. */
export function voiceOf(shell: PageShell): VoiceCapture {
  let voice = sessions.get(shell);
  if (!voice) sessions.set(shell, (voice = new VoiceCapture(shell)));
  return voice;
}
