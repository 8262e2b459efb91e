// The router, key, usage, logs and settings views through the mock of the shell's bridge.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { axe, canned, closeBrowser, fail, hold, ok, open, type Harness, type OpenOptions } from "./harness";
import en from "../../src/i18n/en";
import zhCN from "../../src/i18n/zh-CN";

after(closeBrowser);

const tables = { en, "zh-CN": zhCN } as Record<string, Record<string, string>>;
const text = (key: string, params: Record<string, unknown> = {}, language = "en") =>
  (tables[language]![key] ?? key).replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole,
  );

const EN = { "quorlane.language": "en" };

async function openView(view: string, options: OpenOptions = {}): Promise<Harness> {
  const h = await open({ storage: EN, ...options });
  if (view !== "router") await h.page.click(`nav [data-view="${view}"]`);
  return h;
}

// The test origin is no secure context, so the page gets a clipboard that records what it is given.
const stubClipboard = (h: Harness) =>
  h.page.evaluate(() => {
    const w = window as unknown as { __copied: string[] };
    w.__copied = [];
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: async (t: string) => void w.__copied.push(t) },
      configurable: true,
    });
  });
const copied = (h: Harness) => h.page.evaluate(() => (window as unknown as { __copied: string[] }).__copied);

// Waits until the text is on screen, letter case and all.
const visible = (h: Harness, t: string) =>
  h.page.waitForFunction((wanted) => document.body.innerText.includes(wanted), t).then(() => {});

