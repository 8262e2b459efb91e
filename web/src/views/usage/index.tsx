// The usage view: requests, tokens and cost of the saved key for a period, its limits and the
// per-model table.
import { useEffect, useRef, useState } from "preact/hooks";
import { client, errorCode } from "../../client";
import { useFrame } from "../../frame/context";
import { t, useLanguage } from "../../i18n";
import { mediumDateTime } from "../apiKeys/apiKeys.logic";
import { useMounted } from "../shared";
import {
  CALENDAR_PERIODS,
  chooseSort,
  DEFAULT_PERIOD,
  DEFAULT_SORT,
  formatCount,
  formatTokens,
  formatUsd,
  isEmptyUsage,
  keptQuotas,
  modelPage,
  quotaCard,
  ROLLING_PERIODS,
  tokensOf,
  usageErrorKey,
  USAGE_TIME_ZONE,
  type APIKeyUsage,
  type Metric,
  type ProviderQuota,
  type QuotaCard,
} from "./usage.logic";

type KeyState = "loading" | "present" | "absent" | "error";
// Periods of a provider's limit that have a text of their own; any other is shown as sent.
const QUOTA_PERIODS = ["day", "week", "month"];

export function UsageView() {
  const language = useLanguage();
  const frame = useFrame();
  const mounted = useMounted();
  const [keyState, setKeyState] = useState<KeyState>("loading");
  const [period, setPeriod] = useState(DEFAULT_PERIOD);
  const [usage, setUsage] = useState<APIKeyUsage | null>(null);
  const [quotas, setQuotas] = useState<ProviderQuota[]>([]);
  const [loading, setLoading] = useState(false);
  const [errorKey, setErrorKey] = useState<string | null>(null);
  const sequence = useRef(0);

  const load = (p: string, keep: boolean) => {
    const n = ++sequence.current;
    setLoading(true);
    setErrorKey(null);
    if (!keep) setUsage(null);
    client.apikeyUsage(p).then(
      (reply) => {
        if (!mounted.current || n !== sequence.current) return;
        const u = reply as APIKeyUsage;
        setUsage(u);
        setQuotas((previous) => keptQuotas(previous, u));
        setLoading(false);
      },
      (error) => {
        if (!mounted.current || n !== sequence.current) return;
        setErrorKey(usageErrorKey(errorCode(error)));
        setLoading(false);
      },
    );
  };

  useEffect(() => {
    client.getCredential().then(
      (s) => {
        if (!mounted.current) return;
        const present = (s as { present?: boolean }).present === true;
        setKeyState(present ? "present" : "absent");
        if (present) load(DEFAULT_PERIOD, false);
      },
      () => mounted.current && setKeyState("error"),
    );
  }, []);

  const choosePeriod = (p: string) => {
    if (p === period) return;
    setPeriod(p);
    load(p, false);
  };

  return (
    <div class="view-body view-usage">
      <section class="card">
        <p class="overline">{t("apikey.usage.overline")}</p>
        <p class="muted">{t("apikey.usage.note")}</p>
        {keyState === "loading" && <p role="status">{t("apikey.usage.loading")}</p>}
        {keyState === "error" && (
          <p class="notice notice-error" role="alert">
            {t("apikey.usage.error.load")}
          </p>
        )}
        {keyState === "absent" && (
          <div class="empty">
            <p>{t("apikey.usage.needKey")}</p>
            <button type="button" class="button button-primary" onClick={() => frame.navigate("api-keys")}>
              {t("nav.apiKeys")}
            </button>
          </div>
        )}
        {keyState === "present" && (
          <div class="usage-controls">
            <PeriodGroup label="apikey.usage.periodGroup.rolling" periods={ROLLING_PERIODS} current={period} onChoose={choosePeriod} />
            <PeriodGroup label="apikey.usage.periodGroup.calendar" periods={CALENDAR_PERIODS} current={period} onChoose={choosePeriod} />
            <button type="button" class="button" disabled={loading} onClick={() => load(period, true)}>
              {t(loading ? "apikey.usage.refreshing" : "apikey.usage.refresh")}
            </button>
          </div>
        )}
      </section>
      {keyState === "present" && (
        <UsageBody usage={usage} quotas={quotas} loading={loading} errorKey={errorKey} language={language} />
      )}
    </div>
  );
}

