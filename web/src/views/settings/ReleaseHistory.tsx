// The release history: the page's own changelog in the current language, with an available
// update it does not list yet put first.
import { useEffect, useRef, useState } from "preact/hooks";
import { client } from "../../client";
import { t } from "../../i18n";
import { useModalFocus } from "../../ui/Dialog";
import { changelogDocument } from "../../changelog";
import { parseChangelog, releaseHistory, renderNotes, type UpdateCheckResult } from "./settings.logic";

export function ReleaseHistory(props: { check: UpdateCheckResult | null; language: string; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [selected, setSelected] = useState(0);
  const [openFailed, setOpenFailed] = useState(false);
  const close = useRef<HTMLButtonElement>(null);
  useModalFocus(box, props.onClose);
  useEffect(() => close.current?.focus(), []);
  const doc = changelogDocument(props.language);
  const entries = releaseHistory(parseChangelog(doc), props.check, props.language);
  const entry = entries[selected] ?? entries[0];
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div ref={box} class="dialog dialog-wide" role="dialog" aria-modal="true" aria-labelledby="release-history-title">
        <h2 id="release-history-title" class="dialog-title">
          {t("update.historyAction")}
        </h2>
        {entries.length === 0 ? (
          <p>{t("update.historyEmpty")}</p>
        ) : (
          <div class="history">
            <ul class="history-list">
              {entries.map((e, i) => (
                <li key={e.version}>
                  <button
                    type="button"
                    class={i === selected ? "history-item history-item-current" : "history-item"}
                    aria-current={i === selected ? "true" : undefined}
                    onClick={() => setSelected(i)}
                  >
                    <span class="mono">v{e.version}</span> <span class="muted">{e.date}</span>
                  </button>
                </li>
              ))}
            </ul>
            {entry && <div class="markdown" dangerouslySetInnerHTML={{ __html: renderNotes(entry.body) }} />}
          </div>
        )}
        {openFailed && (
          <p class="notice notice-error" role="alert">
            {t("update.githubOpenFailed")}
          </p>
        )}
        <div class="dialog-actions">
          <button
            type="button"
            class="button"
            onClick={() => client.openGithubReleases().then(() => setOpenFailed(false), () => setOpenFailed(true))}
          >
            {t("update.viewOnGitHub")}
          </button>
          <button ref={close} type="button" class="button button-primary" onClick={props.onClose}>
            {t("update.historyClose")}
          </button>
        </div>
      </div>
    </div>
  );
}
