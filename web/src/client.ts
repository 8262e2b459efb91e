// The page client: the only way views reach the back end. Each operation invokes one command
// and resolves with its JSON result, or rejects with the command's error value.
import { invoke, listen, type Unlisten } from "./bridge";
import { redact } from "./lib/redact";

export type { Unlisten } from "./bridge";
export { errorCode, errorDetails, type ErrorDetails } from "./bridge";

export interface IdentitySummary {
  generation?: number;
  phase?: string;
  user_id?: string | null;
  device_id?: string | null;
  expires_at?: number | null;
  revocation_pending?: boolean;
  error_code?: string | null;
}

export interface IdentityConnectStarted {
  verification_uri: string;
  short_code: string;
  browser_opened?: boolean;
}

export interface RouterStatus {
  state: string;
  owner?: string | null;
  listen_addr?: string | null;
  pid?: number | null;
  last_error?: string | null;
  recent_logs?: string[] | null;
  manager_stage?: string | null;
  manager_code?: string | null;
}

export interface RouterHealth {
  status: string;
  checked_at: string;
}

export interface PollError {
  code: string;
  stage?: string | null;
}

export interface PollSnapshot {
  revision: number;
  status: RouterStatus | null;
  health: RouterHealth | null;
  health_stale: boolean;
  status_error: PollError | null;
  health_error: PollError | null;
  release_observation: { state: string } | null;
}

export interface ListenConfig {
  listen_addr: string;
  factory_default: string;
  overridden: boolean;
}

export interface UpdateInfo {
  version: string;
  notes?: string | null;
  published_at?: string | null;
}

export interface UpdateCheckResult {
  available: boolean;
  current_version?: string | null;
  update?: UpdateInfo | null;
}

export interface PageDownload {
  status: "saved" | "cancelled" | "failed";
  path?: string; // saved: where
  reason?: string; // failed: why, in the system's words (such as "permission denied")
  reason_code?: string; // failed: a cause the page words itself (such as "permission_denied")
}

export interface UpdateProgress {
  downloaded: number;
  total?: number | null;
}

export interface AppLogRecord {
  ts?: unknown;
  level?: unknown;
  event?: unknown;
  component?: unknown;
  code?: unknown;
  stage?: unknown;
  outcome?: unknown;
  duration_ms?: unknown;
  detail?: unknown;
}

export interface DiagnosticSummary {
  summary?: string;
  [key: string]: unknown;
}

export type Language = "zh-CN" | "en";

type Args = Record<string, unknown>;

const call = <T = unknown>(command: string, args?: Args) => invoke<T>(command, args);

// 1..200, 200 when not a number.
export function clampLimit(limit: number | undefined): number {
  if (limit === undefined || !Number.isFinite(limit)) return 200;
  return Math.min(200, Math.max(1, Math.trunc(limit)));
}

function withRedactedSummary<T>(reply: T): T {
  if (reply && typeof reply === "object" && typeof (reply as DiagnosticSummary).summary === "string") {
    return { ...reply, summary: redact((reply as DiagnosticSummary).summary as string) };
  }
  return reply;
}

const APP_LOG_FIELDS = ["ts", "level", "event", "component", "code", "stage", "outcome", "duration_ms", "detail"] as const;

