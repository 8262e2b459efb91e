// What the frame offers the views: the leave guard, the unsaved-draft flag, the update-check
// result, navigation.
import { createContext } from "preact";
import { useContext, useLayoutEffect } from "preact/hooks";
import type { UpdateCheckResult } from "../client";
import type { GuardAnswer } from "./leave.logic";

export const VIEW_IDS = ["router", "agents", "api-keys", "usage", "images", "logs", "settings"] as const;
export type ViewId = (typeof VIEW_IDS)[number];

export interface UpdateCheckState {
  checking: boolean;
  result: UpdateCheckResult | null;
  failed: boolean;
}

export interface FrameApi {
  view: ViewId;
  navigate: (view: ViewId) => void;
  setLeaveGuard: (guard: (() => GuardAnswer) | null) => void;
  setDraftDirty: (dirty: boolean) => void;
  update: UpdateCheckState;
  recheckUpdate: () => void;
}

const noop = () => {};
export const FrameContext = createContext<FrameApi>({
  view: "router",
  navigate: noop,
  setLeaveGuard: noop,
  setDraftDirty: noop,
  update: { checking: false, result: null, failed: false },
  recheckUpdate: noop,
});

export const useFrame = () => useContext(FrameContext);

// Registers the view's leave guard while it is mounted; the guard is read at each request.
export function useLeaveGuard(guard: () => GuardAnswer): void {
  const frame = useFrame();
  useLayoutEffect(() => {
    frame.setLeaveGuard(guard);
    return () => frame.setLeaveGuard(null);
  });
}

export function updateAvailable(update: UpdateCheckState): boolean {
  return update.result?.available === true && !!update.result.update;
}
