// The image workbench's state without DOM: the document and readiness as the back end sends
// them, the page's drafts and flags, the operation the page follows through the four events,
// and the rules that decide what the view shows and allows.
import type { Language } from "../../client";

export interface Conversation {
  id: string;
  title: string;
  updated_at: string;
  message_ids: string[];
  selected_chat_model?: string | null;
  selected_image_model?: string | null;
  selected_size: string;
}

export interface Message {
  id: string;
  conversation_id: string;
  role: string;
  visible_text: string;
  phase?: string | null;
  job_ids: string[];
  reference_asset_id?: string | null;
  error_kind?: string | null;
}

export interface Job {
  id: string;
  message_id: string;
  status: string;
  output_asset_id?: string | null;
  error_kind?: string | null;
}

export interface Asset {
  id: string;
}

export interface Doc {
  selected_conversation_id: string | null;
  conversations: Conversation[];
  messages: Message[];
  jobs: Job[];
  assets: Asset[];
}

export interface ImageModel {
  id: string;
  display_name: string;
  allowed: boolean;
  verified_edit: boolean;
}

export interface Readiness {
  has_credential: boolean;
  router_trusted: boolean;
  health_ok: boolean;
  store_corrupt: boolean;
  store_incompatible: boolean;
  chat_models: string[];
  image_models: ImageModel[];
  busy: boolean;
}

export interface Draft {
  text: string;
  reference: string | null; // asset id
}

export const EMPTY_DOC: Doc = { selected_conversation_id: null, conversations: [], messages: [], jobs: [], assets: [] };
export const EMPTY_DRAFT: Draft = { text: "", reference: null };
export const SIZES = [
  ["1024x1024", "images.size.square"],
  ["1792x1024", "images.size.landscape"],
  ["1024x1792", "images.size.portrait"],
] as const;
export const DEFAULT_SIZE = "1024x1024";
export const MAX_REFERENCE_BYTES = 20_971_520;
export const UNTITLED = "新对话";
export const STARTERS = [
  { key: "images.chip.arch", picture: "starters/arch.svg" },
  { key: "images.chip.cicd", picture: "starters/cicd.svg" },
  { key: "images.chip.aiPair", picture: "starters/ai-pair.svg" },
] as const;

const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

// A listing reply as a document; anything missing reads as empty.
export function toDoc(reply: unknown): Doc {
  const r = (reply ?? {}) as Partial<Doc>;
  return {
    selected_conversation_id: typeof r.selected_conversation_id === "string" ? r.selected_conversation_id : null,
    conversations: list(r.conversations),
    messages: list(r.messages),
    jobs: list(r.jobs),
    assets: list(r.assets),
  };
}

// --- Readiness -----------------------------------------------------------------------------------

export type Reason =
  | "WORKBENCH_CHECKING"
  | "WORKBENCH_STORE_INCOMPATIBLE"
  | "WORKBENCH_STORE_CORRUPT"
  | "WORKBENCH_NO_CREDENTIAL"
  | "WORKBENCH_ROUTER"
  | "WORKBENCH_CATALOG"
  | "WORKBENCH_MODEL_MISSING"
  | "WORKBENCH_BUSY"
  | "READY";

export function selectedConversation(doc: Doc): Conversation | undefined {
  return doc.conversations.find((c) => c.id === doc.selected_conversation_id);
}

// Why the user cannot send now; the first rule that matches decides. `relayFailing`: the router's
// poll snapshot says its relay check fails, so no send could get through.
export function readinessReason(readiness: Readiness | null, doc: Doc, sending: boolean, relayFailing = false): Reason {
  if (!readiness) return "WORKBENCH_CHECKING";
  if (readiness.store_incompatible) return "WORKBENCH_STORE_INCOMPATIBLE";
  if (readiness.store_corrupt) return "WORKBENCH_STORE_CORRUPT";
  if (!readiness.has_credential) return "WORKBENCH_NO_CREDENTIAL";
  if (!readiness.router_trusted || !readiness.health_ok || relayFailing) return "WORKBENCH_ROUTER";
  const allowed = readiness.image_models.filter((m) => m.allowed).map((m) => m.id);
  if (readiness.chat_models.length === 0 || allowed.length === 0) return "WORKBENCH_CATALOG";
  const conversation = selectedConversation(doc);
  if (
    conversation &&
    (!readiness.chat_models.includes(conversation.selected_chat_model ?? "") ||
      !allowed.includes(conversation.selected_image_model ?? ""))
  ) {
    return "WORKBENCH_MODEL_MISSING";
  }
  if (readiness.busy || sending) return "WORKBENCH_BUSY";
  return "READY";
}

