import { describe, expect, it } from "vitest";
import { detectModes } from "./modes";

const linux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
const windows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
const android = "Mozilla/5.0 (Linux; ANDROID 14) AppleWebKit/537.36";

const cases = [
  { name: "preview", bridge: false, attrs: [], ua: linux, want: "------" },
  { name: "desktop on Linux", bridge: true, attrs: [], ua: linux, want: "D--B--" },
  { name: "desktop on Windows", bridge: true, attrs: [], ua: windows, want: "D--B-W" },
  { name: "desktop on Android, any case", bridge: true, attrs: [], ua: android, want: "D--BA-" },
  { name: "web host", bridge: false, attrs: ["data-vellamor-host"], ua: windows, want: "-H-B--" },
  { name: "self host", bridge: false, attrs: ["data-vellamor-host", "data-vellamor-selfhost"], ua: linux, want: "-HSB--" },
  { name: "self-host mark alone has no backend", bridge: false, attrs: ["data-vellamor-selfhost"], ua: linux, want: "--S---" },
];

describe("detectModes", () => {
  it.each(cases)("$name", ({ bridge, attrs, ua, want }) => {
    const m = detectModes({ bridge: bridge ? {} : undefined, root: { hasAttribute: (n) => attrs.includes(n) }, userAgent: ua });
    const got = [
      m.isDesktop ? "D" : "-",
      m.isWebHost ? "H" : "-",
      m.isSelfHost ? "S" : "-",
      m.hasBackend ? "B" : "-",
      m.isAndroid ? "A" : "-",
      m.isWindows ? "W" : "-",
    ].join("");
    expect(got).toBe(want);
  });
});
