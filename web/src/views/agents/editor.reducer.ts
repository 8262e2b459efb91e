// The editor's phases and its refresh sub-state, without DOM. The reducer decides when a refresh
// runs: each time it starts one it bumps `refreshRun`, and the view runs the refresh for it.
import type { ErrorDetails } from "../../client";
import type { GuardAnswer } from "../../frame/leave.logic";

export type Phase =
  | "loading"
  | "readonly"
  | "editing"
  | "blocked-dirty"
  | "preview-loading"
  | "previewing"
  | "writing"
  | "reloading"
  | "reload-failed";
export type RefreshState = "idle" | "checking" | "conflict" | "failed";
// "refused": the detection record carries a refusal (what stands in the way before anything else).
export type ReadonlyReason = "refused" | "catalog" | "credential" | "not-writable" | "not-recoverable";

export const REFRESH_INTERVAL_MS = 15_000;

export interface EditorState {
  phase: Phase;
  refresh: RefreshState;
  code: string | null; // the read-only, refresh-failed or reload-failed code
  details: ErrorDetails | null; // what the read-only code's error named
  reason: ReadonlyReason | null;
  // In "blocked-dirty": what stands in the way of the agent, when that is what changed; the draft
  // cannot be written while it stands.
  refusal: { code: string; details?: ErrorDetails } | null;
  operation: "import" | "export" | null; // an import or export running
  pendingRefresh: boolean; // asked while busy, runs once back in "editing"
  lastRefreshAt: number | null;
  refreshRun: number;
}

export const initialEditor: EditorState = {
  phase: "loading",
  refresh: "idle",
  code: null,
  details: null,
  reason: null,
  refusal: null,
  operation: null,
  pendingRefresh: false,
  lastRefreshAt: null,
  refreshRun: 0,
};

export type EditorAction =
  | { type: "start" }
  | { type: "readonly"; reason: ReadonlyReason; code: string | null; details?: ErrorDetails }
  | { type: "editing"; now: number }
  | { type: "refresh"; forced: boolean; now: number }
  | { type: "refresh-done" }
  | { type: "refresh-failed"; code: string }
  | { type: "refresh-conflict" }
  | { type: "blocked-dirty"; refusal?: { code: string; details?: ErrorDetails } | null }
  | { type: "preview-start" }
  | { type: "preview-accepted" }
  | { type: "write-start" }
  | { type: "reload-start" }
  | { type: "reload-failed"; code: string }
  | { type: "operation"; operation: "import" | "export" | null };

const BUSY: readonly Phase[] = ["preview-loading", "previewing", "writing", "reloading"];

function startRefresh(s: EditorState, now: number): EditorState {
  return { ...s, refresh: "checking", code: null, pendingRefresh: false, lastRefreshAt: now, refreshRun: s.refreshRun + 1 };
}

export function editorReducer(s: EditorState, a: EditorAction): EditorState {
  switch (a.type) {
    case "start":
      return { ...initialEditor, refreshRun: s.refreshRun, lastRefreshAt: s.lastRefreshAt };
    case "readonly":
      return { ...s, phase: "readonly", reason: a.reason, code: a.code, details: a.details ?? null, refresh: "idle", operation: null, pendingRefresh: false };
    case "editing": {
      // Back in "editing": a refresh asked for meanwhile runs now, once.
      const next: EditorState = { ...s, phase: "editing", refresh: "idle", code: null, reason: null, refusal: null };
      return s.pendingRefresh ? startRefresh(next, a.now) : next;
    }
    case "refresh": {
      if (BUSY.includes(s.phase) || s.operation !== null) return { ...s, pendingRefresh: true };
      const allowed = s.phase === "editing" || (s.phase === "blocked-dirty" && a.forced);
      if (!allowed || s.refresh === "checking" || s.refresh === "conflict") return s;
      if (!a.forced && s.lastRefreshAt !== null && a.now - s.lastRefreshAt < REFRESH_INTERVAL_MS) return s;
      return startRefresh(s, a.now);
    }
    case "refresh-done":
      return { ...s, refresh: "idle", code: null };
    case "refresh-failed":
      return { ...s, refresh: "failed", code: a.code };
    case "refresh-conflict":
      return { ...s, refresh: "conflict" };
    case "blocked-dirty":
      return { ...s, phase: "blocked-dirty", refresh: "idle", refusal: a.refusal ?? null };
    case "preview-start":
      return s.phase === "editing" ? { ...s, phase: "preview-loading" } : s;
    case "preview-accepted":
      return s.phase === "preview-loading" ? { ...s, phase: "previewing" } : s;
    case "write-start":
      return s.phase === "previewing" ? { ...s, phase: "writing" } : s;
    case "reload-start":
      return { ...s, phase: "reloading", code: null };
    case "reload-failed":
      return { ...s, phase: "reload-failed", code: a.code };
    case "operation":
      return { ...s, operation: a.operation };
  }
}

export interface Allowed {
  edit: boolean;
  export: boolean;
  preview: boolean;
  import: boolean;
}

// What the user may do in a phase: "blocked-dirty" only exports (with a held flow); "editing"
// edits and exports, and previews and imports unless a refresh is checking or in conflict. One
// import or export at a time.
export function allowed(s: EditorState, flowHeld: boolean): Allowed {
  const none = { edit: false, export: false, preview: false, import: false };
  if (s.phase === "blocked-dirty") return { ...none, export: flowHeld && s.operation === null };
  if (s.phase !== "editing") return none;
  const quiet = s.refresh !== "checking" && s.refresh !== "conflict";
  const free = s.operation === null;
  return { edit: true, export: flowHeld && free, preview: quiet && free, import: quiet && free };
}

export function editorGuard(phase: Phase, dirty: boolean): GuardAnswer {
  if (phase === "preview-loading" || phase === "writing" || phase === "reloading") return "block";
  return dirty ? "confirm" : "allow";
}
