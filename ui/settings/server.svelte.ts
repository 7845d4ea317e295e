// What the page adds when the self-hosted sync server serves it: the plain
// JSON requests to that server (`serverFetch`), the import of the server's
// sync copy from the lock screen, and the server environment the login form
// and the security panel share.
import { errorText } from "../host/bridge";
import type { PageShell } from "../state/pageShell.svelte";
import { createAuthClient, type AuthClient } from "./authClient";
import { settingsOf } from "./settings.svelte";

export const serverMsg = {
  requestFailed: "请求失败",
  signInAgain: "请重新登录",
  noAuthenticator: "未返回验证器设置",
  noCopy: "服务器尚无同步副本",
  copyFailed: "读取同步副本失败",
  deviceConnected: "设备已连接",
  disableQuestion: "关闭两步验证？",
  deletePasskeyQuestion: "删除这把通行密钥？",
} as const;

/**
 * A JSON request to the page's own server: a GET without a body, else a JSON
 * POST. Not 2xx fails with the answer's `message`, or "请求失败".
 */
export async function serverFetch<T = unknown>(path: string, body?: unknown, fetcher: typeof fetch = globalThis.fetch): Promise<T> {
  const init: RequestInit =
    body === undefined
      ? {}
      : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
  const response = await fetcher(path, init);
  let json: unknown;
  try {
    const text = await response.text();
    json = text === "" ? null : JSON.parse(text);
  } catch {
    throw new Error(serverMsg.requestFailed);
  }
  if (response.status < 200 || response.status > 299) {
    const message = (json as { message?: unknown } | null)?.message;
    throw new Error(typeof message === "string" && message !== "" ? message : serverMsg.requestFailed);
  }
  return json as T;
}

/** What the self-host components take from the browser; tests bring their own. */
export interface ServerEnv {
  readonly fetch: typeof fetch;
  readonly auth: AuthClient;
  readonly isSecureContext: boolean;
  readonly confirm: (question: string) => boolean;
  /** The page address's query (for `user_code`). */
  readonly search: () => string;
  readonly pathname: () => string;
  readonly replaceAddress: (path: string) => void;
  /** Today's date in the browser's local form (a new passkey's name). */
  readonly today: () => string;
}

/** The browser's own; `fetcher` is the page shell's road to the network. */
export function pageServerEnv(fetcher: typeof fetch = (input, init) => window.fetch(input, init)): ServerEnv {
  return {
    fetch: fetcher,
    auth: createAuthClient({
      baseURL: window.location.origin,
      fetch: fetcher,
      credentials: window.isSecureContext && "credentials" in navigator ? navigator.credentials : undefined,
    }),
    isSecureContext: window.isSecureContext,
    confirm: (question) => window.confirm(question),
    search: () => window.location.search,
    pathname: () => window.location.pathname,
    replaceAddress: (path) => window.history.replaceState(null, "", path),
    today: () => new Date().toLocaleDateString(),
  };
}

/** The lock screen's "导入服务器同步副本": the server's copy goes to the backup restore. */
export async function importServerCopy(shell: PageShell, fetcher: typeof fetch = (i, init) => window.fetch(i, init)): Promise<void> {
  shell.error = "";
  try {
    const response = await fetcher("/api/sync", { credentials: "same-origin" });
    if (response.status === 404) throw new Error(serverMsg.noCopy);
    if (response.status < 200 || response.status > 299) throw new Error(serverMsg.copyFailed);
    await settingsOf(shell).handleImportText(await response.text(), "restore");
  } catch (failure) {
    shell.error = errorText(failure);
  }
}
