// The page's keyboard rules: four independent tests on every key event, in
// this order. Letters are matched by the character (either case) so they
// follow the user's layout; the quick-capture combinations outside desktop
// mode use the physical keys, because Alt and Shift change the character.
import type { PageState, QuickAction } from "../state/pageShell.svelte";

export interface KeyInput {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  repeat: boolean;
  isComposing: boolean;
}

export interface KeyContext {
  state: PageState;
  deviceUnlockEnabled: boolean;
  /** Voice is recording or transcribing. */
  voiceActive: boolean;
  isDesktop: boolean;
}

export type KeyAction =
  | { kind: "lock" }
  | { kind: "deviceUnlock" }
  | { kind: "quickCapture"; action: QuickAction }
  | { kind: "cancelVoice" };

export interface KeyOutcome {
  preventDefault: boolean;
  actions: KeyAction[];
}

const physicalQuick: Record<string, QuickAction> = { KeyV: "clipboard", KeyR: "voice" };

export function keyOutcome(e: KeyInput, ctx: KeyContext): KeyOutcome {
  const out: KeyOutcome = { preventDefault: false, actions: [] };
  const command = e.ctrlKey || e.metaKey;
  const plain = !e.repeat && !e.isComposing;
  const letter = e.key.toLowerCase();

  if (plain && command && e.shiftKey && letter === "l") {
    out.preventDefault = true;
    if (ctx.state === "ready") out.actions.push({ kind: "lock" });
    else if (ctx.state === "unlock" && ctx.deviceUnlockEnabled) out.actions.push({ kind: "deviceUnlock" });
  }
  if (ctx.state === "ready" && command && letter === "k") {
    out.preventDefault = true;
    out.actions.push({ kind: "quickCapture", action: "text" });
  }
  if (e.key === "Escape" && ctx.voiceActive) {
    out.preventDefault = true;
    out.actions.push({ kind: "cancelVoice" });
  }
  if (!ctx.isDesktop && plain && command) {
    const action = e.shiftKey && e.code === "Space" ? "text" : e.altKey ? physicalQuick[e.code] : undefined;
    if (action) {
      out.preventDefault = true;
      out.actions.push({ kind: "quickCapture", action });
    }
  }
  return out;
}
