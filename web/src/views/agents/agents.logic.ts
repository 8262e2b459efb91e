// The agents view's rules without DOM: which detection counts, each agent's card, the starting
// configuration and baselines, the page's checks of an edited configuration, which preview and
// write replies are accepted, the approvals a preview asks for, import limits and issue texts.
import type { ErrorDetails } from "../../client";
import { redact } from "../../lib/redact";

export const AGENTS = ["claude", "opencode", "codex"] as const;
export type Agent = (typeof AGENTS)[number];
export type WriteMode = "merge" | "rebuild";

// Each agent's name on the page: fixed, whatever name its detection record carries.
const DISPLAY_NAMES: Record<Agent, string> = { claude: "Claude Code", opencode: "OpenCode", codex: "Codex" };
export const agentDisplayName = (agent: string): string => DISPLAY_NAMES[agent as Agent] ?? agent;

// An agent's setting named the one way the page names them all, as the clean-up does: its place
// in the file dotted ("env.ANTHROPIC_BASE_URL", "provider.quorlane", "auth.OPENAI_API_KEY"). A
// write preview names some by JSON pointer ("/env/ANTHROPIC_BASE_URL"), Codex's those in
// auth.json ("/OPENAI_API_KEY"); a name already dotted stays as it is.
export function memberName(agent: string, path: string): string {
  if (!path.startsWith("/")) return path;
  const dotted = path
    .slice(1)
    .split("/")
    .map((token) => token.replaceAll("~1", "/").replaceAll("~0", "~"))
    .join(".");
  return agent === "codex" ? `auth.${dotted}` : dotted;
}

export const EXPORT_FILE_NAME = "HalverineRouter-model-config.json";
export const IMPORT_MAX_BYTES = 2_097_152;
export const MAX_WHOLE = 9_007_199_254_740_991;

type Json = unknown;
type Obj = Record<string, Json>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : []);

export interface RecoveryFile {
  role?: string;
  path?: string;
  format?: string;
  exists?: boolean;
  reasons?: string[];
}

export interface AgentRecord {
  agent: Agent;
  name?: string;
  path?: string;
  format?: string;
  exists?: boolean;
  writable?: boolean;
  configured?: boolean;
  invalid?: boolean;
  recovery?: { eligible?: boolean; reasons?: string[]; files?: RecoveryFile[] };
  cleanup?: { managed?: boolean; available?: boolean; reason?: string | null };
  // What stands in the way of the agent before anything its files hold: the refusal a write would
  // give it, by code, path and rule (a variable that is no absolute path, links that loop on the
  // way to one of its files, a link on the way that leads to nothing, a file the last write wrote
  // on a drive or volume that is not mounted now), and the second place where the rule names two;
  // null when nothing does.
  refusal?: { code?: string; path?: string; rule?: string; other?: string } | null;
  // The files the agent reads that hold what this application wrote (read with `leftFiles`): its
  // own file only while that does not hold the configuration in use.
  left?: unknown;
  // A switch of the agent's own files that a write turns off, which sends it to another provider
  // whatever its router address says, or keeps the API key written for it from its requests:
  // "<file>#<the member's JSON Pointer>" (read with `switchedCause`).
  switched?: unknown;
  // The agents' programs the last write or clean-up left running, while each still runs (read with
  // `agentProcesses`).
  running?: unknown;
}

// The three records in list order, or null unless the reply holds exactly one for each agent.
export function acceptDetection(reply: unknown): AgentRecord[] | null {
  if (!isObj(reply) || !Array.isArray(reply.agents)) return null;
  const found = new Map<string, AgentRecord>();
  for (const record of reply.agents) {
    if (!isObj(record) || typeof record.agent !== "string") return null;
    if (!(AGENTS as readonly string[]).includes(record.agent) || found.has(record.agent)) return null;
    found.set(record.agent, record as unknown as AgentRecord);
  }
  if (found.size !== AGENTS.length) return null;
  return AGENTS.map((a) => found.get(a)!);
}

export type CardState = "blocked" | "invalid" | "readonly" | "switched" | "configured" | "left" | "ready" | "create";
export type CardAction = "rebuild" | "merge" | "disabled";

// The refusal the record carries, as the editor keeps a failure, or null when nothing stands in
// the way.
export function refusalOf(r: AgentRecord): Issue | null {
  const refusal = r.refusal;
  if (!isObj(refusal) || typeof refusal.code !== "string" || refusal.code === "") return null;
  const { path, rule, other } = refusal;
  if (typeof path !== "string" || typeof rule !== "string") return { code: refusal.code };
  return { code: refusal.code, details: typeof other === "string" ? { path, rule, other } : { path, rule } };
}

// A refusal comes before anything the files hold: nothing is offered until it is mended. An agent
// whose own settings turn on a provider switch is never said to use the router, configured or not:
// it sends its requests elsewhere until a write turns the switch off. An agent not configured here
// that still reads what this application wrote is never said to be ready for it: it may still use
// the router.
export function cardOf(r: AgentRecord): { state: CardState; action: CardAction } {
  if (refusalOf(r)) return { state: "blocked", action: "disabled" };
  if (r.invalid) return { state: "invalid", action: r.recovery?.eligible === true ? "rebuild" : "disabled" };
  if (!r.writable) return { state: "readonly", action: "disabled" };
  if (switchedCause(r)) return { state: "switched", action: "merge" };
  if (r.configured) return { state: "configured", action: "merge" };
  if (leftFiles(r.left).length > 0) return { state: "left", action: "merge" };
  return { state: r.exists ? "ready" : "create", action: "merge" };
}

export function writeModeOf(r: AgentRecord): WriteMode | null {
  const { action } = cardOf(r);
  return action === "disabled" ? null : action;
}

export function mainActionKey(state: CardState): string {
  switch (state) {
    case "invalid":
      return "agents.recovery.toggle";
    case "configured":
      return "agents.action.edit";
    case "create":
      return "agents.action.create";
    default:
      return "agents.action.configure";
  }
}

