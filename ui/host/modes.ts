// The page's four modes, fixed once when the script loads:
// - desktop: the window's script bridge is present; commands go through it;
// - web host: the local web server marked the root element with
//   "data-vellamor-host"; commands go to POST /api/invoke with the access token;
// - self host: web host served by the separate self-hosted sync server, also
//   marked "data-vellamor-selfhost"; its own sign-in replaces the token;
// - preview: no back end at all; the data service keeps an in-memory store.
// The flags are plain values computed from what the page sees of its window,
// so tests hand in the window they want.

/** The bridge the desktop window injects as `window.vellamorBridge`. */
export interface ShellBridge {
  /**
   * Calls one back-end command; resolves with its JSON result or rejects with
   * the error text. Arguments with a long text go over in slices, and
   * `onSent` hears how much of those texts the window has taken (UTF-16
   * units done of the total) after each slice.
   */
  invoke(command: string, args: Record<string, unknown>, onSent?: (sent: number, total: number) => void): Promise<unknown>;
  /**
   * Listens for an event sent to any target; the handler gets {payload}.
   * Resolves with a function that removes the listener.
   */
  listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => void>;
  /** Drops the last long answer the bridge keeps to recognise it again. */
  forget?(): void;
  /** That last long answer, which the window holds too; none after `forget`. */
  held?(): HeldAnswer | null;
  /**
   * Calls one command with its arguments sent as `recipe` over the held
   * answer, the window rebuilding their JSON text from its own copy; when the
   * window no longer holds that answer, `args` go whole. Answers as `invoke`.
   */
  invokeFrom?(command: string, args: Record<string, unknown>, recipe: ArgumentRecipe): Promise<unknown>;
}

/** A long answer as the window's bridge holds it: the id of the call it answered, its ASCII JSON text, its parsed value. */
export interface HeldAnswer {
  readonly id: string;
  readonly text: string;
  readonly value: unknown;
}

/**
 * The JSON text of a call's arguments as parts: new text, and runs
 * [start, end) of the text of the held answer named by `held`.
 */
export interface ArgumentRecipe {
  readonly held: string;
  readonly parts: readonly (string | readonly [number, number])[];
}

export interface PageModes {
  readonly isDesktop: boolean;
  readonly isWebHost: boolean;
  readonly isSelfHost: boolean;
  readonly hasBackend: boolean;
  readonly isAndroid: boolean;
  readonly isWindows: boolean;
}

/** What the mode flags are read from: the window's bridge, the root element and the user agent. */
export interface ModeSource {
  readonly bridge: unknown;
  readonly root: { hasAttribute(name: string): boolean };
  readonly userAgent: string;
}

export function detectModes(source: ModeSource): PageModes {
  const isDesktop = source.bridge !== undefined && source.bridge !== null;
  const isWebHost = source.root.hasAttribute("data-vellamor-host");
  const isSelfHost = source.root.hasAttribute("data-vellamor-selfhost");
  const agent = source.userAgent.toLowerCase();
  return Object.freeze({
    isDesktop,
    isWebHost,
    isSelfHost,
    hasBackend: isDesktop || isWebHost,
    isAndroid: isDesktop && agent.includes("android"),
    isWindows: isDesktop && agent.includes("windows"),
  });
}

/** The bridge object of this window, if the desktop window injected one. */
export function windowBridge(win: Window): ShellBridge | undefined {
  return (win as unknown as { vellamorBridge?: ShellBridge }).vellamorBridge;
}

export function windowModes(win: Window): PageModes {
  return detectModes({ bridge: windowBridge(win), root: win.document.documentElement, userAgent: win.navigator.userAgent });
}

/** Web-host mode proper: the local web server's page, not the self-host server's. */
export const usesAccessToken = (modes: PageModes) => modes.isWebHost && !modes.isSelfHost && !modes.isDesktop;