describe("router view", () => {
  test("older snapshots change nothing; health turns stale 30,001 ms after its check", async () => {
    const h = await openView("router");
    // The canned health was checked at 07:59:58.
    await h.page.clock.pauseAt(new Date("2026-12-01T08:00:10Z"));
    await visible(h, text("router.state.healthy.title"));
    const shown = () => h.page.locator("[data-health]").getAttribute("data-health");
    await h.emit("router-poll-snapshot", canned("poll_snapshot.absent")); // same revision
    await h.emit("router-poll-snapshot", { ...(canned("poll_snapshot.absent") as object), revision: 0 });
    assert.equal(await shown(), "healthy");
    await h.tick(18_000); // 30,000 ms after the check
    assert.equal(await shown(), "healthy");
    await h.tick(1);
    await visible(h, text("router.state.stale.title"));
    assert.equal(await shown(), "stale");
    await h.emit("router-poll-snapshot", { ...(canned("poll_snapshot.absent") as object), revision: 2 });
    await visible(h, text("router.state.notStarted.title"));
    await h.expectClean();
    await h.close();
  });

  test("a reserved port offers an override: 080 is port 80, 0 is refused", async () => {
    const h = await openView("router", {
      replies: {
        poll_snapshot: ok(canned("poll_snapshot.start_failed")),
        router_set_listen_override: ok(null),
      },
    });
    await visible(h, text("router.failureGuide.local-port-reserved.title", { listen: "127.0.0.1:19099" }));
    // The recent lines are shown redacted.
    await h.page.getByText(text("router.failureTechnicalDetails")).click();
    await visible(h, "Authorization: [REDACTED]");
    assert.equal(await h.page.getByText("abcdefghijkl").count(), 0);
    const field = h.page.getByLabel(text("router.listenOverride.portLabel"));
    const apply = h.page.getByRole("button", { name: text("router.listenOverride.apply") });
    for (const bad of ["0", "65536", "8o"]) {
      await field.fill(bad);
      await apply.click();
      await visible(h, text("router.listenOverride.invalidPort"));
    }
    assert.equal((await h.calls("router_set_listen_override")).length, 0);
    await field.fill(" 080 ");
    await apply.click();
    await visible(h, text("router.listenOverride.restarting"));
    assert.deepEqual((await h.calls("router_set_listen_override")).map((c) => c.args), [{ port: 80 }]);
    assert.equal(await apply.isDisabled(), true);
    await h.expectClean();
    await h.close();
  });

  test("a start: the degraded failure is no error, others show the start error", async () => {
    const h = await openView("router", {
      replies: {
        poll_snapshot: ok(canned("poll_snapshot.absent")),
        router_start: fail({ code: "ROUTER_START_FAILED", message: "x" }),
        export_support_bundle: fail({ code: "DIALOG_CANCELLED", message: "x" }),
      },
    });
    const start = h.page.getByRole("button", { name: text("router.start") });
    await start.click();
    await visible(h, text("router.error.start"));
    await visible(h, text("router.state.failed.title"));
    const calls = (await h.calls()).map((c) => c.cmd).filter((c) => c.startsWith("router_") || c === "poll_snapshot");
    assert.deepEqual(calls.slice(-3), ["router_cancel_release_observation", "router_start", "poll_snapshot"]);
    // A closed save dialog is no error; a saved bundle says where it went.
    const exporter = h.page.getByRole("button", { name: text("router.exportBundle") });
    await exporter.click();
    await visible(h, text("router.exportCancelled"));
    assert.equal(await h.page.locator(".notice-error", { hasText: text("router.exportCancelled") }).count(), 0);
    const bundle = "/home/user/Downloads/halverine-router-diagnostics-20261213-061500.zip";
    await h.set("export_support_bundle", ok(bundle));
    await exporter.click();
    await visible(h, `${text("apikey.status.saved")}: ${bundle}`);
    await h.set("export_support_bundle", fail({ code: "EXPORT_FAILED", message: "x" }));
    await exporter.click();
    await h.page.locator(".notice-error", { hasText: text("router.exportFailed") }).waitFor();
    // A destination that could not be written says why: the page's own words for a cause it
    // knows, the system's text for any other.
    for (const [reason, said] of [
      [{ reason: "read-only file system", reason_code: "read_only_file_system" }, text("save.reason.readOnly")],
      [{ reason: "file too large" }, text("save.reason.system", { reason: "file too large" })],
    ] as const) {
      await h.set("export_support_bundle", fail({ code: "EXPORT_FAILED", message: "cannot write support bundle", ...reason }));
      await exporter.click();
      await h.page.locator(".notice-error", { hasText: `${text("router.exportFailed")} ${said}` }).waitFor();
    }
    await h.expectClean();
    await h.close();
  });

  // Where a saved file went and why a save failed read in each language's own punctuation: the
  // Chinese colon and sentences that run on without a space, the English ones as they were.
  test("a save's outcome is punctuated as its language writes", async () => {
    const bundle = "/home/user/Downloads/halverine-router-diagnostics-20261213-061500.zip";
    const cases: [string, string, string][] = [
      ["en", `Saved: ${bundle}`, "Unable to export the log bundle. The disk is full."],
      ["zh-CN", `已保存：${bundle}`, "无法导出日志包。磁盘空间已满。"],
    ];
    for (const [language, saved, failed] of cases) {
      const h = await openView("router", { storage: { "quorlane.language": language }, replies: { export_support_bundle: ok(bundle) } });
      const exporter = h.page.getByRole("button", { name: text("router.exportBundle", {}, language) });
      await exporter.click();
      const notice = h.page.locator(".diagnostics .notice");
      await notice.waitFor();
      assert.equal(await notice.innerText(), saved, language);
      await h.set("export_support_bundle", fail({ code: "EXPORT_FAILED", message: "cannot write support bundle", reason: "no space left on device", reason_code: "disk_full" }));
      await exporter.click();
      await h.page.locator(".diagnostics .notice-error").waitFor();
      assert.equal(await h.page.locator(".diagnostics .notice-error").innerText(), failed, language);
      await h.expectClean();
      await h.close();
    }
  });

  test("stop forgets health; a failed health retry shows its error; an override can be reset", async () => {
    const listen = canned("router_listen_config") as Record<string, unknown>;
    const h = await openView("router", {
      replies: {
        router_listen_config: ok({ ...listen, listen_addr: "127.0.0.1:20000", overridden: true }),
        router_health: fail({ code: "ROUTER_NOT_READY", message: "x" }),
        router_stop: ok({ state: "absent" }),
        router_clear_listen_override: fail({ code: "LISTEN_OVERRIDE_RESTART_BLOCKED", message: "x" }),
      },
    });
    await visible(h, text("router.listenOverride.resetHint", { listen: "127.0.0.1:20000" }));
    await h.page.getByRole("button", { name: text("router.listenOverride.reset") }).click();
    await visible(h, text("router.listenOverride.restartBlocked"));
    await h.page.getByRole("button", { name: text("router.retryHealth") }).click();
    await visible(h, text("router.error.health"));
    await h.set("poll_snapshot", ok({ ...(canned("poll_snapshot.absent") as object), revision: 2 }));
    await h.page.getByRole("button", { name: text("router.stop") }).click();
    await visible(h, text("router.state.notStarted.title"));
    assert.equal(await h.page.locator("[data-health]").textContent(), text("router.health.unavailable"));
    assert.equal(await h.page.getByText(text("router.error.health")).count(), 0);
    await h.expectClean();
    await h.close();
  });

  test("an occupant is inspected, terminated after confirmation, and focus returns to Start", async () => {
    const h = await openView("router", {
      replies: {
        poll_snapshot: [ok(canned("poll_snapshot.occupied")), ok({ ...(canned("poll_snapshot.absent") as object), revision: 3 })],
        router_inspect_occupant: ok(canned("occupant.force")),
        router_force_terminate_occupant: ok({ termination: "terminated", port_state: "released" }),
      },
    });
    await visible(h, text("router.state.occupied.title"));
    await h.page.getByRole("button", { name: text("router.occupant.forceAction") }).click();
    const dialog = h.page.getByRole("alertdialog");
    await dialog.getByText("/usr/sbin/nginx").waitFor();
    assert.deepEqual(await axe(h.page), []);
    assert.equal(await h.page.evaluate(() => document.activeElement?.textContent), text("router.occupant.cancel"));
    await h.page.keyboard.press("Tab");
    await h.page.keyboard.press("Tab");
    assert.equal(await h.page.evaluate(() => document.activeElement?.textContent), text("router.occupant.cancel"));
    await dialog.getByRole("button", { name: text("router.occupant.confirm") }).click();
    await h.page.waitForFunction(
      (name) => document.activeElement?.textContent === name,
      text("router.start"),
    );
    assert.deepEqual((await h.calls("router_force_terminate_occupant")).map((c) => c.args), [
      { request: { confirmation_token: "tok-1" } },
    ]);
    assert.equal((await h.calls("router_inspect_occupant")).length, 1);
    await h.expectClean();
    await h.close();
  });

  test("occupant inspections run one at a time; a request made meanwhile runs after the answer", async () => {
    const h = await openView("router", {
      replies: {
        poll_snapshot: ok(canned("poll_snapshot.occupied")),
        router_inspect_occupant: [hold, ok(canned("occupant.force"))],
      },
    });
    await h.page.waitForFunction(() => window.__mock.held("router_inspect_occupant") === 1);
    await h.emit("router-poll-snapshot", { ...(canned("poll_snapshot.occupied") as object), revision: 3, release_observation: { state: "reoccupied" } });
    await visible(h, text("router.occupant.observation.reoccupied"));
    assert.equal((await h.calls("router_inspect_occupant")).length, 1);
    await h.release("router_inspect_occupant", { value: { pid: 0 } });
    await visible(h, text("router.occupant.forceAction"));
    assert.equal((await h.calls("router_inspect_occupant")).length, 2);
    assert.equal(await h.page.getByText(text("router.occupant.error.unverifiable")).count(), 0);
    await h.expectClean();
    await h.close();
  });

  test("a service-managed occupant shows quoted stop commands; malformed inspections are unverifiable", async () => {
    const h = await openView("router", {
      replies: {
        poll_snapshot: ok(canned("poll_snapshot.occupied")),
        router_inspect_occupant: [
          ok(canned("occupant.service")),
          ok({ ...(canned("occupant.force") as object), listen_addr: "127.0.0.1:1" }),
        ],
      },
    });
    await visible(h, "systemctl --user stop -- caddy.service");
    await visible(h, "systemctl --user stop -- 'proxy\\x2dcache.service'");
    await visible(h, text("router.occupant.reason.serviceManaged"));
    await h.emit("router-poll-snapshot", { ...(canned("poll_snapshot.occupied") as object), revision: 3, release_observation: { state: "reoccupied" } });
    await visible(h, text("router.occupant.error.unverifiable"));
    await h.expectClean();
    await h.close();
  });
});