// What stands between the workbench and the models, by what the back end reported: a router that
// is not running (or not the trusted one), a running router whose relay check fails, or a running
// router with a healthy relay that gave no catalog (which the key decides).
export function routerText(readiness: Readiness | null, relayFailing: boolean): string {
  if (!readiness?.router_trusted) return "images.ready.router";
  if (relayFailing) return "router.state.degraded.detail";
  return "images.ready.catalog";
}

// The alert of a reason that blocks the view, or null; `router` is `routerText`'s choice.
export function blockingText(reason: Reason | "WORKBENCH_NOT_READY", router = "images.ready.router"): string | null {
  switch (reason) {
    case "WORKBENCH_NO_CREDENTIAL":
      return "images.ready.noCredential";
    case "WORKBENCH_ROUTER":
    case "WORKBENCH_NOT_READY":
      return router;
    case "WORKBENCH_CATALOG":
      return "images.ready.catalog";
    case "WORKBENCH_MODEL_MISSING":
      return "images.ready.modelMissing";
    case "WORKBENCH_STORE_CORRUPT":
      return "images.ready.storeCorrupt";
    case "WORKBENCH_STORE_INCOMPATIBLE":
      return "images.ready.storeIncompatible";
    default:
      return null;
  }
}

export function connectionText(reason: Reason): string {
  if (reason === "WORKBENCH_CHECKING") return "images.conn.checking";
  if (reason === "WORKBENCH_BUSY") return "images.conn.busy";
  if (reason === "READY") return "images.conn.ok";
  return "images.conn.blocked";
}

// Sending needs a selected conversation and nothing in the way.
export function canSend(reason: Reason, doc: Doc): boolean {
  return reason === "READY" && selectedConversation(doc) !== undefined;
}

// --- Texts -----------------------------------------------------------------------------------------

const ERROR_TEXTS: Record<string, string> = {
  WORKBENCH_BUSY: "images.error.busy",
  WORKBENCH_INPUT_EMPTY: "images.error.empty",
  WORKBENCH_INPUT_TOO_LARGE: "images.error.tooLarge",
  WORKBENCH_IMAGE_INVALID: "images.error.imageInvalid",
  WORKBENCH_IMAGE_TOO_LARGE: "images.error.imageTooLarge",
  WORKBENCH_NO_REFERENCE: "images.error.noReference",
  WORKBENCH_CANCELLED: "images.error.cancelled",
  WORKBENCH_INTERRUPTED: "images.error.interrupted",
  WORKBENCH_CHAT_FAILED: "images.error.chatFailed",
  WORKBENCH_IMAGE_FAILED: "images.error.imageFailed",
  WORKBENCH_TIMEOUT: "images.error.timeout",
  WORKBENCH_IDENTITY: "images.error.identity",
  WORKBENCH_REDIAL: "images.error.redial",
  WORKBENCH_NOT_READY: "images.error.notReady",
  WORKBENCH_STORE_CORRUPT: "images.error.storeCorrupt",
  WORKBENCH_STORE_INCOMPATIBLE: "images.error.storeIncompatible",
};

// `relayFailing`: the router's poll snapshot says its relay check fails, which is why a router
// that runs refuses the workbench's connection as not ready.
export function errorText(code: string | null | undefined, relayFailing = false): string {
  if (code === "WORKBENCH_NOT_READY" && relayFailing) return "router.state.degraded.detail";
  return (code && Object.hasOwn(ERROR_TEXTS, code) && ERROR_TEXTS[code]) || "images.error.failed";
}

// The text of a running message's phase; none for "interrupted", which the store leaves on a
// message that was running when the program stopped (its error says so).
export function phaseText(phase: string): string | null {
  if (phase === "interrupted") return null;
  if (phase === "thinking") return "images.phase.thinking";
  if (phase === "imaging") return "images.phase.imaging";
  return "images.phase.requesting";
}

export function jobStatusText(status: string): string {
  if (status === "cancelled") return "images.status.cancelled";
  if (status === "interrupted") return "images.status.interrupted";
  if (status === "failed") return "images.status.failed";
  if (status === "succeeded") return "images.status.succeeded";
  return "images.status.running";
}

// The picture of a stored asset: only a 64-digit lower-case hexadecimal id has one.
export function pictureUrl(id: string | null | undefined): string | null {
  return typeof id === "string" && /^[0-9a-f]{64}$/.test(id) ? `image-asset://localhost/${id}` : null;
}

