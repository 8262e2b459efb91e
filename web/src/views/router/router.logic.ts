// The router view's state, kept as a reducer over snapshots and action results, and the pure
// rules that turn it into what the view shows.

import { isNewerSnapshot } from "../../lib/snapshot.logic";
import type { ListenConfig, PollSnapshot, RouterHealth, RouterStatus } from "./records";

export const RUNNING_STATES = ["desktop_owned", "external_compatible", "degraded"] as const;
export const DEFAULT_LISTEN = "127.0.0.1:19099";
// A health record turns stale once it is older than this; the timer fires one millisecond later
// so that the comparison is already past the bound when it runs.
export const HEALTH_STALE_MS = 30_000;

export function isRunning(state: string | undefined): boolean {
  return state !== undefined && (RUNNING_STATES as readonly string[]).includes(state);
}

// Whether a snapshot says the router runs while its check of the relay fails: its own state
// "degraded", or a health record other than "ok" or "unknown", or a failed health read.
export function relayFailing(snap: PollSnapshot | null | undefined): boolean {
  const state = snap?.status?.state;
  if (!isRunning(state)) return false;
  if (state === "degraded" || snap?.health_error) return true;
  const health = snap?.health?.status;
  return health !== undefined && health !== null && health !== "ok" && health !== "unknown";
}

export type Action = "start" | "stop" | "health" | "listen";
export type ErrorKind = "load" | "start" | "stop" | "health" | "sidecar";

export interface RouterViewState {
  revision: number | null;
  receivedAt: number | null;
  observation: string | null;
  reoccupiedRevision: number | null;
  verdict: "termination-ineffective" | "replacement" | null;
  terminatedPid: number | null;
  status: RouterStatus | null;
  health: RouterHealth | null;
  startFailed: boolean;
  loadFailed: boolean;
  reinstall: boolean;
  error: { kind: ErrorKind; code?: string } | null;
  running: Action | null;
  // Bumped whenever the occupant must be inspected (again).
  inspectRequest: number;
}

export const initialRouterState: RouterViewState = {
  revision: null,
  receivedAt: null,
  observation: null,
  reoccupiedRevision: null,
  verdict: null,
  terminatedPid: null,
  status: null,
  health: null,
  startFailed: false,
  loadFailed: false,
  reinstall: false,
  error: null,
  running: null,
  inspectRequest: 0,
};

const SIDECAR_CODES = new Set(["SIDECAR_MISSING", "SIDECAR_INVALID"]);

export type RouterEvent =
  | { type: "snapshot"; snapshot: PollSnapshot; now: number; redact: (s: string) => string }
  | { type: "begin"; action: Action }
  | { type: "end" }
  | { type: "started"; status: RouterStatus }
  | { type: "startFailed"; code: string | undefined }
  | { type: "stopped"; status: RouterStatus }
  | { type: "stopFailed" }
  | { type: "healthRead"; health: RouterHealth }
  | { type: "healthFailed" }
  | { type: "forgetObservation" }
  | { type: "terminated"; pid: number }
  | { type: "inspected"; pid: number };

function applySnapshot(
  s: RouterViewState,
  snap: PollSnapshot,
  now: number,
  redact: (t: string) => string,
): RouterViewState {
  if (!isNewerSnapshot(s.revision, snap)) return s;
  const next: RouterViewState = { ...s, revision: snap.revision, receivedAt: now };
  const previousState = s.status?.state;

  const obs = snap.release_observation?.state ?? null;
  if (obs !== s.observation) {
    next.observation = obs;
    if (obs === "reoccupied") {
      next.reoccupiedRevision = snap.revision;
    } else {
      next.verdict = null;
      if (obs === "released") next.terminatedPid = null;
    }
  }

  if (snap.status) {
    next.status = snap.status;
    if (!snap.status_error) {
      next.startFailed = false;
      next.loadFailed = false;
      const state = snap.status.state;
      if (next.error?.kind === "load") next.error = null;
      if (isRunning(state)) {
        next.reinstall = false;
        if (next.error?.kind === "start" || next.error?.kind === "sidecar") next.error = null;
      }
      if (state === "absent" && next.error?.kind === "stop") next.error = null;
    }
  }
  if (snap.health) {
    next.health = snap.health;
    if (!snap.health_error && next.error?.kind === "health") next.error = null;
  }
  if (!isRunning(next.status?.state)) next.health = null;

  const se = snap.status_error;
  if (se) {
    if (SIDECAR_CODES.has(se.code)) {
      next.reinstall = true;
      next.error = { kind: "sidecar" };
    } else {
      next.loadFailed = true;
      const code = redact(se.code) + (se.stage ? " / " + redact(se.stage) : "");
      next.error = { kind: "load", code };
      if (se.stage) {
        next.status = {
          ...(next.status ?? { state: "absent" }),
          manager_stage: se.stage,
          manager_code: se.code,
        };
      }
    }
  } else if (snap.health_error) {
    next.error = { kind: "health" };
  }

  const state = next.status?.state;
  const becameOccupant = state === "unknown_occupant" && previousState !== "unknown_occupant";
  const newReoccupation =
    obs === "reoccupied" && next.reoccupiedRevision === snap.revision && s.observation !== "reoccupied";
  if (becameOccupant || newReoccupation) next.inspectRequest = s.inspectRequest + 1;
  return next;
}

