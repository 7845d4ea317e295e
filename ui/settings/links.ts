// Addresses the settings take from outside (a sync server's device login, a
// self-hosted server's authenticator set-up) become links only when they
// parse with a scheme that is safe to open; anything else, a "javascript:"
// address above all, is shown as plain text. Links that open a new tab
// never hand the opener or a referrer to the page they open.

/** The vendor cloud's base address (the program's setting `cloud_base_url`). */
export const cloudBaseUrl = "https://cloud.vellamor.example";

/** Attributes of every link that opens a new tab. */
export const newTab = { target: "_blank", rel: "noopener noreferrer" } as const;

/** The parsed address when it is absolute and uses one of `schemes` (with the colon), else null. */
export function safeHref(address: string, schemes: readonly string[]): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  return schemes.includes(url.protocol) ? url.href : null;
}

export const webSchemes = ["http:", "https:"] as const;
export const authenticatorSchemes = ["otpauth:"] as const;