// Where an agent in the "left" state sends this application's key, by what the files it still
// reads hold: to the local router when one holds its address ("router"; also when none says what
// it holds), else to the address its own settings give when one holds the key ("key"), else it
// only names this application's provider entry ("provider").
export type LeftLead = "router" | "key" | "provider";

export function leftLead(files: LeftFile[]): LeftLead {
  const holds = new Set(files.flatMap((f) => f.holds));
  if (holds.has("router")) return "router";
  if (holds.has("key")) return "key";
  return holds.has("provider") ? "provider" : "router";
}

const LEFT_SUFFIX: Readonly<Record<LeftLead, string>> = { router: "", key: "Key", provider: "Provider" };

// A switch that keeps only the API key written for the agent away (Codex's credential store, by
// its member's pointer): the agent still sends its requests to the local router, without that key.
// Any other switch sends it to another provider.
const KEY_SWITCHES = ["/cli_auth_credentials_store"];
const switchedSuffix = (r: AgentRecord): string =>
  typeof r.switched === "string" && KEY_SWITCHES.some((member) => (r.switched as string).endsWith(`#${member}`)) ? "Key" : "";

// The card's tag: its state, for the "left" state where the files it still reads lead, and for the
// "switched" state what the switch takes away.
export function cardTagKey(r: AgentRecord): string {
  const { state } = cardOf(r);
  if (state === "switched") return `agents.configuration.switched${switchedSuffix(r)}`;
  return state === "left" ? `agents.configuration.left${LEFT_SUFFIX[leftLead(leftFiles(r.left))]}` : `agents.configuration.${state}`;
}

// The card's advice when no refusal names its own cause (`refusalCause`): it names only what the
// card offers, a clean-up among it only when one is offered, and for the "left" state where the
// files the agent still reads send this application's key.
export function guidanceKey(r: AgentRecord): string {
  const { state } = cardOf(r);
  if (state === "blocked") return "agents.recovery.reason.unknown";
  if (state === "invalid") return r.recovery?.eligible ? "agents.recovery.guidance.eligible" : "agents.recovery.guidance.ineligible";
  if (state === "readonly") return "agents.guidance.readonly";
  if (state === "switched") return `agents.guidance.switched${switchedSuffix(r)}`;
  if (state === "configured") return cleanupOffered(r) ? "agents.guidance.configured" : "agents.guidance.configuredEdit";
  if (state === "left") return `agents.guidance.left${LEFT_SUFFIX[leftLead(leftFiles(r.left))]}${cleanupOffered(r) ? "Cleanup" : ""}`;
  return "agents.guidance.ready";
}

const REASON_KEYS: Readonly<Record<string, string>> = {
  syntax_invalid: "syntaxInvalid",
  unsupported_structure: "unsupportedStructure",
  unreadable: "unreadable",
  oversized: "oversized",
  non_regular: "nonRegular",
  linked: "linked",
  not_writable: "notWritable",
  parent_unavailable: "parentUnavailable",
  transaction_recovery_pending: "transactionPending",
  writes_disabled: "writesDisabled",
};

// The distinct recovery reasons of the agent and its files, as text keys, in first-seen order.
export function recoveryReasonKeys(r: AgentRecord): string[] {
  const all = [...strings(r.recovery?.reasons), ...(r.recovery?.files ?? []).flatMap((f) => strings(f.reasons))];
  const keys = all.map((reason) => `agents.recovery.reason.${Object.hasOwn(REASON_KEYS, reason) ? REASON_KEYS[reason] : "unknown"}`);
  return [...new Set(keys)];
}

export function cleanupNoteKey(r: AgentRecord): string | null {
  if (r.cleanup?.reason === "model_state_invalid") return "agents.cleanup.diagnostic.modelStateInvalid";
  if (r.cleanup?.reason === "writes_disabled") return "agents.cleanup.diagnostic.writesDisabled";
  return null;
}

export const cleanupOffered = (r: AgentRecord) => r.cleanup?.managed === true && r.cleanup?.available === true;

// --- Canonical comparison --------------------------------------------------------------------------

// JSON text with object keys sorted at every level and absent (undefined or null) members dropped.
export function sortedJson(value: unknown): string {
  const norm = (v: unknown): unknown => {
    if (Array.isArray(v)) return v.map(norm);
    if (isObj(v)) {
      const out: Obj = {};
      for (const key of Object.keys(v).sort()) if (v[key] !== undefined && v[key] !== null) out[key] = norm(v[key]);
      return out;
    }
    return v;
  };
  return JSON.stringify(norm(value) ?? null);
}

// --- Discovery, starting configuration, baselines ------------------------------------------------

export interface ModelsResult {
  flow_id: string;
  models: string[];
  catalog_token: string;
  existing?: { model_config?: Json; unavailable_models?: Record<string, string[]>; drifted_agents?: string[] };
  preset?: { model_config?: Json; unavailable_agents?: Record<string, unknown> };
}

export type ConfigSource = "existing" | "preset" | "empty" | "imported";

export function emptyConfig(agent: Agent): Obj {
  const inherit = { inherit_primary: true };
  if (agent === "claude") return { version: 1, claude: { primary: { model: "" }, haiku: inherit, sonnet: inherit, opus: inherit } };
  if (agent === "opencode") return { version: 1, opencode: { default_model: "", models: {} } };
  return { version: 1, codex: { model: "" } };
}

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

export function startingConfig(agent: Agent, models: ModelsResult): { config: Obj; source: ConfigSource } {
  const existing = models.existing?.model_config;
  if (isObj(existing) && isObj(existing[agent])) return { config: { version: 1, [agent]: clone(existing[agent]) }, source: "existing" };
  const preset = models.preset?.model_config;
  if (isObj(preset) && isObj(preset[agent])) return { config: { version: 1, [agent]: clone(preset[agent]) }, source: "preset" };
  return { config: emptyConfig(agent), source: "empty" };
}

