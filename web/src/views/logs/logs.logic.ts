// The logs view's rules: sources, filters and how an application record reads as a line.

export const LOG_LIMIT = 200;
export const LEVELS = ["error", "warn", "info", "debug"] as const;
export const COMPONENTS = [
  "lifecycle",
  "updater",
  "router",
  "command",
  "settings",
  "credential",
  "identity",
  "agent",
  "workbench",
] as const;

export type Source = "router" | "app";

export interface AppRecord {
  ts?: string;
  level?: string;
  event?: string;
  component?: string;
  code?: string;
  stage?: string;
  outcome?: string;
  duration_ms?: number;
  detail?: Record<string, unknown>;
}

export interface Filters {
  level: string; // "all" or a level
  component: string; // "all" or a component
}

export function keepRecord(r: AppRecord, f: Filters): boolean {
  return (f.level === "all" || r.level === f.level) && (f.component === "all" || r.component === f.component);
}

function detailValue(v: unknown): string {
  if (v === null || v === undefined) return "";
  return typeof v === "string" ? v : JSON.stringify(v);
}

export function recordLine(r: AppRecord): string {
  const detail = Object.entries(r.detail ?? {}).map(([k, v]) => `${k}=${detailValue(v)}`);
  return [r.ts, r.level, r.component, r.event, r.code, r.stage, r.outcome, ...detail]
    .filter((p): p is string => typeof p === "string" && p !== "")
    .join(" ");
}

export function lineNumber(i: number): string {
  return String(i + 1).padStart(3, "0");
}
