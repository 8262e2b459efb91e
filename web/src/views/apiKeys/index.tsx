// The API key view: whether a key is saved, saving or replacing it, deleting it. The key itself
// is never read back; after a save it is in no field and no state of the page.
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { client, errorCode } from "../../client";
import { t, useLanguage } from "../../i18n";
import { ConfirmDialog } from "../../ui/Dialog";
import { useMounted } from "../shared";
import { acceptKey, credentialErrorKey, fingerprintText, mediumDateTime, type CredentialSummary } from "./apiKeys.logic";

interface Paths {
  credentials_path?: string;
}

export function ApiKeysView() {
  const language = useLanguage();
  const mounted = useMounted();
  const fieldId = useId();
  const field = useRef<HTMLInputElement>(null);
  const [summary, setSummary] = useState<CredentialSummary | null>(null);
  const [loading, setLoading] = useState(true);
  const [paths, setPaths] = useState<Paths | null>(null);
  const [errorKey, setErrorKey] = useState<string | null>(null);
  const [visible, setVisible] = useState(false);
  const [busy, setBusy] = useState<"save" | "delete" | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  // Only one save or delete at a time, also for a second click before the next render.
  const acting = useRef(false);

  useEffect(() => {
    let credentialError: string | null = null;
    let pathError: string | null = null;
    Promise.all([
      client.getCredential().then(
        (s) => mounted.current && setSummary(s as CredentialSummary),
        (error) => {
          credentialError = credentialErrorKey(errorCode(error));
          if (mounted.current) setSummary({ present: false, fingerprint: "", saved_at: null });
        },
      ),
      client.desktopPaths().then(
        (p) => mounted.current && setPaths(p as Paths),
        () => {
          pathError = "apikey.error.load";
        },
      ),
    ]).then(() => {
      if (!mounted.current) return;
      setLoading(false);
      setErrorKey(credentialError ?? pathError);
    });
  }, []);

  // The field is emptied and hidden before anything else happens, whatever the outcome.
  const takeField = (): string => {
    const input = field.current;
    const text = input?.value ?? "";
    if (input) input.value = "";
    setVisible(false);
    return text;
  };

  const save = async (event: Event) => {
    event.preventDefault();
    if (acting.current) return;
    const key = acceptKey(takeField());
    if (key === null) {
      setErrorKey("apikey.error.length");
      return;
    }
    acting.current = true;
    setBusy("save");
    setErrorKey(null);
    try {
      const s = (await client.saveCredential(key)) as CredentialSummary;
      if (mounted.current) setSummary(s);
    } catch (error) {
      if (mounted.current) setErrorKey(credentialErrorKey(errorCode(error)));
    } finally {
      acting.current = false;
      if (mounted.current) setBusy(null);
    }
  };

  const remove = async () => {
    if (acting.current) return;
    acting.current = true;
    setBusy("delete");
    setErrorKey(null);
    try {
      const s = (await client.deleteCredential()) as CredentialSummary;
      if (mounted.current) setSummary(s);
    } catch (error) {
      if (mounted.current) setErrorKey(credentialErrorKey(errorCode(error)));
    } finally {
      acting.current = false;
      if (mounted.current) {
        setBusy(null);
        setConfirmDelete(false);
      }
    }
  };

  const present = summary?.present === true;
  const status = loading ? "loading" : present ? "saved" : "absent";
  return (
    <div class="view-body view-api-keys">
      <section class="card">
        <p class="overline">{t("apikey.overline")}</p>
        <h2>{t("apikey.heading")}</h2>
        <p class={`status status-${status}`} role="status">
          {t(`apikey.status.${status}`)}
        </p>
        {present && summary && (
          <dl class="facts">
            <div>
              <dt>{t("apikey.fingerprint")}</dt>
              <dd class="mono">{fingerprintText(summary.fingerprint)}</dd>
            </div>
            {summary.saved_at && (
              <div>
                <dt>{t("apikey.savedAt")}</dt>
                <dd>{mediumDateTime(summary.saved_at, language)}</dd>
              </div>
            )}
          </dl>
        )}
        <p class="muted">{t("apikey.status.note")}</p>
        <form class="key-form" onSubmit={save} noValidate>
          <label for={fieldId}>{t("apikey.label")}</label>
          <div class="key-field">
            <input
              ref={field}
              id={fieldId}
              class="input mono"
              type={visible ? "text" : "password"}
              autoComplete="off"
              spellcheck={false}
              placeholder={t("apikey.input.placeholder")}
              disabled={busy !== null}
            />
            <button type="button" class="button" onClick={() => setVisible((v) => !v)} aria-pressed={visible}>
              {t(visible ? "apikey.hide" : "apikey.show")}
            </button>
          </div>
          <div class="actions">
            <button type="submit" class="button button-primary" disabled={busy !== null || loading}>
              {t(busy === "save" ? "apikey.saving" : present ? "apikey.replace" : "apikey.save")}
            </button>
            {present && (
              <button
                type="button"
                class="button button-danger"
                disabled={busy !== null}
                onClick={() => setConfirmDelete(true)}
              >
                {t(busy === "delete" ? "apikey.deleting" : "apikey.delete")}
              </button>
            )}
          </div>
        </form>
        {errorKey && (
          <p class="notice notice-error" role="alert">
            {t(errorKey)}
          </p>
        )}
      </section>
      <section class="card">
        <h3>{t("apikey.explainer.usage.heading")}</h3>
        <ul>
          <li>{t("apikey.explainer.usage.agentFiles")}</li>
          <li>{t("apikey.explainer.usage.catalog")}</li>
        </ul>
        <p class="label">{t("apikey.storage.label")}</p>
        {(loading || paths?.credentials_path) && (
          <p class="mono path">{paths?.credentials_path ?? t("apikey.path.loading")}</p>
        )}
        <p class="muted">{t("apikey.explainer.storage.note")}</p>
      </section>
      {confirmDelete && (
        <ConfirmDialog
          title={t("apikey.deleteConfirm.title")}
          description={t("apikey.deleteConfirm.description")}
          cancelLabel={t("apikey.deleteConfirm.cancel")}
          confirmLabel={t("apikey.deleteConfirm.confirm")}
          danger
          busy={busy === "delete"}
          onCancel={() => busy === null && setConfirmDelete(false)}
          onConfirm={remove}
        />
      )}
    </div>
  );
}
