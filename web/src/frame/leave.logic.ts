// What a request to leave the current view (a navigation or a quit) does, given the dialog that
// is open and the view's leave guard.

export type GuardAnswer = "allow" | "block" | "confirm";
export type LeaveKind = "navigation" | "quit";
export type Decision =
  | "ignore" // nothing happens
  | "refuse" // the request's cancel action runs at once
  | "block" // the busy notice shows and the cancel action runs
  | "allow" // the notice clears and the confirm action runs
  | "confirm"; // the confirmation dialog opens

export function decideLeave(openDialog: LeaveKind | null, request: LeaveKind, guard: () => GuardAnswer): Decision {
  if (openDialog !== null) {
    return openDialog === "navigation" && request === "quit" ? "refuse" : "ignore";
  }
  return guard();
}
