// The recorder's pure steps: levelling, the WAV layout and Base64.
import { describe, expect, it } from "vitest";
import { encodeWav, msg, normalizeLevel, toBase64 } from "./recorder";

/** Samples with mean 0, the given RMS, and one sample at the given peak. */
function signal(rms: number, peak: number, n = 10_000): Float32Array {
  const out = new Float32Array(n);
  out[0] = peak;
  out[1] = -peak;
  const rest = Math.sqrt(Math.max(0, (rms * rms * n - 2 * peak * peak) / (n - 2)));
  for (let i = 2; i < n; i++) out[i] = i % 2 === 0 ? rest : -rest;
  return out;
}

describe("normalizeLevel", () => {
  it.each([
    ["a quiet recording is raised 24 times, not 80", 0.001, 0.01, 24],
    ["a peak of 0.5 bounds the gain at 1.9", 0.01, 0.5, 1.9],
    ["a loud recording is lowered to 0.4 times", 0.2, 0.3, 0.4],
  ])("%s", (_, rms, peak, gain) => {
    const samples = signal(rms, peak);
    expect(normalizeLevel(samples)).toBeCloseTo(gain, 4);
    expect(Math.max(...samples.map(Math.abs))).toBeLessThanOrEqual(0.95 + 1e-6);
  });

  it.each([["silence", new Float32Array(6_000)], ["a constant offset", new Float32Array(6_000).fill(0.3)]])(
    "refuses %s",
    (_, samples) => {
      expect(() => normalizeLevel(samples)).toThrow(msg.silent);
    },
  );
});

describe("encodeWav", () => {
  it("writes the 16 kHz mono 16-bit header and clamps the samples", () => {
    const samples = new Float32Array(5_600);
    samples.set([-1, 1, Number.NaN, 1.5, -1.5, 0.5, -0.5, Number.POSITIVE_INFINITY]);
    const bytes = encodeWav(samples);
    const view = new DataView(bytes.buffer);
    const text = (o: number, n: number) => String.fromCharCode(...bytes.subarray(o, o + n));
    expect(bytes.length).toBe(11_244);
    expect([text(0, 4), view.getUint32(4, true), text(8, 8), view.getUint32(16, true)]).toEqual(["RIFF", 11_236, "WAVEfmt ", 16]);
    expect([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint32(28, true)]).toEqual([1, 1, 16_000, 32_000]);
    expect([view.getUint16(32, true), view.getUint16(34, true), text(36, 4), view.getUint32(40, true)]).toEqual([2, 16, "data", 11_200]);
    expect([0, 1, 2, 3, 4, 5, 6, 7].map((i) => view.getInt16(44 + 2 * i, true))).toEqual([-32_768, 32_767, 0, 32_767, -32_768, 16_384, -16_384, 0]);
  });

  it.each([5_599, 960_001])("refuses %i samples", (n) => {
    expect(() => encodeWav(new Float32Array(n))).toThrow(msg.length);
  });

  it("packs 60 seconds into 1,920,044 bytes and 2,560,060 Base64 characters", () => {
    const bytes = encodeWav(new Float32Array(960_000).fill(0.25));
    expect(bytes.length).toBe(1_920_044);
    const text = toBase64(bytes);
    expect(text.length).toBe(2_560_060);
    const decoded = atob(text);
    expect(decoded.length === bytes.length && bytes.every((b, i) => decoded.charCodeAt(i) === b)).toBe(true);
    // Two million bytes checked one by one: a correctness check, so the
    // default five seconds must not turn it into a timing test on a busy machine.
  }, 60_000);
});