describe("API key view", () => {
  const KEY = "sk-live-0123456789abcdef-canary-free";
  test("a saved key is in no DOM node, console line or other command's arguments", async () => {
    const h = await openView("api-keys", {
      replies: { get_credential: ok(canned("credential.absent")), save_credential: ok(canned("credential.saved")) },
    });
    const consoleLines: string[] = [];
    h.page.on("console", (m) => consoleLines.push(m.text()));
    const field = h.page.getByRole("textbox", { name: text("apikey.label") });
    await field.fill(KEY);
    await h.page.getByRole("button", { name: text("apikey.show") }).click();
    await h.page.getByRole("button", { name: text("apikey.save") }).click();
    await visible(h, "…a1b2");
    await visible(h, text("apikey.replace"));
    const saves = await h.calls("save_credential");
    assert.deepEqual(saves.map((c) => c.args), [{ apiKey: KEY }]);
    const leaks = await h.page.evaluate((key) => {
      const found: string[] = [];
      if (document.documentElement.outerHTML.includes(key)) found.push("markup");
      for (const el of document.querySelectorAll("input, textarea"))
        if ((el as HTMLInputElement).value.includes(key)) found.push("field value");
      return found;
    }, KEY);
    assert.deepEqual(leaks, []);
    assert.equal(await field.getAttribute("type"), "password");
    const others = (await h.calls()).filter((c) => c.cmd !== "save_credential");
    assert.equal(JSON.stringify(others).includes(KEY), false);
    assert.equal(consoleLines.some((l) => l.includes(KEY)), false);
    await h.expectClean();
    await h.close();
  });

  test("an oversized key is refused in the page and never sent; delete asks first", async () => {
    const h = await openView("api-keys", {
      replies: { delete_credential: ok(canned("credential.absent")) },
    });
    const field = h.page.getByRole("textbox", { name: text("apikey.label") });
    await field.fill("k".repeat(16_385));
    await h.page.getByRole("button", { name: text("apikey.replace") }).click();
    await visible(h, text("apikey.error.length"));
    assert.equal(await field.inputValue(), "");
    assert.equal((await h.calls("save_credential")).length, 0);
    await h.page.getByRole("button", { name: text("apikey.delete") }).click();
    await h.page.keyboard.press("Escape");
    assert.equal((await h.calls("delete_credential")).length, 0);
    await h.page.getByRole("button", { name: text("apikey.delete") }).click();
    await h.page.getByRole("alertdialog").getByRole("button", { name: text("apikey.deleteConfirm.confirm") }).click();
    await visible(h, text("apikey.status.absent"));
    await h.expectClean();
    await h.close();
  });
});

