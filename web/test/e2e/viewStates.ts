// Every state of the router, key, usage, logs and settings views, checked on the page and saved
// as a screenshot: the state's texts shown, no raw key or unreplaced placeholder, no horizontal
// overflow, no WCAG 2 A/AA violation.
import { test } from "node:test";
import { canned, checkPage, fail, hold, ok, open } from "./harness";
import type { ReplyTable } from "./mock";
import en from "../../src/i18n/en";
import zhCN from "../../src/i18n/zh-CN";

type Language = "en" | "zh-CN";
const TABLES: Record<Language, Record<string, string>> = { en, "zh-CN": zhCN };

interface State {
  view: string;
  state: "loading" | "empty" | "error" | "success";
  replies: ReplyTable;
  texts: [string, Record<string, unknown>?][];
}

const settingsBase: ReplyTable = {
  autostart_get: ok({ enabled: true, diagnostic: null }),
  component_versions: ok(canned("component_versions")),
};

const STATES: State[] = [
  { view: "router", state: "loading", replies: { poll_snapshot: hold }, texts: [["router.state.notStarted.title"]] },
  { view: "router", state: "empty", replies: { poll_snapshot: ok(canned("poll_snapshot.absent")) }, texts: [["router.state.notStarted.detail"], ["router.health.unavailable"]] },
  {
    view: "router",
    state: "error",
    replies: { poll_snapshot: ok(canned("poll_snapshot.load_error")) },
    texts: [["router.error.load", { code: "MANAGER_UNAVAILABLE / handshake" }], ["router.processStatusLastKnown"]],
  },
  { view: "router", state: "success", replies: {}, texts: [["router.state.healthy.title"], ["router.health.healthy"]] },
  { view: "api-keys", state: "loading", replies: { get_credential: hold }, texts: [["apikey.status.loading"]] },
  { view: "api-keys", state: "empty", replies: { get_credential: ok(canned("credential.absent")) }, texts: [["apikey.status.absent"], ["apikey.save"]] },
  { view: "api-keys", state: "error", replies: { get_credential: fail({ code: "CREDENTIAL_IO_ERROR", message: "x" }) }, texts: [["apikey.error.io"]] },
  { view: "api-keys", state: "success", replies: {}, texts: [["apikey.status.saved"], ["apikey.replace"]] },
  { view: "usage", state: "loading", replies: { apikey_usage: hold }, texts: [["apikey.usage.loading"]] },
  { view: "usage", state: "empty", replies: { apikey_usage: ok(canned("usage.empty")) }, texts: [["apikey.usage.empty"], ["apikey.usage.quota.unlimited"]] },
  { view: "usage", state: "error", replies: { apikey_usage: fail({ code: "USAGE_UNAVAILABLE", message: "x" }) }, texts: [["apikey.usage.error.unavailable"]] },
  { view: "usage", state: "success", replies: { apikey_usage: ok(canned("usage.week")) }, texts: [["apikey.usage.models.heading"], ["apikey.usage.quotas.provider.all"]] },
  { view: "logs", state: "loading", replies: { router_logs: hold }, texts: [["logs.loading"]] },
  { view: "logs", state: "empty", replies: { router_logs: ok({ lines: [] }) }, texts: [["logs.empty"]] },
  { view: "logs", state: "error", replies: { router_logs: fail({ code: "ROUTER_NOT_READY", message: "x" }) }, texts: [["logs.error.load"]] },
  { view: "logs", state: "success", replies: { router_logs: ok(canned("router_logs")) }, texts: [["logs.heading", { count: 200 }]] },
  {
    view: "settings",
    state: "loading",
    replies: { autostart_get: hold, component_versions: hold, desktop_paths: hold, update_check: hold },
    texts: [["update.checking"], ["settings.unavailable"]],
  },
  { view: "settings", state: "empty", replies: settingsBase, texts: [["update.current"], ["settings.prepareTitle"]] },
  {
    view: "settings",
    state: "error",
    replies: {
      autostart_get: fail("autostart unavailable"),
      component_versions: fail({ code: "INTERNAL", message: "x" }),
      update_check: fail({ code: "UPDATE_CHECK_FAILED", message: "x" }),
    },
    texts: [["settings.error.autostartInit"], ["update.error.check"]],
  },
  { view: "settings", state: "success", replies: { ...settingsBase, update_check: ok(canned("update_check.available")) }, texts: [["update.available"], ["update.installAction"]] },
];

const lookup = (language: Language, key: string, params: Record<string, unknown> = {}) =>
  (TABLES[language][key] ?? TABLES["zh-CN"][key] ?? key).replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole,
  );

export function checkStates(language: Language): void {
  for (const s of STATES) {
    test(`${s.view} ${s.state} (${language})`, async () => {
      const h = await open({ storage: { "quorlane.language": language }, replies: s.replies });
      try {
        if (s.view !== "router") await h.page.click(`nav [data-view="${s.view}"]`);
        const texts = s.texts.map(([key, params]) => lookup(language, key, params));
        await h.page.waitForFunction((wanted) => wanted.every((w) => document.body.innerText.includes(w)), texts);
        await checkPage(h, { shot: `view-${s.view}-${s.state}-${language}`, texts });
        await h.expectClean();
      } finally {
        await h.close();
      }
    });
  }
}
