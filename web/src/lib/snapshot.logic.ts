// The poll snapshots a view keeps: one whose revision is not greater than the last one handled
// changes nothing.
import type { PollSnapshot } from "../client";

export function isNewerSnapshot(lastRevision: number | null, snapshot: Pick<PollSnapshot, "revision"> | null | undefined): boolean {
  if (!snapshot || typeof snapshot.revision !== "number" || !Number.isFinite(snapshot.revision)) return false;
  return lastRevision === null || snapshot.revision > lastRevision;
}