describe("keyboard order", () => {
  test("the API key view's controls follow the page title in reading order", async () => {
    const h = await openView("api-keys");
    await h.page.getByRole("button", { name: text("apikey.replace") }).waitFor();
    await h.page.locator(".page-title").focus();
    const order: string[] = [];
    for (let i = 0; i < 4; i++) {
      await h.page.keyboard.press("Tab");
      order.push(await h.page.evaluate(() => {
        const el = document.activeElement as HTMLInputElement;
        return el.getAttribute("aria-label") ?? (el.labels?.[0]?.textContent || el.textContent || "");
      }));
    }
    assert.deepEqual(order, [text("apikey.label"), text("apikey.show"), text("apikey.replace"), text("apikey.delete")]);
    await h.expectClean();
    await h.close();
  });
});

describe("usage view", () => {
  test("summary, limits kept across a reply without quotas, sorting and pages", async () => {
    const h = await openView("usage", {
      replies: { apikey_usage: [ok(canned("usage.week")), ok(canned("usage.no_quotas"))] },
    });
    await visible(h, "1,545,678 (1.5M)");
    await visible(h, "$12.3456");
    await visible(h, text("apikey.usage.quotas.provider.all"));
    await visible(h, "$80.00 / $100.00");
    await visible(h, text("apikey.usage.pagination.summary", { page: 1, total: 2 }));
    await h.page.getByRole("button", { name: text("apikey.usage.refresh") }).click();
    await visible(h, "1,290");
    await visible(h, "$80.00 / $100.00");
    assert.deepEqual((await h.calls("apikey_usage")).map((c) => c.args), [
      { request: { period: "7d" } },
      { request: { period: "7d" } },
    ]);
    const firstModel = () => h.page.locator("table.models tbody tr td").first().textContent();
    assert.equal(await firstModel(), "model-a");
    await h.page.getByRole("button", { name: text("apikey.usage.metric.requests") }).click();
    assert.equal(await firstModel(), "model-l");
    await h.page.getByRole("button", { name: text("apikey.usage.pagination.next") }).click();
    await visible(h, text("apikey.usage.pagination.summary", { page: 2, total: 2 }));
    await h.expectClean();
    await h.close();
  });

  test("stale replies are dropped when the period changes", async () => {
    const h = await openView("usage", { replies: { apikey_usage: [hold, ok(canned("usage.empty"))] } });
    await h.page.getByRole("button", { name: text("apikey.usage.period.1h") }).click();
    await visible(h, text("apikey.usage.empty"));
    await h.release("apikey_usage", { value: canned("usage.week") });
    await h.page.waitForTimeout(50);
    assert.equal(await h.page.getByText("$12.3456").count(), 0);
    await visible(h, text("apikey.usage.quota.unlimited"));
    await h.expectClean();
    await h.close();
  });
});

