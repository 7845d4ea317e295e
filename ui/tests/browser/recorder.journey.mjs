// The voice recorder in chromium with a fake microphone fed real speech: a
// spoken Chinese sentence synthesised by espeak-ng and brought to the
// microphone's 48 kHz by sox (both installed by tools/setup.sh). Two seconds
// become a 16 kHz mono WAV of the right length. The recorder's module is
// served unbundled by the development server, the worklet by the page's own
// fixed path.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { chromiumPath, startDev } from "./harness.mjs";

/** Writes a spoken sentence as a 48 kHz mono 16-bit WAV at `path`, 3 dB below full scale. */
function spokenWav(dir, path) {
  const spoken = join(dir, "spoken.wav");
  execFileSync("espeak-ng", ["-v", "cmn", "-s", "150", "-w", spoken, "新办了一张电话卡，月费八元，十二月到期。"]);
  execFileSync("sox", [spoken, "-r", "48000", "-c", "1", "-b", "16", path, "norm", "-3"]);
}

let server;
let context;
let dir;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), "vellamor-voice-"));
  const wav = join(dir, "voice.wav");
  spokenWav(dir, wav);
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
    let squares = 0;
    let peak = 0;
    const count = (bytes.length - 44) / 2;
    for (let i = 0; i < count; i++) {
      const v = view.getInt16(44 + 2 * i, true) / 32_768;
      squares += v * v;
      peak = Math.max(peak, Math.abs(v));
    }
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
      rms: Math.sqrt(squares / count),
      peak,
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
  // Levelled speech: towards an RMS of 0.08, the peak never past 0.95.
  assert.ok(out.rms > 0.02 && out.rms < 0.081, `RMS ${out.rms}`);
  assert.ok(out.peak <= 0.951, `peak ${out.peak}`);
  assert.equal(out.lastLevel, 0);
  assert.equal(out.tooShort, "录音太短，请说完一句话再停止");
  await page.close();
});
