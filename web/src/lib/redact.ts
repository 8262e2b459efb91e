// The redaction filter applied to every log line, diagnostic summary and error code the page
// shows. The rules run in this order; all but the secret-key rule ignore letter case.

const PEM_KIND = String.raw`(?:(?:RSA |EC |OPENSSH )?PRIVATE KEY|CERTIFICATE)`;
// A block runs to the nearest END marker of any kind; one that is never closed runs to the end
// of the text, so a cut-off key never shows.
const PEM = new RegExp(String.raw`-----BEGIN ${PEM_KIND}-----[\s\S]*?(?:-----END ${PEM_KIND}-----|$(?![\s\S]))`, "gi");
const BEARER = /\bBearer\s+[^\s,;]+/gi;
const NAMED_SECRET =
  /\b(proxy-authorization|authorization|api[_-]?key|access[_-]?token|client[_-]?secret|password)(\s*[:=]\s*)[^\s,;]+/gi;
const SECRET_KEY = /\bsk-[A-Za-z0-9_-]{8,}\b/g;
const CANARY = /\b[^\s"',;=]*\bcanary\b[^\s"',;]*\b/gi;

export function redact(text: string): string {
  return text
    .replace(PEM, "[REDACTED PEM]")
    .replace(BEARER, "Bearer [REDACTED]")
    .replace(NAMED_SECRET, "$1$2[REDACTED]")
    .replace(SECRET_KEY, "[REDACTED KEY]")
    .replace(CANARY, "[REDACTED CANARY]");
}
