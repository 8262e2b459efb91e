// The router view: state, health, address, start and stop, failure guidance, the listen address
// override, the port occupant and the diagnostics exports.
import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import { client, errorCode } from "../../client";
import { useFrame } from "../../frame/context";
import { t, useLanguage } from "../../i18n";
import { useSubscription } from "../../lib/hooks";
import { redact } from "../../lib/redact";
import type { ListenConfig, PollSnapshot, RouterHealth, RouterStatus } from "./records";
import {
  buttons,
  healthKey,
  healthStaleAt,
  healthValue,
  initialRouterState,
  isRunning,
  localAddress,
  parseTime,
  present,
  routerReducer,
  type RouterViewState,
} from "./router.logic";
import { failureGuidance } from "./guidance";
import { OccupantPanel } from "./OccupantPanel";
import { ListenOverride } from "./ListenOverride";
import { DiagnosticsActions, useMounted } from "../shared";

type Listen = { config: ListenConfig | null; error: string | null };

function useNow(staleAt: number | null): number {
  const [, tick] = useState(0);
  useEffect(() => {
    if (staleAt === null) return;
    const wait = staleAt - Date.now();
    if (wait <= 0) return;
    const timer = setTimeout(() => tick((n) => n + 1), wait);
    return () => clearTimeout(timer);
  }, [staleAt]);
  return Date.now();
}

function timeOfDay(text: string | undefined, language: string): string | null {
  const at = parseTime(text);
  if (at === null) return null;
  return new Intl.DateTimeFormat(language, { hour: "2-digit", minute: "2-digit" }).format(at);
}