export function externalBaseline(agent: Agent, record: AgentRecord, models: ModelsResult): string {
  const existing = models.existing?.model_config;
  return sortedJson({
    agent,
    existing: isObj(existing) && isObj(existing[agent]) ? existing[agent] : null,
    unavailable: [...strings(models.existing?.unavailable_models?.[agent])].sort(),
    drifted: strings(models.existing?.drifted_agents).filter((a) => a === agent),
    path: record.path,
    format: record.format,
    exists: record.exists,
    writable: record.writable,
    configured: record.configured,
    invalid: record.invalid,
    recovery: record.recovery,
  });
}

export const isDirty = (config: unknown, formBaseline: string, localDraft: boolean) => localDraft || sortedJson(config) !== formBaseline;

// --- The page's checks ------------------------------------------------------------------------------

export interface Failure {
  path: string;
  rule: string;
}
export const failureText = (f: Failure) => `${f.path}: ${f.rule}`;

const PROTECTED = [
  "credential", "apikey", "auth", "token", "secret", "password", "bearer",
  "header", "url", "endpoint", "provider", "connection", "transport", "proxy", "fetch",
];
// Codex keeps its compact scope among its extra settings; the back end accepts that one key.
export const CODEX_SCOPE_KEY = "model_auto_compact_token_limit_scope";

export const isProtectedKey = (key: string) => {
  const normal = key.replace(/[-_.]/g, "").toLowerCase();
  return PROTECTED.some((word) => normal.includes(word));
};

// An extra-settings text: empty means none; otherwise a JSON object at most 16 levels deep, no
// null value, no protected key. `exempt` lists top-level keys the back end itself owns.
export function parseExtra(text: string, prefix: string, exempt: readonly string[] = []): { value?: Obj; error?: Failure } {
  if (text.trim() === "") return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { error: { path: "/", rule: "valid_json" } };
  }
  if (!isObj(value)) return { error: { path: "/", rule: "object_required" } };
  const error = checkExtra(value, prefix, exempt);
  return error ? { error } : { value };
}

// The first fault of an extra-settings object: a container 16 levels below the top (as the back
// end counts), a null, a protected key.
export function checkExtra(value: Obj, prefix: string, exempt: readonly string[] = []): Failure | null {
  const walk = (v: unknown, depth: number, path: string, top: boolean): Failure | null => {
    if (v === null) return { path, rule: "non_null" };
    if (typeof v !== "object") return null;
    if (depth >= 16) return { path, rule: "max_depth" };
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) {
        const f = walk(v[i], depth + 1, `${path}/${i}`, false);
        if (f) return f;
      }
      return null;
    }
    for (const key of Object.keys(v).sort()) {
      const at = `${path}/${key}`;
      if (!(top && exempt.includes(key)) && isProtectedKey(key)) return { path: at, rule: "protected_path" };
      const f = walk((v as Obj)[key], depth + 1, at, false);
      if (f) return f;
    }
    return null;
  };
  return walk(value, 0, prefix, true);
}

const roleOk = (role: unknown) => isObj(role) && (role.inherit_primary === true || (typeof role.model === "string" && role.model.trim() !== ""));

// The first failure of the edited configuration for `agent`, or null.
export function validateConfig(config: Obj, agent: Agent): Failure | null {
  const present = AGENTS.filter((a) => config[a] !== undefined && config[a] !== null);
  if (present.length !== 1 || present[0] !== agent) return { path: "/", rule: "single_agent_required" };
  const section = config[agent];
  if (!isObj(section)) return { path: "/", rule: "single_agent_required" };
  if (agent === "claude") {
    const primary = section.primary;
    if (!isObj(primary) || typeof primary.model !== "string" || primary.model.trim() === "") return { path: "/claude/primary/model", rule: "required" };
    for (const role of ["haiku", "sonnet", "opus", "fable"]) {
      if (role === "fable" && (section.fable === undefined || section.fable === null)) continue;
      if (!roleOk(section[role])) return { path: `/claude/${role}/model`, rule: "required" };
    }
  } else if (agent === "opencode") {
    const models = section.models;
    if (!isObj(models) || Object.keys(models).length === 0) return { path: "/opencode/models", rule: "required" };
    if (typeof section.default_model !== "string" || section.default_model.trim() === "") return { path: "/opencode/default_model", rule: "required" };
    for (const id of Object.keys(models).sort()) {
      const model = models[id];
      if (!isObj(model)) return { path: `/opencode/models/${id}`, rule: "object_required" };
      if (typeof model.name === "string" && model.name.trim() === "") return { path: `/opencode/models/${id}`, rule: "non_empty_name" };
    }
  } else if (typeof section.model !== "string" || section.model.trim() === "") {
    return { path: "/codex/model", rule: "required" };
  }
  if (agent !== "opencode" && section.extra !== undefined && section.extra !== null) {
    if (!isObj(section.extra)) return { path: "/", rule: "object_required" };
    return checkExtra(section.extra, `/${agent}/extra`, agent === "codex" ? [CODEX_SCOPE_KEY] : []);
  }
  return null;
}

// --- Preview and write replies ----------------------------------------------------------------

export interface FileEffect {
  agent?: string;
  mode?: string;
  path?: string;
  role?: string;
  format?: string;
  operation?: string;
  backup_path?: string;
  backup_required?: boolean;
  backup_sensitive?: boolean;
  preserves?: string[];
  warning?: string;
}

// The manager's fixed warnings on planned and state files, which the page says in its own words;
// any other warning is shown as it comes.
const FIXED_WARNINGS: Readonly<Record<string, string>> = {
  "Backups are sensitive recovery artifacts and may contain a previous API key": "agents.backupWarning",
  "Codex authentication changes to file-backed API-key login and requires separate approval": "agents.codexAuthWarning",
  "Rebuild replaces the complete Agent configuration; unrelated settings, comments, and formatting will not be preserved":
    "agents.recovery.warning",
  "opencode.jsonc will be migrated to opencode.json; comments and formatting will not be preserved": "agents.opencodeMigrationWarning",
  "OPENCODE_CONFIG JSONC will be normalized to strict JSON in place; comments and formatting will not be preserved":
    "agents.opencodeNormalizeWarning",
  "The agent also reads this copy of what an earlier write wrote; what that write set is taken out of it": "agents.copyWarning",
  "The agent keeps this copy of a file an earlier write wrote; what that write set is taken out of it": "agents.agentCopyWarning",
  "Codex's /import copied Claude Code's settings into this file, with the key or router address a write set there; what the write set is taken out of it, the rest stays":
    "agents.importedCopyWarning",
};

