import { test } from "node:test";
import assert from "node:assert/strict";
import { lookup, TABLES, type Table } from "../../src/i18n";
import { parseLanguage, parseSidebarCollapsed, parseTheme } from "../../src/settings";

const tables: Record<"zh-CN" | "en", Table> = {
  "zh-CN": { both: "中文 {code}", zhOnly: "只有中文", twice: "{n}/{n} {m}", proto: "{toString} {constructor}" },
  en: { both: "English {code}", twice: "{n} of {n} {m}", proto: "{toString} {constructor}" },
};

test("text lookup: current table, then Chinese, then the key; own parameters only", () => {
  const inherited = Object.create({ code: "from prototype" }) as Record<string, unknown>;
  const cases: [string, "zh-CN" | "en", string, Record<string, unknown> | undefined, string][] = [
    ["English value", "en", "both", { code: "E1" }, "English E1"],
    ["Chinese value", "zh-CN", "both", { code: "E1" }, "中文 E1"],
    ["missing in en falls back to zh", "en", "zhOnly", undefined, "只有中文"],
    ["missing in both shows the key", "en", "no.such.key", undefined, "no.such.key"],
    ["missing in both, zh", "zh-CN", "no.such.key", { code: 1 }, "no.such.key"],
    ["{code} without parameters stays", "en", "both", undefined, "English {code}"],
    ["{code} with other parameters stays", "en", "both", { other: 1 }, "English {code}"],
    ["inherited parameter is not used", "en", "both", inherited, "English {code}"],
    ["Object.prototype names are not parameters", "en", "proto", {}, "{toString} {constructor}"],
    ["every occurrence replaced, numbers as text", "en", "twice", { n: 0, m: "x" }, "0 of 0 x"],
    ["key named like a prototype property", "en", "toString", undefined, "toString"],
  ];
  for (const [name, language, key, params, expected] of cases) {
    assert.equal(lookup(tables, language, key, params), expected, name);
  }
});

test("the shipped tables: telling rows in both languages", () => {
  assert.equal(lookup(TABLES, "en", "identity.confirm", { code: "AB-12" }).includes("AB-12"), true);
  assert.equal(lookup(TABLES, "zh-CN", "identity.title"), "HalverineRouter 身份认证");
  assert.equal(lookup(TABLES, "en", "identity.title"), "HalverineRouter authentication");
  assert.equal(lookup(TABLES, "en", "agents.panel.operationFailed"), "Operation failed ({code}).");
});

test("stored settings: only the exact texts count", () => {
  const languages: [string | null, string][] = [["en", "en"], ["zh-CN", "zh-CN"], ["EN", "zh-CN"], [" en", "zh-CN"], ["fr", "zh-CN"], [null, "zh-CN"]];
  for (const [stored, expected] of languages) assert.equal(parseLanguage(stored), expected, String(stored));
  const themes: [string | null, string][] = [["warm", "warm"], ["light", "light"], ["dark", "dark"], ["blue", "warm"], ["Dark", "warm"], ["", "warm"], [null, "warm"]];
  for (const [stored, expected] of themes) assert.equal(parseTheme(stored), expected, String(stored));
  const sidebar: [string | null, boolean][] = [["1", true], ["0", false], ["true", false], ["01", false], [null, false]];
  for (const [stored, expected] of sidebar) assert.equal(parseSidebarCollapsed(stored), expected, String(stored));
});
