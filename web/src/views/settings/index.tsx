// The settings view: launch at login, language, theme, versions and updates, release history,
// locations and the preparation for uninstalling.
import { useEffect, useRef, useState } from "preact/hooks";
import { client, errorCode, type Language } from "../../client";
import { useFrame, type UpdateCheckState } from "../../frame/context";
import { setLanguage, t, useLanguage } from "../../i18n";
import { redact } from "../../lib/redact";
import { readTheme, setTheme } from "../../settings";
import { ConfirmDialog } from "../../ui/Dialog";
import { useMounted } from "../shared";
import { ReleaseHistory } from "./ReleaseHistory";
import {
  datePart,
  installErrorKey,
  notesFor,
  progressPercent,
  renderNotes,
  THEMES,
  themeForKey,
  updateStatusKey,
  type Theme,
  type UpdateCheckResult,
  type UpdateStatus,
} from "./settings.logic";

interface Versions {
  version?: string;
  external_router?: { owner?: string; version?: string };
}
interface Paths {
  data_dir?: string;
  log_directory?: string;
  can_prepare_for_uninstall?: boolean;
}

function updateStatus(u: UpdateCheckState, result: UpdateCheckResult | null): UpdateStatus {
  if (u.checking) return "checking";
  if (result?.available && result.update) return "available";
  if (u.failed) return "error";
  if (result) return "current";
  return "unavailable";
}

