// The API key view's rules: what the page accepts as a key and how a stored key is described.

export const MAX_KEY_BYTES = 16_384;

export interface CredentialSummary {
  present: boolean;
  fingerprint: string;
  saved_at: string | null;
}

// The trimmed key, or null when it is empty or larger than the store accepts.
export function acceptKey(field: string): string | null {
  const key = field.trim();
  if (key === "" || new TextEncoder().encode(key).length > MAX_KEY_BYTES) return null;
  return key;
}

export function credentialErrorKey(code: string | undefined): string {
  switch (code) {
    case "CREDENTIAL_INVALID":
      return "apikey.error.invalid";
    case "CREDENTIAL_IO_ERROR":
      return "apikey.error.io";
    case "CREDENTIAL_LOCK_TIMEOUT":
      return "apikey.error.lock";
    default:
      return "apikey.error.load";
  }
}

export function fingerprintText(fingerprint: string): string {
  return `…${fingerprint}`;
}

// A medium date with a short time in the user's locale; the text as given when it is no time.
export function mediumDateTime(text: string, locale: string, timeZone?: string): string {
  const t = Date.parse(text);
  if (Number.isNaN(t)) return text;
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short", timeZone }).format(t);
}