export function routerReducer(s: RouterViewState, e: RouterEvent): RouterViewState {
  switch (e.type) {
    case "snapshot":
      return applySnapshot(s, e.snapshot, e.now, e.redact);
    case "begin":
      return { ...s, running: e.action };
    case "end":
      return { ...s, running: null };
    case "started":
      return { ...s, status: e.status, startFailed: false, reinstall: false, error: null };
    case "startFailed":
      if (e.code === "ROUTER_DEGRADED" && isRunning(s.status?.state)) return s;
      if (e.code !== undefined && SIDECAR_CODES.has(e.code))
        return { ...s, reinstall: true, error: { kind: "sidecar" } };
      return { ...s, startFailed: true, error: { kind: "start" } };
    case "stopped":
      return { ...s, status: e.status, health: null, error: null };
    case "stopFailed":
      return { ...s, error: { kind: "stop" } };
    case "healthRead":
      return { ...s, health: e.health, error: s.error?.kind === "health" ? null : s.error };
    case "healthFailed":
      return { ...s, error: { kind: "health" } };
    case "forgetObservation":
      return { ...s, observation: null, reoccupiedRevision: null, verdict: null };
    case "terminated":
      return { ...s, terminatedPid: e.pid, health: null };
    case "inspected":
      if (s.observation !== "reoccupied" || s.terminatedPid === null) return s;
      return {
        ...s,
        verdict: e.pid === s.terminatedPid ? "termination-ineffective" : "replacement",
      };
  }
}

// --- health -------------------------------------------------------------------------------

export type HealthValue = "unknown" | "checking" | "healthy" | "degraded" | "stale";

