// Test doubles of the settings' tests: a scripted desktop bridge that records
// every call with its arguments, a page shell over it, and hand-driven
// interval timers with a clock.
import type { ShellBridge } from "../host/modes";
import { testShell } from "../state/testing";
import { useSettingsDeps, type SettingsActions } from "./settings.svelte";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

/** Answers each command from `answers` (an Error or a text thrown as the window's bridge rejects); unknown commands fail. */
export function fakeBridge(answers: Record<string, Answer>) {
  const calls: Call[] = [];
  const bridge: ShellBridge = {
    async invoke(command, args) {
      calls.push({ command, args: structuredClone(args ?? {}) });
      if (!(command in answers)) throw `未知命令 ${command}`;
      const answer = answers[command];
      const value = typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
      if (value instanceof Error) throw value.message;
      return structuredClone(value);
    },
    listen: async () => () => {},
  };
  return { bridge, calls, commands: () => calls.map((c) => c.command), answers };
}

/** A page shell in `kind` over the bridge, with the settings' dialog answering `password` and downloads recorded. */
export function settingsShell(
  kind: "desktop" | "web" | "self" | "preview",
  {
    bridge,
    password = null,
    userAgent,
    confirm,
    fetch,
  }: {
    bridge?: ShellBridge;
    password?: string | null;
    userAgent?: string;
    confirm?: (q: string) => boolean;
    fetch?: typeof globalThis.fetch;
  } = {},
) {
  const made = testShell(kind, { bridge, userAgent, confirm, fetch });
  const asked: string[] = [];
  const downloads: { filename: string; text: string }[] = [];
  const actions: SettingsActions = useSettingsDeps(made.shell, {
    askPassword: async (label) => (asked.push(label), password),
    download: (filename, text) => void downloads.push({ filename, text }),
  });
  made.shell.state = "ready";
  return { ...made, actions, asked, downloads };
}

/** Interval timers and a clock that move only when a test says so. */
export function manualClock(start = 1_000_000) {
  const intervals = new Map<number, { run: () => void; ms: number }>();
  let next = 0;
  const clock = {
    time: start,
    intervals,
    setInterval: (run: () => void, ms: number) => (intervals.set(++next, { run, ms }), next),
    clearInterval: (h: unknown) => void intervals.delete(h as number),
    now: () => clock.time,
    /** Moves the clock by `ms` and runs every interval once. */
    advance(ms: number) {
      clock.time += ms;
      for (const t of [...intervals.values()]) t.run();
    },
  };
  return clock;
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
