// The identity gate: a modal layer over the whole interface until the device identity is
// connected. The status is read at mount and every 5 s, except while an action runs.
import { useCallback, useEffect, useReducer, useRef } from "preact/hooks";
import { client } from "../client";
import { t } from "../i18n";
import {
  canConnect,
  canDisconnect,
  errorKey,
  gateHidden,
  identityReducer,
  initialIdentity,
  phaseOf,
} from "./identity.reducer";

export const IDENTITY_POLL_MS = 5000;

export function useIdentity() {
  const [state, dispatch] = useReducer(identityReducer, initialIdentity);
  const seq = useRef(0);
  const acting = useRef(false);
  const live = useRef(true);

  const poll = useCallback(() => {
    if (acting.current) return;
    const n = ++seq.current;
    dispatch({ type: "request", seq: n });
    client.identityStatus().then(
      (summary) => live.current && dispatch({ type: "status", seq: n, summary: summary ?? {} }),
      () => live.current && dispatch({ type: "statusFailed", seq: n }),
    );
  }, []);

  useEffect(() => {
    live.current = true;
    poll();
    const timer = setInterval(poll, IDENTITY_POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [poll]);

  const act = useCallback(
    async (kind: "connect" | "disconnect") => {
      if (acting.current) return;
      acting.current = true;
      const n = ++seq.current;
      dispatch({ type: "actionStart", seq: n });
      try {
        if (kind === "connect") {
          const started = await client.identityConnect();
          if (live.current) dispatch({ type: "connectStarted", seq: n, started });
        } else {
          await client.identityDisconnect();
          if (live.current) dispatch({ type: "disconnected", seq: n });
        }
      } catch {
        if (live.current) dispatch({ type: "actionFailed", seq: n });
      } finally {
        acting.current = false;
        if (live.current) {
          dispatch({ type: "actionEnd" });
          poll();
        }
      }
    },
    [poll],
  );

  return { state, act };
}

export function IdentityGate(props: { identity: ReturnType<typeof useIdentity> }) {
  const { state, act } = props.identity;
  if (gateHidden(state)) return null;
  const phase = phaseOf(state.summary);
  const error = errorKey(state);
  const device = state.device;
  return (
    <div class="gate-backdrop">
      <section class="gate" role="dialog" aria-modal="true" aria-labelledby="gate-title">
        <div class="brand gate-brand">
          <span class="brand-mark" aria-hidden="true">
            HR
          </span>
          <span class="brand-name">HalverineRouter</span>
        </div>
        <h2 id="gate-title">{t("identity.title")}</h2>
        <p class="gate-phase" role="status">
          {t(`identity.phase.${phase}`)}
        </p>
        <p class="muted">{t("identity.keyIndependent")}</p>
        {state.summary?.revocation_pending === true && <p class="notice">{t("identity.remotePending")}</p>}
        {device && (
          <div class="gate-device">
            <p>{t("identity.confirm", { code: device.short_code })}</p>
            <p class="gate-code">{device.short_code}</p>
            <p class="gate-uri">{device.verification_uri}</p>
          </div>
        )}
        {error && (
          <p class="error" role="alert">
            {t(error)}
          </p>
        )}
        <div class="gate-actions">
          {canConnect(state) && (
            <button type="button" class="button button-primary" disabled={state.acting} onClick={() => act("connect")}>
              {t("identity.connect")}
            </button>
          )}
          {canDisconnect(state) && (
            <button type="button" class="button" disabled={state.acting} onClick={() => act("disconnect")}>
              {t("identity.disconnect")}
            </button>
          )}
        </div>
      </section>
    </div>
  );
}