export function parseTime(text: string | null | undefined): number | null {
  if (typeof text !== "string") return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

export function healthValue(health: RouterHealth | null, retrying: boolean, now: number): HealthValue {
  if (retrying) return "checking";
  if (!health) return "unknown";
  const at = parseTime(health.checked_at);
  if (at === null || now - at > HEALTH_STALE_MS) return "stale";
  if (health.status === "unknown") return "unknown";
  return health.status === "ok" ? "healthy" : "degraded";
}

// When the shown health value turns stale without a new event (null when no timer is needed).
export function healthStaleAt(health: RouterHealth | null): number | null {
  const at = parseTime(health?.checked_at);
  return at === null ? null : at + HEALTH_STALE_MS + 1;
}

// --- display state --------------------------------------------------------------------------

export type DisplayState =
  | "not-started"
  | "starting"
  | "healthy"
  | "degraded"
  | "external"
  | "occupied"
  | "failed"
  | "unavailable"
  | "reinstall"
  | "stopping"
  | "legacy";

export function displayState(s: RouterViewState, health: HealthValue): DisplayState {
  if (s.running === "start") return "starting";
  if (s.running === "stop") return "stopping";
  if (s.reinstall) return "reinstall";
  const state = s.status?.state;
  if (s.startFailed || state === "start_failed" || state === "stale") return "failed";
  if (s.loadFailed) {
    if (state === "unknown_occupant") return "occupied";
    if (state === "legacy_managed") return "legacy";
    return "unavailable";
  }
  switch (state) {
    case "starting":
      return "starting";
    case "stopping":
      return "stopping";
    case "desktop_owned":
      return health === "healthy" ? "healthy" : "degraded";
    case "external_compatible":
      return health === "healthy" ? "external" : "degraded";
    case "degraded":
      return "degraded";
    case "unknown_occupant":
      return "occupied";
    case "legacy_managed":
      return "legacy";
    default:
      return "not-started";
  }
}

export const STATE_KEY: Record<DisplayState, string> = {
  "not-started": "notStarted",
  starting: "starting",
  healthy: "healthy",
  degraded: "degraded",
  external: "external",
  occupied: "occupied",
  failed: "failed",
  unavailable: "unavailable",
  reinstall: "reinstall",
  stopping: "stopping",
  legacy: "legacy",
};

export const STATE_TONE: Record<DisplayState, { tone: string; light: string }> = {
  "not-started": { tone: "idle", light: "off" },
  starting: { tone: "active", light: "yellow" },
  healthy: { tone: "active", light: "green" },
  degraded: { tone: "warning", light: "yellow" },
  external: { tone: "active", light: "green" },
  occupied: { tone: "danger", light: "red" },
  failed: { tone: "danger", light: "red" },
  unavailable: { tone: "warning", light: "yellow" },
  reinstall: { tone: "danger", light: "red" },
  stopping: { tone: "warning", light: "yellow" },
  legacy: { tone: "warning", light: "yellow" },
};

export interface Presentation {
  display: DisplayState;
  // Key segment of the texts shown: the state's own, or one of the overlays.
  textKey: string;
  processSignalKey: string;
  tone: string;
  light: string;
}

export function present(s: RouterViewState, health: HealthValue): Presentation {
  const display = displayState(s, health);
  let textKey = STATE_KEY[display];
  let processSignalKey = `router.state.${textKey}.signal`;
  const own = s.status?.state;
  if (display === "degraded" && own !== "degraded" && (health === "stale" || health === "unknown")) {
    textKey = health === "stale" ? "stale" : "pending";
    processSignalKey =
      own === "external_compatible" ? "router.state.external.signal" : "router.state.healthy.signal";
  }
  return { display, textKey, processSignalKey, ...STATE_TONE[display] };
}

export function healthKey(s: RouterViewState, health: HealthValue): string {
  return isRunning(s.status?.state) ? `router.health.${health}` : "router.health.unavailable";
}

// --- address --------------------------------------------------------------------------------

export function validLoopback(text: string | null | undefined): string | null {
  if (typeof text !== "string") return null;
  const t = text.trim();
  const m = /^127\.0\.0\.1:([1-9][0-9]{0,4})$/.exec(t);
  if (!m || Number(m[1]) > 65535) return null;
  return t;
}

export function localAddress(status: RouterStatus | null, listen: ListenConfig | null): string {
  if (typeof status?.listen_addr === "string") {
    let a = status.listen_addr.trim().replace(/^https?:\/\//i, "");
    const slash = a.indexOf("/");
    if (slash >= 0) a = a.slice(0, slash);
    const v = validLoopback(a);
    if (v) return v;
  }
  return validLoopback(listen?.listen_addr) ?? DEFAULT_LISTEN;
}

// --- buttons --------------------------------------------------------------------------------

export function buttons(s: RouterViewState, display: DisplayState) {
  const state = s.status?.state;
  const anyRunning = s.running !== null;
  return {
    start: !anyRunning && !s.reinstall && ["not-started", "failed", "legacy"].includes(display),
    stop:
      !anyRunning &&
      s.status?.owner === "desktop" &&
      ["desktop_owned", "degraded", "legacy_managed"].includes(state ?? ""),
    retryHealth: isRunning(state) && s.running !== "start" && s.running !== "stop" && s.running !== "health",
  };
}

// --- port field -----------------------------------------------------------------------------

export function parsePortField(text: string): number | null {
  const t = text.trim();
  if (!/^[0-9]{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export function listenFailureKey(code: string | undefined): string {
  switch (code) {
    case "LISTEN_OVERRIDE_UNAVAILABLE":
      return "router.listenOverride.unavailable";
    case "LISTEN_OVERRIDE_RESTART_BLOCKED":
      return "router.listenOverride.restartBlocked";
    case "INVALID_PARAMS":
      return "router.listenOverride.invalidPort";
    default:
      return "router.listenOverride.failed";
  }
}
