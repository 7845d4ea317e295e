// Voice capture with a recorder and a back end of the test's own.
import { describe, expect, it, vi } from "vitest";
import type { ShellBridge } from "../host/modes";
import { testShell } from "../state/testing";
import { VoiceCapture, voiceMsg, type Recorder } from "./voice.svelte";

function setup(transcribe: (args: Record<string, unknown>) => Promise<unknown>, startFailure?: Error) {
  const calls: string[] = [];
  const bridge: ShellBridge = {
    invoke: async (command, args = {}) => {
      calls.push(command);
      if (command === "transcribe_voice") return transcribe(args);
      return null;
    },
    listen: async () => () => {},
  };
  const { shell } = testShell("desktop", { bridge });
  shell.state = "ready";
  const wav = new Uint8Array([1, 2, 3]);
  const recorder: Recorder = {
    start: vi.fn(async () => {
      if (startFailure) throw startFailure;
    }),
    stop: vi.fn(async () => wav),
    cancel: vi.fn(),
  };
  const voice = new VoiceCapture(shell, () => recorder);
  return { shell, voice, recorder, calls, wav };
}

describe("voice capture", () => {
  it.each([
    ["", "你好", "你好", "voice"],
    ["草稿", "你好", "草稿\n你好", "text"],
  ])("appends the transcript to %j and wipes the WAV bytes", async (draft, text, result, type) => {
    const { shell, voice, wav } = setup(async (args) => (expect(args.wavBase64).toBe("AQID"), text));
    shell.draftText = draft;
    await voice.start();
    expect([shell.recording, shell.voiceBusy]).toEqual([true, false]);
    await voice.finish();
    expect([shell.draftText, shell.draftInputType, shell.notice, shell.voiceBusy]).toEqual([result, type, voiceMsg.done, false]);
    expect([...wav]).toEqual([0, 0, 0]);
  });

  it("drops a transcript that arrives after a cancel", async () => {
    let answer!: (t: string) => void;
    const { shell, voice, calls } = setup(() => new Promise((r) => (answer = r)));
    await voice.start();
    const finishing = voice.finish();
    await vi.waitFor(() => expect(answer).toBeDefined());
    voice.cancel();
    answer("迟到的文字");
    await finishing;
    expect([shell.draftText, shell.voiceBusy, shell.recording]).toEqual(["", false, false]);
    expect(calls).toContain("cancel_voice_transcription");
  });

  it("refuses a transcript that would take the draft past 10000 units", async () => {
    const { shell, voice } = setup(async () => "12345");
    shell.draftText = "x".repeat(9_995);
    await voice.start();
    await voice.finish();
    expect([shell.error, shell.draftText.length]).toEqual([voiceMsg.tooLong, 9_995]);
  });

  it("marks the voice model not ready on a runtime failure", async () => {
    const { shell, voice } = setup(async () => Promise.reject(new Error("缺少 Microsoft Visual C++ 运行库")));
    shell.voiceStatus = { supported: true, ready: true };
    await voice.start();
    await voice.finish();
    expect(shell.voiceStatus).toMatchObject({ ready: false, prerequisite: voiceMsg.runtime });
  });

  it.each([
    [Object.assign(new Error("denied"), { name: "NotAllowedError" }), voiceMsg.refused],
    [new Error("设备忙"), "无法开始录音：设备忙"],
  ])("words a failed start: %s", async (failure, text) => {
    const { shell, voice } = setup(async () => "", failure);
    await voice.start();
    expect([shell.error, shell.recording, shell.voiceBusy]).toEqual([text, false, false]);
  });
});