function PeriodGroup(props: { label: string; periods: readonly string[]; current: string; onChoose: (p: string) => void }) {
  return (
    <div class="segmented" role="group" aria-label={t(props.label)}>
      {props.periods.map((p) => (
        <button
          key={p}
          type="button"
          class={p === props.current ? "segment segment-active" : "segment"}
          aria-pressed={p === props.current}
          onClick={() => props.onChoose(p)}
        >
          {t(`apikey.usage.period.${p}`)}
        </button>
      ))}
    </div>
  );
}

function UsageBody(props: {
  usage: APIKeyUsage | null;
  quotas: ProviderQuota[];
  loading: boolean;
  errorKey: string | null;
  language: string;
}) {
  const { usage, quotas, language } = props;
  const cards: QuotaCard[] =
    quotas.length > 0 ? quotas.map((q) => quotaCard(q, language)) : usage?.quota ? [quotaCard(usage.quota, language)] : [];
  return (
    <>
      {props.errorKey && (
        <p class="notice notice-error card" role="alert">
          {t(props.errorKey)}
        </p>
      )}
      {!usage && props.loading && (
        <p class="card" role="status">
          {t("apikey.usage.loading")}
        </p>
      )}
      {usage && (
        <section class="card">
          {usage.as_of && (
            <p class="muted">
              {t("apikey.usage.asOf")} {mediumDateTime(usage.as_of, language, USAGE_TIME_ZONE)}
            </p>
          )}
          {isEmptyUsage(usage) ? (
            <p class="empty">{t("apikey.usage.empty")}</p>
          ) : (
            <dl class="metrics">
              <div>
                <dt>{t("apikey.usage.metric.requests")}</dt>
                <dd>{formatCount(usage.summary.requests, language)}</dd>
              </div>
              <div>
                <dt>{t("apikey.usage.metric.tokens")}</dt>
                <dd>{formatTokens(tokensOf(usage.summary), language)}</dd>
                <dd class="muted">
                  {t("apikey.usage.metric.prompt")} {formatCount(usage.summary.prompt_tokens, language)} ·{" "}
                  {t("apikey.usage.metric.completion")} {formatCount(usage.summary.completion_tokens, language)}
                </dd>
              </div>
              <div>
                <dt>{t("apikey.usage.metric.cost")}</dt>
                <dd>{formatUsd(usage.summary.cost, language)}</dd>
              </div>
            </dl>
          )}
        </section>
      )}
      {cards.length > 0 && (
        <section class="card">
          <h3>{t(quotas.length > 0 ? "apikey.usage.quotas.heading" : "apikey.usage.quota.heading")}</h3>
          {quotas.length > 0 && <p class="muted">{t("apikey.usage.quotas.note")}</p>}
          <div class="quota-cards">
            {cards.map((card, i) => (
              <QuotaView key={i} card={card} language={language} />
            ))}
          </div>
        </section>
      )}
      {usage && usage.by_model.length > 0 && <ModelTable usage={usage} language={language} />}
    </>
  );
}

function QuotaView({ card, language }: { card: QuotaCard; language: string }) {
  const provider = card.provider === "*" ? t("apikey.usage.quotas.provider.all") : card.provider;
  return (
    <article class={`quota tone-${card.tone}`}>
      <h4>
        {provider ?? t("apikey.usage.quota.heading")}
        {card.period && ` · ${QUOTA_PERIODS.includes(card.period) ? t(`apikey.usage.quotas.period.${card.period}`) : card.period}`}
      </h4>
      <p class="mono">
        {card.used} / {card.limit ?? t("apikey.usage.quota.unlimited")}
      </p>
      {card.remaining !== null && (
        <p>
          {t("apikey.usage.quota.remaining")} {card.remaining}
        </p>
      )}
      {card.percent !== null && (
        <div
          class="bar"
          role="progressbar"
          aria-label={provider ?? t("apikey.usage.quota.heading")}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(card.percent)}
        >
          <span style={{ width: `${card.percent}%` }} />
        </div>
      )}
      {card.resetsAt && (
        <p class="muted">
          {t("apikey.usage.quota.resets")} {mediumDateTime(card.resetsAt, language, USAGE_TIME_ZONE)}
        </p>
      )}
    </article>
  );
}

