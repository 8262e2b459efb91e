// The usage view's rules: periods, number formats, the limit cards and the model table.

import { credentialErrorKey } from "../apiKeys/apiKeys.logic";

export const ROLLING_PERIODS = ["1h", "12h", "24h", "7d", "30d"] as const;
export const CALENDAR_PERIODS = ["today", "this_week", "this_month"] as const;
export const DEFAULT_PERIOD = "7d";
export const PAGE_SIZE = 10;
export const USAGE_TIME_ZONE = "Asia/Shanghai";

export interface UsageSummary {
  requests: number;
  prompt_tokens: number;
  completion_tokens: number;
  cost: number;
}
export interface UsageQuota {
  used: number;
  limit?: number | null;
  unit: string;
  resets_at?: string;
}
export interface ProviderQuota {
  provider: string;
  period: string;
  used: number;
  limit: number;
  unit: string;
  resets_at: string;
}
export interface ModelUsage {
  model: string;
  requests: number;
  prompt_tokens: number;
  completion_tokens: number;
  cost: number;
}
export interface APIKeyUsage {
  period: string;
  as_of?: string;
  summary: UsageSummary;
  quota?: UsageQuota | null;
  quotas?: ProviderQuota[];
  by_model: ModelUsage[];
}

export function usageErrorKey(code: string | undefined): string {
  switch (code) {
    case "USAGE_UNAVAILABLE":
      return "apikey.usage.error.unavailable";
    case "USAGE_AUTH_FAILED":
    case "MODEL_AUTH_FAILED":
      return "apikey.usage.error.auth";
    case "USAGE_RESPONSE_INVALID":
      return "apikey.usage.error.invalid";
    case "USAGE_REQUEST_FAILED":
      return "apikey.usage.error.request";
    case "ROUTER_NOT_FOUND":
    case "ROUTER_NOT_READY":
    case "ROUTER_STATE_STALE":
    case "MODEL_DISCOVERY_FAILED":
    case "MODEL_CATALOG_STALE":
      return "apikey.usage.error.router";
    case "CREDENTIAL_INVALID":
    case "CREDENTIAL_IO_ERROR":
    case "CREDENTIAL_LOCK_TIMEOUT":
      return credentialErrorKey(code);
    default:
      return "apikey.usage.error.load";
  }
}

export function formatCount(n: number, locale: string): string {
  return new Intl.NumberFormat(locale).format(n);
}

// Grouped digits, and from one million up the value in millions in parentheses: "1,250,000 (1.3M)".
export function formatTokens(n: number, locale: string): string {
  const grouped = formatCount(n, locale);
  if (n < 1_000_000) return grouped;
  const millions = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(
    n / 1_000_000,
  );
  return `${grouped} (${millions}M)`;
}

export function formatUsd(n: number, locale: string, minDigits = 2, maxDigits = 4): string {
  return new Intl.NumberFormat(locale, {
    style: "currency",
    currency: "USD",
    minimumFractionDigits: minDigits,
    maximumFractionDigits: maxDigits,
  }).format(n);
}

export const tokensOf = (r: { prompt_tokens: number; completion_tokens: number }) =>
  r.prompt_tokens + r.completion_tokens;

export function isEmptyUsage(u: APIKeyUsage): boolean {
  const s = u.summary;
  return s.requests === 0 && tokensOf(s) === 0 && s.cost === 0 && u.by_model.length === 0;
}

// A reply with quotas replaces the kept list; one without keeps the previous list.
export function keptQuotas(previous: ProviderQuota[], reply: APIKeyUsage): ProviderQuota[] {
  return reply.quotas && reply.quotas.length > 0 ? reply.quotas : previous;
}

export type Tone = "danger" | "warning" | "healthy";

export interface QuotaCard {
  provider: string | null; // "*": every provider; null: the single quota
  period: string | null;
  used: string;
  limit: string | null; // null: unlimited
  remaining: string | null;
  percent: number | null;
  tone: Tone;
  resetsAt: string | null;
}

export function quotaCard(
  q: { provider?: string; period?: string; used: number; limit?: number | null; resets_at?: string },
  locale: string,
): QuotaCard {
  const money = (n: number) => formatUsd(n, locale, 2, 2);
  const limit = typeof q.limit === "number" ? q.limit : null;
  const percent = limit !== null && limit > 0 ? Math.min(100, Math.max(0, (q.used / limit) * 100)) : null;
  const tone: Tone = percent === null ? "healthy" : percent > 70 ? "danger" : percent > 30 ? "warning" : "healthy";
  return {
    provider: q.provider ?? null,
    period: q.period ?? null,
    used: money(q.used),
    limit: limit === null ? null : money(limit),
    remaining: limit === null ? null : money(Math.max(0, limit - q.used)),
    percent,
    tone,
    resetsAt: q.resets_at ? q.resets_at : null,
  };
}

// --- model table ----------------------------------------------------------------------------

export type Metric = "requests" | "tokens" | "cost";
export interface SortState {
  metric: Metric;
  descending: boolean;
}
export const DEFAULT_SORT: SortState = { metric: "requests", descending: true };

export function chooseSort(s: SortState, metric: Metric): SortState {
  return metric === s.metric ? { metric, descending: !s.descending } : { metric, descending: true };
}

const metricOf = (m: ModelUsage, metric: Metric) =>
  metric === "tokens" ? tokensOf(m) : metric === "cost" ? m.cost : m.requests;

export function sortModels(rows: readonly ModelUsage[], s: SortState): ModelUsage[] {
  const sign = s.descending ? -1 : 1;
  return rows
    .map((r, i) => [r, i] as const)
    .sort(([a, i], [b, j]) => sign * (metricOf(a, s.metric) - metricOf(b, s.metric)) || i - j)
    .map(([r]) => r);
}

export interface TablePage {
  rows: ModelUsage[];
  fillers: number;
  page: number;
  total: number;
}

// `selected` null means every model.
export function modelPage(
  rows: readonly ModelUsage[],
  sort: SortState,
  selected: ReadonlySet<string> | null,
  page: number,
): TablePage {
  const kept = sortModels(
    selected ? rows.filter((r) => selected.has(r.model)) : rows,
    sort,
  );
  const total = Math.max(1, Math.ceil(kept.length / PAGE_SIZE));
  const p = Math.min(Math.max(1, page), total);
  const shown = kept.slice((p - 1) * PAGE_SIZE, p * PAGE_SIZE);
  return { rows: shown, fillers: PAGE_SIZE - shown.length, page: p, total };
}