describe("logs view", () => {
  test("router lines numbered and redacted; the application source filters its records", async () => {
    const records = [
      { ts: "2026-12-01T07:00:00Z", level: "info", component: "router", event: "router.started", outcome: "ok", detail: { port: "19099" } },
      { ts: "2026-12-01T07:01:00Z", level: "error", component: "agent", event: "agent.write_failed", code: "IO", detail: { token: "Bearer abcdefghijk" } },
    ];
    const h = await openView("logs", {
      replies: {
        router_logs: ok(canned("router_logs")),
        app_logs: ok({ records }),
        diagnostics_collect: fail({ code: "MANAGER_UNAVAILABLE", message: "x" }),
        diagnostics_snapshot: ok(canned("diagnostics")),
      },
    });
    await stubClipboard(h);
    await visible(h, "[REDACTED KEY]");
    await visible(h, "002");
    assert.equal(await h.page.getByLabel(text("logs.filter.level")).isDisabled(), true);
    await h.page.getByLabel(text("logs.source")).selectOption("app");
    await visible(h, "agent.write_failed IO token=Bearer [REDACTED]");
    await h.page.getByLabel(text("logs.filter.level")).selectOption("error");
    await h.page.getByText("router.started").waitFor({ state: "detached" });
    assert.deepEqual((await h.calls("app_logs")).map((c) => c.args), [{ limit: 200 }, { limit: 200 }]);
    await h.page.getByRole("button", { name: text("logs.copyDiagnostics") }).click();
    await h.page.locator(".diagnostics .notice").waitFor();
    assert.equal(await h.page.locator(".diagnostics .notice").textContent(), text("logs.copiedSnapshot"));
    assert.deepEqual(await copied(h), ["router_state=desktop_owned password=[REDACTED]"]);
    await h.expectClean();
    await h.close();
  });
});

