// The port occupant: which inspections the view trusts, how the manual stop commands are quoted
// and which text a failed termination shows.

export type Supervisor = { kind: string; scope: string; identifiers: string[] };

export type Inspection =
  | {
      kind: "force";
      pid: number;
      pidOnly: boolean;
      processName?: string;
      executable?: string;
      token: string;
    }
  | {
      kind: "manual";
      pid: number;
      pidOnly: boolean;
      processName?: string;
      executable?: string;
      reason: "service_managed" | "insufficient_privilege" | "different_user";
      supervisor?: Supervisor;
    }
  | {
      kind: "unavailable";
      pid: number;
      pidOnly: boolean;
      processName?: string;
      executable?: string;
      reason: "protected_process" | "identity_unavailable";
    };

const TOP_KEYS = new Set([
  "pid",
  "verification_mode",
  "process_name",
  "executable",
  "listen_addr",
  "recovery",
  "supervisor",
  "confirmation_token",
  "expires_at",
]);

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const present = (o: Record<string, unknown>, k: string) => o[k] !== undefined && o[k] !== null;
const nonBlank = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

const encoder = new TextEncoder();
const utf8Length = (s: string) => encoder.encode(s).length;

function wellFormed(s: string): boolean {
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const d = s.charCodeAt(i + 1);
      if (!(d >= 0xdc00 && d <= 0xdfff)) return false;
      i++;
    } else if (c >= 0xdc00 && c <= 0xdfff) {
      return false;
    }
  }
  return true;
}

function daysInMonth(y: number, m: number): number {
  return [31, y % 4 === 0 && (y % 100 !== 0 || y % 400 === 0) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][
    m - 1
  ]!;
}

export function isRfc3339(text: string): boolean {
  const m =
    /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))$/.exec(text);
  if (!m) return false;
  const [y, mo, d, h, mi, s] = [m[1], m[2], m[3], m[4], m[5], m[6]].map(Number) as number[];
  if (mo! < 1 || mo! > 12 || d! < 1 || d! > daysInMonth(y!, mo!)) return false;
  if (h! > 23 || mi! > 59 || s! > 59) return false;
  if (m[9] !== undefined && (Number(m[9]) > 23 || Number(m[10]) > 59)) return false;
  return true;
}

function validWindowsService(id: string): boolean {
  return id.trim() !== "" && !/[\u0000-\u001f\u007f/\\,"]/.test(id);
}

export function validSystemdUnit(id: string): boolean {
  if (utf8Length(id) > 255 || !id.endsWith(".service")) return false;
  const stem = id.slice(0, -".service".length);
  if (stem === "" || stem.startsWith("@") || (stem.match(/@/g) ?? []).length > 1) return false;
  return /^(?:[A-Za-z0-9:_.@-]|\\x[0-9A-Fa-f]{2})+$/.test(id);
}

const SUPERVISOR_SCOPES: Record<string, string> = {
  windows_service: "system",
  systemd_user: "user",
  systemd_system: "system",
};

function validSupervisor(v: unknown): v is Supervisor {
  if (!isObject(v)) return false;
  if (Object.keys(v).some((k) => !["kind", "scope", "identifiers"].includes(k))) return false;
  const { kind, scope, identifiers } = v;
  if (typeof kind !== "string" || !Object.hasOwn(SUPERVISOR_SCOPES, kind)) return false;
  if (scope !== SUPERVISOR_SCOPES[kind]) return false;
  if (!Array.isArray(identifiers) || identifiers.length < 1 || identifiers.length > 16) return false;
  let previous: Uint8Array | null = null;
  for (const id of identifiers) {
    if (typeof id !== "string" || id === "" || !wellFormed(id)) return false;
    const bytes = encoder.encode(id);
    if (bytes.length > 256) return false;
    if (previous && compareBytes(previous, bytes) >= 0) return false;
    previous = bytes;
    if (kind === "windows_service" ? !validWindowsService(id) : !validSystemdUnit(id)) return false;
  }
  return utf8Length(JSON.stringify(v)) <= 4096;
}

function compareBytes(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i]! - b[i]!;
  return a.length - b.length;
}