// The text key of a warning the page words itself, else null.
export function warningKey(warning: string): string | null {
  return Object.hasOwn(FIXED_WARNINGS, warning) ? FIXED_WARNINGS[warning]! : null;
}

// A Codex profile that selects another provider presenting the key the write leaves in Codex's
// sign-in file: its name, its file and the host that key would go to.
export interface ProfileWarning {
  profile: string;
  path: string;
  host: string;
}

export interface Preview {
  revision_token: string;
  model_config: Obj;
  fragments: { agent?: string; role?: string; path?: string; format?: string; content?: string }[];
  files: FileEffect[];
  managed_config_drift?: boolean;
  drifted_agents: string[];
  managed_collisions: Collision[];
  requires_codex_auth_approval?: boolean;
  // What the clean-up will do with the Codex sign-in the write sets aside (`signInKey`).
  codex_sign_in?: string;
  state_change?: FileEffect | null;
  state_backup?: FileEffect | null;
  profile_warnings: ProfileWarning[];
  // The agents' running programs holding the user's key this write replaces (`agentProcesses`).
  processes: AgentProcess[];
}

const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);

// The preview when it is for the edited agent alone and fits the write mode, else null.
export function acceptPreview(reply: unknown, agent: Agent, mode: WriteMode): Preview | null {
  if (!isObj(reply) || typeof reply.revision_token !== "string" || reply.revision_token.trim() === "") return null;
  const config = reply.model_config;
  if (!isObj(config) || AGENTS.some((a) => a !== agent && config[a] != null) || !isObj(config[agent])) return null;
  for (const field of ["fragments", "files", "managed_collisions", "profile_warnings"]) {
    if (reply[field] !== undefined && !Array.isArray(reply[field])) return null;
    if (list(reply[field]).some((item) => item.agent !== agent)) return null;
  }
  if (strings(reply.drifted_agents).some((a) => a !== agent)) return null;
  for (const state of [reply.state_change, reply.state_backup]) {
    if (isObj(state) && ((typeof state.agent === "string" && state.agent !== "") || (typeof state.mode === "string" && state.mode !== ""))) return null;
  }
  const files = list(reply.files);
  const rebuild = files.filter((f) => f.mode === "rebuild");
  const merge = files.filter((f) => f.mode === "merge");
  const paths = rebuild.map((f) => f.path);
  if (new Set(paths).size !== paths.length) return null;
  if (mode === "merge" && rebuild.length > 0) return null;
  if (mode === "rebuild" && (rebuild.length === 0 || merge.length > 0)) return null;
  return {
    ...(reply as unknown as Preview),
    fragments: list(reply.fragments),
    files: files as FileEffect[],
    drifted_agents: strings(reply.drifted_agents),
    managed_collisions: list(reply.managed_collisions),
    profile_warnings: profileWarnings(reply.profile_warnings),
    processes: agentProcesses(reply.processes),
  };
}

// The preview's profiles of the agent's that would send the key elsewhere; one that names no
// profile or no host says nothing and is passed over.
function profileWarnings(v: unknown): ProfileWarning[] {
  return list(v)
    .filter((w) => typeof w.profile === "string" && w.profile !== "" && typeof w.host === "string" && w.host !== "")
    .map((w) => ({ profile: w.profile as string, path: typeof w.path === "string" ? w.path : "", host: w.host as string }));
}

// A setting of the user's a write's preview names (`managed_collisions`): by type, one it
// overwrites ("fixed_managed_path", with the drift approval), one it puts back where it no longer
// sets the setting ("released_path"), or a switch it turns off while written ("provider_switch":
// each sends the agent to another provider or keeps it from the API key written for it; the
// clean-up gives the user's value back). With the file, what the setting holds now ("found") and
// what the write leaves there ("written"), each null or absent where there is none, or why neither is
// shown ("hidden": "key" for an API key, "settings" for settings replaced whole).
export interface Collision {
  agent?: string;
  path?: string;
  type?: string;
  action?: string;
  file?: string;
  found?: unknown;
  written?: unknown;
  hidden?: string;
}

export type CollisionType = "fixed_managed_path" | "released_path" | "provider_switch";

// A named setting as the page shows it: the member dotted, its file, and both values as JSON text
// (null for none), or why they are not shown.
export interface NamedSetting {
  member: string;
  file: string;
  found: string | null;
  written: string | null;
  hidden: "key" | "settings" | null;
}

const jsonText = (v: unknown): string | null => (v === undefined || v === null ? null : JSON.stringify(v));

// The settings of one type a write's preview names, in the preview's order.
export function namedSettings(preview: Preview, type: CollisionType): NamedSetting[] {
  return preview.managed_collisions
    .filter((c) => c.type === type)
    .map((c) => {
      const hidden = c.hidden === "key" || c.hidden === "settings" ? c.hidden : null;
      return {
        member: memberName(String(c.agent ?? ""), String(c.path ?? "")),
        file: typeof c.file === "string" ? c.file : "",
        found: hidden ? null : jsonText(c.found),
        written: hidden ? null : jsonText(c.written),
        hidden,
      };
    });
}

// The settings a clean-up's preview takes out, apart from those where it gives the user's value
// from before back (both dotted, in the preview's order): "removed_paths" names them all.
export function cleanupSettings(preview: { removed_paths?: unknown; given_back?: unknown }): { removed: string[]; givenBack: string[] } {
  const givenBack = strings(preview.given_back);
  return { removed: strings(preview.removed_paths).filter((p) => !givenBack.includes(p)), givenBack };
}

