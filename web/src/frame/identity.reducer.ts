// The identity gate's state. Every status call and every action takes a sequence number; a
// reply that does not carry the latest one is dropped.
import type { IdentityConnectStarted, IdentitySummary } from "../client";

export const PHASES = [
  "disconnected",
  "authorizing",
  "connected",
  "renewing",
  "expired",
  "reauth_required",
  "revocation_pending",
  "rejected",
] as const;
export type Phase = (typeof PHASES)[number];

export interface IdentityState {
  latest: number;
  summary: IdentitySummary | null;
  failed: boolean;
  device: IdentityConnectStarted | null;
  acting: boolean;
}

export type IdentityAction =
  | { type: "request"; seq: number }
  | { type: "status"; seq: number; summary: IdentitySummary }
  | { type: "statusFailed"; seq: number }
  | { type: "actionStart"; seq: number }
  | { type: "connectStarted"; seq: number; started: IdentityConnectStarted }
  | { type: "disconnected"; seq: number }
  | { type: "actionFailed"; seq: number }
  | { type: "actionEnd" };

export const initialIdentity: IdentityState = { latest: 0, summary: null, failed: false, device: null, acting: false };

export function identityReducer(state: IdentityState, action: IdentityAction): IdentityState {
  switch (action.type) {
    case "request":
      return { ...state, latest: action.seq };
    case "status": {
      if (action.seq !== state.latest) return state;
      const device = phaseOf(action.summary) === "authorizing" ? state.device : null;
      // The poll repeats every few seconds: an unchanged reply keeps the state, and the frame
      // is not drawn again for it.
      if (!state.failed && device === state.device && sameSummary(state.summary, action.summary)) return state;
      return { ...state, summary: action.summary, failed: false, device };
    }
    case "statusFailed":
      return action.seq === state.latest ? { ...state, failed: true } : state;
    case "actionStart":
      return {
        ...state,
        latest: action.seq,
        acting: true,
        failed: false,
        summary: state.summary ? { ...state.summary, error_code: null } : null,
      };
    case "connectStarted":
      return action.seq === state.latest ? { ...state, device: action.started } : state;
    case "disconnected":
      return action.seq === state.latest ? { ...state, device: null } : state;
    case "actionFailed":
      return action.seq === state.latest ? { ...state, failed: true } : state;
    case "actionEnd":
      return { ...state, acting: false };
  }
}

// Summaries are plain JSON records from the back end, their keys in the order it writes them.
function sameSummary(a: IdentitySummary | null, b: IdentitySummary): boolean {
  return a !== null && JSON.stringify(a) === JSON.stringify(b);
}

export function phaseOf(summary: IdentitySummary | null): Phase {
  const phase = summary?.phase;
  return (PHASES as readonly unknown[]).includes(phase) ? (phase as Phase) : "disconnected";
}

export function gateHidden(state: IdentityState): boolean {
  const phase = phaseOf(state.summary);
  return (phase === "connected" || phase === "renewing") && !state.summary?.error_code && !state.failed;
}

const ERROR_KEYS: Readonly<Record<string, string>> = {
  CERT_SERVICE_UNAVAILABLE: "identity.error.certServiceUnavailable",
  IDENTITY_NETWORK_UNAVAILABLE: "identity.error.networkUnavailable",
  ORG_MEMBERSHIP_REQUIRED: "identity.error.membershipRequired",
  CERT_REAUTH_REQUIRED: "identity.error.certReauthRequired",
  CERT_OPERATION_CONFLICT: "identity.error.operationConflict",
  IDENTITY_STORAGE_UNAVAILABLE: "identity.error.storageUnavailable",
  IDENTITY_BUSY: "identity.error.busy",
  IDENTITY_STATE_INVALID: "identity.error.invalidState",
};

// The key of the error the gate shows, if any: a failed call, else the reply's error code.
export function errorKey(state: IdentityState): string | null {
  if (state.failed) return "identity.failed";
  const code = state.summary?.error_code;
  if (typeof code !== "string" || code === "") return null;
  return Object.prototype.hasOwnProperty.call(ERROR_KEYS, code) ? ERROR_KEYS[code]! : "identity.failed";
}

export function canConnect(state: IdentityState): boolean {
  const phase = phaseOf(state.summary);
  return phase !== "connected" && phase !== "renewing";
}

export function canDisconnect(state: IdentityState): boolean {
  const phase = phaseOf(state.summary);
  return phase === "authorizing" || phase === "expired";
}
