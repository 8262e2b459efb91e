// The agents view: the list of the three coding agents, the editor of one agent's model
// configuration (discover, edit, preview, write, reload, import, export) and the clean-up page.
import { Fragment } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import { client, errorCode, errorDetails, type ErrorDetails, type Unlisten } from "../../client";
import { useFrame, useLeaveGuard } from "../../frame/context";
import { LeaveDialog } from "../../frame/LeaveDialog";
import { language, punctuation, t, tCount, useLanguage } from "../../i18n";
import { useSubscription } from "../../lib/hooks";
import { redact } from "../../lib/redact";
import { saveFailure, type SaveFailure } from "../../lib/save.logic";
import { ConfirmDialog } from "../../ui/Dialog";
import { SavedPath, SaveFailureReason, useMounted, useRelayFailing } from "../shared";
import {
  acceptDetection,
  agentDisplayName,
  agentProcesses,
  acceptImport,
  acceptPreview,
  approvalsMatch,
  backupShown,
  cardOf,
  cardTagKey,
  cleanupNoteKey,
  cleanupOffered,
  cleanupSettings,
  cleanupWords,
  codexServiceKey,
  stopsCodexService,
  EXPORT_FILE_NAME,
  externalBaseline,
  failureText,
  guidanceKey,
  holdsText,
  importFileAccepted,
  isCredentialCode,
  isDirty,
  issueKey,
  leftFiles,
  mainActionKey,
  memberName,
  operationKey,
  namedSettings,
  processEndKey,
  processHoldsKey,
  processSince,
  recoveryReasonKeys,
  issueCause,
  refusalCause,
  refusalOf,
  requiredApprovals,
  settingFiles,
  signInKey,
  CODEX_LOGIN,
  sortedJson,
  staleFlow,
  startingConfig,
  stateEffects,
  switchedCause,
  untoldFileKey,
  untoldFiles,
  untoldPlaces,
  validateConfig,
  warningKey,
  writeModeOf,
  writeOutcome,
  writeSignInKey,
  writeStatuses,
  type Agent,
  type AgentProcess,
  type AgentRecord,
  type ConfigSource,
  type FileEffect,
  type Issue,
  type LeftFile,
  type ModelsResult,
  type NamedSetting,
  type Preview,
  type SettingFile,
  type WriteMode,
  type WriteStatus,
} from "./agents.logic";
import { cleanupGuard, cleanupReducer, givenApprovals, initialCleanup, writable, type CleanupPreview } from "./cleanup.reducer";
import { allowed, editorGuard, editorReducer, initialEditor, type ReadonlyReason } from "./editor.reducer";
import { FlowDestroyer } from "./flows.logic";
import { CatalogRail, ModelForm } from "./ModelForm";

type Obj = Record<string, unknown>;
type Page = { kind: "list"; focus: Agent | null } | { kind: "editor"; agent: Agent } | { kind: "cleanup"; agent: Agent };

const codeOf = (error: unknown, fallback: string) => errorCode(error) ?? fallback;
const issueOf = (error: unknown, fallback: string): Issue => ({ code: codeOf(error, fallback), details: errorDetails(error) });

// Flows waiting to be destroyed outlive the editor that held them: the next editor's operations
// try them again.
let flowDestroyer: FlowDestroyer | null = null;
const destroyerOf = () => (flowDestroyer ??= new FlowDestroyer((id) => client.agentModelFlowDestroy(id)));

export function AgentsView() {
  useLanguage();
  const [page, setPage] = useState<Page>({ kind: "list", focus: null });
  const guard = useRef<() => "allow" | "block" | "confirm">(() => "allow");
  useLeaveGuard(() => guard.current());
  const back = (agent: Agent) => {
    guard.current = () => "allow";
    setPage({ kind: "list", focus: agent });
  };
  return (
    <div class="view-body agents">
      {page.kind === "list" && <AgentList focus={page.focus} open={(agent, kind) => setPage({ kind, agent })} />}
      {page.kind === "editor" && <Editor agent={page.agent} guard={guard} onBack={() => back(page.agent)} />}
      {page.kind === "cleanup" && <Cleanup agent={page.agent} guard={guard} onBack={() => back(page.agent)} />}
    </div>
  );
}

// --- The list ----------------------------------------------------------------------------------

