// Why a save failed (the support bundle, a picture, an exported model configuration), in the
// page's words. The back end says it beside its fixed error, in a failed command's error value
// or in a download's outcome: `reason_code` names a cause the page words itself, `reason` is the
// system's own text, shown only for a cause the page has no words for.
import { redact } from "./redact";

export type SaveFailure = { key: string; params?: { reason: string } } | null;

const CAUSES: Readonly<Record<string, string>> = {
  no_such_folder: "save.reason.noSuchFolder",
  cannot_create_file: "save.reason.cannotCreate",
  permission_denied: "save.reason.permissionDenied",
  disk_full: "save.reason.diskFull",
  read_only_file_system: "save.reason.readOnly",
};

// The text to show after the failure's own sentence, or null when nothing says why.
export function saveFailure(value: unknown): SaveFailure {
  if (typeof value !== "object" || value === null) return null;
  const { reason_code: code, reason } = value as { reason_code?: unknown; reason?: unknown };
  if (typeof code === "string" && Object.hasOwn(CAUSES, code)) return { key: CAUSES[code]! };
  if (typeof reason === "string" && reason.trim() !== "") return { key: "save.reason.system", params: { reason: redact(reason.trim()) } };
  return null;
}