// The state file's effects a preview lists after the agents' files: its change, then the backup of
// the state it replaces.
export const stateEffects = (preview: Preview): FileEffect[] =>
  preview.state_change ? (list([preview.state_change, preview.state_backup]) as FileEffect[]) : [];

// The words of the tag of a planned file's operation; null for an operation the page has no
// words for (shown as it comes). "unchanged": the write leaves the file byte for byte.
const OPERATIONS = ["create", "replace", "delete", "backup", "preserve", "unchanged"];
export const operationKey = (op: unknown): string | null =>
  typeof op === "string" && OPERATIONS.includes(op) ? `agents.operation.${op}` : null;

// The backup a planned file's line names: none for a file the write leaves as it is.
export const backupShown = (f: FileEffect): string | null =>
  f.operation !== "unchanged" && typeof f.backup_path === "string" && f.backup_path !== "" ? f.backup_path : null;

export interface Approvals {
  managedOverwrite: boolean;
  codexAuth: boolean;
  rebuild: boolean;
}

export function requiredApprovals(preview: Preview, mode: WriteMode): Approvals {
  return {
    managedOverwrite: preview.drifted_agents.length > 0,
    codexAuth: preview.requires_codex_auth_approval === true,
    rebuild: mode === "rebuild",
  };
}

// What the write's preview says of the Codex sign-in: only where this write changes it. The
// sign-in is set aside only by the write that asks to approve the change, so the words that the
// clean-up gives it back stand beside that approval alone; the words that it can no longer be
// given back stand whenever they are true. A repeat write says nothing of it.
export function writeSignInKey(preview: Preview, required: Approvals): string | null {
  if (preview.codex_sign_in !== "sign_in_again" && !required.codexAuth) return null;
  return signInKey(preview.codex_sign_in, "write");
}

export const approvalsMatch = (given: Approvals, required: Approvals) =>
  given.managedOverwrite === required.managedOverwrite && given.codexAuth === required.codexAuth && given.rebuild === required.rebuild;

export type WriteOutcome =
  | { kind: "success"; status: Obj }
  | { kind: "failed"; code: string; status: Obj }
  | { kind: "invalid" };

export function writeOutcome(reply: unknown, agent: Agent): WriteOutcome {
  if (!isObj(reply) || !Array.isArray(reply.agents) || reply.agents.length !== 1) return { kind: "invalid" };
  const status = reply.agents[0];
  if (!isObj(status) || status.agent !== agent || typeof status.success !== "boolean") return { kind: "invalid" };
  if (status.success) return { kind: "success", status };
  const code = typeof status.error_code === "string" && status.error_code.trim() !== "" ? status.error_code : "WRITE_FAILED";
  return { kind: "failed", code, status };
}

// A file the agent reads that a clean-up leaves as it is while it holds what this application
// wrote, or one on a drive or volume nothing leads to any more whose record it drops ("unreached"):
// its path and the marks it holds, or may still hold ("router": the local router's address,
// "key": an API key that may be this application's, "provider": this application's provider
// entry).
export interface LeftFile {
  path: string;
  holds: string[];
}

// The left (or unreached) files of a clean-up's preview or result, or of a detection record; one
// without a path names nothing and is passed over, one whose marks are not told is still named.
export function leftFiles(v: unknown): LeftFile[] {
  return list(v)
    .filter((f) => typeof f.path === "string" && f.path !== "")
    .map((f) => ({ path: f.path as string, holds: strings(f.holds) }));
}

// A file named with settings of the user's the clean-up speaks of, dotted ("model",
// "env.ANTHROPIC_MODEL", "auth.OPENAI_API_KEY", "provider.quorlane.options.apiKey"): those it
// leaves, or left, as the user set them since the write ("kept"), or those the user put into this
// application's provider entry that it removes, or removed, with that entry ("dropped").
export interface SettingFile {
  path: string;
  members: string[];
}

// The kept or dropped files of a clean-up's preview or result; one without a path or without a
// setting names nothing and is passed over.
export function settingFiles(v: unknown): SettingFile[] {
  return list(v)
    .filter((f) => typeof f.path === "string" && f.path !== "")
    .map((f) => ({ path: f.path as string, members: strings(f.members) }))
    .filter((f) => f.members.length > 0);
}

// What the clean-up's preview says it removes, as its plan does it: nothing is removed from a file
// it leaves as it is, whose record it drops, or whose folder went ("left", "unreached",
// "moved_away"). The sign-in this application set up goes (`signIn`) only where the clean-up
// changes a file that holds it (Codex's auth.json, the other agents' configuration, a copy of
// either) and no file it leaves, drops the record of or cannot reach may still hold the key. The question about a drift (`drift`) speaks of the files the
// clean-up changes, or, where it changes none, says that only the record of what this
// application wrote goes.
export function cleanupWords(preview: { files?: unknown[]; left?: unknown; unreached?: unknown; moved_away?: unknown }, agent: string): { signIn: string | null; drift: string } {
  const changed = list(preview.files ?? []).filter((f) => f.operation !== "unchanged");
  const keyFile = agent === "codex" ? "auth" : "config";
  const keyStays = [...leftFiles(preview.left), ...leftFiles(preview.unreached), ...leftFiles(preview.moved_away)].some((f) => f.holds.includes("key"));
  return {
    signIn: !keyStays && changed.some((f) => f.role === keyFile || f.role === "copy") ? "agents.cleanup.authRemoved" : null,
    drift: changed.length > 0 ? "agents.cleanup.approveDrift" : "agents.cleanup.approveDriftRecords",
  };
}

