// The page's voice recorder: the microphone through the audio worklet into
// at most 60 seconds of samples, resampled to 16 kHz by offline rendering,
// levelled and packed as a 16-bit mono WAV file. Every buffer of samples is
// zeroed as soon as it is no longer needed.

export const msg = {
  cancelled: "录音已取消",
  noStart: "音频未能启动，请点击语音按钮后重试",
  notStarted: "录音尚未开始",
  tooShort: "录音太短，请说完一句话再停止",
  silent: "麦克风没有收到声音，请检查所选输入设备",
  length: "录音需在 0.35–60 秒之间",
} as const;

export const wavRate = 16_000;
export const maxSeconds = 60;
export const minSeconds = 0.35;
const minSamples = 5_600;
const maxSamples = 960_000;

/** Levels the samples in place towards an RMS of 0.08, at most 24 times up and never past a peak of 0.95. */
export function normalizeLevel(samples: Float32Array): number {
  let mean = 0;
  for (const s of samples) mean += s;
  mean /= samples.length;
  let squares = 0;
  let peak = 0;
  for (let i = 0; i < samples.length; i++) {
    samples[i] -= mean;
    squares += samples[i] * samples[i];
    peak = Math.max(peak, Math.abs(samples[i]));
  }
  const rms = Math.sqrt(squares / samples.length);
  if (!Number.isFinite(rms) || rms < 0.0001) throw new Error(msg.silent);
  const gain = Math.min(24, 0.08 / rms, 0.95 / peak);
  for (let i = 0; i < samples.length; i++) samples[i] *= gain;
  return gain;
}

/** The 16 kHz mono 16-bit WAV file of the samples. */
export function encodeWav(samples: Float32Array): Uint8Array {
  const n = samples.length;
  if (n < minSamples || n > maxSamples) throw new Error(msg.length);
  const bytes = new Uint8Array(44 + 2 * n);
  const view = new DataView(bytes.buffer);
  const ascii = (offset: number, text: string) => {
    for (let i = 0; i < text.length; i++) bytes[offset + i] = text.charCodeAt(i);
  };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + 2 * n, true);
  ascii(8, "WAVEfmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, wavRate, true);
  view.setUint32(28, wavRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) {
    const s = Number.isFinite(samples[i]) ? Math.max(-1, Math.min(1, samples[i])) : 0;
    view.setInt16(44 + 2 * i, Math.floor((s < 0 ? s * 32_768 : s * 32_767) + 0.5), true);
  }
  return bytes;
}

/** Standard Base64 of the bytes, turned into text 32,768 bytes at a time. */
export function toBase64(bytes: Uint8Array): string {
  const pieces: string[] = [];
  for (let i = 0; i < bytes.length; i += 32_768) {
    pieces.push(String.fromCharCode(...bytes.subarray(i, i + 32_768)));
  }
  return btoa(pieces.join(""));
}

/** Runs `work`, failing with `message` when it has not settled within `ms`. */
async function within<T>(work: Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    return await Promise.race([work, new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error(message)), ms)))]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * One recording: `start` opens the microphone, `stop` answers the WAV bytes,
 * `cancel` tears everything down. Its own `generation` makes a cancel in the
 * middle of a start or stop win over the steps still waiting.
 */
export class PcmRecorder {
  private stream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private source: MediaStreamAudioSourceNode | null = null;
  private worklet: AudioWorkletNode | null = null;
  private gain: GainNode | null = null;
  private chunks: Float32Array[] = [];
  private sampleCount = 0;
  private generation = 0;
  private flush: (() => void) | null = null;
  private capped = false;

  constructor(
    private readonly level: (value: number) => void,
    private readonly limit: () => void,
  ) {}

  async start(): Promise<void> {
    const t = ++this.generation;
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, autoGainControl: true, noiseSuppression: false },
      video: false,
    });
    if (t !== this.generation) {
      for (const track of stream.getTracks()) track.stop();
      throw new Error(msg.cancelled);
    }
    this.stream = stream;
    try {
      const context = new AudioContext();
      this.context = context;
      await context.audioWorklet.addModule(new URL("/nivar-recorder.worklet.js", document.baseURI).href);
      if (t !== this.generation) throw new Error(msg.cancelled);
      const worklet = new AudioWorkletNode(context, "nivar-pcm-recorder");
      this.worklet = worklet;
      const room = maxSeconds * context.sampleRate;
      worklet.port.onmessage = (event: MessageEvent<{ type: string; samples?: Float32Array }>) => {
        if (t !== this.generation) return;
        if (event.data.type === "flushed") {
          this.flush?.();
          return;
        }
        const samples = event.data.samples;
        const left = room - this.sampleCount;
        if (samples && samples.length > 0 && left > 0) {
          const kept = samples.length > left ? samples.slice(0, left) : samples;
          if (kept !== samples) samples.fill(0);
          this.chunks.push(kept);
          this.sampleCount += kept.length;
          let squares = 0;
          for (const s of kept) squares += s * s;
          this.level(Math.sqrt(squares / kept.length));
        }
        if (this.sampleCount >= room && !this.capped) {
          this.capped = true;
          this.limit();
        }
      };
      this.source = context.createMediaStreamSource(stream);
      this.gain = context.createGain();
      this.gain.gain.value = 0;
      this.source.connect(worklet).connect(this.gain).connect(context.destination);
      await within(context.resume(), 2_500, msg.noStart);
      if (t !== this.generation) throw new Error(msg.cancelled);
    } catch (failure) {
      this.cancel();
      throw failure;
    }
  }

  async stop(): Promise<Uint8Array> {
    const { context, worklet } = this;
    if (!context || !worklet) throw new Error(msg.notStarted);
    const t = this.generation;
    const rate = context.sampleRate;
    this.source?.disconnect();
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    await new Promise<void>((done) => {
      const timer = setTimeout(done, 300);
      this.flush = () => (clearTimeout(timer), done());
      worklet.port.postMessage({ type: "flush" });
    });
    this.flush = null;
    if (t !== this.generation) throw new Error(msg.cancelled);
    const joined = new Float32Array(this.sampleCount);
    let at = 0;
    for (const chunk of this.chunks) (joined.set(chunk, at), (at += chunk.length));
    this.cancel();
    let rendered: Float32Array | null = null;
    let buffer: AudioBuffer | null = null;
    try {
      const duration = joined.length / rate;
      if (duration < minSeconds) throw new Error(msg.tooShort);
      const offline = new OfflineAudioContext(1, Math.min(maxSamples, Math.floor(duration * wavRate)), wavRate);
      buffer = offline.createBuffer(1, joined.length, rate);
      buffer.copyToChannel(joined, 0);
      joined.fill(0);
      const player = offline.createBufferSource();
      player.buffer = buffer;
      player.connect(offline.destination);
      player.start(0);
      rendered = (await offline.startRendering()).getChannelData(0);
      normalizeLevel(rendered);
      return encodeWav(rendered);
    } finally {
      joined.fill(0);
      rendered?.fill(0);
      buffer?.getChannelData(0).fill(0);
    }
  }

  cancel(): void {
    this.generation += 1;
    const flush = this.flush;
    this.flush = null;
    flush?.();
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.stream = null;
    this.source?.disconnect();
    this.worklet?.disconnect();
    this.gain?.disconnect();
    if (this.worklet) this.worklet.port.onmessage = null;
    this.source = this.worklet = this.gain = null;
    void this.context?.close().catch(() => undefined);
    this.context = null;
    for (const chunk of this.chunks) chunk.fill(0);
    this.chunks = [];
    this.sampleCount = 0;
    this.capped = false;
    this.level(0);
  }
}
