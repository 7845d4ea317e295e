// Test doubles shared by the tests of the host layer and everything above
// it: mode flags, a session storage, a scripted fetch that records every
// request, and hand-driven timers.
import { detectModes, type PageModes } from "./modes";
export function modesOf(kind: "desktop" | "web" | "self" | "preview", userAgent = "Mozilla/5.0 (X11; Linux x86_64)"): PageModes {
  const attributes = new Set<string>();
  if (kind === "web" || kind === "self") attributes.add("data-vellamor-host");
  if (kind === "self") attributes.add("data-vellamor-selfhost");
  return detectModes({
    bridge: kind === "desktop" ? {} : undefined,
    root: { hasAttribute: (name) => attributes.has(name) },
    userAgent,
  });
}

export function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
    removeItem: (key: string) => void items.delete(key),
  };
}

export interface RecordedRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

/** A fetch that answers every request with `reply` and records it. */
export function scriptedFetch(reply: (request: RecordedRequest) => { status: number; body: unknown }) {
  const requests: RecordedRequest[] = [];
  const fetch = async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const request: RecordedRequest = {
      url: String(input),
      method: init.method ?? "GET",
      headers: { ...(init.headers as Record<string, string>) },
      body:
        typeof init.body === "string"
          ? JSON.parse(init.body)
          : init.body instanceof Blob
            ? JSON.parse(await init.body.text())
            : undefined,
    };
    requests.push(request);
    const { status, body } = reply(request);
    return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
  };
  return { fetch: fetch as typeof globalThis.fetch, requests };
}

/** Timers that run only when a test fires them. */
export function manualTimers() {
  const pending = new Map<number, { run: () => void; ms: number }>();
  let next = 0;
  return {
    pending,
    setTimeout: (run: () => void, ms: number) => (pending.set(++next, { run, ms }), next),
    clearTimeout: (h: unknown) => void pending.delete(h as number),
    /** Runs every pending timer of `ms` milliseconds. */
    fire(ms: number) {
      for (const [h, t] of [...pending]) if (t.ms === ms) (pending.delete(h), t.run());
    },
  };
}