export const client = {
  // Identity
  identityStatus: () => call<IdentitySummary>("identity_status"),
  identityConnect: () => call<IdentityConnectStarted>("identity_connect"),
  identityRenew: () => call<IdentitySummary>("identity_renew"),
  identityDisconnect: () => call<IdentitySummary>("identity_disconnect"),

  // Router snapshot and events
  pollSnapshot: () => call<PollSnapshot>("poll_snapshot"),
  onPollSnapshot: (handler: (snapshot: PollSnapshot) => void): Promise<Unlisten> =>
    listen<PollSnapshot>("router-poll-snapshot", handler),
  onMainWindowFocused: (handler: (payload: void) => void): Promise<Unlisten> => listen("main-window-focused", () => handler()),
  onQuitRequested: (handler: (payload: void) => void): Promise<Unlisten> =>
    listen("agent-draft-quit-requested", () => handler()),
  onUpdateProgress: (handler: (progress: UpdateProgress) => void): Promise<Unlisten> =>
    listen<UpdateProgress>("update-download-progress", handler),
  // How a file the page offered as a download ended in the desktop window: saved where the user
  // chose, cancelled in the save dialog, or failed. A browser saves downloads by itself and
  // sends nothing.
  onPageDownload: (handler: (outcome: PageDownload) => void): Promise<Unlisten> =>
    listen<PageDownload>("page-download", handler),

  // Window and quit
  setWindowVisibility: (visible: boolean) => call("window_visibility", { visible }),
  setAgentDraftDirty: (dirty: boolean) => call("set_agent_draft_dirty", { request: { dirty } }),
  resolveQuit: (confirmed: boolean) => call("resolve_app_quit", { request: { confirmed } }),

  // Router
  routerStatus: () => call<RouterStatus>("router_status"),
  routerListenConfig: () => call<ListenConfig>("router_listen_config"),
  routerSetListenOverride: (port: number) => call("router_set_listen_override", { port }),
  routerClearListenOverride: () => call("router_clear_listen_override"),
  routerStart: () => call<RouterStatus>("router_start", { owner: "desktop" }),
  routerStop: () => call<RouterStatus>("router_stop"),
  routerInspectOccupant: () => call("router_inspect_occupant"),
  routerForceTerminateOccupant: (confirmationToken: string) =>
    call("router_force_terminate_occupant", { request: { confirmation_token: confirmationToken } }),
  routerCancelReleaseObservation: () => call("router_cancel_release_observation"),
  routerHealth: () => call<RouterHealth>("router_health"),

  // Versions and updates
  componentVersions: () => call("component_versions"),
  updateCheck: () => call<UpdateCheckResult>("update_check"),
  updateInstall: (version: string) => call("update_install", { version }),

  // Logs and diagnostics
  async routerLogs(limit?: number): Promise<string[]> {
    const n = clampLimit(limit);
    const reply = await call<{ lines?: unknown }>("router_logs", { limit: n });
    const lines = Array.isArray(reply?.lines) ? reply.lines.map((line) => String(line)) : [];
    const kept = lines.slice(Math.max(0, lines.length - n));
    if (kept.length === 0) return [];
    return redact(kept.join("\n")).split("\n");
  },
  async appLogs(limit?: number): Promise<AppLogRecord[]> {
    const n = clampLimit(limit);
    const reply = await call<{ records?: unknown }>("app_logs", { limit: n });
    const records = Array.isArray(reply?.records) ? reply.records.slice(0, n) : [];
    return records.map((record) => {
      const source = (record && typeof record === "object" ? record : {}) as Record<string, unknown>;
      const kept: AppLogRecord = {};
      for (const field of APP_LOG_FIELDS) if (field in source) kept[field] = source[field];
      return kept;
    });
  },
  diagnosticsCollect: () => call<DiagnosticSummary>("diagnostics_collect").then(withRedactedSummary),
  diagnosticsSnapshot: () => call<DiagnosticSummary>("diagnostics_snapshot").then(withRedactedSummary),
  // The path the bundle was written to.
  exportSupportBundle: () => call<unknown>("export_support_bundle").then((path) => (typeof path === "string" ? path : "")),
  openGithubReleases: () => call("open_github_releases"),
  openLogLocation: () => call("open_log_location"),

  // Agents
  agentDetect: () => call("agent_detect"),
  agentModels: (agents: string[]) => call("agent_models", { request: { agents } }),
  agentRender: (request: Args) => call("agent_render", { request }),
  agentPreview: (request: Args) => call("agent_preview", { request }),
  agentWrite: (request: Args) => call("agent_write", { request }),
  agentCleanupPreview: (agent: string) => call("agent_cleanup_preview", { request: { agent } }),
  agentCleanupWrite: (request: { agent: string; revision_token: string; approve_managed_overwrite: boolean; approve_untold_storage: boolean; end_processes: string[] }) =>
    call("agent_cleanup_write", { request }),
  agentModelFlowDestroy: (flowId: string) => call("agent_model_flow_destroy", { flowId }),
  agentModelConfigImport: (content: string, agents: string[], flowId: string) =>
    call("agent_model_config_import", { content, agents, flowId }),
  agentModelConfigExport: (modelConfig: unknown, agents: string[], flowId: string) =>
    call("agent_model_config_export", { modelConfig, agents, flowId }),

  // Credential and usage
  getCredential: () => call("get_credential"),
  saveCredential: (apiKey: string) => call("save_credential", { apiKey }),
  deleteCredential: () => call("delete_credential"),
  apikeyUsage: (period: string) => call("apikey_usage", { request: { period } }),

  // Settings
  autostartGet: () => call<{ enabled: boolean; diagnostic?: string | null }>("autostart_get"),
  autostartSet: (enabled: boolean) => call<boolean>("autostart_set", { enabled }),
  setNativeLanguage: (language: Language) => call("set_native_language", { language }),
  desktopPaths: () => call("desktop_paths"),
  prepareForUninstall: () => call("prepare_for_uninstall"),

  // Image workbench; `reference_asset_id` is sent as null when there is none, imported bytes as
  // a list of numbers.
  workbenchReadiness: () => call("workbench_readiness"),
  workbenchRefreshCatalogs: () => call("workbench_refresh_catalogs"),
  workbenchList: () => call("workbench_list"),
  workbenchCreate: () => call("workbench_create"),
  workbenchSelect: (conversationId: string) =>
    call("workbench_select", { request: { conversation_id: conversationId } }),
  workbenchDelete: (conversationId: string) =>
    call("workbench_delete", { request: { conversation_id: conversationId } }),
  workbenchSetOptions: (request: { conversation_id: string; chat_model?: string; image_model?: string; size?: string }) =>
    call("workbench_set_options", { request }),
  workbenchPickReference: () => call("workbench_pick_reference"),
  workbenchImportBytes: (bytes: Uint8Array | readonly number[]) =>
    call("workbench_import_bytes", { request: { bytes: Array.from(bytes) } }),
  workbenchQuoteAsset: (assetId: string) => call("workbench_quote_asset", { request: { asset_id: assetId } }),
  workbenchSend: (request: { conversation_id: string; text: string; force_image: boolean; reference_asset_id?: string | null }) =>
    call("workbench_send", { request: { ...request, reference_asset_id: request.reference_asset_id ?? null } }),
  workbenchRegenerate: (request: { conversation_id: string; job_id: string; reference_asset_id?: string | null }) =>
    call("workbench_regenerate", { request: { ...request, reference_asset_id: request.reference_asset_id ?? null } }),
  workbenchCancel: () => call("workbench_cancel"),
  // Where the picture was saved.
  workbenchSaveAsset: (assetId: string) =>
    call<unknown>("workbench_save_asset", { request: { asset_id: assetId } }).then((path) => (typeof path === "string" ? path : "")),
  workbenchRebuild: () => call("workbench_rebuild"),
  onWorkbenchEvent: <T = unknown>(
    event: "workbench-chat-delta" | "workbench-phase" | "workbench-image-status" | "workbench-operation-done",
    handler: (payload: T) => void,
  ): Promise<Unlisten> => listen<T>(event, handler),
};

export type Client = typeof client;