export function RouterView() {
  const language = useLanguage();
  const frame = useFrame();
  const [state, dispatch] = useReducer(routerReducer, initialRouterState);
  const stateRef = useRef<RouterViewState>(state);
  stateRef.current = state;
  const [listen, setListen] = useState<Listen>({ config: null, error: null });
  const startButton = useRef<HTMLButtonElement>(null);
  const [focusStart, setFocusStart] = useState(false);
  const mounted = useMounted();

  const onSnapshot = (snapshot: PollSnapshot) =>
    dispatch({ type: "snapshot", snapshot, now: Date.now(), redact });
  const readSnapshot = () =>
    client.pollSnapshot().then((s) => mounted.current && onSnapshot(s as PollSnapshot), () => {});

  useEffect(() => {
    client.routerListenConfig().then(
      (config) => mounted.current && setListen({ config: config as ListenConfig, error: null }),
      (error) => mounted.current && setListen({ config: null, error: errorCode(error) ?? "UNKNOWN" }),
    );
    return () => {
      client.routerCancelReleaseObservation().catch(() => {});
    };
  }, []);
  useSubscription(client.onPollSnapshot, onSnapshot, () => {
    client.pollSnapshot().then((s) => onSnapshot(s as PollSnapshot), () => {});
  });

  const retrying = state.running === "health";
  const staleAt = retrying ? null : healthStaleAt(state.health);
  const now = useNow(staleAt);
  const health = healthValue(state.health, retrying, now);
  const view = present(state, health);
  const enabled = buttons(state, view.display);
  const address = localAddress(state.status, listen.config);
  const guidance = ["failed", "unavailable"].includes(view.display) ? failureGuidance(state.status, redact) : null;
  const lastChecked = timeOfDay(state.health?.checked_at, language);
  // After a forced termination the focus moves to Start once the fresh snapshot enables it.
  useEffect(() => {
    if (focusStart && enabled.start) {
      startButton.current?.focus();
      setFocusStart(false);
    }
  }, [focusStart, enabled.start]);

  // Set at once, so that a second click before the next render finds the action running.
  const acting = useRef(false);
  const run = async (action: "start" | "stop" | "health") => {
    if (acting.current || stateRef.current.running !== null) return;
    acting.current = true;
    dispatch({ type: "begin", action });
    try {
      if (action === "start") {
        client.routerCancelReleaseObservation().catch(() => {});
        dispatch({ type: "forgetObservation" });
        try {
          const status = (await client.routerStart()) as RouterStatus;
          dispatch({ type: "started", status });
          await readSnapshot();
        } catch (error) {
          await readSnapshot();
          dispatch({ type: "startFailed", code: errorCode(error) });
        }
      } else if (action === "stop") {
        try {
          dispatch({ type: "stopped", status: (await client.routerStop()) as RouterStatus });
          await readSnapshot();
        } catch {
          dispatch({ type: "stopFailed" });
        }
      } else {
        try {
          dispatch({ type: "healthRead", health: (await client.routerHealth()) as RouterHealth });
          await readSnapshot();
        } catch {
          dispatch({ type: "healthFailed" });
        }
      }
    } finally {
      acting.current = false;
      dispatch({ type: "end" });
    }
  };

  const error = state.error;
  const startGuidance = error?.kind === "start" && guidance !== null;
  const errorText =
    error === null || startGuidance
      ? null
      : error.kind === "load"
        ? t("router.error.load", { code: error.code ?? "UNKNOWN" })
        : error.kind === "sidecar"
          ? t("router.error.sidecarReinstall")
          : t(`router.error.${error.kind}`);
  const lastKnown = state.loadFailed;

  return (
    <div class="view-body view-router">
      <section class={`card router-state tone-${view.tone}`} aria-live="polite">
        <p class="overline">{t("router.panelOverline")}</p>
        <div class="router-headline">
          <span class={`light light-${view.light}`} aria-hidden="true" />
          <h2>{t(`router.state.${view.textKey}.title`)}</h2>
        </div>
        <p class="signal">{t(`router.state.${view.textKey}.signal`)}</p>
        <p>{t(`router.state.${view.textKey}.detail`)}</p>
        <dl class="facts">
          <div>
            <dt>{t(lastKnown ? "router.processStatusLastKnown" : "router.processStatus")}</dt>
            <dd>{t(view.processSignalKey)}</dd>
          </div>
          <div>
            <dt>{t(lastKnown ? "router.upstreamHealthLastKnown" : "router.upstreamHealth")}</dt>
            <dd data-health={health}>{t(healthKey(state, health))}</dd>
          </div>
          <div>
            <dt>{t("router.localAddress")}</dt>
            <dd class="mono">{address}</dd>
          </div>
          <div>
            <dt>{t("router.lastChecked.label")}</dt>
            <dd>{lastChecked ?? t("router.lastChecked.never")}</dd>
          </div>
        </dl>
        <p class="muted">{t("router.instrumentNote")}</p>
        <div class="actions" role="group" aria-label={t("router.actionsAria")}>
          <button
            ref={startButton}
            type="button"
            class="button button-primary"
            disabled={!enabled.start}
            onClick={() => run("start")}
          >
            {t("router.start")}
          </button>
          <button type="button" class="button" disabled={!enabled.stop} onClick={() => run("stop")}>
            {t("router.stop")}
          </button>
          <button type="button" class="button" disabled={!enabled.retryHealth} onClick={() => run("health")}>
            {t("router.retryHealth")}
          </button>
        </div>
        {errorText && (
          <p class="notice notice-error" role="alert">
            {errorText}
          </p>
        )}
      </section>

      {guidance && (
        <section class="card guidance">
          <p class="overline">{t("router.failureGuide.overline")}</p>
          <h3>{t(`router.failureGuide.${guidance.category}.title`, { listen: address })}</h3>
          <p>{t(`router.failureGuide.${guidance.category}.detail`, { listen: address })}</p>
          <p>
            <strong>{t("router.failureGuide.nextStep")}</strong>{" "}
            {t(`router.failureGuide.${guidance.category}.action`, { listen: address })}
          </p>
          <details>
            <summary>{t("router.failureTechnicalDetails")}</summary>
            <p class="muted">{t("router.failureTechnicalHint")}</p>
            <p class="label">{t("router.failureLastError")}</p>
            <pre class="mono">{guidance.lastError}</pre>
            <p class="label">{t("router.failureRecentLogs")}</p>
            <ol class="log-lines mono">
              {guidance.recent.map((line, i) => (
                <li key={i}>
                  <span class="line-no">{String(i + 1).padStart(3, "0")}</span> {line}
                </li>
              ))}
            </ol>
          </details>
          <button type="button" class="button" onClick={() => frame.navigate("logs")}>
            {t("router.viewFullRuntimeLogs")}
          </button>
        </section>
      )}

      <ListenOverride
        offerPort={view.display === "failed" && guidance?.category === "local-port-reserved"}
        config={listen.config}
        readError={listen.error}
        address={address}
        lifecycleBusy={state.running !== null && state.running !== "listen"}
        onBusy={(busy) => dispatch(busy ? { type: "begin", action: "listen" } : { type: "end" })}
      />

      {(view.display === "occupied" || state.observation !== null) && (
        <OccupantPanel
          state={state}
          address={address}
          onTerminated={(pid) => {
            dispatch({ type: "terminated", pid });
            setFocusStart(true);
            readSnapshot();
          }}
          onInspected={(pid) => dispatch({ type: "inspected", pid })}
        />
      )}

      {isRunning(state.status?.state) && (
        <section class="card notice-card">
          <p>{t("router.agentNotice")}</p>
          <button type="button" class="button" onClick={() => frame.navigate("agents")}>
            {t("router.goToAgents")}
          </button>
        </section>
      )}

      <section class="card">
        <p class="overline">{t("router.failureDiagnostics")}</p>
        <p class="muted">{t("router.exportHint")}</p>
        <DiagnosticsActions
          copyLabel="router.copySnapshot"
          copy={async () => ({ text: (await client.diagnosticsSnapshot()).summary ?? "", key: "router.snapshotCopied" })}
          copyFailedKey="router.snapshotCopyFailed"
          exportLabel="router.exportBundle"
        />
      </section>
    </div>
  );
}