// A file the last write wrote on a drive or volume mounted at `place` that nothing tells from the
// one written on, or beneath a folder mounted at `place` that the record of the last write does
// not tell was there when it wrote (`shows`: the folder mounted there; "" for a drive or volume),
// and what is there now: as the last write left it, changed since, or missing ("" when the
// preview does not say). The clean-up goes on only once the user approves that it is the drive or
// volume written, or that the folder was mounted there then.
export interface UntoldFile {
  path: string;
  place: string;
  is: "as_written" | "changed" | "missing" | "";
  shows: string;
}

const UNTOLD_IS = ["as_written", "changed", "missing"] as const;

// The untold files of a clean-up's preview; one that names no file or no place is passed over.
export function untoldFiles(v: unknown): UntoldFile[] {
  return list(v)
    .filter((f) => typeof f.path === "string" && f.path !== "" && typeof f.place === "string" && f.place !== "")
    .map((f) => ({
      path: f.path as string,
      place: f.place as string,
      is: (UNTOLD_IS as readonly unknown[]).includes(f.is) ? (f.is as UntoldFile["is"]) : "",
      shows: typeof f.shows === "string" ? f.shows : "",
    }));
}

// The untold files by the place they are mounted at, places in first-seen order, each with the
// folder mounted there where one is ("" for a drive or volume).
export function untoldPlaces(files: UntoldFile[]): { place: string; shows: string; files: UntoldFile[] }[] {
  const places = new Map<string, UntoldFile[]>();
  for (const f of files) places.set(f.place, [...(places.get(f.place) ?? []), f]);
  return [...places].map(([place, files]) => ({ place, shows: files.find((f) => f.shows !== "")?.shows ?? "", files }));
}

// What an untold file's line says is there; null when the preview does not say (the path alone).
export function untoldFileKey(is: UntoldFile["is"]): string | null {
  if (is === "as_written") return "agents.cleanup.untold.asWritten";
  if (is === "changed") return "agents.cleanup.untold.changed";
  if (is === "missing") return "agents.cleanup.untold.missing";
  return null;
}

const MARKS = ["router", "key", "provider"];

// What a left file holds, in `language`'s words (`say` looks a text key up) joined as a list in
// the engine's order; a mark the page has no words for is given as it comes, redacted.
export function holdsText(holds: string[], language: string, say: (key: string) => string): string {
  const words = holds.map((mark) => (MARKS.includes(mark) ? say(`agents.cleanup.holds.${mark}`) : redact(mark)));
  return new Intl.ListFormat(language, { type: "conjunction" }).format(words);
}

// One agent's line in a write's or the clean-up's result, each member of its type (one missing or
// of another type reads as empty).
export interface WriteStatus {
  agent: string;
  success: boolean;
  changed: string[];
  backups: string[];
  error_code: string;
  // The clean-up's files the agent reads that it left as they are while they hold what this
  // application wrote (`leftFiles`).
  left: LeftFile[];
  // The clean-up's settings it left as the user set them since the write (`settingFiles`).
  kept: SettingFile[];
  // The settings of the user's it removed with this application's provider entry (`settingFiles`).
  dropped: SettingFile[];
  // The files on a drive or volume nothing leads to any more whose records it dropped, with what
  // they may still hold (`leftFiles`).
  unreached: LeftFile[];
  // The files in a folder moved away or removed since, whose records it kept, with what they may
  // still hold (`leftFiles`).
  moved_away: LeftFile[];
  // A Codex clean-up's sign-in: "given_back", "sign_in_again", or empty (`signInKey`).
  sign_in: string;
  // Codex's background services the write or clean-up stopped or tried to stop (`codexServices`).
  codex_services: CodexServiceStop[];
  // The agents' running programs it found, each with what became of it (`agentProcesses`).
  processes: AgentProcess[];
}

// A running program of an agent's that reads a file a write or clean-up changes and keeps what it
// read: which agent's, its process and the id an approval names, when it started, its command,
// whose key it holds ("ours": this application's; "users": the user's; "untold": nothing tells),
// where it sends that key, and, in a result, what became of it ("ended", "ending", "running") with
// the command that ends it where it did not end.
export interface AgentProcess {
  agent: string;
  pid: number;
  id: string;
  started: string;
  command: string;
  holds: string;
  sends_to: string;
  end: string;
  end_command: string;
}

// The processes of a preview, a result or a card; one without an id or a pid says nothing and is
// passed over.
export function agentProcesses(v: unknown): AgentProcess[] {
  const text = (x: unknown) => (typeof x === "string" ? x : "");
  return list(v)
    .filter((p) => typeof p.id === "string" && p.id !== "" && typeof p.pid === "number")
    .map((p) => ({
      agent: text(p.agent),
      pid: p.pid as number,
      id: p.id as string,
      started: text(p.started),
      command: text(p.command),
      holds: text(p.holds),
      sends_to: text(p.sends_to),
      end: text(p.end),
      end_command: text(p.end_command),
    }));
}

// The words for what a process holds and does if left running: it keeps sending this
// application's key to where the files now send it (or keeps the key, where they send it nowhere);
// it sends the user's key to the router; or nothing tells whether it started before the agent was
// first written, and it may do the first.
export function processHoldsKey(p: AgentProcess): string {
  if (p.holds === "users") return "agents.processes.users";
  if (p.holds === "untold") return p.sends_to === "" ? "agents.processes.untoldKept" : "agents.processes.untold";
  return p.sends_to === "" ? "agents.processes.oursKept" : "agents.processes.ours";
}

// The words for what became of a process after the write or clean-up: ended, asked to end and not
// ended yet, or left running; null for any other word.
export function processEndKey(word: string): string | null {
  if (word === "ended") return "agents.processes.ended";
  if (word === "ending") return "agents.processes.ending";
  if (word === "running") return "agents.processes.running";
  return null;
}

// When a process started, in `language`'s words for a date and time; the text as it comes where it
// is no time.
export function processSince(started: string, language: string): string {
  const at = Date.parse(started);
  return Number.isNaN(at) ? started : new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" }).format(at);
}

// What became of Codex's background service of one home after a write or clean-up: "stopped",
// "stopping" or "running" (`codexServiceKey`), with its record's path and the command that stops it
// there.
export interface CodexServiceStop {
  service: string;
  record: string;
  command: string;
}