export function SettingsView() {
  const language = useLanguage();
  const frame = useFrame();
  const mounted = useMounted();
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [autostartBusy, setAutostartBusy] = useState(false);
  const [versions, setVersions] = useState<Versions | null>(null);
  const [paths, setPaths] = useState<Paths | null>(null);
  const [message, setMessage] = useState<{ key: string; error: boolean } | null>(null);
  const [theme, setThemeState] = useState<Theme>(readTheme);
  const [confirm, setConfirm] = useState<"install" | "prepare" | null>(null);
  const [install, setInstall] = useState<
    { phase: "idle" } | { phase: "downloading"; downloaded: number; total?: number } | { phase: "restarting" }
  >({ phase: "idle" });
  const [installError, setInstallError] = useState<string | null>(null);
  const [preparing, setPreparing] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const radios = useRef<(HTMLButtonElement | null)[]>([]);

  useEffect(() => {
    let autostartFailed = false;
    let otherFailed = false;
    Promise.all([
      client.autostartGet().then(
        (reply) => {
          if (mounted.current) setAutostart(reply.enabled === true);
          if (typeof reply.diagnostic === "string" && reply.diagnostic !== "") autostartFailed = true;
        },
        () => {
          autostartFailed = true;
          if (mounted.current) setAutostart(false);
        },
      ),
      client.componentVersions().then(
        (v) => mounted.current && setVersions(v as Versions),
        () => (otherFailed = true),
      ),
      client.desktopPaths().then(
        (p) => mounted.current && setPaths(p as Paths),
        () => (otherFailed = true),
      ),
    ]).then(() => {
      if (!mounted.current) return;
      if (autostartFailed) setMessage({ key: "settings.error.autostartInit", error: true });
      else if (otherFailed) setMessage({ key: "settings.error.load", error: true });
    });
  }, []);

  const toggleAutostart = async () => {
    if (autostart === null || autostartBusy) return;
    setAutostartBusy(true);
    try {
      const on = await client.autostartSet(!autostart);
      if (!mounted.current) return;
      setAutostart(on === true);
      setMessage({ key: "settings.autostartChanged", error: false });
    } catch {
      if (mounted.current) setMessage({ key: "settings.error.autostart", error: true });
    } finally {
      if (mounted.current) setAutostartBusy(false);
    }
  };

  const chooseTheme = (next: Theme, focus: boolean) => {
    setTheme(next);
    setThemeState(next);
    if (focus) radios.current[THEMES.indexOf(next)]?.focus();
  };

  const result = frame.update.result;
  const status = updateStatus(frame.update, result);
  const available = status === "available" && result?.update ? result.update : null;
  const notes = available ? notesFor(available.notes ?? "", language) : "";
  const inProgress = install.phase !== "idle";

  const runInstall = async () => {
    if (!available) return;
    setConfirm(null);
    setInstallError(null);
    setInstall({ phase: "downloading", downloaded: 0 });
    let stop: (() => void) | null = null;
    try {
      stop = await client.onUpdateProgress((p) => {
        if (!mounted.current) return;
        setInstall((s) =>
          s.phase === "downloading" ? { phase: "downloading", downloaded: p.downloaded, total: p.total ?? undefined } : s,
        );
      });
      await client.updateInstall(available.version);
      if (mounted.current) setInstall({ phase: "restarting" });
    } catch (error) {
      if (!mounted.current) return;
      setInstall({ phase: "idle" });
      const code = errorCode(error);
      setInstallError(t(installErrorKey(code), { code: redact(code ?? "UNKNOWN") }));
    } finally {
      stop?.();
    }
  };

  const prepare = async () => {
    setPreparing(true);
    try {
      await client.prepareForUninstall();
      if (mounted.current) setConfirm(null);
    } catch {
      if (!mounted.current) return;
      setConfirm(null);
      setPreparing(false);
      setMessage({ key: "settings.error.uninstall", error: true });
    }
  };

  const appVersion = versions?.version;
  const unavailable = t("settings.unavailable");
  return (
    <div class="view-body view-settings">
      <section class="card">
        <p class="overline">{t("settings.overline")}</p>
        <h2>{t("settings.heading")}</h2>
        {message && (
          <p class={message.error ? "notice notice-error" : "notice"} role={message.error ? "alert" : "status"}>
            {t(message.key)}
          </p>
        )}
      </section>

      <section class="card">
        <h3>{t("settings.general")}</h3>
        <div class="setting-row">
          <div>
            <p class="label" id="settings-autostart-label">
              {t("settings.autostart")}
            </p>
            <p class="muted" id="settings-autostart-description">
              {t("settings.autostartDescription")}
            </p>
          </div>
          <button
            type="button"
            role="switch"
            class={autostart ? "switch switch-on" : "switch"}
            aria-checked={autostart === true}
            aria-labelledby="settings-autostart-label"
            aria-describedby="settings-autostart-description"
            disabled={autostart === null || autostartBusy}
            onClick={toggleAutostart}
          >
            <span aria-hidden="true">{t(autostart ? "settings.on" : "settings.off")}</span>
          </button>
        </div>
        <div class="setting-row">
          <div>
            <label class="label" for="settings-language">
              {t("settings.language")}
            </label>
            <p class="muted">{t("settings.languageDescription")}</p>
          </div>
          <select
            id="settings-language"
            class="input"
            value={language}
            onChange={(e) => setLanguage((e.target as HTMLSelectElement).value as Language)}
          >
            <option value="zh-CN">{t("settings.chinese")}</option>
            <option value="en">{t("settings.english")}</option>
          </select>
        </div>
        <div class="setting-row">
          <div>
            <p class="label" id="settings-theme-label">
              {t("settings.theme")}
            </p>
            <p class="muted">{t("settings.themeDescription")}</p>
          </div>
          <div class="radios" role="radiogroup" aria-labelledby="settings-theme-label">
            {THEMES.map((name, i) => (
              <button
                key={name}
                ref={(el) => {
                  radios.current[i] = el;
                }}
                type="button"
                role="radio"
                class={name === theme ? "radio radio-checked" : "radio"}
                aria-checked={name === theme}
                tabIndex={name === theme ? 0 : -1}
                onClick={() => chooseTheme(name, false)}
                onKeyDown={(e) => {
                  const next = themeForKey(theme, e.key);
                  if (next === null) return;
                  e.preventDefault();
                  chooseTheme(next, true);
                }}
              >
                {t(`settings.theme.${name}`)}
              </button>
            ))}
          </div>
        </div>
      </section>

      <section class="card">
        <h3>{t("settings.components")}</h3>
        <dl class="facts">
          <div>
            <dt>
              {t("settings.appVersion")} <span class="tag">APP</span>
            </dt>
            <dd class={appVersion ? "mono" : undefined}>{appVersion ?? unavailable}</dd>
          </div>
          {versions?.external_router && (
            <div>
              <dt>
                {t("settings.externalRouter")} <span class="tag">EXT</span>
              </dt>
              <dd class={versions.external_router.version ? "mono" : undefined}>
                {versions.external_router.version ?? unavailable}
              </dd>
            </div>
          )}
        </dl>
        <p role="status">{t(updateStatusKey(status))}</p>
        <div class="actions">
          <button
            type="button"
            class="button"
            disabled={frame.update.checking || inProgress}
            onClick={frame.recheckUpdate}
          >
            {t("update.checkAction")}
          </button>
          <button type="button" class="button" onClick={() => setHistoryOpen(true)}>
            {t("update.historyAction")}
          </button>
        </div>
        {available && (
          <div class="update">
            <dl class="facts">
              <div>
                <dt>{t("update.currentVersion")}</dt>
                <dd class="mono">{result?.current_version || appVersion || unavailable}</dd>
              </div>
              <div>
                <dt>{t("update.latestVersion")}</dt>
                <dd class="mono">{available.version}</dd>
              </div>
              {available.published_at && (
                <div>
                  <dt>{t("update.publishedAt")}</dt>
                  <dd>{datePart(available.published_at)}</dd>
                </div>
              )}
            </dl>
            <p class="label">{t("update.releaseNotes")}</p>
            {notes ? (
              <div class="markdown" dangerouslySetInnerHTML={{ __html: renderNotes(notes) }} />
            ) : (
              <p class="muted">{t("update.releaseNotesMissing")}</p>
            )}
            {install.phase === "downloading" && (
              <div class="progress">
                <p>{t("update.downloadProgress")}</p>
                <ProgressBar downloaded={install.downloaded} total={install.total} />
              </div>
            )}
            {install.phase === "restarting" && <p role="status">{t("update.restarting")}</p>}
            <button
              type="button"
              class="button button-primary"
              disabled={inProgress || frame.update.checking}
              onClick={() => setConfirm("install")}
            >
              {t(install.phase === "downloading" ? "update.installing" : "update.installAction")}
            </button>
          </div>
        )}
        {installError && (
          <p class="notice notice-error" role="alert">
            {installError}
          </p>
        )}
      </section>

      <section class="card">
        <h3>{t("settings.locations")}</h3>
        <dl class="facts">
          <div>
            <dt>{t("settings.dataLocation")}</dt>
            <dd class={paths?.data_dir ? "mono path" : undefined}>{paths?.data_dir ?? unavailable}</dd>
          </div>
          <div>
            <dt>{t("settings.logLocation")}</dt>
            <dd class={paths?.log_directory ? "mono path" : undefined}>{paths?.log_directory ?? unavailable}</dd>
          </div>
        </dl>
      </section>

      {paths?.can_prepare_for_uninstall === true && (
        <section class="card danger-zone">
          <h3>{t("settings.prepareTitle")}</h3>
          <p class="muted">{t("settings.prepareDescription")}</p>
          <button type="button" class="button button-danger" disabled={preparing} onClick={() => setConfirm("prepare")}>
            {t("settings.prepareAction")}
          </button>
        </section>
      )}

      {confirm === "install" && available && (
        <ConfirmDialog
          title={t("update.installConfirmTitle")}
          description={
            <div>
              <p>{t("update.installConfirm", { version: available.version })}</p>
              {notes && <div class="markdown" dangerouslySetInnerHTML={{ __html: renderNotes(notes) }} />}
            </div>
          }
          cancelLabel={t("dialog.cancel")}
          confirmLabel={t("update.installConfirmAction")}
          onCancel={() => setConfirm(null)}
          onConfirm={runInstall}
        />
      )}
      {confirm === "prepare" && (
        <ConfirmDialog
          title={t("settings.prepareConfirmTitle")}
          description={t("settings.prepareConfirm")}
          cancelLabel={t("dialog.cancel")}
          confirmLabel={t("settings.prepareConfirmAction")}
          danger
          busy={preparing}
          onCancel={() => !preparing && setConfirm(null)}
          onConfirm={prepare}
        />
      )}
      {historyOpen && <ReleaseHistory check={result} language={language} onClose={() => setHistoryOpen(false)} />}
    </div>
  );
}

function ProgressBar({ downloaded, total }: { downloaded: number; total?: number }) {
  const percent = progressPercent(downloaded, total);
  const text =
    percent === null
      ? t("update.progressUnknown", { downloaded })
      : t("update.progressKnown", { downloaded, total: total! });
  return (
    <div>
      <div
        class={percent === null ? "bar bar-indeterminate" : "bar"}
        role="progressbar"
        aria-label={t("update.downloadProgress")}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent === null ? undefined : Math.round(percent)}
      >
        <span style={{ width: percent === null ? "30%" : `${percent}%` }} />
      </div>
      <p>{text}</p>
    </div>
  );
}