export function isUntitled(conversation: Conversation): boolean {
  return conversation.message_ids.length === 0 || conversation.title === UNTITLED;
}

// Month, day, hours and minutes in the page's language; empty for a time that does not parse.
export function updatedText(updatedAt: string, language: Language): string {
  const at = new Date(updatedAt);
  if (Number.isNaN(at.getTime())) return "";
  return new Intl.DateTimeFormat(language, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }).format(at);
}

// --- Composer -------------------------------------------------------------------------------------

const EDIT_PHRASES_ZH = ["改成", "改一下", "换成", "重画成", "变成"];
const EDIT_PHRASES_EN = ["change it to", "make it", "turn it into", "replace with", "redo as"];

export function hasEditIntent(text: string, language: Language): boolean {
  if (language === "en") {
    const lower = text.toLowerCase();
    return EDIT_PHRASES_EN.some((p) => lower.includes(p));
  }
  return EDIT_PHRASES_ZH.some((p) => text.includes(p));
}

// The conversation's newest generated picture: from its last message backwards, the last job of
// each message that succeeded with a picture.
export function latestGenerated(doc: Doc, conversationId: string): string | null {
  const messages = doc.messages.filter((m) => m.conversation_id === conversationId);
  for (let i = messages.length - 1; i >= 0; i--) {
    const ids = messages[i]!.job_ids;
    for (let j = ids.length - 1; j >= 0; j--) {
      const job = doc.jobs.find((x) => x.id === ids[j]);
      if (job && job.status === "succeeded" && job.output_asset_id) return job.output_asset_id;
    }
  }
  return null;
}

export function showEditWarning(readiness: Readiness | null, doc: Doc, draft: Draft, language: Language): boolean {
  const conversation = selectedConversation(doc);
  if (!readiness || !conversation) return false;
  const model = readiness.image_models.find((m) => m.id === conversation.selected_image_model);
  if (!model || model.verified_edit) return false;
  if (draft.reference) return true;
  return latestGenerated(doc, conversation.id) !== null && hasEditIntent(draft.text, language);
}

// The chat models offered: the listed ones, and the conversation's own choice when it is not.
export function chatModelChoices(readiness: Readiness | null, conversation: Conversation | undefined): string[] {
  const listed = readiness?.chat_models ?? [];
  const current = conversation?.selected_chat_model;
  return current && !listed.includes(current) ? [...listed, current] : listed;
}

export interface OptionsChange {
  chat_model?: string;
  image_model?: string;
  size?: string;
}

// The options request: the changed values only.
export function optionsRequest(conversation: Conversation, change: OptionsChange) {
  const request: { conversation_id: string; chat_model?: string; image_model?: string; size?: string } = {
    conversation_id: conversation.id,
  };
  if (change.chat_model !== undefined && change.chat_model !== conversation.selected_chat_model) request.chat_model = change.chat_model;
  if (change.image_model !== undefined && change.image_model !== conversation.selected_image_model) request.image_model = change.image_model;
  if (change.size !== undefined && change.size !== conversation.selected_size) request.size = change.size;
  return request;
}

// Enter sends unless Shift is held or an input method is composing. WebKit reports the Enter
// that ends a composition with key code 229 and `isComposing` false.
export function sendsOnKey(key: string, shift: boolean, composing: boolean, keyCode: number): boolean {
  return key === "Enter" && !shift && !composing && keyCode !== 229;
}

// Runs `read` at most once at a time: a call while one runs asks for one more run after it,
// however many calls come meanwhile (a streaming reply's events may all name a message the page
// has not read yet).
export function coalesced(read: () => Promise<unknown>): () => void {
  let running = false;
  let again = false;
  const run = () => {
    running = true;
    again = false;
    read()
      .catch(() => {})
      .finally(() => {
        running = false;
        if (again) run();
      });
  };
  return () => {
    if (running) again = true;
    else run();
  };
}

export interface FileLike {
  type: string;
  size: number;
}

// The file a drop (the first picture) or a paste (the first file) offers, or null.
export function offeredFile<F extends FileLike>(files: readonly F[], paste: boolean): F | null {
  return (paste ? files[0] : files.find((f) => f.type.startsWith("image/"))) ?? null;
}

// After a failed send: whether the draft comes back. The back end kept the message when the
// conversation, read again, holds a user message with the sent text.
export function restoresDraft(code: string | undefined, reread: Doc | null, conversationId: string, trimmed: string): boolean {
  if (code === "WORKBENCH_BUSY" || reread === null) return true;
  return !reread.messages.some((m) => m.conversation_id === conversationId && m.role === "user" && m.visible_text === trimmed);
}