export function codexServices(v: unknown): CodexServiceStop[] {
  return list(v)
    .filter((s) => typeof s.service === "string" && typeof s.command === "string" && s.command !== "")
    .map((s) => ({ service: s.service as string, record: typeof s.record === "string" ? s.record : "", command: s.command as string }));
}

export function writeStatuses(result: unknown): WriteStatus[] {
  if (!isObj(result) || !Array.isArray(result.agents)) return [];
  return result.agents.filter(isObj).map((s) => ({
    agent: typeof s.agent === "string" ? s.agent : "",
    success: s.success === true,
    changed: strings(s.changed),
    backups: strings(s.backups),
    error_code: typeof s.error_code === "string" ? s.error_code : "",
    left: leftFiles(s.left),
    kept: settingFiles(s.kept),
    dropped: settingFiles(s.dropped),
    unreached: leftFiles(s.unreached),
    moved_away: leftFiles(s.moved_away),
    sign_in: typeof s.sign_in === "string" ? s.sign_in : "",
    codex_services: codexServices(s.codex_services),
    processes: agentProcesses(s.processes),
  }));
}

// Whether the write or clean-up previewed stops Codex's background service, which keeps the sign-in
// it read when it started: a write where one of its files changes Codex's auth.json; Codex's
// clean-up always, whatever auth.json holds now, and Claude Code's where it cleans Codex's
// configuration (`cleanedUp`: the agent a clean-up is of; its files name no agent).
export function stopsCodexService(files: readonly unknown[], cleanedUp?: string): boolean {
  // Claude Code's clean-up stops it too where it cleans Codex's configuration of what Codex's
  // `/import` copied (the only config.toml among its files).
  if (cleanedUp === "claude") return files.some((f) => isObj(f) && typeof f.path === "string" && f.path.endsWith("/config.toml"));
  if (cleanedUp !== undefined) return cleanedUp === "codex";
  return files.some((f) => isObj(f) && f.agent === "codex" && f.role === "auth" && f.operation !== "unchanged");
}

// The words for what became of Codex's background service of one home ("stopped": the next start of
// Codex reads auth.json anew; "stopping": asked to stop, it had not ended yet and serves Codex with
// what it read until it has; "running": it was not stopped and must be, with the command named);
// null for any other word.
export function codexServiceKey(word: unknown): string | null {
  if (word === "stopped") return "agents.codexService.stopped";
  if (word === "stopping") return "agents.codexService.stopping";
  if (word === "running") return "agents.codexService.running";
  return null;
}

// The command that signs Codex in again, for `{command}` in the sign-in words.
export const CODEX_LOGIN = { command: "codex login" };

// The words for what becomes of the Codex sign-in a write sets aside ("given_back": the clean-up
// gives it back; "sign_in_again": it cannot, and Codex must be signed in again), in the write's
// preview, the clean-up's preview or its result; null for any other word.
export function signInKey(word: unknown, where: "write" | "cleanup" | "result"): string | null {
  if (word === "given_back") return `agents.signIn.${where}.givenBack`;
  if (word === "sign_in_again") return `agents.signIn.${where}.again`;
  return null;
}

// --- Import ---------------------------------------------------------------------------------------

export const importFileAccepted = (name: string, size: number) => /\.json$/i.test(name) && size <= IMPORT_MAX_BYTES;

// The imported configuration when it holds exactly this agent's section.
export function acceptImport(reply: unknown, agent: Agent): Obj | null {
  if (!isObj(reply) || !isObj(reply[agent])) return null;
  if (AGENTS.some((a) => a !== agent && reply[a] != null)) return null;
  return reply;
}

// --- Issue texts -------------------------------------------------------------------------------

const DISCOVERY = ["MODEL_DISCOVERY_FAILED", "MODEL_RESPONSE_INVALID", "MODEL_CATALOG_EMPTY", "OPERATION_TIMEOUT", "AGENT_OPERATION_BUSY"];
const MANAGER = ["MANAGER_FAILED", "SIDECAR_MISSING", "SIDECAR_INVALID", "INVALID_RESPONSE"];
const CREDENTIAL: Readonly<Record<string, string>> = {
  CREDENTIAL_NOT_FOUND: "agents.issue.credential.notFound",
  CREDENTIAL_INVALID: "agents.issue.credential.invalid",
  CREDENTIAL_IO_ERROR: "agents.issue.credential.io",
  CREDENTIAL_LOCK_TIMEOUT: "agents.issue.credential.locked",
};

export const isCredentialCode = (code: string) => code.startsWith("CREDENTIAL_") || code === "MODEL_AUTH_FAILED";

// The text key of a failure code (its `code` parameter is the redacted code). `relayFailing`: the
// router's poll snapshot says it runs while its relay check fails, the cause of a failed discovery
// then, not a router to start.
export function issueKey(code: string, relayFailing = false): string {
  if (code.startsWith("CREDENTIAL_")) return Object.hasOwn(CREDENTIAL, code) ? CREDENTIAL[code]! : "agents.issue.credential.unavailable";
  if (DISCOVERY.includes(code)) return relayFailing ? "router.state.degraded.detail" : "agents.issue.discovery";
  if (MANAGER.includes(code)) return "agents.issue.manager";
  return "agents.issue.unknown";
}

// A failure as the editor keeps it: its code, and the path and rule the back end named with it.
export interface Issue {
  code: string;
  details?: ErrorDetails;
}

