import { describe, expect, it } from "vitest";
import { keyOutcome, type KeyContext, type KeyInput } from "./keyboard";

const key = (k: string, code: string, mods: string, extra: Partial<KeyInput> = {}): KeyInput => ({
  key: k,
  code,
  ctrlKey: mods.includes("ctrl"),
  metaKey: mods.includes("meta"),
  shiftKey: mods.includes("shift"),
  altKey: mods.includes("alt"),
  repeat: false,
  isComposing: false,
  ...extra,
});
const ready: KeyContext = { state: "ready", deviceUnlockEnabled: false, voiceActive: false, isDesktop: false };

const cases: { name: string; e: KeyInput; ctx?: Partial<KeyContext>; prevent: boolean; actions: string[] }[] = [
  { name: "Ctrl Shift L locks", e: key("L", "KeyL", "ctrl shift"), prevent: true, actions: ["lock"] },
  { name: "⌘ Shift l locks", e: key("l", "KeyL", "meta shift"), prevent: true, actions: ["lock"] },
  { name: "a repeated lock key does nothing", e: key("L", "KeyL", "ctrl shift", { repeat: true }), prevent: false, actions: [] },
  { name: "no lock while composing", e: key("L", "KeyL", "ctrl shift", { isComposing: true }), prevent: false, actions: [] },
  { name: "Ctrl L without Shift is the browser's", e: key("l", "KeyL", "ctrl"), prevent: false, actions: [] },
  { name: "unlock form with device unlock", e: key("L", "KeyL", "ctrl shift"), ctx: { state: "unlock", deviceUnlockEnabled: true }, prevent: true, actions: ["deviceUnlock"] },
  { name: "unlock form without it only prevents", e: key("L", "KeyL", "ctrl shift"), ctx: { state: "unlock" }, prevent: true, actions: [] },
  { name: "Ctrl K opens quick capture", e: key("k", "KeyK", "ctrl"), prevent: true, actions: ["quickCapture:text"] },
  { name: "Ctrl K repeats too", e: key("K", "KeyK", "ctrl", { repeat: true }), prevent: true, actions: ["quickCapture:text"] },
  { name: "Ctrl K before ready is the browser's", e: key("k", "KeyK", "ctrl"), ctx: { state: "unlock" }, prevent: false, actions: [] },
  { name: "Escape while recording cancels", e: key("Escape", "Escape", ""), ctx: { voiceActive: true }, prevent: true, actions: ["cancelVoice"] },
  { name: "Escape otherwise is left alone", e: key("Escape", "Escape", ""), prevent: false, actions: [] },
  { name: "Ctrl Shift Space", e: key(" ", "Space", "ctrl shift"), prevent: true, actions: ["quickCapture:text"] },
  { name: "Ctrl Alt V by the physical key", e: key("√", "KeyV", "ctrl alt"), prevent: true, actions: ["quickCapture:clipboard"] },
  { name: "Ctrl Alt R on another layout", e: key("п", "KeyR", "ctrl alt"), prevent: true, actions: ["quickCapture:voice"] },
  { name: "Ctrl Alt with the character v elsewhere", e: key("v", "KeyB", "ctrl alt"), prevent: false, actions: [] },
  { name: "global shortcuts belong to the desktop", e: key(" ", "Space", "ctrl shift"), ctx: { isDesktop: true }, prevent: false, actions: [] },
  { name: "quick capture while locked still asks", e: key("v", "KeyV", "ctrl alt"), ctx: { state: "unlock" }, prevent: true, actions: ["quickCapture:clipboard"] },
  { name: "no repeat for the physical combinations", e: key(" ", "Space", "ctrl shift", { repeat: true }), prevent: false, actions: [] },
];

describe("keyOutcome", () => {
  it.each(cases)("$name", ({ e, ctx, prevent, actions }) => {
    const out = keyOutcome(e, { ...ready, ...ctx });
    expect(out.preventDefault).toBe(prevent);
    expect(out.actions.map((a) => (a.kind === "quickCapture" ? `${a.kind}:${a.action}` : a.kind))).toEqual(actions);
  });
});