// --- Following an operation ---------------------------------------------------------------------

export type WorkbenchEvent =
  | "workbench-chat-delta"
  | "workbench-phase"
  | "workbench-image-status"
  | "workbench-operation-done";

export const EVENTS: readonly WorkbenchEvent[] = [
  "workbench-chat-delta",
  "workbench-phase",
  "workbench-image-status",
  "workbench-operation-done",
];

export interface Follow {
  inFlight: boolean; // a send or regenerate the page started has not returned
  adopted: string | null;
  // The reply text as the chat deltas built it, kept apart from the document, which a re-read
  // may replace while the reply streams.
  streamed?: { message: string; text: string } | null;
}

export interface EventOutcome {
  follow: Follow;
  doc: Doc;
  // "reread": the event named something the page does not hold; "done": the operation ended.
  then: "none" | "reread" | "done";
}

type Payload = Record<string, unknown>;
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function applyEvent(follow: Follow, doc: Doc, event: WorkbenchEvent, payload: unknown): EventOutcome {
  const p = (payload && typeof payload === "object" ? payload : {}) as Payload;
  const id = text(p.operation_id);
  const ignore: EventOutcome = { follow, doc, then: "none" };
  if (id === null) return ignore;
  let adopted = follow.adopted;
  if (adopted === null) {
    if (!follow.inFlight) return ignore;
    adopted = id;
  }
  if (id !== adopted) return ignore;
  const next: Follow = { ...follow, adopted };
  if (event === "workbench-operation-done") return { follow: { ...next, adopted: null, streamed: null }, doc, then: "done" };

  const messageId = text(p.message_id);
  const index = doc.messages.findIndex((m) => m.id === messageId);
  let streamed: string | null = null;
  if (event === "workbench-chat-delta" && messageId !== null) {
    // A delta keeps the first `keep` UTF-16 code units of the text so far and adds its own.
    const keep = typeof p.keep === "number" && p.keep > 0 ? p.keep : 0;
    const before = next.streamed?.message === messageId ? next.streamed.text : (doc.messages[index]?.visible_text ?? "");
    streamed = before.slice(0, keep) + (text(p.visible_text) ?? "");
    next.streamed = { message: messageId, text: streamed };
  }
  if (index < 0) return { follow: next, doc, then: "reread" };
  if (event === "workbench-chat-delta" || event === "workbench-phase") {
    const message = { ...doc.messages[index]! };
    if (event === "workbench-chat-delta") message.visible_text = streamed ?? "";
    else message.phase = text(p.phase);
    const messages = doc.messages.slice();
    messages[index] = message;
    return { follow: next, doc: { ...doc, messages }, then: "none" };
  }
  const jobIndex = doc.jobs.findIndex((j) => j.id === text(p.job_id));
  if (jobIndex < 0) return { follow: next, doc, then: "reread" };
  const job = { ...doc.jobs[jobIndex]!, status: text(p.status) ?? doc.jobs[jobIndex]!.status };
  const output = text(p.output_asset_id);
  const kind = text(p.error_kind);
  if (output !== null) job.output_asset_id = output;
  if (kind !== null) job.error_kind = kind;
  const jobs = doc.jobs.slice();
  jobs[jobIndex] = job;
  return { follow: next, doc: { ...doc, jobs }, then: "none" };
}

// --- Conversations -------------------------------------------------------------------------------

// After a delete: the conversation's messages and jobs dropped, the reply's list and selection.
export function afterDelete(doc: Doc, deleted: string, reply: unknown): Doc {
  const r = (reply ?? {}) as Partial<Doc>;
  const gone = new Set(doc.messages.filter((m) => m.conversation_id === deleted).map((m) => m.id));
  return {
    ...doc,
    selected_conversation_id: typeof r.selected_conversation_id === "string" ? r.selected_conversation_id : null,
    conversations: Array.isArray(r.conversations) ? r.conversations : doc.conversations.filter((c) => c.id !== deleted),
    messages: doc.messages.filter((m) => !gone.has(m.id)),
    jobs: doc.jobs.filter((j) => !gone.has(j.message_id)),
  };
}

// After a regenerate: the reply's messages, jobs and assets replace the document's.
export function afterRegenerate(doc: Doc, reply: unknown): Doc {
  const r = toDoc(reply);
  return { ...doc, messages: r.messages, jobs: r.jobs, assets: r.assets };
}

export function conversationMessages(doc: Doc, conversationId: string | null): Message[] {
  return conversationId ? doc.messages.filter((m) => m.conversation_id === conversationId) : [];
}
