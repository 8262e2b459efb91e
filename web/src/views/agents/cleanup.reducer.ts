// The clean-up page of one agent, without DOM.
import type { ErrorDetails } from "../../client";
import type { GuardAnswer } from "../../frame/leave.logic";

export interface CleanupPreview {
  revision_token: string;
  agent: string;
  files?: unknown[];
  removed_paths?: string[];
  managed_config_drift?: boolean;
  state_change?: unknown;
  state_backup?: unknown;
  // The files the clean-up would leave as they are while they hold what this application wrote
  // (read with `leftFiles`).
  left?: unknown;
  // The settings it would leave as the user set them since the write (read with `keptFiles`).
  kept?: unknown;
  sign_in?: string;  // Codex: "given_back" or "sign_in_again"
}

export type CleanupState =
  | { state: "loading-preview"; preview: CleanupPreview | null }
  | { state: "previewing"; preview: CleanupPreview; approved: boolean }
  | { state: "failed"; preview: CleanupPreview | null; code: string; details?: ErrorDetails }
  | { state: "writing"; preview: CleanupPreview }
  | { state: "repreview-required"; preview: CleanupPreview; code: string }
  | { state: "result"; preview: CleanupPreview; result: unknown };

export type CleanupAction =
  | { type: "load" }
  | { type: "loaded"; preview: CleanupPreview }
  | { type: "load-failed"; code: string; details?: ErrorDetails }
  | { type: "approve"; approved: boolean }
  | { type: "write" }
  | { type: "written"; result: unknown }
  | { type: "write-failed"; code: string; details?: ErrorDetails };

// A failed write whose outcome is unknown or stale needs a fresh preview before another try.
const REPREVIEW = ["PREVIEW_STALE", "INVALID_RESPONSE", "MANAGER_FAILED", "OPERATION_TIMEOUT", "CLEANUP_WRITE_FAILED"];

export const initialCleanup: CleanupState = { state: "loading-preview", preview: null };

export function writable(s: CleanupState): boolean {
  return s.state === "previewing" && (s.preview.managed_config_drift !== true || s.approved);
}

export function cleanupReducer(s: CleanupState, a: CleanupAction): CleanupState {
  switch (a.type) {
    case "load":
      return { state: "loading-preview", preview: null };
    case "loaded":
      return s.state === "loading-preview" ? { state: "previewing", preview: a.preview, approved: false } : s;
    case "load-failed":
      return s.state === "loading-preview" ? { state: "failed", preview: null, code: a.code, details: a.details } : s;
    case "approve":
      return s.state === "previewing" ? { ...s, approved: a.approved } : s;
    case "write":
      if (writable(s) || (s.state === "failed" && s.preview)) return { state: "writing", preview: s.preview! };
      return s;
    case "written":
      return s.state === "writing" ? { state: "result", preview: s.preview, result: a.result } : s;
    case "write-failed":
      if (s.state !== "writing") return s;
      return REPREVIEW.includes(a.code)
        ? { state: "repreview-required", preview: s.preview, code: a.code }
        : { state: "failed", preview: s.preview, code: a.code, details: a.details };
  }
}

export const cleanupGuard = (s: CleanupState): GuardAnswer =>
  s.state === "loading-preview" || s.state === "writing" ? "block" : "allow";
