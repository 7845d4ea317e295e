// The page's one road to the back end, `invokeBackend`, and the access token
// of the local web server.
// - Desktop mode: the window's bridge; its result and its error text pass
//   through unchanged.
// - Web-host mode: POST to the relative "/api/invoke" with the bearer token
//   (self-host mode sends none: that server knows the user by its own sign-in).
// - Preview mode: every command fails, since there is nothing to call.
// The token lives in session storage under "vellamor-access" for as long as
// the tab; it never goes into a message, and a 401 removes it.
import { createAnswerReader, type KeptAnswer } from "./answers";
import type { ArgumentRecipe, HeldAnswer, PageModes, ShellBridge } from "./modes";

export const accessKey = "vellamor-access";

/** Envelope texts longer than this many UTF-16 units are sent as a Blob. */
export const blobFrom = 64 * 1024;

export const msg = {
  noBackend: "此操作需要应用或本机网页入口",
  badAccess: "访问口令无效",
  sessionExpired: "登录已过期，请重新登录",
  httpStatus: (status: number) => `网页服务返回 ${status}`,
  loginService: "无法连接登录服务",
} as const;

/** The message of a failure: an Error's message, anything else as text. */
export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "object" && failure !== null && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message;
  }
  return String(failure);
}

export type TokenStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export interface BackendDeps {
  readonly modes: PageModes;
  readonly bridge?: ShellBridge;
  readonly fetch: typeof fetch;
  readonly storage: TokenStore;
  /** Makes the request of `send`, which reports its upload; the browser's own by default. */
  readonly request?: () => XMLHttpRequest;
}

export interface Backend {
  /**
   * Calls one back-end command by name; resolves with its result, fails with
   * its message. In the window, `onSent` hears how much of a long argument
   * the window has taken (see ShellBridge); elsewhere it is not called.
   */
  invoke(command: string, args?: Record<string, unknown>, onSent?: (sent: number, total: number) => void): Promise<unknown>;
  /**
   * Sends a command envelope already written (a Blob: the body of a 100 MB
   * backup is never made one string), telling `onUpload` how much of it has
   * gone; answers as `invoke`. Web host only: the window's bridge takes
   * arguments, not bodies.
   */
  send(body: Blob, onUpload?: (sent: number, total: number) => void): Promise<unknown>;
  /** Whether the page may call the back end now (web host: a token is stored; self host: signed in). */
  hasAccess(): Promise<boolean>;
  /** Stores the access token, trimmed. */
  storeAccessToken(text: string): void;
  /** Forgets the last long answer, kept to recognise it when it comes again (./answers.ts). */
  forgetAnswers(): void;
  /** The last long answer the web host sent (./answers.ts); none in the window. */
  lastAnswer(): KeptAnswer | null;
  /**
   * Web host: sends a command envelope already written, as `invoke` sends
   * one and with its answer read the same way (kept, recognised again).
   */
  invokeWritten(body: Blob): Promise<unknown>;
  /** The last long answer the window's bridge holds (the window holds it too); none elsewhere. */
  heldAnswer(): HeldAnswer | null;
  /**
   * Window: calls a command with its arguments written as `recipe` over the
   * held answer, or whole when the window no longer holds it; elsewhere as
   * `invoke`.
   */
  invokeFrom(command: string, args: Record<string, unknown>, recipe: ArgumentRecipe): Promise<unknown>;
}