// Failures whose details name a file, by code and rule: the text that says what is wrong with it.
const CAUSES: Readonly<Record<string, string>> = {
  "CONFIG_INVALID outside_own_directories": "agents.issue.ownData",
  "CONFIG_INVALID same_location_as_last_write": "agents.issue.moved",
  "MODEL_STATE_INVALID valid_model_state": "agents.issue.modelStateFile",
  "MODEL_STATE_INVALID unchanged_since_discovery": "agents.issue.modelStateChanged",
  "CONFIG_INVALID valid_agent_file": "agents.issue.cleanupFile",
  "CONFIG_NOT_WRITABLE writable_agent_file": "agents.issue.cleanupNotWritable",
  "CONFIG_INVALID value_within_limit": "agents.issue.valueTooLong",
  "CONFIG_INVALID followable_agent_path": "agents.issue.linkLoop",
  "CONFIG_INVALID absolute_agent_variable": "agents.issue.relativeVariable",
  "CONFIG_INVALID present_agent_folder": "agents.issue.folderAway",
  "CONFIG_INVALID mounted_agent_storage": "agents.issue.storageAway",
  "CONFIG_INVALID identifiable_agent_storage": "agents.issue.storageUntold",
  "CONFIG_INVALID identifiable_agent_mount": "agents.issue.mountUntold",
  "CONFIG_INVALID covered_agent_storage": "agents.issue.storageCovered",
  "CONFIG_INVALID administrator_agent_layer": "agents.issue.layerAbove",
  "CONFIG_INVALID switched_agent_provider": "agents.issue.switchedProvider",
};

// The rule whose path names a member of a file: the file's path, "#" and the member's JSON
// Pointer there. A member's pointer never holds "#/" (only its last name may end in "#"), so the
// last one ends the file's path.
const MEMBER_RULE = "value_within_limit";
// A layer an administrator sets above the user's that sends the agent elsewhere than the router or
// gives it another key: its path names the layer's file and the member there the same way (a TOML
// file's member too), and it is said only with its member.
const LAYER_RULE = "administrator_agent_layer";
// The user's own file that turns the agent away from this application's provider: named the same
// way, with its member.
const SWITCH_RULE = "switched_agent_provider";

// The rule whose path names a variable of the environment and its value: "/env/<name>=<value>"
// (a variable's name holds no "=").
const VARIABLE_RULE = "absolute_agent_variable";
const VARIABLE = /^\/env\/([^=]+)=(.*)$/s;

// The rules whose details name two places, the path and the other: the file the last write wrote
// and the one the agent reads now, a link and where it leads, or the file the last write wrote and
// the folder where its drive or volume was mounted (or where another, or a folder, is mounted over
// it).
const PAIR_RULES = [
  "same_location_as_last_write",
  "present_agent_folder",
  "mounted_agent_storage",
  "identifiable_agent_storage",
  "identifiable_agent_mount",
  "covered_agent_storage",
];

export interface IssueCause {
  key: string;
  params: { path: string; other?: string; member?: string; variable?: string; value?: string };
}

// Why a failure happened, in the page's words with the file it names (redacted), and the member
// there when the rule names one, or the variable and its value, when its details say; null
// otherwise.
export function issueCause(issue: Issue): IssueCause | null {
  if (!issue.details) return null;
  const name = `${issue.code} ${issue.details.rule}`;
  if (!Object.hasOwn(CAUSES, name)) return null;
  const key = CAUSES[name]!;
  const { path, rule } = issue.details;
  if (rule === VARIABLE_RULE) {
    const named = VARIABLE.exec(path);
    return named ? { key, params: { path: redact(path), variable: redact(named[1]!), value: redact(named[2]!) } } : null;
  }
  if (PAIR_RULES.includes(rule)) {
    const { other } = issue.details;
    return other === undefined ? null : { key, params: { path: redact(path), other: redact(other) } };
  }
  const named = rule === LAYER_RULE || rule === SWITCH_RULE;
  if (rule !== MEMBER_RULE && !named) return { key, params: { path: redact(path) } };
  const member = fileAndMember(path);
  if (member) return { key, params: member };
  return named ? null : { key, params: { path: redact(path) } };
}

// A member of a file named "<file>#<the member's JSON Pointer>" as the page names it: the file,
// and the member dotted, as everywhere on the page ("auth." leads only the members of Codex's
// auth.json, the one agent file of that name, unless OPENCODE_CONFIG names one so), both
// redacted; null when it names no member.
function fileAndMember(path: string): { path: string; member: string } | null {
  const cut = path.lastIndexOf("#/");
  if (cut <= 0) return null;
  const file = path.slice(0, cut);
  const codexAuth = file.slice(file.lastIndexOf("/") + 1) === "auth.json";
  return { path: redact(file), member: redact(memberName(codexAuth ? "codex" : "", path.slice(cut + 1))) };
}

// The card's words for a switch of the agent's own files that sends it elsewhere or keeps the key
// written for it away (its file and member, `AgentRecord.switched`); null when there is none or it
// names no member.
export function switchedCause(r: AgentRecord): IssueCause | null {
  if (typeof r.switched !== "string") return null;
  const named = fileAndMember(r.switched);
  return named ? { key: `agents.guidance.switched${switchedSuffix(r)}`, params: named } : null;
}

// What stands in the way of the agent in the page's words, as a write's refusal is worded; null
// when nothing does or the page has no words for it.
export function refusalCause(r: AgentRecord): IssueCause | null {
  const refusal = refusalOf(r);
  return refusal ? issueCause(refusal) : null;
}

// A failure that says the flow's models must be discovered again: the flow expired, its catalog
// went stale, or the state it was discovered with went away since. The flow is dropped and the
// editor refreshed.
export const staleFlow = (issue: Issue) =>
  issue.code === "MODEL_FLOW_EXPIRED" ||
  issue.code === "MODEL_CATALOG_STALE" ||
  (issue.code === "MODEL_STATE_INVALID" && issue.details?.rule === "unchanged_since_discovery");

// --- Number fields ----------------------------------------------------------------------------

// A whole number from 1 to 2^53 - 1; "" is unset (undefined); anything else is refused (null).
export function parseWhole(text: string): number | undefined | null {
  const trimmed = text.trim();
  if (trimmed === "") return undefined;
  if (!/^\d+$/.test(trimmed)) return null;
  const n = Number(trimmed);
  return n >= 1 && n <= MAX_WHOLE ? n : null;
}