function AgentList(props: { focus: Agent | null; open: (agent: Agent, kind: "editor" | "cleanup") => void }) {
  const mounted = useMounted();
  const [records, setRecords] = useState<AgentRecord[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [refreshing, setRefreshing] = useState(true);
  const seq = useRef(0);
  const buttons = useRef<Partial<Record<Agent, HTMLButtonElement | null>>>({});

  const detect = () => {
    const n = ++seq.current;
    setRefreshing(true);
    client.agentDetect().then(
      (reply) => {
        if (!mounted.current || n !== seq.current) return;
        const accepted = acceptDetection(reply);
        if (accepted) setRecords(accepted);
        setFailed(!accepted);
        setRefreshing(false);
      },
      () => {
        if (!mounted.current || n !== seq.current) return;
        setFailed(true);
        setRefreshing(false);
      },
    );
  };
  useEffect(detect, []);
  // Back from the editor or the clean-up page: the agent's button takes the focus once the
  // detection that the list starts with has come back and the button can take it.
  const pendingFocus = useRef(props.focus);
  useLayoutEffect(() => {
    if (!pendingFocus.current || refreshing) return;
    buttons.current[pendingFocus.current]?.focus();
    pendingFocus.current = null;
  }, [refreshing]);

  return (
    <>
      <header class="card">
        <p class="overline">{t("agents.overline")}</p>
        <h2>{t("agents.heading")}</h2>
        <p class="muted">{t("agents.selectionNote")}</p>
        <div class="actions">
          <button type="button" class="button" disabled={refreshing} onClick={detect}>
            {refreshing ? t("agents.overview.refreshing") : t("agents.overview.refresh")}
          </button>
        </div>
        {failed && (
          <p class="notice notice-error" role="alert">
            {records ? t("agents.overview.stale") : t("agents.error.detect")}
          </p>
        )}
        {!records && !failed && (
          <p class="notice" role="status">
            {t("agents.detecting")}
          </p>
        )}
      </header>
      {records && (
        <ul class="agent-cards">
          {records.map((r) => {
            const card = cardOf(r);
            const name = agentDisplayName(r.agent);
            const reasons = card.state === "invalid" ? recoveryReasonKeys(r) : [];
            // What stands in the way comes first, in its own words, in place of the advice; so does
            // a provider switch that sends the agent elsewhere.
            const cause = refusalCause(r);
            const said = cause ?? switchedCause(r);
            const note = cleanupNoteKey(r);
            const left = cause ? [] : leftFiles(r.left);
            const running = agentProcesses(r.running);
            return (
              <li key={r.agent} class="card agent-card" data-agent={r.agent}>
                <div class="agent-title">
                  <span class="agent-logo" aria-hidden="true">
                    {name.slice(0, 1).toUpperCase()}
                  </span>
                  <h3>{name}</h3>
                  <span class="tag">{t(cardTagKey(r))}</span>
                </div>
                {/* The agent's own file comes first: only the files it still reads holding what
                    this application wrote stand under the words that speak of them. */}
                <p class="path mono">{r.path ? redact(r.path) : t("agents.notLocated")}</p>
                <p>{said ? t(said.key, said.params) : t(guidanceKey(r))}</p>
                {/* In the "left" state the advice above introduces them; otherwise words of their own do. */}
                {left.length > 0 && <LeftFiles said={card.state === "left" ? undefined : "agents.card.left"} files={left} />}
                {reasons.length > 0 && (
                  <ul>
                    {reasons.map((key) => (
                      <li key={key}>{t(key)}</li>
                    ))}
                  </ul>
                )}
                {running.length > 0 && <Processes said="agents.card.running" processes={running} told />}
                {note && <p class="muted">{t(note)}</p>}
                <div class="actions">
                  <button
                    type="button"
                    class="button button-primary"
                    ref={(el) => {
                      buttons.current[r.agent] = el;
                    }}
                    disabled={card.action === "disabled" || refreshing}
                    onClick={() => props.open(r.agent, "editor")}
                  >
                    {t(mainActionKey(card.state), { agent: name })}
                  </button>
                  {cleanupOffered(r) && (
                    <button type="button" class="button" disabled={refreshing} onClick={() => props.open(r.agent, "cleanup")}>
                      {t("agents.cleanup.action")} <span class="visually-hidden">{name}</span>
                    </button>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}

// --- The editor --------------------------------------------------------------------------------

interface Data {
  record: AgentRecord | null;
  models: ModelsResult | null;
  mode: WriteMode | null;
  config: Obj;
  source: ConfigSource;
  formBaseline: string;
  external: string;
  formKey: number; // a new form (its own texts reset) whenever the configuration is replaced
  preview: Preview | null;
  result: Obj | null;
  issue: Issue | "success" | null;
  // A changed external state found while the draft is dirty, waiting for keep or discard.
  conflict: { record: AgentRecord; models: ModelsResult } | null;
}

const noData: Data = {
  record: null,
  models: null,
  mode: null,
  config: {},
  source: "empty",
  formBaseline: "",
  external: "",
  formKey: 0,
  preview: null,
  result: null,
  issue: null,
  conflict: null,
};

type Fail = { reason: ReadonlyReason | null; code: string; details?: ErrorDetails; record?: AgentRecord };

function Editor(props: { agent: Agent; guard: { current: () => "allow" | "block" | "confirm" }; onBack: () => void }) {
  const { agent } = props;
  const frame = useFrame();
  const mounted = useMounted();
  const [state, dispatch] = useReducer(editorReducer, initialEditor);
  const [data, setDataState] = useState<Data>(noData);
  const dataRef = useRef(data);
  const setData = (update: (d: Data) => Data) => {
    dataRef.current = update(dataRef.current);
    setDataState(dataRef.current);
  };
  const [drafts, setDrafts] = useState<ReadonlySet<string>>(new Set());
  const draftsRef = useRef(drafts);
  draftsRef.current = drafts;
  const [ticks, setTicks] = useState({ managedOverwrite: false, codexAuth: false, endProcesses: false });
  const [confirmRebuild, setConfirmRebuild] = useState(false);
  const [confirmBack, setConfirmBack] = useState(false);
  const generation = useRef(0);
  const flow = useRef<string | null>(null);
  const destroyer = useRef(destroyerOf());
  const fileInput = useRef<HTMLInputElement>(null);
  // How the last export's save ended, as the window told it, until the next export: where the
  // file went ("" when the window did not say), or why it could not be written.
  const [exported, setExported] = useState<{ saved: string } | { failed: SaveFailure } | null>(null);
  // The export whose save the window is still asking about: its file stays offered until then.
  const pendingExport = useRef<{ url: string; stop: Unlisten | null } | null>(null);
  const endExport = () => {
    const pending = pendingExport.current;
    pendingExport.current = null;
    if (!pending) return;
    pending.stop?.();
    URL.revokeObjectURL(pending.url);
  };

  const dirtyOf = (d: Data) => d.models !== null && isDirty(d.config, d.formBaseline, draftsRef.current.size > 0);
  const dirty = dirtyOf(data);
  const live = (gen: number) => mounted.current && gen === generation.current;

  const dropFlow = () => {
    destroyer.current.add(flow.current);
    flow.current = null;
  };
  const holdFlow = (id: string) => {
    if (flow.current !== id) destroyer.current.add(flow.current);
    flow.current = id;
  };

  props.guard.current = () => editorGuard(state.phase, dirty);
  // In the same commit as the change, so a quit asked right after reads the current flag.
  useLayoutEffect(() => frame.setDraftDirty(dirty), [dirty]);
  useEffect(
    () => () => {
      generation.current++;
      destroyer.current.add(flow.current);
      flow.current = null;
      endExport();
      frame.setDraftDirty(false);
    },
    [],
  );

  // Detects and checks the agent, reads the key, discovers the models. A failure comes back as
  // the read-only reason (null after a write, where every failure is a reload failure) and code.
  const gather = async (gen: number): Promise<{ record: AgentRecord; mode: WriteMode; models: ModelsResult } | Fail | null> => {
    let record: AgentRecord | undefined;
    try {
      record = acceptDetection(await client.agentDetect())?.find((r) => r.agent === agent);
    } catch (error) {
      return { reason: "catalog", code: codeOf(error, "AGENT_DETECT_FAILED") };
    }
    if (!record) return { reason: "catalog", code: "AGENT_DETECT_FAILED" };
    // What stands in the way of the agent is named before anything else, as a write would refuse.
    const refusal = refusalOf(record);
    if (refusal) return { reason: "refused", ...refusal, record };
    try {
      const credential = (await client.getCredential()) as { present?: boolean } | null;
      if (!credential?.present) return { reason: "credential", code: "CREDENTIAL_NOT_FOUND", record };
    } catch (error) {
      return { reason: "credential", code: codeOf(error, "CREDENTIAL_IO_ERROR"), record };
    }
    const mode = writeModeOf(record);
    if (!mode) {
      return record.invalid
        ? { reason: "not-recoverable", code: "AGENT_NOT_RECOVERABLE", record }
        : { reason: "not-writable", code: "CONFIG_NOT_WRITABLE", record };
    }
    if (!live(gen)) return null;
    destroyer.current.retryNow();
    let models: ModelsResult;
    try {
      models = (await client.agentModels([agent])) as ModelsResult;
    } catch (error) {
      return { reason: "catalog", ...issueOf(error, "MODEL_DISCOVERY_FAILED"), record };
    }
    const id = typeof models?.flow_id === "string" ? models.flow_id.trim() : "";
    if (!live(gen)) {
      destroyer.current.add(id);
      return null;
    }
    if (!id) return { reason: "catalog", code: "MODEL_RESPONSE_INVALID", record };
    holdFlow(id);
    return { record, mode, models: { ...models, flow_id: id, models: Array.isArray(models.models) ? models.models : [] } };
  };

  const fresh = (record: AgentRecord, mode: WriteMode, models: ModelsResult, keep?: Partial<Data>): Data => {
    const { config, source } = startingConfig(agent, models);
    return {
      ...noData,
      record,
      mode,
      models,
      config,
      source,
      formBaseline: sortedJson(config),
      external: externalBaseline(agent, record, models),
      formKey: dataRef.current.formKey + 1,
      ...keep,
    };
  };

  const load = async (after: "start" | "reload", keep?: Partial<Data>) => {
    const gen = ++generation.current;
    dropFlow();
    if (after === "start") {
      dispatch({ type: "start" });
      setDrafts(new Set());
    } else dispatch({ type: "reload-start" });
    const got = await gather(gen);
    if (!got || !live(gen)) return;
    if ("code" in got) {
      if (after === "reload") {
        if (got.record) setData((d) => ({ ...d, record: got.record! }));
        return dispatch({ type: "reload-failed", code: got.code });
      }
      // A start that cannot edit holds nothing of the configuration before it: no draft is left
      // unsaved, and no mode or source is named that cannot be used.
      setData((d) => ({ ...noData, record: got.record ?? d.record, issue: d.issue, result: d.result, formKey: d.formKey }));
      dispatch({ type: "readonly", reason: got.reason!, code: got.code, details: got.details });
      return;
    }
    setData(() => fresh(got.record, got.mode, got.models, keep));
    setDrafts(new Set());
    dispatch({ type: "editing", now: Date.now() });
  };
  useEffect(() => void load("start"), []);

  // A refresh the reducer started; run before the next paint, so no frame is needed for it.
  useLayoutEffect(() => {
    if (state.refreshRun === 0 || state.refresh !== "checking") return;
    const gen = generation.current;
    (async () => {
      let record: AgentRecord | undefined;
      try {
        record = acceptDetection(await client.agentDetect())?.find((r) => r.agent === agent);
      } catch (error) {
        if (live(gen)) dispatch({ type: "refresh-failed", code: codeOf(error, "AGENT_DETECT_FAILED") });
        return;
      }
      if (!live(gen)) return;
      if (!record) return dispatch({ type: "refresh-failed", code: "AGENT_DETECT_FAILED" });
      const mode = writeModeOf(record);
      const d = dataRef.current;
      if (mode !== d.mode) {
        // A draft stays until the user discards it; what stands in the way, if that is what
        // changed, is said first.
        if (dirtyOf(d)) return dispatch({ type: "blocked-dirty", refusal: refusalOf(record) });
        return void load("start");
      }
      destroyer.current.retryNow();
      let models: ModelsResult;
      try {
        models = (await client.agentModels([agent])) as ModelsResult;
      } catch (error) {
        if (live(gen)) dispatch({ type: "refresh-failed", code: codeOf(error, "MODEL_DISCOVERY_FAILED") });
        return;
      }
      const id = typeof models?.flow_id === "string" ? models.flow_id.trim() : "";
      if (!live(gen)) return destroyer.current.add(id);
      if (!id) return dispatch({ type: "refresh-failed", code: "MODEL_RESPONSE_INVALID" });
      holdFlow(id);
      models = { ...models, flow_id: id, models: Array.isArray(models.models) ? models.models : [] };
      const now = dataRef.current;
      if (dirtyOf(now)) {
        if (externalBaseline(agent, record, models) !== now.external) {
          setData((x) => ({ ...x, conflict: { record: record!, models } }));
          return dispatch({ type: "refresh-conflict" });
        }
        // The same files: the edits stay, on the new catalog.
        setData((x) => ({ ...x, record: record!, models }));
      } else {
        // The issue that forced the refresh stays shown.
        setData((x) => fresh(record!, mode!, models, { issue: x.issue, result: x.result }));
      }
      if (state.phase === "blocked-dirty") dispatch({ type: "editing", now: Date.now() });
      else dispatch({ type: "refresh-done" });
    })();
  }, [state.refreshRun]);

  const refresh = (forced: boolean) => dispatch({ type: "refresh", forced, now: Date.now() });
  useSubscription(client.onMainWindowFocused, () => refresh(false));

  const resolveConflict = (keep: boolean) => {
    const d = dataRef.current;
    if (!d.conflict) return;
    const { record, models } = d.conflict;
    if (keep) setData((x) => ({ ...x, record, models, external: externalBaseline(agent, record, models), conflict: null }));
    else {
      setData(() => fresh(record, d.mode!, models));
      setDrafts(new Set());
    }
    dispatch({ type: "refresh-done" });
  };

  const failure = validateConfig(data.config, agent);
  const can = allowed(state, flow.current !== null);
  const required = data.preview && data.mode ? requiredApprovals(data.preview, data.mode) : null;
  const ticked = (r: NonNullable<typeof required>) =>
    (!r.managedOverwrite || ticks.managedOverwrite) && (!r.codexAuth || ticks.codexAuth);
  const issue = (failed: Issue | string | null) => setData((d) => ({ ...d, issue: typeof failed === "string" ? { code: failed } : failed }));


  const preview = async () => {
    const d = dataRef.current;
    if (!can.preview || failure || !d.models || !d.mode || !flow.current) return;
    destroyer.current.retryNow();
    dispatch({ type: "preview-start" });
    setData((x) => ({ ...x, issue: null, result: null }));
    const gen = generation.current;
    try {
      const reply = await client.agentPreview({
        agents: [agent],
        flow_id: flow.current,
        catalog_token: d.models.catalog_token,
        model_config: d.config,
        modes: { [agent]: d.mode },
      });
      if (!live(gen)) return;
      const accepted = acceptPreview(reply, agent, d.mode);
      if (!accepted) {
        issue("MODEL_RESPONSE_INVALID");
        return dispatch({ type: "editing", now: Date.now() });
      }
      setTicks({ managedOverwrite: false, codexAuth: false, endProcesses: false });
      setData((x) => ({ ...x, preview: accepted, config: accepted.model_config, formKey: x.formKey + 1 }));
      dispatch({ type: "preview-accepted" });
    } catch (error) {
      if (!live(gen)) return;
      const failed = issueOf(error, "PREVIEW_FAILED");
      issue(failed);
      if (staleFlow(failed)) dropFlow();
      dispatch({ type: "editing", now: Date.now() });
      if (failed.code === "PREVIEW_STALE" || staleFlow(failed)) refresh(true);
    }
  };

  const write = async (rebuildConfirmed: boolean) => {
    const d = dataRef.current;
    if (state.phase !== "previewing" || !d.preview || !d.mode || !d.models || !flow.current) return;
    const need = requiredApprovals(d.preview, d.mode);
    const given = { ...ticks, rebuild: rebuildConfirmed };
    if (!approvalsMatch(given, need)) return issue("APPROVAL_MISMATCH");
    destroyer.current.retryNow();
    dispatch({ type: "write-start" });
    const gen = generation.current;
    const used = flow.current;
    try {
      const reply = await client.agentWrite({
        agents: [agent],
        flow_id: used,
        catalog_token: d.models.catalog_token,
        model_config: d.config,
        revision_token: d.preview.revision_token,
        approve_managed_overwrite: given.managedOverwrite,
        approve_codex_auth_change: given.codexAuth,
        approve_rebuild: given.rebuild ? [agent] : [],
        end_processes: given.endProcesses ? d.preview.processes.map((p) => p.id) : [],
      });
      // The write used the flow up.
      if (flow.current === used) flow.current = null;
      if (!live(gen)) return;
      const outcome = writeOutcome(reply, agent);
      const result = outcome.kind === "invalid" ? null : outcome.status;
      if (outcome.kind === "success") {
        setData((x) => ({ ...x, issue: "success", result, preview: null }));
        setDrafts(new Set());
        return void load("reload", { issue: "success", result });
      }
      const code = outcome.kind === "failed" ? outcome.code : "INVALID_RESPONSE";
      void load("reload", { issue: { code }, result });
    } catch (error) {
      if (!live(gen)) return;
      const failed = issueOf(error, "WRITE_FAILED");
      // The back end keeps the flow of a stale preview: it stays held until the refresh below
      // replaces it, which destroys it. Any other failure ends it now.
      if (failed.code !== "PREVIEW_STALE") dropFlow();
      setData((x) => ({ ...x, issue: failed, preview: null }));
      dispatch({ type: "editing", now: Date.now() });
      refresh(true);
    }
  };

  const backToEditing = () => {
    setData((x) => ({ ...x, preview: null }));
    dispatch({ type: "editing", now: Date.now() });
  };

  // An import or export: one at a time; a stale flow is dropped and the editor refreshed.
  const operation = async (kind: "import" | "export", fallback: string, body: (flowId: string, gen: number) => Promise<void>) => {
    if (!flow.current) return;
    destroyer.current.retryNow();
    dispatch({ type: "operation", operation: kind });
    const gen = generation.current;
    let stale = false;
    try {
      await body(flow.current, gen);
    } catch (error) {
      if (!live(gen)) return;
      const failed = issueOf(error, fallback);
      issue(failed);
      if (staleFlow(failed)) {
        dropFlow();
        stale = true;
      }
    } finally {
      if (live(gen)) dispatch({ type: "operation", operation: null });
    }
    if (stale) refresh(true);
  };

  const importFile = (file: File) => {
    if (!can.import) return;
    if (!importFileAccepted(file.name, file.size)) return issue("IMPORT_INVALID");
    return operation("import", "IMPORT_FAILED", async (flowId, gen) => {
      const reply = await client.agentModelConfigImport(await file.text(), [agent], flowId);
      if (!live(gen)) return;
      const config = acceptImport(reply, agent);
      if (!config) return issue("IMPORT_INVALID");
      setData((x) => ({ ...x, config, source: "imported", formKey: x.formKey + 1, preview: null, result: null, issue: null }));
      setDrafts(new Set());
    });
  };

  const exportConfig = () => {
    if (!can.export || failure) return;
    // A new export replaces what the last one said, its error among it.
    setExported(null);
    issue(null);
    return operation("export", "EXPORT_FAILED", async (flowId, gen) => {
      const text = await client.agentModelConfigExport(dataRef.current.config, [agent], flowId);
      if (!live(gen)) return;
      endExport();
      const url = URL.createObjectURL(new Blob([String(text)], { type: "application/json" }));
      // The desktop window asks where to save the file and says how that ended, however long the
      // user takes; the file stays offered until then. (A browser says nothing: its file goes
      // with the next export or with the editor.)
      const pending: { url: string; stop: Unlisten | null } = { url, stop: null };
      pendingExport.current = pending;
      const stop = await client
        .onPageDownload((outcome) => {
          if (pendingExport.current !== pending) return;
          endExport();
          if (!mounted.current) return;
          if (outcome.status === "saved") setExported({ saved: typeof outcome.path === "string" ? outcome.path : "" });
          else if (outcome.status === "failed") setExported({ failed: saveFailure(outcome) });
        })
        .catch(() => null);
      if (pendingExport.current !== pending) return void stop?.();
      pending.stop = stop;
      const link = document.createElement("a");
      link.href = url;
      link.download = EXPORT_FILE_NAME;
      link.click();
    });
  };

  const leave = () => {
    if (editorGuard(state.phase, dirty) === "block") return;
    if (dirty) setConfirmBack(true);
    else props.onBack();
  };

  const name = agentDisplayName(agent);
  const busyPhase = state.phase === "preview-loading" || state.phase === "writing" || state.phase === "reloading";

  return (
    <section class="editor" aria-labelledby="agent-editor-title">
      <div class="actions">
        <button type="button" class="button" disabled={busyPhase} onClick={leave}>
          {t("agents.panel.back")}
        </button>
      </div>
      <header class="card">
        <p class="overline">{t("agents.overline")}</p>
        <h2 id="agent-editor-title">{name}</h2>
        {data.mode && <p class="muted">{t(`agents.mode.${data.mode}`)}</p>}
        {data.models && (
          <p class="muted">
            {t("agents.initializationSource")}
            {punctuation(language()).colon}
            {data.source === "imported" ? t("agents.panel.importedSource") : data.source === "empty" ? t("agents.none") : t(`agents.source.${data.source}`)}
            {dirty && <> · {t("agents.panel.unsaved")}</>}
          </p>
        )}
      </header>
      <EditorNotices state={state} data={data} agent={agent} retry={() => void load("start")} reload={() => void load("reload")} refresh={() => refresh(true)} resolve={resolveConflict} discard={() => void load("start")} />
      {state.phase === "loading" && (
        <p class="notice" role="status">
          {t("agents.loading")}
        </p>
      )}
      {state.phase === "readonly" && <ReadOnlyPanel record={data.record} reason={state.reason} code={state.code} details={state.details} retry={() => void load("start")} />}
      {data.models && (state.phase === "editing" || state.phase === "blocked-dirty" || state.phase === "preview-loading") && (
        <div class="editor-body">
          <CatalogRail catalog={data.models.models} />
          <div class="card editor-form">
            <ModelForm
              key={data.formKey}
              agent={agent}
              config={data.config}
              catalog={data.models.models}
              disabled={!can.edit}
              onDraft={(field, pending) =>
                setDrafts((s) => {
                  if (s.has(field) === pending) return s;
                  const next = new Set(s);
                  if (pending) next.add(field);
                  else next.delete(field);
                  return next;
                })
              }
              onChange={(config) => setData((x) => ({ ...x, config }))}
            />
            {failure && (
              <p class="notice notice-error" role="status">
                {t("agents.error.config")}
                {punctuation(language()).gap}
                <span class="mono">{failureText(failure)}</span>
              </p>
            )}
            <div class="actions">
              <button type="button" class="button button-primary" disabled={!can.preview || !!failure || drafts.size > 0} onClick={preview}>
                {state.phase === "preview-loading" ? t("agents.panel.previewLoading") : t("agents.generatePreview")}
              </button>
              <button type="button" class="button" disabled={!can.import} onClick={() => fileInput.current?.click()}>
                {t("agents.importConfig")}
              </button>
              <input
                ref={fileInput}
                type="file"
                accept=".json,application/json"
                hidden
                aria-label={t("agents.importConfig")}
                onChange={(e) => {
                  const file = e.currentTarget.files?.[0];
                  e.currentTarget.value = "";
                  if (file) void importFile(file);
                }}
              />
              <button type="button" class="button" disabled={!can.export || !!failure} onClick={exportConfig}>
                {t("agents.exportConfig")}
              </button>
            </div>
            {exported && "saved" in exported && (
              <p class="notice" role="status">
                {t("apikey.status.saved")}
                {exported.saved && <SavedPath path={exported.saved} />}
              </p>
            )}
            {exported && "failed" in exported && (
              <p class="notice notice-error" role="alert">
                {t("agents.panel.operationFailed", { code: "EXPORT_FAILED" })}
                <SaveFailureReason failure={exported.failed} />
              </p>
            )}
          </div>
        </div>
      )}
      {(state.phase === "previewing" || state.phase === "writing") && data.preview && required && (
        <PreviewPanel
          preview={data.preview}
          required={required}
          ticks={ticks}
          setTicks={setTicks}
          writing={state.phase === "writing"}
          canWrite={state.phase === "previewing" && ticked(required)}
          onWrite={() => (required.rebuild ? setConfirmRebuild(true) : void write(false))}
          onBack={backToEditing}
        />
      )}
      {state.phase === "reloading" && (
        <p class="notice" role="status">
          {t("agents.panel.reloading")}
        </p>
      )}
      {confirmRebuild && (
        <ConfirmDialog
          overline={t("agents.rebuildConfirm.overline")}
          title={t("agents.rebuildConfirm.title")}
          description={
            <>
              {t("agents.rebuildConfirm.description")}
              {punctuation(language()).gap}
              {t("agents.recovery.warning")}
            </>
          }
          cancelLabel={t("agents.rebuildConfirm.cancel")}
          confirmLabel={t("agents.rebuildConfirm.confirm")}
          danger
          onCancel={() => setConfirmRebuild(false)}
          onConfirm={() => {
            setConfirmRebuild(false);
            void write(true);
          }}
        />
      )}
      {confirmBack && (
        <LeaveDialog
          onCancel={() => setConfirmBack(false)}
          onConfirm={() => {
            setConfirmBack(false);
            props.onBack();
          }}
        />
      )}
    </section>
  );
}

function IssueText(props: { issue: Issue }) {
  const relay = useRelayFailing();
  const code = redact(props.issue.code);
  const key = issueKey(props.issue.code, relay);
  const cause = issueCause(props.issue);
  const { gap } = punctuation(language());
  // A code without a text of its own is named once, by the failure's own line; what the error
  // named beside its code follows.
  return (
    <>
      {t("agents.panel.operationFailed", { code })}
      {key !== "agents.issue.unknown" && (
        <>
          {gap}
          {t(key, { code })}
        </>
      )}
      {cause && (
        <>
          {gap}
          {t(cause.key, cause.params)}
        </>
      )}
    </>
  );
}

function EditorNotices(props: {
  state: ReturnType<typeof editorReducer>;
  data: Data;
  agent: Agent;
  retry: () => void;
  reload: () => void;
  refresh: () => void;
  resolve: (keep: boolean) => void;
  discard: () => void;
}) {
  const { state, data } = props;
  const frame = useFrame();
  return (
    <>
      {data.issue === "success" && (
        <p class="notice" role="status">
          {t("agents.panel.writeComplete")}
        </p>
      )}
      {data.issue && data.issue !== "success" && (
        <div class="notice notice-error" role="alert">
          <IssueText issue={data.issue} />
          {isCredentialCode(data.issue.code) && (
            <button type="button" class="button button-small" onClick={() => frame.navigate("api-keys")}>
              {t("agents.issue.toApiKeys")}
            </button>
          )}
        </div>
      )}
      {data.result && Array.isArray(data.result.changed) && (data.result.changed as unknown[]).length > 0 && (
        <div class="card">
          <h3>{t("agents.changed")}</h3>
          <ul>
            {(data.result.changed as unknown[]).map((p) => (
              <li key={String(p)} class="path mono">
                {redact(String(p))}
              </li>
            ))}
          </ul>
        </div>
      )}
      {data.result && data.result.success === true && <CodexServiceNote status={writeStatuses({ agents: [data.result] })[0]!} />}
      {data.result && data.result.success === true && writeStatuses({ agents: [data.result] })[0]!.processes.length > 0 && (
        <Processes said="agents.processes.result" processes={writeStatuses({ agents: [data.result] })[0]!.processes} told />
      )}
      {state.refresh === "checking" && (
        <p class="notice" role="status">
          {t("agents.overview.refreshing")}
        </p>
      )}
      {state.refresh === "failed" && (
        <div class="notice notice-error" role="alert">
          {t("agents.panel.refreshFailed", { code: redact(state.code ?? "") })}
          <button type="button" class="button button-small" onClick={props.refresh}>
            {t("agents.refresh")}
          </button>
        </div>
      )}
      {state.refresh === "conflict" && (
        <div class="notice notice-error" role="alert">
          <p>{t("agents.panel.refreshConflict")}</p>
          <div class="actions">
            <button type="button" class="button" onClick={() => props.resolve(true)}>
              {t("agents.panel.keepDraft")}
            </button>
            <button type="button" class="button" onClick={() => props.resolve(false)}>
              {t("agents.panel.discard")}
            </button>
          </div>
        </div>
      )}
      {state.phase === "blocked-dirty" && (
        <div class="notice notice-error" role="alert">
          {state.refusal ? (
            <p>
              <IssueText issue={state.refusal} />
              {punctuation(language()).gap}
              {t("agents.panel.refusedDraft")}
            </p>
          ) : (
            <p>{t("agents.panel.blockedDirty")}</p>
          )}
          <div class="actions">
            <button type="button" class="button" onClick={props.refresh}>
              {t("agents.panel.retry")}
            </button>
            <button type="button" class="button" onClick={props.discard}>
              {t("agents.panel.discard")}
            </button>
          </div>
        </div>
      )}
      {state.phase === "reload-failed" && (
        <div class="notice notice-error" role="alert">
          {t("agents.panel.reloadFailed", { code: redact(state.code ?? "") })}
          <button type="button" class="button button-small" onClick={props.reload}>
            {t("agents.panel.retry")}
          </button>
        </div>
      )}
    </>
  );
}

function ReadOnlyPanel(props: {
  record: AgentRecord | null;
  reason: ReadonlyReason | null;
  code: string | null;
  details: ErrorDetails | null;
  retry: () => void;
}) {
  const frame = useFrame();
  const { record, code } = props;
  const toKeys = props.reason === "credential" || (code !== null && isCredentialCode(code));
  // A refusal says what stands in the way; what the files seem through it is left unsaid.
  const refused = props.reason === "refused";
  return (
    <div class="card" role="alert">
      <h3>{t("agents.panel.readonly")}</h3>
      {code && (
        <p>
          <IssueText issue={{ code, details: props.details ?? undefined }} />
        </p>
      )}
      {record && (
        <dl class="facts">
          <div>
            <dt>{t("agents.effect.path")}</dt>
            <dd class="path mono">{record.path ? redact(record.path) : t("agents.notLocated")}</dd>
          </div>
          <div>
            <dt>{t("agents.format")}</dt>
            <dd>{record.format || t("agents.notApplicable")}</dd>
          </div>
          {!refused && (
            <div>
              <dt>{t("agents.exists")}</dt>
              <dd>{record.exists ? t("agents.exists") : t("agents.pendingCreate")}</dd>
            </div>
          )}
          <div>
            <dt>{t("agents.panel.configurationState")}</dt>
            <dd>{t(cardTagKey(record))}</dd>
          </div>
          {!refused && (
            <div>
              <dt>{t("agents.permission")}</dt>
              <dd>{record.writable ? t("agents.writable") : t("agents.configuration.readonly")}</dd>
            </div>
          )}
        </dl>
      )}
      {record && !refused && recoveryReasonKeys(record).map((key) => <p key={key}>{t(key)}</p>)}
      <div class="actions">
        {toKeys ? (
          <button type="button" class="button" onClick={() => frame.navigate("api-keys")}>
            {t("agents.issue.toApiKeys")}
          </button>
        ) : (
          <button type="button" class="button" onClick={props.retry}>
            {t("agents.issue.retry")}
          </button>
        )}
      </div>
    </div>
  );
}

const warningText = (warning: string) => {
  const key = warningKey(warning);
  return key ? t(key) : redact(warning);
};

const operationText = (op: unknown) => {
  const key = operationKey(op);
  return key ? t(key) : String(op ?? "");
};

function Effects(props: { files: unknown[] }) {
  const files = props.files.filter((f): f is FileEffect => typeof f === "object" && f !== null);
  if (files.length === 0) return <p class="muted">{t("agents.none")}</p>;
  return (
    <ul class="effects">
      {files.map((f, i) => {
        const backup = backupShown(f);
        return (
          <li key={i}>
            <span class="tag">{operationText(f.operation)}</span> <span class="path mono">{redact(String(f.path ?? ""))}</span>
            {backup !== null && (
              <div class="muted">
                {t("agents.backups")}
                {punctuation(language()).colon}
                <span class="path mono">{redact(backup)}</span>
                {f.backup_sensitive === true && <> · {t("agents.sensitiveBackup")}</>}
              </div>
            )}
            {f.warning ? <div class="muted">{warningText(String(f.warning))}</div> : null}
          </li>
        );
      })}
    </ul>
  );
}

// What a setting holds, as the preview names it: its JSON text, or none.
const settingValue = (value: string | null) => (value === null ? t("agents.setting.none") : redact(value));

// Settings a write's preview names: each member, its file, and what it holds now beside what the
// write leaves there; an API key or settings replaced whole are said to be so, never shown.
function NamedSettings(props: { class: string; settings: NamedSetting[] }) {
  return (
    <ul class={`settings ${props.class}`}>
      {props.settings.map((s, i) => (
        <li key={i}>
          <span class="member path mono">{redact(s.member)}</span>
          {s.file !== "" && (
            <>
              {" "}
              <span class="muted">{t("agents.setting.file", { file: redact(s.file) })}</span>
            </>
          )}
          <div class="values">
            {s.hidden === "key"
              ? t("agents.setting.key")
              : s.hidden === "settings"
                ? t("agents.setting.settings")
                : t("agents.setting.values", { found: settingValue(s.found), written: settingValue(s.written) })}
          </div>
        </li>
      ))}
    </ul>
  );
}

function PreviewPanel(props: {
  preview: Preview;
  required: ReturnType<typeof requiredApprovals>;
  ticks: { managedOverwrite: boolean; codexAuth: boolean; endProcesses: boolean };
  setTicks: (t: { managedOverwrite: boolean; codexAuth: boolean; endProcesses: boolean }) => void;
  writing: boolean;
  canWrite: boolean;
  onWrite: () => void;
  onBack: () => void;
}) {
  const { preview, required, ticks } = props;
  // Said only where this write changes the sign-in (`writeSignInKey`).
  const signIn = writeSignInKey(preview, required);
  // Values of the user's that this write puts back where it no longer sets the setting.
  const restored = namedSettings(preview, "released_path");
  // Switches of the user's that this write turns off.
  const pinned = namedSettings(preview, "provider_switch");
  // Values of the user's that this write overwrites, with the drift approval.
  const overwritten = namedSettings(preview, "fixed_managed_path");
  const state = stateEffects(preview);
  const listed = preview.files.length + state.length;
  return (
    <section class="card preview" aria-labelledby="agent-preview-title">
      <h3 id="agent-preview-title">{t("agents.reviewScope")}</h3>
      <p class="muted">
        {t("agents.reviewNote")}
        {punctuation(language()).gap}
        {t("agents.oneTimeCredential")}
      </p>
      <h4>{t("agents.effects")}</h4>
      <p class="muted">{tCount("agents.fileCount", listed)}</p>
      <Effects files={preview.files} />
      {state.length > 0 && <Effects files={state} />}
      {stopsCodexService(preview.files) && <p class="notice">{t("agents.codexService.preview")}</p>}
      {preview.processes.length > 0 && (
        <>
          <Processes said="agents.processes.writeIntro" processes={preview.processes} />
          <label class="check">
            <input type="checkbox" checked={ticks.endProcesses} disabled={props.writing} onChange={(e) => props.setTicks({ ...ticks, endProcesses: e.currentTarget.checked })} />
            {t("agents.processes.end")}
          </label>
          <p class="muted">{t("agents.processes.endNote")}</p>
        </>
      )}
      {restored.length > 0 && (
        <>
          <h4>{t("agents.restoredValues")}</h4>
          <NamedSettings class="restored" settings={restored} />
        </>
      )}
      {pinned.length > 0 && (
        <>
          <h4>{t("agents.pinnedSwitches")}</h4>
          <p>{t("agents.pinnedSwitches.note")}</p>
          <NamedSettings class="pinned" settings={pinned} />
        </>
      )}
      {preview.profile_warnings.length > 0 && (
        <div class="profile-warnings">
          <h4>{t("agents.profileWarnings")}</h4>
          <p>{t("agents.profileWarnings.note")}</p>
          <ul>
            {preview.profile_warnings.map((w, i) => (
              <li key={i}>
                {t("agents.profileWarning", { profile: redact(w.profile), host: redact(w.host) })}
                {w.path !== "" && <div class="path mono">{redact(w.path)}</div>}
              </li>
            ))}
          </ul>
        </div>
      )}
      <h4>{t("agents.fragments")}</h4>
      {preview.fragments.map((f, i) => (
        <details key={i}>
          <summary class="path mono">{redact(String(f.path ?? f.role ?? ""))}</summary>
          <pre class="mono">{redact(String(f.content ?? ""))}</pre>
        </details>
      ))}
      {(required.managedOverwrite || required.codexAuth) && (
        <fieldset class="approvals">
          <legend>{t("agents.approvalBoundary")}</legend>
          {required.managedOverwrite && overwritten.length > 0 && (
            <>
              <p>{t("agents.overwrites")}</p>
              <NamedSettings class="overwritten" settings={overwritten} />
            </>
          )}
          {required.managedOverwrite && (
            <label class="check">
              <input type="checkbox" checked={ticks.managedOverwrite} disabled={props.writing} onChange={(e) => props.setTicks({ ...ticks, managedOverwrite: e.currentTarget.checked })} />
              {t("agents.approveDrift")}
            </label>
          )}
          {required.codexAuth && (
            <label class="check">
              <input type="checkbox" checked={ticks.codexAuth} disabled={props.writing} onChange={(e) => props.setTicks({ ...ticks, codexAuth: e.currentTarget.checked })} />
              {t("agents.approveCodexAuth")}
              {signIn && (
                <>
                  {punctuation(language()).gap}
                  {t(signIn, CODEX_LOGIN)}
                </>
              )}
            </label>
          )}
        </fieldset>
      )}
      {signIn && !required.codexAuth && <p class="notice">{t(signIn, CODEX_LOGIN)}</p>}
      {required.rebuild && <p class="notice notice-error">{t("agents.recovery.warning")}</p>}
      <div class="actions">
        <button type="button" class="button" disabled={props.writing} onClick={props.onBack}>
          {t("agents.backToConfigure")}
        </button>
        <button type="button" class="button button-primary" disabled={!props.canWrite} onClick={props.onWrite}>
          {props.writing ? t("agents.executing") : t("agents.write")}
        </button>
      </div>
    </section>
  );
}

// --- Clean-up -------------------------------------------------------------------------------------

function Cleanup(props: { agent: Agent; guard: { current: () => "allow" | "block" | "confirm" }; onBack: () => void }) {
  const { agent } = props;
  const mounted = useMounted();
  const [state, dispatch] = useReducer(cleanupReducer, initialCleanup);
  const seq = useRef(0);
  props.guard.current = () => cleanupGuard(state);

  const load = () => {
    const n = ++seq.current;
    dispatch({ type: "load" });
    client.agentCleanupPreview(agent).then(
      (reply) => {
        if (!mounted.current || n !== seq.current) return;
        const p = reply as CleanupPreview | null;
        if (!p || p.agent !== agent || typeof p.revision_token !== "string" || p.revision_token.trim() === "") {
          dispatch({ type: "load-failed", code: "INVALID_RESPONSE" });
        } else dispatch({ type: "loaded", preview: p });
      },
      (error) => mounted.current && n === seq.current && dispatch({ type: "load-failed", ...issueOf(error, "CLEANUP_PREVIEW_FAILED") }),
    );
  };
  useEffect(load, []);

  const write = () => {
    const p = state.preview;
    const approvals = givenApprovals(state);
    if (!p || !approvals) return;
    const n = ++seq.current;
    dispatch({ type: "write" });
    client
      .agentCleanupWrite({ agent, revision_token: p.revision_token, ...approvals })
      .then(
        (result) => mounted.current && n === seq.current && dispatch({ type: "written", result }),
        (error) => mounted.current && n === seq.current && dispatch({ type: "write-failed", ...issueOf(error, "CLEANUP_WRITE_FAILED") }),
      );
  };

  const preview = state.preview;
  const { colon } = punctuation(language());
  const results = state.state === "result" ? writeStatuses(state.result) : [];
  // A file left holding what this application wrote may still lead the agent to the router.
  const leftAny = results.some((r) => r.success && r.left.length > 0);
  const leaves = preview ? leftFiles(preview.left) : [];
  const keeps = preview ? settingFiles(preview.kept) : [];
  const drops = preview ? settingFiles(preview.dropped) : [];
  const unreached = preview ? leftFiles(preview.unreached) : [];
  const movedAway = preview ? leftFiles(preview.moved_away) : [];
  const untold = preview ? untoldPlaces(untoldFiles(preview.untold)) : [];
  const processes = preview ? agentProcesses(preview.processes) : [];
  const settings = cleanupSettings(preview ?? {});
  const says = preview ? cleanupWords(preview, agent) : null;
  return (
    <section class="cleanup" aria-labelledby="agent-cleanup-title">
      <header class="card">
        <p class="overline">{t("agents.cleanup.overline")}</p>
        <h2 id="agent-cleanup-title">{t("agents.cleanup.heading")}</h2>
        <p class="muted">{agentDisplayName(agent)}</p>
      </header>
      {state.state === "loading-preview" && (
        <p class="notice" role="status">
          {t("agents.cleanup.loading")}
        </p>
      )}
      {preview && state.state !== "result" && (
        <div class="card">
          <h3>{t("agents.cleanup.review")}</h3>
          <h4>{t("agents.cleanup.removedPaths")}</h4>
          {settings.removed.length === 0 ? (
            <p class="muted">{t("agents.none")}</p>
          ) : (
            <ul>
              {settings.removed.map((p) => (
                <li key={p} class="path mono">
                  {redact(memberName(agent, p))}
                </li>
              ))}
            </ul>
          )}
          {settings.givenBack.length > 0 && (
            <>
              <h4>{t("agents.cleanup.givenBack")}</h4>
              <ul class="given-back">
                {settings.givenBack.map((p) => (
                  <li key={p} class="path mono">
                    {redact(memberName(agent, p))}
                  </li>
                ))}
              </ul>
            </>
          )}
          <h4>{t("agents.cleanup.fileEffects")}</h4>
          <Effects files={[...(preview.files ?? []), ...(preview.state_change ? [preview.state_change] : []), ...(preview.state_backup ? [preview.state_backup] : [])]} />
          {keeps.length > 0 && <SettingFiles kind="kept" agent={agent} said="agents.cleanup.keeps" files={keeps} />}
          {drops.length > 0 && <SettingFiles kind="dropped" agent={agent} said="agents.cleanup.drops" files={drops} />}
          {leaves.length > 0 && <LeftFiles said="agents.cleanup.leaves" files={leaves} />}
          {unreached.length > 0 && <LeftFiles kind="unreached" said="agents.cleanup.unreached.preview" line="agents.cleanup.unreached.file" files={unreached} />}
          {movedAway.length > 0 && <LeftFiles kind="moved-away" said="agents.cleanup.movedAway.preview" line="agents.cleanup.unreached.file" files={movedAway} />}
          <ul class="muted">
            {says?.signIn && <li>{t(says.signIn)}</li>}
            <li>{t("agents.cleanup.globalKeyRetained")}</li>
            <li>{t("agents.cleanup.backupsRetained")}</li>
          </ul>
          {signInKey(preview.sign_in, "cleanup") && (
            <p class={preview.sign_in === "sign_in_again" ? "notice notice-error" : "notice"}>{t(signInKey(preview.sign_in, "cleanup")!, CODEX_LOGIN)}</p>
          )}
          {stopsCodexService(preview.files ?? [], agent) && <p class="notice">{t("agents.codexService.cleanupPreview")}</p>}
          {processes.length > 0 && (
            <div class="cleanup-processes">
              <Processes said="agents.processes.cleanupIntro" processes={processes} />
              {state.state === "previewing" && (
                <>
                  <label class="check">
                    <input type="checkbox" checked={state.endChosen} onChange={(e) => dispatch({ type: "choose-end", chosen: e.currentTarget.checked })} />
                    {t("agents.processes.end")}
                  </label>
                  <p class="muted">{t("agents.processes.endNote")}</p>
                </>
              )}
            </div>
          )}
          {preview.managed_config_drift === true && state.state === "previewing" && (
            <label class="check">
              <input type="checkbox" checked={state.approved} onChange={(e) => dispatch({ type: "approve", approved: e.currentTarget.checked })} />
              {t(says!.drift)}
            </label>
          )}
          {untold.length > 0 && (
            <div class="cleanup-untold">
              {untold.map(({ place, shows, files }) => (
                <div key={place}>
                  <p>{shows ? t("agents.cleanup.untold.boundIntro", { place: redact(place), shows: redact(shows) }) : t("agents.cleanup.untold.intro", { place: redact(place) })}</p>
                  <ul>
                    {files.map((f) => {
                      const key = untoldFileKey(f.is);
                      return (
                        <li key={f.path} class={key ? undefined : "path mono"}>
                          {key ? t(key, { path: redact(f.path) }) : redact(f.path)}
                        </li>
                      );
                    })}
                  </ul>
                </div>
              ))}
              {state.state === "previewing" && (
                <>
                  <label class="check">
                    <input type="checkbox" checked={state.untoldApproved} onChange={(e) => dispatch({ type: "approve-untold", approved: e.currentTarget.checked })} />
                    {t(untold.every(({ shows }) => shows) ? "agents.cleanup.untold.boundApprove" : "agents.cleanup.untold.approve")}
                  </label>
                  {untold.map(({ place, shows }) => (
                    <p key={place} class="muted">
                      {t(shows ? "agents.cleanup.untold.boundNote" : "agents.cleanup.untold.note", { place: redact(place) })}
                    </p>
                  ))}
                </>
              )}
            </div>
          )}
        </div>
      )}
      {state.state === "failed" && (
        <p class="notice notice-error" role="alert">
          {t("agents.cleanup.failed")}
          {punctuation(language()).gap}
          <IssueText issue={{ code: state.code, details: state.details }} />
        </p>
      )}
      {state.state === "repreview-required" && (
        <p class="notice notice-error" role="alert">
          {t(state.code === "PREVIEW_STALE" ? "agents.cleanup.stale" : "agents.cleanup.ambiguous")}
        </p>
      )}
      {state.state === "result" && (
        <div class="card">
          <p class="overline">{t("agents.cleanup.completeOverline")}</p>
          <h3>{t("agents.cleanup.complete")}</h3>
          {!leftAny && <p>{t("agents.cleanup.completeNote")}</p>}
          <ul>
            {results.map((r, i) => (
              <li key={i}>
                {agentDisplayName(r.agent)}
                {colon}
                {r.success ? t("agents.success") : t("agents.failure")}
                {r.changed.length > 0 && (
                  <div class="muted">
                    {t("agents.changed")}
                    {colon}
                    <span class="path mono">{r.changed.map(redact).join(", ")}</span>
                  </div>
                )}
                {r.backups.length > 0 && (
                  <div class="muted">
                    {t("agents.backups")}
                    {colon}
                    <span class="path mono">{r.backups.map(redact).join(", ")}</span>
                  </div>
                )}
                {r.error_code !== "" && (
                  <div class="muted">
                    {t("agents.errorCode")}
                    {colon}
                    <span class="mono">{redact(r.error_code)}</span>
                  </div>
                )}
                {r.success && signInKey(r.sign_in, "result") && <p class="cleanup-sign-in">{t(signInKey(r.sign_in, "result")!, CODEX_LOGIN)}</p>}
                {r.success && <CodexServiceNote status={r} />}
                {r.success && r.processes.length > 0 && <Processes said="agents.processes.result" processes={r.processes} told />}
                {r.success && r.kept.length > 0 && <SettingFiles kind="kept" agent={r.agent} said="agents.cleanup.kept" files={r.kept} />}
                {r.success && r.dropped.length > 0 && <SettingFiles kind="dropped" agent={r.agent} said="agents.cleanup.dropped" files={r.dropped} />}
                {r.success && r.left.length > 0 && <LeftFiles said="agents.cleanup.left" files={r.left} />}
                {r.success && r.unreached.length > 0 && (
                  <LeftFiles kind="unreached" said="agents.cleanup.unreached.result" line="agents.cleanup.unreached.file" files={r.unreached} />
                )}
                {r.success && r.moved_away.length > 0 && (
                  <LeftFiles kind="moved-away" said="agents.cleanup.movedAway.result" line="agents.cleanup.unreached.file" files={r.moved_away} />
                )}
              </li>
            ))}
          </ul>
        </div>
      )}
      <div class="actions">
        {state.state === "result" ? (
          <button type="button" class="button button-primary" onClick={props.onBack}>
            {t("agents.cleanup.finish")}
          </button>
        ) : (
          <button type="button" class="button" disabled={cleanupGuard(state) === "block"} onClick={props.onBack}>
            {t("agents.panel.back")}
          </button>
        )}
        {(state.state === "previewing" || state.state === "writing") && (
          <button type="button" class="button button-primary" disabled={!writable(state)} onClick={write}>
            {state.state === "writing" ? t("agents.cleanup.writing") : t("agents.cleanup.write")}
          </button>
        )}
        {state.state === "repreview-required" && (
          <button type="button" class="button button-primary" onClick={load}>
            {t("agents.cleanup.repreview")}
          </button>
        )}
        {state.state === "failed" && (
          <button type="button" class="button button-primary" onClick={state.preview ? write : load}>
            {t(state.preview ? "agents.cleanup.retryWrite" : "agents.cleanup.retryPreview")}
          </button>
        )}
      </div>
    </section>
  );
}

// What became of each of Codex's background services the write or clean-up stopped or tried to stop;
// nothing where none ran.
function CodexServiceNote(props: { status: WriteStatus }) {
  return (
    <>
      {props.status.codex_services.map((s, i) => {
        const key = codexServiceKey(s.service);
        if (!key) return null;
        const stopped = s.service === "stopped";
        return (
          <p key={i} class={stopped ? "notice" : "notice notice-error"} role={stopped ? "status" : "alert"}>
            {t(key, { command: redact(s.command), record: redact(s.record) })}
          </p>
        );
      })}
    </>
  );
}

// The agents' running programs a write or clean-up names, `said` introducing them: each with when it
// started and its command, then what it does if left running, or, once `told` (a result, a card),
// what became of it with the command that ends it where it did not end.
function Processes(props: { said: string; processes: AgentProcess[]; told?: boolean }) {
  return (
    <div class="processes">
      <p>{t(props.said)}</p>
      <ul>
        {props.processes.map((p) => {
          const end = props.told ? processEndKey(p.end) : null;
          return (
            <li key={p.id}>
              {t("agents.processes.line", { agent: agentDisplayName(p.agent), pid: p.pid, since: processSince(p.started, language()) })}
              <div class="path mono">{redact(p.command)}</div>
              <div>{end ? t(end, { command: redact(p.end_command) }) : t(processHoldsKey(p), { sendsTo: redact(p.sends_to) })}</div>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// The settings a clean-up keeps, or kept, as the user set them since the write ("kept"), or
// removes, or removed, with this application's provider entry ("dropped"): `said` introduces them;
// each file is named with its settings, dotted as everywhere on the page.
function SettingFiles(props: { kind: "kept" | "dropped"; agent: string; said: string; files: SettingFile[] }) {
  return (
    <div class={`cleanup-${props.kind}`}>
      <p>{t(props.said)}</p>
      <ul>
        {props.files.map((f) => (
          <li key={f.path}>
            <span class="path mono">{redact(f.path)}</span>
            <SettingList names={f.members.map((m) => redact(memberName(props.agent, m)))} />
          </li>
        ))}
      </ul>
    </div>
  );
}

// Names listed with the language's separator, which never starts a line: a name too long for its
// line breaks anywhere but between its last character and the separator after it. The space of
// the separator, where it has one, stays between the names, where the line breaks first.
function SettingList(props: { names: string[] }) {
  const { list } = punctuation(language());
  const mark = list.trimEnd();
  const space = list.slice(mark.length);
  return (
    <div class="mono setting-list">
      {props.names.map((name, i) => {
        if (i === props.names.length - 1) return <span key={i}>{name}</span>;
        const chars = Array.from(name);
        const last = chars.pop() ?? "";
        return (
          <Fragment key={i}>
            <span>
              {chars.join("")}
              <span class="setting-end">
                {last}
                {mark}
              </span>
            </span>
            {space}
          </Fragment>
        );
      })}
    </div>
  );
}

// The files a clean-up leaves, or left, as they are while they hold what this application wrote,
// or that an agent reads holding it ("left"), or the files on a drive or volume nothing leads to
// any more whose records it drops, or dropped ("unreached"), or those in a folder moved away or
// removed, whose records it keeps ("moved-away"): `said` introduces them, unless the words before
// do; each is named with what it holds, said by `line`.
function LeftFiles(props: { kind?: "left" | "unreached" | "moved-away"; said?: string; line?: string; files: LeftFile[] }) {
  return (
    <div class={`cleanup-${props.kind ?? "left"}`}>
      {props.said && <p>{t(props.said)}</p>}
      <ul>
        {props.files.map((f) => (
          <li key={f.path}>
            <span class="path mono">{redact(f.path)}</span>
            {f.holds.length > 0 && <div>{t(props.line ?? "agents.cleanup.leftFile", { holds: holdsText(f.holds, language(), (key) => t(key)) })}</div>}
          </li>
        ))}
      </ul>
    </div>
  );
}
