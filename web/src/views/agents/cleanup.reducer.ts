// The clean-up page of one agent, without DOM.
import type { ErrorDetails } from "../../client";
import type { GuardAnswer } from "../../frame/leave.logic";
import { agentProcesses, untoldFiles } from "./agents.logic";

export interface CleanupPreview {
  revision_token: string;
  agent: string;
  files?: unknown[];
  removed_paths?: string[];
  // Those of them where the user's value from before comes back (read with `cleanupSettings`).
  given_back?: string[];
  managed_config_drift?: boolean;
  state_change?: unknown;
  state_backup?: unknown;
  // The files the clean-up would leave as they are while they hold what this application wrote
  // (read with `leftFiles`).
  left?: unknown;
  // The settings it would leave as the user set them since the write (read with `settingFiles`).
  kept?: unknown;
  // The settings the user put into this application's provider entry, which it removes whole
  // with them (read with `settingFiles`).
  dropped?: unknown;
  // The files the last write wrote on a drive or volume nothing leads to any more, whose records
  // it drops (read with `leftFiles`).
  unreached?: unknown;
  // The files the last write wrote in a folder moved away or removed since, found nowhere the
  // agent reads: it keeps their records (read with `leftFiles`).
  moved_away?: unknown;
  // The recorded files on a drive or volume that nothing tells from the one written on: it goes
  // on only once the user approves that it is that one (read with `untoldFiles`).
  untold?: unknown;
  sign_in?: string;  // Codex: "given_back" or "sign_in_again"
  // The agents' running programs that keep this application's key after the clean-up, which the
  // user may choose to end (read with `agentProcesses`).
  processes?: unknown;
}

// What the user approved for a clean-up write, as the request carries it.
export interface CleanupApprovals {
  approve_managed_overwrite: boolean;
  approve_untold_storage: boolean;
  // The ids of the preview's running programs the user chose to end: all of them, or none.
  end_processes: string[];
}

export type CleanupState =
  | { state: "loading-preview"; preview: CleanupPreview | null }
  | { state: "previewing"; preview: CleanupPreview; approved: boolean; untoldApproved: boolean; endChosen: boolean }
  | { state: "failed"; preview: CleanupPreview | null; code: string; details?: ErrorDetails; approvals?: CleanupApprovals }
  | { state: "writing"; preview: CleanupPreview; approvals: CleanupApprovals }
  | { state: "repreview-required"; preview: CleanupPreview; code: string }
  | { state: "result"; preview: CleanupPreview; result: unknown };

export type CleanupAction =
  | { type: "load" }
  | { type: "loaded"; preview: CleanupPreview }
  | { type: "load-failed"; code: string; details?: ErrorDetails }
  | { type: "approve"; approved: boolean }
  | { type: "approve-untold"; approved: boolean }
  | { type: "choose-end"; chosen: boolean }
  | { type: "write" }
  | { type: "written"; result: unknown }
  | { type: "write-failed"; code: string; details?: ErrorDetails };

// A failed write whose outcome is unknown or stale needs a fresh preview before another try.
const REPREVIEW = ["PREVIEW_STALE", "INVALID_RESPONSE", "MANAGER_FAILED", "OPERATION_TIMEOUT", "CLEANUP_WRITE_FAILED"];

export const initialCleanup: CleanupState = { state: "loading-preview", preview: null };

// A preview is written once every approval it asks for is given: the drift since the last write,
// and that an untold drive or volume is the one written on.
export function writable(s: CleanupState): boolean {
  return (
    s.state === "previewing" &&
    (s.preview.managed_config_drift !== true || s.approved) &&
    (untoldFiles(s.preview.untold).length === 0 || s.untoldApproved)
  );
}

// The approvals a write started now sends: the ticks of the preview (with the choice to end the
// running programs it names, every one of them), or, trying a failed write again, those that write
// sent; null when no write can start.
export function givenApprovals(s: CleanupState): CleanupApprovals | null {
  if (writable(s) && s.state === "previewing") {
    return {
      approve_managed_overwrite: s.approved,
      approve_untold_storage: s.untoldApproved,
      end_processes: s.endChosen ? agentProcesses(s.preview.processes).map((p) => p.id) : [],
    };
  }
  if (s.state === "failed" && s.preview) return s.approvals ?? { approve_managed_overwrite: false, approve_untold_storage: false, end_processes: [] };
  return null;
}

export function cleanupReducer(s: CleanupState, a: CleanupAction): CleanupState {
  switch (a.type) {
    case "load":
      return { state: "loading-preview", preview: null };
    case "loaded":
      return s.state === "loading-preview" ? { state: "previewing", preview: a.preview, approved: false, untoldApproved: false, endChosen: false } : s;
    case "load-failed":
      return s.state === "loading-preview" ? { state: "failed", preview: null, code: a.code, details: a.details } : s;
    case "approve":
      return s.state === "previewing" ? { ...s, approved: a.approved } : s;
    case "approve-untold":
      return s.state === "previewing" ? { ...s, untoldApproved: a.approved } : s;
    case "choose-end":
      return s.state === "previewing" ? { ...s, endChosen: a.chosen } : s;
    case "write": {
      const approvals = givenApprovals(s);
      return approvals ? { state: "writing", preview: s.preview!, approvals } : s;
    }
    case "written":
      return s.state === "writing" ? { state: "result", preview: s.preview, result: a.result } : s;
    case "write-failed":
      if (s.state !== "writing") return s;
      return REPREVIEW.includes(a.code)
        ? { state: "repreview-required", preview: s.preview, code: a.code }
        : { state: "failed", preview: s.preview, code: a.code, details: a.details, approvals: s.approvals };
  }
}

export const cleanupGuard = (s: CleanupState): GuardAnswer =>
  s.state === "loading-preview" || s.state === "writing" ? "block" : "allow";
