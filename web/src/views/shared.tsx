// Pieces the router, logs and settings views share.
import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { client, errorCode, type PollSnapshot } from "../client";
import { language, punctuation, t } from "../i18n";
import { saveFailure, type SaveFailure } from "../lib/save.logic";
import { relayFailing } from "./router/router.logic";

// True while the component is mounted: replies that arrive later are dropped.
export function useMounted(): { current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

// Whether the router's latest poll snapshot says it runs while its relay check fails (read once,
// then followed while the component is mounted).
export function useRelayFailing(): boolean {
  const [failing, setFailing] = useState(false);
  useEffect(() => {
    let latest = -1;
    let live = true;
    const take = (snap: PollSnapshot) => {
      if (!live || typeof snap?.revision !== "number" || snap.revision <= latest) return;
      latest = snap.revision;
      setFailing(relayFailing(snap));
    };
    const stop = client.onPollSnapshot(take);
    client.pollSnapshot().then(take, () => {});
    return () => {
      live = false;
      stop.then((unlisten) => unlisten(), () => {});
    };
  }, []);
  return failing;
}

export async function copyText(text: string): Promise<void> {
  await navigator.clipboard.writeText(text);
}

export interface DiagnosticsActionsProps {
  copyLabel: string;
  // The text to copy and the key of the message shown once it is copied.
  copy: () => Promise<{ text: string; key: string }>;
  copyFailedKey: string;
  exportLabel: string;
  children?: ComponentChildren; // further buttons, shown first in the same row
}

// Copying a diagnostic summary and exporting the support bundle, each with its result line.
export function DiagnosticsActions(props: DiagnosticsActionsProps) {
  const mounted = useMounted();
  const [message, setMessage] = useState<{ key: string; error: boolean; path?: string; failure?: SaveFailure } | null>(null);
  const [busy, setBusy] = useState<"copy" | "export" | null>(null);
  const show = (key: string, error: boolean, path?: string, failure: SaveFailure = null) =>
    mounted.current && setMessage({ key, error, path, failure });

  const onCopy = async () => {
    setBusy("copy");
    try {
      const { text, key } = await props.copy();
      await copyText(text);
      show(key, false);
    } catch {
      show(props.copyFailedKey, true);
    } finally {
      if (mounted.current) setBusy(null);
    }
  };
  const onExport = async () => {
    setBusy("export");
    setMessage(null);
    try {
      show("apikey.status.saved", false, await client.exportSupportBundle());
    } catch (error) {
      // Closing the save dialog is the user's choice, not a failure.
      if (errorCode(error) === "DIALOG_CANCELLED") show("router.exportCancelled", false);
      else show("router.exportFailed", true, undefined, saveFailure(error));
    } finally {
      if (mounted.current) setBusy(null);
    }
  };
  return (
    <div class="diagnostics">
      <div class="actions">
        {props.children}
        <button type="button" class="button" disabled={busy !== null} onClick={onCopy}>
          {t(props.copyLabel)}
        </button>
        <button type="button" class="button" disabled={busy !== null} onClick={onExport}>
          {t(props.exportLabel)}
        </button>
      </div>
      {message && (
        <p class={message.error ? "notice notice-error" : "notice"} role="status">
          {t(message.key)}
          {message.path && <SavedPath path={message.path} />}
          <SaveFailureReason failure={message.failure ?? null} />
        </p>
      )}
    </div>
  );
}

// Why a save failed, after the sentence that says it did.
export function SaveFailureReason(props: { failure: SaveFailure }) {
  if (!props.failure) return null;
  return (
    <>
      {punctuation(language()).gap}
      {t(props.failure.key, props.failure.params)}
    </>
  );
}

// Where a file was saved, after the text that says so.
export function SavedPath(props: { path: string }) {
  return (
    <>
      {punctuation(language()).colon}
      <span class="mono">{props.path}</span>
    </>
  );
}

export interface Choice {
  value: string;
  text: string;
  disabled?: boolean;
}

// A select with its label (a text key) and the choices' own texts.
export function LabelledSelect(props: {
  label: string;
  value: string;
  disabled: boolean;
  choices: readonly Choice[];
  onChange: (value: string) => void;
}) {
  const id = useId();
  return (
    <span class="labelled">
      <label for={id}>{t(props.label)}</label>
      <select
        id={id}
        class="input"
        value={props.value}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}
      >
        {props.choices.map((c) => (
          <option key={c.value} value={c.value} disabled={c.disabled}>
            {c.text}
          </option>
        ))}
      </select>
    </span>
  );
}
