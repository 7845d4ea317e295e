// What the model clients need of the page around them: the back end (absent
// in preview mode), the network, the time limits and the source of request
// ids. Tests hand in their own; the page uses `pageEnvironment()`.

export interface Backend {
  /** Calls one back-end command; resolves with its result or rejects with its failure. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface ModelEnvironment {
  /** The back end, or null in preview mode. */
  readonly backend: Backend | null;
  readonly fetch: typeof fetch;
  /** Time limit of one direct chat request (the model servers' own limit is 180 s). */
  readonly chatTimeoutMs: number;
  /** Time limit of one direct health check. */
  readonly healthTimeoutMs: number;
  /** A new random version-4 UUID, lower-case and hyphenated. */
  readonly newRequestId: () => string;
}

export const chatTimeoutMs = 180_000;
export const healthTimeoutMs = 5_000;

let pageBackend: Backend | null = null;

/** Sets the back end the page's model clients call; the page shell sets it once its mode is known. */
export function setPageBackend(backend: Backend | null): void {
  pageBackend = backend;
}

export function pageEnvironment(): ModelEnvironment {
  return {
    backend: pageBackend,
    fetch: (input, init) => globalThis.fetch(input, init),
    chatTimeoutMs,
    healthTimeoutMs,
    newRequestId: () => crypto.randomUUID(),
  };
}

/** The text of a failure: an Error's message, a string itself, anything else as text. */
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === "string" ? failure : String(failure);
}