export function createBackend(deps: BackendDeps): Backend {
  const { modes, storage } = deps;
  const token = () => storage.getItem(accessKey) ?? "";
  const answers = createAnswerReader();

  async function invoke(
    command: string,
    args: Record<string, unknown> = {},
    onSent?: (sent: number, total: number) => void,
  ): Promise<unknown> {
    if (modes.isDesktop) {
      if (!deps.bridge) throw new Error(msg.noBackend);
      return onSent ? deps.bridge.invoke(command, args, onSent) : deps.bridge.invoke(command, args);
    }
    const text = JSON.stringify({ command, args });
    // A long body (a whole memory of 20 MB, say) goes as a Blob of the same
    // text: the browser sends a Blob several times faster than a string.
    return post(text.length > blobFrom ? new Blob([text], { type: "application/json" }) : text);
  }

  async function post(body: string | Blob): Promise<unknown> {
    if (modes.isDesktop || !modes.isWebHost) throw new Error(msg.noBackend);
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    if (!modes.isSelfHost) headers.Authorization = `Bearer ${token()}`;
    const response = await deps.fetch("/api/invoke", { method: "POST", headers, body });
    if (response.status === 401) {
      storage.removeItem(accessKey);
      throw new Error(modes.isSelfHost ? msg.sessionExpired : msg.badAccess);
    }
    if (response.status < 200 || response.status > 299) throw new Error(msg.httpStatus(response.status));
    // Taken whole as a Blob, then read: the browser hands over a 20 MB answer
    // (a whole memory) in a fraction of the time its streamed `json()` or
    // `text()` takes, and the same answer again is recognised unread.
    const envelope = (await answers.read(await response.blob())) as { ok?: unknown; error?: unknown; data?: unknown };
    if (envelope.ok === false) throw new Error(String(envelope.error));
    return envelope.data;
  }

  function send(body: Blob, onUpload?: (sent: number, total: number) => void): Promise<unknown> {
    if (modes.isDesktop || !modes.isWebHost) return Promise.reject(new Error(msg.noBackend));
    const request = deps.request?.() ?? new XMLHttpRequest();
    return new Promise((resolve, reject) => {
      request.open("POST", "/api/invoke");
      request.setRequestHeader("Content-Type", "application/json");
      if (!modes.isSelfHost) request.setRequestHeader("Authorization", `Bearer ${token()}`);
      request.upload.onprogress = (event) => onUpload?.(event.loaded, event.lengthComputable ? event.total : body.size);
      request.upload.onload = () => onUpload?.(body.size, body.size);
      // What a failed fetch would say.
      request.onerror = () => reject(new TypeError("Failed to fetch"));
      request.onload = () => {
        if (request.status === 401) {
          storage.removeItem(accessKey);
          reject(new Error(modes.isSelfHost ? msg.sessionExpired : msg.badAccess));
        } else if (request.status < 200 || request.status > 299) {
          reject(new Error(msg.httpStatus(request.status)));
        } else {
          try {
            const envelope = JSON.parse(request.responseText) as { ok?: unknown; error?: unknown; data?: unknown };
            if (envelope.ok === false) reject(new Error(String(envelope.error)));
            else resolve(envelope.data);
          } catch (failure) {
            reject(failure);
          }
        }
      };
      request.send(body);
    });
  }

  async function hasAccess(): Promise<boolean> {
    if (modes.isSelfHost && modes.isWebHost && !modes.isDesktop) {
      const response = await deps.fetch("/api/auth/get-session", { credentials: "same-origin" });
      if (response.status < 200 || response.status > 299) throw new Error(msg.loginService);
      const reply = (await response.json()) as { user?: unknown } | null;
      return reply !== null && typeof reply === "object" && reply.user !== undefined && reply.user !== null;
    }
    if (modes.isWebHost && !modes.isDesktop) return token() !== "";
    return true;
  }

  return {
    invoke,
    send,
    hasAccess,
    storeAccessToken: (text) => storage.setItem(accessKey, text.trim()),
    forgetAnswers: () => {
      answers.forget();
      deps.bridge?.forget?.();
    },
    lastAnswer: () => (modes.isDesktop ? null : answers.last()),
    invokeWritten: post,
    heldAnswer: () => (modes.isDesktop ? (deps.bridge?.held?.() ?? null) : null),
    invokeFrom: (command, args, recipe) =>
      modes.isDesktop && deps.bridge?.invokeFrom ? deps.bridge.invokeFrom(command, args, recipe) : invoke(command, args),
  };
}

/**
 * At script load in web-host mode: a token handed over in the address
 * ("#access=…") moves into session storage, stored as decoded, and the
 * address is cut back to the page's path so the token stays out of the
 * history, bookmarks and the address bar.
 */
export function takeAccessFromAddress(
  modes: PageModes,
  location: Pick<Location, "hash" | "pathname">,
  history: Pick<History, "replaceState">,
  storage: TokenStore,
): void {
  if (!modes.isWebHost) return;
  const params = new URLSearchParams(location.hash.replace(/^#/, ""));
  const access = params.get("access");
  if (access === null) return;
  storage.setItem(accessKey, access);
  history.replaceState(null, "", location.pathname);
}