describe("settings view", () => {
  const hostile = [
    "## Fixes",
    "",
    "<script>window.__pwned = 1</script>",
    "",
    '<img src=x onerror="window.__pwned = 2">',
    "",
    "[release page](javascript:window.__pwned=3) and <b>bold</b>",
  ].join("\n");
  const update = (notes: string) => ({
    ...(canned("update_check.available") as { update: object }),
    update: { ...(canned("update_check.available") as { update: object }).update, notes },
  });

  test("release notes with scripts, images and javascript: links render inert", async () => {
    const h = await openView("settings", {
      replies: { update_check: ok(update(hostile)), autostart_get: ok({ enabled: true, diagnostic: null }), component_versions: ok(canned("component_versions")) },
    });
    await visible(h, "<script>window.__pwned = 1</script>");
    await visible(h, '<img src=x onerror="window.__pwned = 2">');
    const inert = await h.page.evaluate(() => ({
      pwned: (window as unknown as { __pwned?: number }).__pwned ?? 0,
      scripts: document.querySelectorAll(".markdown script, .markdown img, .markdown a, .markdown [onerror]").length,
    }));
    assert.deepEqual(inert, { pwned: 0, scripts: 0 });
    await h.page.getByText("release page").click();
    assert.equal(h.page.url(), "http://quorlane.test/index.html");
    await h.expectClean();
    await h.close();
  });

  test("a failed check replaces an earlier available update: the failure shows, the badge goes", async () => {
    const h = await openView("settings", {
      replies: {
        update_check: [ok(canned("update_check.available")), fail({ code: "UPDATE_CHECK_FAILED", message: "offline" })],
        autostart_get: ok({ enabled: true, diagnostic: null }),
        component_versions: ok(canned("component_versions")),
      },
    });
    await visible(h, text("update.available"));
    await h.page.getByRole("button", { name: text("update.checkAction") }).click();
    await visible(h, text("update.error.check"));
    assert.equal(await h.page.locator(".badge").count(), 0);
    assert.equal(await h.page.getByRole("button", { name: text("update.installAction") }).count(), 0);
    await h.expectClean();
    await h.close();
  });

  test("launch at login, language and uninstall preparation", async () => {
    const h = await openView("settings", {
      replies: {
        autostart_get: ok({ enabled: true, diagnostic: null }),
        autostart_set: ok(false),
        component_versions: ok(canned("component_versions")),
        prepare_for_uninstall: [fail("cannot disable the launch agent"), ok(null)],
      },
    });
    const toggle = h.page.getByRole("switch", { name: text("settings.autostart") });
    await toggle.click();
    await visible(h, text("settings.autostartChanged"));
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    assert.deepEqual((await h.calls("autostart_set")).map((c) => c.args), [{ enabled: false }]);

    const prepare = h.page.getByRole("button", { name: text("settings.prepareAction") });
    await prepare.click();
    await h.page.getByRole("alertdialog").getByRole("button", { name: text("settings.prepareConfirmAction") }).click();
    await visible(h, text("settings.error.uninstall"));
    assert.equal(await prepare.isDisabled(), false);

    await h.page.getByLabel(text("settings.language")).selectOption("zh-CN");
    await visible(h, text("settings.autostart", {}, "zh-CN"));
    assert.equal(await h.page.getByText(text("settings.autostart")).count(), 0);
    assert.deepEqual((await h.calls("set_native_language")).map((c) => c.args).at(-1), { language: "zh-CN" });
    assert.equal(await h.page.evaluate(() => document.documentElement.lang), "zh-CN");
    await h.expectClean();
    await h.close();
  });

  test("theme radios wrap with arrows and jump with Home and End", async () => {
    const h = await openView("settings", {
      replies: { autostart_get: ok({ enabled: false, diagnostic: null }), component_versions: ok(canned("component_versions")) },
    });
    const checked = () =>
      h.page.evaluate(() => [document.querySelector('[role="radio"][aria-checked="true"]')?.textContent, document.documentElement.dataset.theme, document.activeElement?.getAttribute("role")]);
    await h.page.getByRole("radio", { name: text("settings.theme.warm") }).focus();
    const table: [string, string][] = [
      ["ArrowLeft", "dark"],
      ["ArrowRight", "warm"],
      ["ArrowDown", "light"],
      ["End", "dark"],
      ["ArrowRight", "warm"],
      ["End", "dark"],
      ["Home", "warm"],
      ["ArrowUp", "dark"],
    ];
    for (const [key, theme] of table) {
      await h.page.keyboard.press(key);
      assert.deepEqual(await checked(), [text(`settings.theme.${theme}`), theme, "radio"], key);
    }
    assert.equal(await h.page.evaluate(() => localStorage.getItem("quorlane.theme")), "dark");
    await h.expectClean();
    await h.close();
  });

  test("install: confirmation, progress from events, restarting; a failure shows the redacted code", async () => {
    const h = await openView("settings", {
      replies: {
        update_check: ok(canned("update_check.available")),
        autostart_get: ok({ enabled: false, diagnostic: null }),
        component_versions: ok(canned("component_versions")),
        update_install: [fail({ code: "sk-abcdefghijkl", message: "x" }), hold],
      },
    });
    const install = h.page.getByRole("button", { name: text("update.installAction") });
    await install.click();
    await h.page.getByRole("alertdialog").getByRole("button", { name: text("update.installConfirmAction") }).click();
    await visible(h, text("update.error.install", { code: "[REDACTED KEY]" }));
    await install.click();
    await h.page.getByRole("alertdialog").getByRole("button", { name: text("update.installConfirmAction") }).click();
    await h.page.waitForFunction(() => window.__mock.listeners("update-download-progress") === 1);
    await h.emit("update-download-progress", { downloaded: 1024, total: 4096 });
    await visible(h, text("update.progressKnown", { downloaded: 1024, total: 4096 }));
    assert.equal(await h.page.locator('[role="progressbar"]').getAttribute("aria-valuenow"), "25");
    await h.release("update_install", { value: null });
    await visible(h, text("update.restarting"));
    assert.equal(await h.page.evaluate(() => window.__mock.listeners("update-download-progress")), 0);
    assert.deepEqual((await h.calls("update_install")).map((c) => c.args), [{ version: "9.9.9" }, { version: "9.9.9" }]);
    await h.expectClean();
    await h.close();
  });

  test("release history lists the page's changelog with the new version first; Escape closes it", async () => {
    const h = await openView("settings", {
      replies: {
        update_check: ok(canned("update_check.available")),
        autostart_get: ok({ enabled: false, diagnostic: null }),
        component_versions: ok(canned("component_versions")),
      },
    });
    const opener = h.page.getByRole("button", { name: text("update.historyAction") });
    await opener.click();
    const dialog = h.page.getByRole("dialog");
    const first = await dialog.locator(".history-item").first().textContent();
    assert.match(first ?? "", /^v9\.9\.9 2026-11-30$/);
    await dialog.getByRole("heading", { name: "Changes" }).waitFor();
    assert.deepEqual(await axe(h.page), []);
    await h.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await h.page.evaluate(() => document.activeElement?.textContent), text("update.historyAction"));
    await h.expectClean();
    await h.close();
  });
});
