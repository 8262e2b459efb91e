// Failure guidance: which category of advice a failed router start gets, judged from the last
// error and the router's most recent log lines.

import type { RouterStatus } from "./records";

export const GUIDE_CATEGORIES = [
  "upstream",
  "credentials",
  "configuration",
  "log-storage",
  "local-port",
  "local-port-reserved",
  "process-launch",
  "process-identity",
  "readiness",
  "component-identity",
  "state-reconcile",
  "state-storage",
  "shutdown",
  "unexpected-exit",
  "process-exit",
  "sidecar-resolution",
  "spawn",
  "handshake",
  "protocol-parse",
  "watchdog-timeout",
  "internal",
] as const;
export type GuideCategory = (typeof GUIDE_CATEGORIES)[number];

const LISTEN_REFUSAL: Record<string, GuideCategory> = { access_denied: "local-port-reserved" };
const REASON: Record<string, GuideCategory> = {
  arguments_invalid: "configuration",
  config_invalid: "configuration",
  probe_setup_failed: "configuration",
  backend_start_failed: "internal",
  router_failure: "internal",
  log_open_failed: "log-storage",
  tls_material_invalid: "credentials",
  upstream_probe_failed: "upstream",
  listen_failed: "local-port",
  shutdown_failed: "shutdown",
};
const STAGE: Record<string, GuideCategory> = {
  log_directory: "log-storage",
  log_open: "log-storage",
  process_launch: "process-launch",
  process_inspect: "process-identity",
  readiness: "readiness",
  identity_validate: "component-identity",
  state_reconcile: "state-reconcile",
  state_persist: "state-storage",
  process_exit: "process-exit",
  sidecar_resolution: "sidecar-resolution",
  spawn: "spawn",
  handshake: "handshake",
  protocol_parse: "protocol-parse",
  watchdog_timeout: "watchdog-timeout",
  unexpected_exit: "unexpected-exit",
};

// The value of the first token "name=value" in a line (value of lower-case letters and
// underscores, the token standing alone between white space or the line's ends).
export function firstToken(line: string, name: string): string | null {
  const re = new RegExp(`(?:^|\\s)${name}=([^\\s]*)(?=\\s|$)`, "g");
  for (let m = re.exec(line); m; m = re.exec(line)) {
    if (/^[a-z_]+$/.test(m[1]!)) return m[1]!;
  }
  return null;
}

export function categorize(lines: readonly string[]): GuideCategory {
  const tables: [string, Record<string, GuideCategory>][] = [
    ["listen_refusal", LISTEN_REFUSAL],
    ["reason", REASON],
    ["stage", STAGE],
  ];
  for (const [name, table] of tables) {
    for (let i = lines.length - 1; i >= 0; i--) {
      const value = firstToken(lines[i]!, name);
      if (value !== null && Object.hasOwn(table, value)) return table[value]!;
    }
  }
  if (lines.some((l) => l.includes("exited unexpectedly"))) return "unexpected-exit";
  return "internal";
}

export interface Guidance {
  category: GuideCategory;
  lastError: string;
  recent: string[];
}

export function failureGuidance(
  status: RouterStatus | null,
  redact: (s: string) => string,
): Guidance | null {
  if (!status) return null;
  const hasManager = typeof status.manager_stage === "string" && typeof status.manager_code === "string";
  if (status.state !== "start_failed" && !hasManager) return null;
  const lastError =
    typeof status.last_error === "string"
      ? redact(status.last_error)
      : `stage=${status.manager_stage ?? ""} code=${status.manager_code ?? ""}`;
  const recent = (status.recent_logs ?? []).slice(-20).map(redact);
  // A redacted entry may span lines; scan line by line.
  const lines = [lastError, ...recent].flatMap((l) => l.split("\n"));
  return { category: categorize(lines), lastError, recent };
}
