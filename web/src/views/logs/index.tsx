// The logs view: the router's recent lines or the application's records, filtered, with the
// log location, a diagnostic summary to copy and the support bundle.
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { client } from "../../client";
import { t, useLanguage } from "../../i18n";
import { redact } from "../../lib/redact";
import { DiagnosticsActions, LabelledSelect, useMounted } from "../shared";
import { COMPONENTS, keepRecord, LEVELS, lineNumber, LOG_LIMIT, recordLine, type AppRecord, type Filters, type Source } from "./logs.logic";

export function LogsView() {
  useLanguage();
  const mounted = useMounted();
  const sourceId = useId();
  const [source, setSource] = useState<Source>("router");
  const [filters, setFilters] = useState<Filters>({ level: "all", component: "all" });
  const [lines, setLines] = useState<string[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [opened, setOpened] = useState<string | null>(null);
  const sequence = useRef(0);

  const read = (s: Source, f: Filters) => {
    const n = ++sequence.current;
    setFailed(false);
    const reply: Promise<string[]> =
      s === "router"
        ? client.routerLogs(LOG_LIMIT)
        : client
            .appLogs(LOG_LIMIT)
            .then((records) =>
              (records as AppRecord[]).filter((r) => keepRecord(r, f)).map((r) => redact(recordLine(r))),
            );
    reply.then(
      (got) => mounted.current && n === sequence.current && setLines(got),
      () => {
        if (!mounted.current || n !== sequence.current) return;
        setLines(null);
        setFailed(true);
      },
    );
  };
  useEffect(() => read(source, filters), []);

  const change = (s: Source, f: Filters) => {
    setSource(s);
    setFilters(f);
    setLines(null);
    read(s, f);
  };
  const open = () =>
    client.openLogLocation().then(
      () => mounted.current && setOpened("logs.opened"),
      () => mounted.current && setOpened("logs.error.open"),
    );

  const appSource = source === "app";
  return (
    <div class="view-body view-logs">
      <section class="card">
        <p class="overline">{t("logs.overline")}</p>
        <div class="log-controls">
          <label for={sourceId}>{t("logs.source")}</label>
          <select id={sourceId} class="input" value={source} onChange={(e) => change((e.target as HTMLSelectElement).value as Source, filters)}>
            <option value="router">{t("logs.source.router")}</option>
            <option value="app">{t("logs.source.app")}</option>
          </select>
          <FilterSelect
            label="logs.filter.level"
            textPrefix="logs.level"
            values={LEVELS}
            value={filters.level}
            disabled={!appSource}
            onChange={(level) => change(source, { ...filters, level })}
          />
          <FilterSelect
            label="logs.filter.component"
            textPrefix="logs.component"
            values={COMPONENTS}
            value={filters.component}
            disabled={!appSource}
            onChange={(component) => change(source, { ...filters, component })}
          />
          <button type="button" class="button" onClick={() => read(source, filters)}>
            {t("logs.refresh")}
          </button>
        </div>
        <DiagnosticsActions
          copyLabel="logs.copyDiagnostics"
          copy={async () => {
            try {
              return { text: (await client.diagnosticsCollect()).summary ?? "", key: "logs.copied" };
            } catch {
              return { text: (await client.diagnosticsSnapshot()).summary ?? "", key: "logs.copiedSnapshot" };
            }
          }}
          copyFailedKey="logs.error.copy"
          exportLabel="logs.exportBundle"
        >
          <button type="button" class="button" onClick={open}>
            {t("logs.openLocation")}
          </button>
        </DiagnosticsActions>
        {opened && (
          <p class={opened === "logs.opened" ? "notice" : "notice notice-error"} role="status">
            {t(opened)}
          </p>
        )}
      </section>
      <section class="card">
        <h2 class="log-heading">{t("logs.heading", { count: LOG_LIMIT })}</h2>
        <p class="muted">{t("logs.boundary")}</p>
        {failed ? (
          <p class="notice notice-error" role="alert">
            {t("logs.error.load")}
          </p>
        ) : lines === null ? (
          <p role="status">{t("logs.loading")}</p>
        ) : lines.length === 0 ? (
          <p class="empty">{t(appSource ? "logs.emptyApp" : "logs.empty")}</p>
        ) : (
          <ol class="log-lines mono" tabIndex={0} aria-label={t("logs.heading", { count: LOG_LIMIT })}>
            {lines.map((line, i) => (
              <li key={i}>
                <span class="line-no" aria-hidden="true">
                  {lineNumber(i)}
                </span>
                <span class="line-text">{line}</span>
              </li>
            ))}
          </ol>
        )}
      </section>
    </div>
  );
}

// A filter of the application records: "all" or one of `values`.
function FilterSelect(props: {
  label: string;
  textPrefix: string;
  values: readonly string[];
  value: string;
  disabled: boolean;
  onChange: (value: string) => void;
}) {
  const choices = [
    { value: "all", text: t("logs.filter.all") },
    ...props.values.map((v) => ({ value: v, text: t(`${props.textPrefix}.${v}`) })),
  ];
  return <LabelledSelect label={props.label} value={props.value} disabled={props.disabled} choices={choices} onChange={props.onChange} />;
}
