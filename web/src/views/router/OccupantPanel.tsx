// The process that holds the router's port: what it is, how to stop it and, after a forced
// termination, whether the port was released.
import { useEffect, useRef, useState } from "preact/hooks";
import { client, errorCode } from "../../client";
import { language, punctuation, t } from "../../i18n";
import { ConfirmDialog } from "../../ui/Dialog";
import { copyText, useMounted } from "../shared";
import { REASON_KEY, SUPERVISOR_KEY, stopCommand, terminationErrorKey, validateInspection, type Inspection } from "./occupant";
import type { RouterViewState } from "./router.logic";

export interface OccupantPanelProps {
  state: RouterViewState;
  address: string;
  onTerminated: (pid: number) => void;
  onInspected: (pid: number) => void;
}

type Phase =
  | { kind: "idle" }
  | { kind: "inspecting" }
  | { kind: "shown"; inspection: Inspection }
  | { kind: "error"; key: string; retry: boolean };

export function OccupantPanel({ state, address, onTerminated, onInspected }: OccupantPanelProps) {
  const mounted = useMounted();
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [confirming, setConfirming] = useState(false);
  const [terminating, setTerminating] = useState(false);
  const [copied, setCopied] = useState<{ id: string; ok: boolean } | null>(null);
  const generation = useRef(0);
  const stateRef = useRef(state);
  stateRef.current = state;
  const addressRef = useRef(address);
  addressRef.current = address;

  // One inspection at a time: a request made while one runs is made again once it answers, and
  // the earlier answer is dropped.
  const running = useRef(false);
  const again = useRef(false);
  const inspect = () => {
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    const n = ++generation.current;
    setPhase({ kind: "inspecting" });
    const settled = () => {
      running.current = false;
      if (!again.current || !mounted.current) return false;
      again.current = false;
      inspect();
      return true;
    };
    client.routerInspectOccupant().then(
      (raw) => {
        if (settled() || !mounted.current || n !== generation.current) return;
        if (stateRef.current.status?.state !== "unknown_occupant") {
          setPhase({ kind: "idle" });
          return;
        }
        const inspection = validateInspection(raw, addressRef.current);
        if (!inspection) {
          setPhase({ kind: "error", key: "router.occupant.error.unverifiable", retry: true });
          return;
        }
        onInspected(inspection.pid);
        setPhase({ kind: "shown", inspection });
      },
      (error) => {
        if (settled() || !mounted.current || n !== generation.current) return;
        setPhase({ kind: "error", key: terminationErrorKey(errorCode(error)), retry: true });
      },
    );
  };

  useEffect(() => {
    if (state.inspectRequest > 0) inspect();
    // A new request number is the only trigger.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state.inspectRequest]);

  const terminate = async (inspection: Extract<Inspection, { kind: "force" }>) => {
    setTerminating(true);
    try {
      await client.routerForceTerminateOccupant(inspection.token);
      if (!mounted.current) return;
      generation.current++;
      setConfirming(false);
      setPhase({ kind: "idle" });
      onTerminated(inspection.pid);
    } catch (error) {
      if (!mounted.current) return;
      setConfirming(false);
      setPhase({ kind: "error", key: terminationErrorKey(errorCode(error)), retry: true });
    } finally {
      if (mounted.current) setTerminating(false);
    }
  };

  const copy = async (command: string) => {
    try {
      await copyText(command);
      if (mounted.current) setCopied({ id: command, ok: true });
    } catch {
      if (mounted.current) setCopied({ id: command, ok: false });
    }
  };

  const observation = state.observation;
  return (
    <section class="card occupant">
      <p class="overline">{t("router.occupant.overline")}</p>
      <h3>{t("router.occupant.heading")}</h3>
      {phase.kind === "inspecting" && <p role="status">{t("router.occupant.inspecting")}</p>}
      {phase.kind === "error" && (
        <div>
          <p class="notice notice-error" role="alert">
            {t(phase.key)}
          </p>
          {phase.retry && (
            <button type="button" class="button" onClick={inspect}>
              {t("router.occupant.retry")}
            </button>
          )}
        </div>
      )}
      {phase.kind === "shown" && (
        <div>
          <OccupantFacts inspection={phase.inspection} name={!phase.inspection.pidOnly} executable={false} />
          {phase.inspection.kind === "force" ? (
            <button type="button" class="button button-danger" onClick={() => setConfirming(true)}>
              {t("router.occupant.forceAction")}
            </button>
          ) : (
            <p>{t(REASON_KEY[phase.inspection.reason]!)}</p>
          )}
          {phase.inspection.kind === "manual" && phase.inspection.supervisor && (
            <div class="stop-commands">
              <p class="label">
                {t(SUPERVISOR_KEY[phase.inspection.supervisor.kind] ?? "router.occupant.supervisor.generic")}
              </p>
              <ul>
                {phase.inspection.supervisor.identifiers.map((id) => {
                  const command = stopCommand(phase.inspection.kind === "manual" ? phase.inspection.supervisor!.kind : "", id);
                  return (
                    <li key={id}>
                      <code class="mono">{command}</code>{" "}
                      <button type="button" class="button button-small" onClick={() => copy(command)}>
                        {t("router.occupant.copyCommand")}
                      </button>
                      {copied?.id === command && (
                        <span role="status">
                          {t(copied.ok ? "router.occupant.commandCopied" : "router.occupant.commandCopyFailed")}
                        </span>
                      )}
                    </li>
                  );
                })}
              </ul>
            </div>
          )}
          {confirming && phase.inspection.kind === "force" && (
            <ConfirmDialog
              overline={t("router.occupant.dialogOverline")}
              title={t("router.occupant.dialogTitle")}
              description={
                <div>
                  <OccupantFacts inspection={phase.inspection} name executable />
                  <p>{t(phase.inspection.pidOnly ? "router.occupant.pidOnlyWarning" : "router.occupant.warning")}</p>
                  {terminating && <p role="status">{t("router.occupant.terminating")}</p>}
                </div>
              }
              cancelLabel={t("router.occupant.cancel")}
              confirmLabel={t("router.occupant.confirm")}
              danger
              busy={terminating}
              onCancel={() => !terminating && setConfirming(false)}
              onConfirm={() => phase.inspection.kind === "force" && terminate(phase.inspection)}
            />
          )}
        </div>
      )}
      {observation && ["observing", "released", "reoccupied"].includes(observation) && (
        <p class="notice" role="status">
          {t(`router.occupant.observation.${observation}`)}
        </p>
      )}
      {state.verdict && (
        <p class="notice notice-error">
          {t(`router.occupant.observation.${state.verdict}`)}
          {punctuation(language()).gap}
          {t("router.occupant.observation.supervisorGuidance")}
        </p>
      )}
    </section>
  );
}

// Process name, pid and executable of the occupant, as far as they are known and wanted.
function OccupantFacts(props: { inspection: Inspection; name: boolean; executable: boolean }) {
  const { processName, pid, executable } = props.inspection;
  return (
    <dl class="facts">
      {props.name && processName !== undefined && (
        <div>
          <dt>{t("router.occupant.process")}</dt>
          <dd>{processName}</dd>
        </div>
      )}
      <div>
        <dt>{t("router.occupant.pid")}</dt>
        <dd class="mono">{pid}</dd>
      </div>
      {props.executable && executable !== undefined && (
        <div>
          <dt>{t("router.occupant.executable")}</dt>
          <dd class="mono">{executable}</dd>
        </div>
      )}
    </dl>
  );
}
