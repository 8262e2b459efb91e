import { test } from "node:test";
import assert from "node:assert/strict";
import { acceptKey, credentialErrorKey } from "../../src/views/apiKeys/apiKeys.logic";
import {
  chooseSort,
  DEFAULT_SORT,
  formatTokens,
  formatUsd,
  isEmptyUsage,
  keptQuotas,
  modelPage,
  quotaCard,
  usageErrorKey,
  type APIKeyUsage,
  type ModelUsage,
} from "../../src/views/usage/usage.logic";
import { keepRecord, lineNumber, recordLine } from "../../src/views/logs/logs.logic";

test("keys: trimmed, non-empty and at most 16 KiB in UTF-8", () => {
  assert.equal(acceptKey("  sk-abc \n"), "sk-abc");
  assert.equal(acceptKey(" \t"), null);
  assert.equal(acceptKey("a".repeat(16_384)), "a".repeat(16_384));
  assert.equal(acceptKey("a".repeat(16_385)), null);
  // 5,462 three-byte characters are 16,386 bytes though only 5,462 code units.
  assert.equal(acceptKey("密".repeat(5_462)), null);
  assert.equal(acceptKey("密".repeat(5_461)), "密".repeat(5_461));
});

test("credential and usage errors map to their texts", () => {
  const table: [string | undefined, string, string][] = [
    ["CREDENTIAL_INVALID", "apikey.error.invalid", "apikey.error.invalid"],
    ["CREDENTIAL_IO_ERROR", "apikey.error.io", "apikey.error.io"],
    ["CREDENTIAL_LOCK_TIMEOUT", "apikey.error.lock", "apikey.error.lock"],
    ["USAGE_UNAVAILABLE", "apikey.error.load", "apikey.usage.error.unavailable"],
    ["MODEL_AUTH_FAILED", "apikey.error.load", "apikey.usage.error.auth"],
    ["USAGE_RESPONSE_INVALID", "apikey.error.load", "apikey.usage.error.invalid"],
    ["USAGE_REQUEST_FAILED", "apikey.error.load", "apikey.usage.error.request"],
    ["MODEL_CATALOG_STALE", "apikey.error.load", "apikey.usage.error.router"],
    ["ROUTER_NOT_READY", "apikey.error.load", "apikey.usage.error.router"],
    [undefined, "apikey.error.load", "apikey.usage.error.load"],
  ];
  for (const [code, key, usage] of table) {
    assert.equal(credentialErrorKey(code), key, String(code));
    assert.equal(usageErrorKey(code), usage, String(code));
  }
});

test("usage numbers: grouped tokens with millions, dollars with 2 to 4 decimals", () => {
  const table: [number, string, string][] = [
    [0, "en", "0"],
    [999_999, "en", "999,999"],
    [1_000_000, "en", "1,000,000 (1.0M)"],
    [1_250_000, "en", "1,250,000 (1.3M)"],
    [12_345_678, "zh-CN", "12,345,678 (12.3M)"],
  ];
  for (const [n, locale, want] of table) assert.equal(formatTokens(n, locale), want);
  assert.equal(formatUsd(0, "en"), "$0.00");
  assert.equal(formatUsd(1.5, "en"), "$1.50");
  assert.equal(formatUsd(0.00123, "en"), "$0.0012");
  assert.equal(formatUsd(1234.56789, "en"), "$1,234.5679");
});

test("quota cards: amounts, remaining never below zero, bounded bar and tone", () => {
  const table: [number, number | null, string | null, number | null, string][] = [
    [3, 10, "$7.00", 30, "healthy"],
    [3.01, 10, "$6.99", 30.1, "warning"],
    [7, 10, "$3.00", 70, "warning"],
    [7.5, 10, "$2.50", 75, "danger"],
    [12, 10, "$0.00", 100, "danger"],
    [5, 0, "$0.00", null, "healthy"],
    [5, null, null, null, "healthy"],
  ];
  for (const [used, limit, remaining, percent, tone] of table) {
    const c = quotaCard({ used, limit }, "en");
    assert.equal(c.remaining, remaining, `${used}/${limit}`);
    assert.ok(c.percent === percent || Math.abs(c.percent! - percent!) < 1e-9, `${used}/${limit}`);
    assert.equal(c.tone, tone, `${used}/${limit}`);
  }
  assert.equal(quotaCard({ used: 5, limit: null }, "en").limit, null);
});

const usage = (over: Partial<APIKeyUsage> = {}): APIKeyUsage => ({
  period: "7d",
  summary: { requests: 0, prompt_tokens: 0, completion_tokens: 0, cost: 0 },
  by_model: [],
  ...over,
});

test("a reply without quotas keeps the previous limits; all zero without models is empty", () => {
  const q = [{ provider: "*", period: "day", used: 1, limit: 2, unit: "usd", resets_at: "" }];
  assert.equal(keptQuotas([], usage({ quotas: q })), q);
  assert.equal(keptQuotas(q, usage()), q);
  assert.equal(keptQuotas(q, usage({ quotas: [] })), q);
  assert.equal(isEmptyUsage(usage()), true);
  assert.equal(isEmptyUsage(usage({ summary: { requests: 0, prompt_tokens: 0, completion_tokens: 0, cost: 0.01 } })), false);
});

test("model table: sorting flips on the same column, pages of ten with fillers, filter", () => {
  const rows: ModelUsage[] = Array.from({ length: 23 }, (_, i) => ({
    model: `m${i}`,
    requests: i,
    prompt_tokens: 100 - i,
    completion_tokens: 0,
    cost: i % 3,
  }));
  let sort = DEFAULT_SORT;
  let page = modelPage(rows, sort, null, 1);
  assert.deepEqual([page.rows[0]!.model, page.total, page.fillers], ["m22", 3, 0]);
  page = modelPage(rows, sort, null, 3);
  assert.deepEqual([page.rows.length, page.fillers], [3, 7]);
  sort = chooseSort(sort, "requests");
  assert.equal(modelPage(rows, sort, null, 1).rows[0]!.model, "m0");
  sort = chooseSort(sort, "tokens");
  assert.deepEqual(sort, { metric: "tokens", descending: true });
  assert.equal(modelPage(rows, sort, null, 1).rows[0]!.model, "m0");
  page = modelPage(rows, DEFAULT_SORT, new Set(["m1", "m5"]), 9);
  assert.deepEqual([page.rows.map((r) => r.model), page.page, page.total], [["m5", "m1"], 1, 1]);
  assert.equal(modelPage([], DEFAULT_SORT, null, 1).fillers, 10);
});

test("application records read as one line, empty parts left out", () => {
  assert.equal(
    recordLine({
      ts: "2026-12-12T22:00:00Z",
      level: "error",
      component: "router",
      event: "router.start_failed",
      code: "",
      stage: "spawn",
      outcome: "failed",
      detail: { port: 19099, owner: "desktop", empty: "" },
    }),
    "2026-12-12T22:00:00Z error router router.start_failed spawn failed port=19099 owner=desktop empty=",
  );
  assert.equal(recordLine({}), "");
  assert.equal(lineNumber(0), "001");
  assert.equal(lineNumber(199), "200");
  const r = { level: "warn", component: "agent" };
  assert.equal(keepRecord(r, { level: "all", component: "all" }), true);
  assert.equal(keepRecord(r, { level: "warn", component: "agent" }), true);
  assert.equal(keepRecord(r, { level: "error", component: "all" }), false);
  assert.equal(keepRecord(r, { level: "all", component: "router" }), false);
});