function ModelTable({ usage, language }: { usage: APIKeyUsage; language: string }) {
  const [sort, setSort] = useState(DEFAULT_SORT);
  const [page, setPage] = useState(1);
  const [selected, setSelected] = useState<Set<string> | null>(null);
  const models = usage.by_model.map((m) => m.model);
  const modelKey = models.join("\u0000");
  useEffect(() => {
    setSelected(null);
    setPage(1);
  }, [modelKey]);
  const shown = modelPage(usage.by_model, sort, selected, page);
  const toggle = (model: string) => {
    const next = new Set(selected ?? models);
    if (next.has(model)) next.delete(model);
    else next.add(model);
    setSelected(next.size === models.length ? null : next);
    setPage(1);
  };
  const header = (metric: Metric) => (
    <th scope="col" aria-sort={sort.metric === metric ? (sort.descending ? "descending" : "ascending") : "none"}>
      <button
        type="button"
        class="sort"
        onClick={() => {
          setSort(chooseSort(sort, metric));
          setPage(1);
        }}
      >
        {t(`apikey.usage.metric.${metric}`)}
      </button>
    </th>
  );
  return (
    <section class="card">
      <h3>{t("apikey.usage.models.heading")}</h3>
      <fieldset class="model-filter">
        <legend>{t("apikey.usage.filter.label")}</legend>
        <label>
          <input type="checkbox" checked={selected === null} onChange={() => setSelected(null)} />{" "}
          {t("apikey.usage.filter.all")}
        </label>
        {models.map((m) => (
          <label key={m}>
            <input type="checkbox" checked={selected === null || selected.has(m)} onChange={() => toggle(m)} /> {m}
          </label>
        ))}
        <p class="muted">
          {selected !== null && selected.size === 0
            ? t("apikey.usage.filter.empty")
            : t("apikey.usage.filter.summary", { count: selected?.size ?? models.length, total: models.length })}
        </p>
      </fieldset>
      <div class="table-scroll" data-scroll-x role="region" tabIndex={0} aria-label={t("apikey.usage.models.heading")}>
        <table class="models">
          <thead>
            <tr>
              <th scope="col">{t("apikey.usage.models.model")}</th>
              {header("requests")}
              {header("tokens")}
              {header("cost")}
            </tr>
          </thead>
          <tbody>
            {shown.rows.map((r) => (
              <tr key={r.model}>
                <td class="mono">{r.model}</td>
                <td>{formatCount(r.requests, language)}</td>
                <td>{formatTokens(tokensOf(r), language)}</td>
                <td>{formatUsd(r.cost, language)}</td>
              </tr>
            ))}
            {Array.from({ length: shown.fillers }, (_, i) => (
              <tr key={`filler-${i}`} class="filler" aria-hidden="true">
                <td colSpan={4}>&nbsp;</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <nav class="pagination" aria-label={t("apikey.usage.pagination.label")}>
        <button type="button" class="button" disabled={shown.page <= 1} onClick={() => setPage(shown.page - 1)}>
          {t("apikey.usage.pagination.prev")}
        </button>
        <span>{t("apikey.usage.pagination.summary", { page: shown.page, total: shown.total })}</span>
        <button type="button" class="button" disabled={shown.page >= shown.total} onClick={() => setPage(shown.page + 1)}>
          {t("apikey.usage.pagination.next")}
        </button>
      </nav>
    </section>
  );
}
