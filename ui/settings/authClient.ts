// The self-hosted sync server's sign-in, as the page speaks it: e-mail and
// password, two-step verification (authenticator and recovery codes),
// passkeys through the browser's WebAuthn, and the account's sessions. Every
// route lies under "/api/auth" of the page's own origin and carries the
// browser's cookies; every call answers {data, error} and never throws for a
// refusal of the server (a network failure still rejects).
//
// WebAuthn options and results travel as JSON with byte strings in base64url;
// they are converted here in both directions.

export interface AuthError {
  message: string;
  status: number;
}

export type AuthResult<T> = { data: T; error: null } | { data: null; error: AuthError };

export interface SessionInfo {
  token: string;
  createdAt: string;
  userAgent?: string | null;
  ipAddress?: string | null;
}

export interface PasskeyInfo {
  id: string;
  name?: string | null;
}

export interface TwoFactorSetup {
  method?: string;
  totpURI?: string;
  backupCodes?: string[];
}

export interface AuthClientDeps {
  /** The page's origin, e.g. "https://sync.example.com". */
  readonly baseURL: string;
  readonly fetch: typeof fetch;
  /** The browser's credential store (WebAuthn); absent where the page cannot use passkeys. */
  readonly credentials?: Pick<CredentialsContainer, "get" | "create">;
}

export const authBasePath = "/api/auth";
const requestFailed = "请求失败";

function toBase64Url(bytes: ArrayBuffer | ArrayBufferView): string {
  const view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let binary = "";
  for (const b of view) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function fromBase64Url(text: string): ArrayBuffer {
  const padded = text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4);
  const binary = atob(padded);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

type Json = Record<string, unknown>;

const withIds = (list: unknown) =>
  Array.isArray(list) ? list.map((c: Json) => ({ ...c, id: fromBase64Url(String(c.id)) })) : undefined;

/** The server's JSON options for a WebAuthn assertion, with its byte strings decoded. */
export function requestOptions(json: Json): PublicKeyCredentialRequestOptions {
  return {
    ...json,
    challenge: fromBase64Url(String(json.challenge)),
    allowCredentials: withIds(json.allowCredentials),
  } as PublicKeyCredentialRequestOptions;
}

/** The server's JSON options for a WebAuthn registration, with its byte strings decoded. */
export function creationOptions(json: Json): PublicKeyCredentialCreationOptions {
  const user = json.user as Json;
  return {
    ...json,
    challenge: fromBase64Url(String(json.challenge)),
    user: { ...user, id: fromBase64Url(String(user.id)) },
    excludeCredentials: withIds(json.excludeCredentials),
  } as PublicKeyCredentialCreationOptions;
}

/** A WebAuthn credential as the JSON the server verifies. */
export function credentialJson(credential: PublicKeyCredential): Json {
  const response = credential.response as AuthenticatorResponse & Record<string, unknown>;
  const encoded: Json = { clientDataJSON: toBase64Url(response.clientDataJSON) };
  for (const key of ["authenticatorData", "signature", "attestationObject"]) {
    const value = response[key];
    if (value instanceof ArrayBuffer) encoded[key] = toBase64Url(value);
  }
  if (response.userHandle instanceof ArrayBuffer) encoded.userHandle = toBase64Url(response.userHandle);
  const transports = (response as { getTransports?: () => string[] }).getTransports?.();
  if (transports) encoded.transports = transports;
  return {
    id: credential.id,
    rawId: toBase64Url(credential.rawId),
    type: credential.type,
    response: encoded,
    clientExtensionResults: credential.getClientExtensionResults?.() ?? {},
    authenticatorAttachment: credential.authenticatorAttachment ?? undefined,
  };
}

export function createAuthClient(deps: AuthClientDeps) {
  const base = `${deps.baseURL.replace(/\/$/, "")}${authBasePath}`;

  async function call<T>(path: string, body?: unknown, query?: Record<string, string>): Promise<AuthResult<T>> {
    const search = query ? `?${new URLSearchParams(query)}` : "";
    const init: RequestInit =
      body === undefined
        ? { method: "GET", credentials: "include" }
        : { method: "POST", credentials: "include", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
    const response = await deps.fetch(`${base}${path}${search}`, init);
    const text = await response.text();
    let json: unknown = null;
    try {
      json = text === "" ? null : JSON.parse(text);
    } catch {
      json = null;
    }
    if (response.status < 200 || response.status > 299) {
      const message = (json as { message?: unknown } | null)?.message;
      return { data: null, error: { message: typeof message === "string" ? message : requestFailed, status: response.status } };
    }
    return { data: json as T, error: null };
  }

  function webAuthn(): Pick<CredentialsContainer, "get" | "create"> {
    if (!deps.credentials) throw new Error("此浏览器不支持通行密钥");
    return deps.credentials;
  }

  return {
    signInEmail: (email: string, password: string) =>
      call<{ twoFactorRedirect?: boolean }>("/sign-in/email", { email, password }),
    verifyTotp: (code: string) => call<unknown>("/two-factor/verify-totp", { code }),
    verifyBackupCode: (code: string) => call<unknown>("/two-factor/verify-backup-code", { code }),
    getSession: () => call<{ user?: { twoFactorEnabled?: boolean } } | null>("/get-session"),
    enableTwoFactor: (password: string) => call<TwoFactorSetup | null>("/two-factor/enable", { password }),
    disableTwoFactor: (password: string) => call<unknown>("/two-factor/disable", { password }),
    listPasskeys: () => call<PasskeyInfo[]>("/passkey/list-user-passkeys"),
    deletePasskey: (id: string) => call<unknown>("/passkey/delete-passkey", { id }),
    listSessions: () => call<SessionInfo[]>("/list-sessions"),
    revokeSession: (token: string) => call<unknown>("/revoke-session", { token }),

    async signInPasskey(): Promise<AuthResult<unknown>> {
      const options = await call<Json>("/passkey/generate-authenticate-options");
      if (options.error) return options;
      const credential = (await webAuthn().get({ publicKey: requestOptions(options.data) })) as PublicKeyCredential | null;
      if (!credential) return { data: null, error: { message: requestFailed, status: 0 } };
      return call("/passkey/verify-authentication", { response: credentialJson(credential) });
    },

    async addPasskey(name: string): Promise<AuthResult<unknown>> {
      const options = await call<Json>("/passkey/generate-register-options", undefined, { name });
      if (options.error) return options;
      const credential = (await webAuthn().create({ publicKey: creationOptions(options.data) })) as PublicKeyCredential | null;
      if (!credential) return { data: null, error: { message: requestFailed, status: 0 } };
      return call("/passkey/verify-registration", { response: credentialJson(credential), name });
    },
  };
}

export type AuthClient = ReturnType<typeof createAuthClient>;

/** The data of an answer, or its error's message as the failure. */
export function unwrap<T>(result: AuthResult<T>): T {
  if (result.error) throw new Error(result.error.message);
  return result.data as T;
}