// The inspection as the view may show it, or null when it is not well-formed for `listen`.
export function validateInspection(raw: unknown, listen: string): Inspection | null {
  if (!isObject(raw)) return null;
  if (Object.keys(raw).some((k) => !TOP_KEYS.has(k))) return null;
  const { pid, verification_mode: mode, recovery } = raw;
  if (typeof pid !== "number" || !Number.isInteger(pid) || pid < 1 || pid > 4294967295) return null;
  if (raw.listen_addr !== listen) return null;
  if (mode !== "verified_identity" && mode !== "windows_pid_only") return null;
  if (!isObject(recovery) || Object.keys(recovery).some((k) => k !== "action" && k !== "reason")) return null;

  const hasName = present(raw, "process_name");
  const hasExe = present(raw, "executable");
  if ((hasName && typeof raw.process_name !== "string") || (hasExe && typeof raw.executable !== "string"))
    return null;
  const base = {
    pid,
    pidOnly: mode === "windows_pid_only",
    ...(hasName ? { processName: raw.process_name as string } : {}),
    ...(hasExe ? { executable: raw.executable as string } : {}),
  };
  const differentUser = recovery.action === "manual_stop_required" && recovery.reason === "different_user";
  if (mode === "verified_identity") {
    const both = nonBlank(raw.process_name) && nonBlank(raw.executable);
    const neither = !hasName && !hasExe;
    if (!both && !(neither && differentUser)) return null;
  }
  const hasToken = present(raw, "confirmation_token") || present(raw, "expires_at");
  const hasSupervisor = present(raw, "supervisor");

  switch (recovery.action) {
    case "force_terminate": {
      if (present(recovery, "reason") || hasSupervisor) return null;
      const token = raw.confirmation_token;
      const expires = raw.expires_at;
      if (!nonBlank(token) || typeof expires !== "string" || !isRfc3339(expires)) return null;
      return { kind: "force", ...base, token };
    }
    case "manual_stop_required": {
      const reason = recovery.reason;
      if (reason !== "service_managed" && reason !== "insufficient_privilege" && reason !== "different_user")
        return null;
      if (hasToken) return null;
      if (hasSupervisor) {
        if (reason !== "service_managed" || !validSupervisor(raw.supervisor)) return null;
        return { kind: "manual", ...base, reason, supervisor: raw.supervisor };
      }
      return { kind: "manual", ...base, reason };
    }
    case "unavailable": {
      const reason = recovery.reason;
      if (reason !== "protected_process" && reason !== "identity_unavailable") return null;
      if (hasToken || hasSupervisor) return null;
      return { kind: "unavailable", ...base, reason };
    }
    default:
      return null;
  }
}

// --- manual stop commands -------------------------------------------------------------------

export function shellQuote(s: string): string {
  if (/^[A-Za-z0-9@%+=:,./_-]+$/.test(s)) return s;
  return `'${s.replace(/'/g, `'\\''`)}'`;
}

export function stopCommand(kind: string, id: string): string {
  switch (kind) {
    case "windows_service":
      return `sc.exe stop '${id.replace(/'/g, "''")}'`;
    case "systemd_user":
      return `systemctl --user stop -- ${shellQuote(id)}`;
    default:
      return `sudo systemctl stop -- ${shellQuote(id)}`;
  }
}

export const SUPERVISOR_KEY: Record<string, string> = {
  windows_service: "router.occupant.supervisor.windows",
  systemd_user: "router.occupant.supervisor.systemdUser",
  systemd_system: "router.occupant.supervisor.systemdSystem",
};

export const REASON_KEY: Record<string, string> = {
  service_managed: "router.occupant.reason.serviceManaged",
  insufficient_privilege: "router.occupant.reason.insufficientPrivilege",
  different_user: "router.occupant.reason.differentUser",
  protected_process: "router.occupant.reason.protectedProcess",
  identity_unavailable: "router.occupant.reason.identityUnavailable",
};

export function terminationErrorKey(code: string | undefined): string {
  const suffix: Record<string, string> = {
    OCCUPANT_NOT_OWNED: "not-owned",
    OCCUPANT_IDENTITY_UNAVAILABLE: "unverifiable",
    OCCUPANT_PROTECTED: "protected",
    OCCUPANT_CHANGED: "changed",
    OCCUPANT_NOT_FOUND: "changed",
    CONFIRMATION_EXPIRED: "changed",
    OCCUPANT_PERMISSION_DENIED: "permissionDenied",
    OCCUPANT_TERMINATION_FAILED: "terminationFailed",
    PORT_RELEASE_TIMEOUT: "releaseTimeout",
  };
  return `router.occupant.error.${(code !== undefined && Object.hasOwn(suffix, code) && suffix[code]) || "temporary"}`;
}
