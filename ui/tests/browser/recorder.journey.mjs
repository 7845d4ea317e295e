// The voice recorder in chromium with a fake microphone fed a voiced test
// signal: two seconds become a 16 kHz mono WAV of the right length. The
// recorder's module is served unbundled by the development server, the
// worklet by the page's own fixed path.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { chromiumPath, startDev } from "./harness.mjs";

/** A 48 kHz mono 16-bit WAV of a vowel-like sound: a 140 Hz voice with its harmonics, swelling and fading. */
function voicedWav(seconds) {
  const rate = 48_000;
  const n = rate * seconds;
  const bytes = Buffer.alloc(44 + 2 * n);
  bytes.write("RIFF", 0);
  bytes.writeUInt32LE(36 + 2 * n, 4);
  bytes.write("WAVEfmt ", 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(rate * 2, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write("data", 36);
  bytes.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    let s = 0;
    for (let h = 1; h <= 6; h++) s += Math.sin(2 * Math.PI * 140 * h * t) / h;
    s *= 0.15 * (0.6 + 0.4 * Math.sin(2 * Math.PI * 3 * t));
    bytes.writeInt16LE(Math.round(s * 32_767), 44 + 2 * i);
  }
  return bytes;
}

let server;
let context;
let dir;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), "vellamor-voice-"));
  const wav = join(dir, "voice.wav");
  writeFileSync(wav, voicedWav(4));
  server = await startDev();
  context = await chromium.launchPersistentContext(join(dir, "profile"), {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--use-fake-ui-for-media-stream",
      "--use-fake-device-for-media-stream",
      `--use-file-for-fake-audio-capture=${wav}`,
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
});
after(async () => {
  await context?.close();
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("two seconds from the microphone become a 16 kHz mono WAV", async () => {
  const page = await context.newPage();
  await page.goto(`${server.origin}/`);
  const out = await page.evaluate(async () => {
    const { PcmRecorder } = await import("/capture/recorder.ts");
    const levels = [];
    const recorder = new PcmRecorder((v) => levels.push(v), () => {});
    await recorder.start();
    await new Promise((r) => setTimeout(r, 2_000));
    const bytes = await recorder.stop();
    const view = new DataView(bytes.buffer);
    const text = (o, n) => String.fromCharCode(...bytes.subarray(o, o + n));
    const short = new PcmRecorder(() => {}, () => {});
    await short.start();
    const tooShort = await short.stop().then(() => "", (e) => e.message);
    return {
      length: bytes.length,
      riff: text(0, 4),
      wave: text(8, 8),
      channels: view.getUint16(22, true),
      rate: view.getUint32(24, true),
      bits: view.getUint16(34, true),
      data: view.getUint32(40, true),
      heard: levels.some((v) => v > 0.01),
      lastLevel: levels.at(-1),
      tooShort,
    };
  });
  assert.deepEqual([out.riff, out.wave, out.channels, out.rate, out.bits], ["RIFF", "WAVEfmt ", 1, 16_000, 16]);
  assert.equal(out.data, out.length - 44);
  // About two seconds at 16 kHz: the timer, the microphone's start-up and the last flush move it a little.
  const seconds = out.data / 2 / 16_000;
  assert.ok(seconds > 1.5 && seconds < 2.6, `recorded ${seconds} s`);
  assert.equal(out.heard, true);
  assert.equal(out.lastLevel, 0);
  assert.equal(out.tooShort, "录音太短，请说完一句话再停止");
  await page.close();
});
