import { after, test } from "node:test";
import assert from "node:assert/strict";
import { lookup, TABLES, type Language } from "../../src/i18n";
import { canned, closeBrowser, fail, hold, ok, open, type Harness } from "./harness";

after(closeBrowser);

const text = (language: Language, key: string, params?: Record<string, unknown>) => lookup(TABLES, language, key, params);
const zh = (key: string, params?: Record<string, unknown>) => text("zh-CN", key, params);
const args = async (h: Harness, cmd: string) => (await h.calls(cmd)).map((c) => c.args);
const title = (h: Harness) => h.page.locator(".page-title").innerText();
// On the stand-in agents view of the fixture page, with its leave guard answering `answer`.
async function onAgents(h: Harness, answer: "allow" | "block" | "confirm") {
  await h.page.getByRole("button", { name: zh("nav.agents"), exact: true }).click();
  await h.page.evaluate((a) => ((window as unknown as { __fixture: { guard: string } }).__fixture.guard = a), answer);
}
const focused = (h: Harness) => h.page.evaluate(() => document.activeElement?.className ?? "");

test("start-up: theme and language before the frame, one update check, visibility, identity", async () => {
  const h = await open();
  const root = await h.page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    scheme: document.documentElement.style.colorScheme,
    lang: document.documentElement.lang,
  }));
  assert.deepEqual(root, { theme: "warm", scheme: "light", lang: "zh-CN" });
  assert.deepEqual(await args(h, "set_native_language"), [{ language: "zh-CN" }]);
  assert.deepEqual(await args(h, "window_visibility"), [{ visible: true }]);
  assert.equal((await h.calls("update_check")).length, 1);
  assert.equal((await h.calls("identity_status")).length, 1);
  assert.equal(await title(h), zh("section.router.title"));
  assert.equal(await h.page.locator(".gate").count(), 0);
  await h.expectClean();
  await h.close();
});

test("stored settings: \"EN\" opens Chinese, \"blue\" shows warm, \"dark\" sets the dark scheme", async () => {
  const cases: [Record<string, string>, { theme: string; scheme: string; lang: string }][] = [
    [{ "quorlane.language": "EN", "quorlane.theme": "blue" }, { theme: "warm", scheme: "light", lang: "zh-CN" }],
    [{ "quorlane.language": "en", "quorlane.theme": "dark" }, { theme: "dark", scheme: "dark", lang: "en" }],
    [{ "quorlane.theme": "light" }, { theme: "light", scheme: "light", lang: "zh-CN" }],
  ];
  for (const [storage, expected] of cases) {
    const h = await open({ storage });
    const root = await h.page.evaluate(() => ({
      theme: document.documentElement.dataset.theme ?? "",
      scheme: document.documentElement.style.colorScheme,
      lang: document.documentElement.lang,
    }));
    assert.deepEqual(root, expected, JSON.stringify(storage));
    assert.equal(await title(h), text(expected.lang as Language, "section.router.title"));
    assert.deepEqual(await args(h, "set_native_language"), [{ language: expected.lang }]);
    await h.expectClean();
    await h.close();
  }
});

test("navigation: every view by its button, current page marked, title focused, same view does nothing", async () => {
  const h = await open();
  const views: [string, string][] = [
    ["agents", "agents"],
    ["api-keys", "apiKeys"],
    ["usage", "usage"],
    ["images", "images"],
    ["logs", "logs"],
    ["settings", "settings"],
    ["router", "router"],
  ];
  for (const [id, key] of views) {
    const button = h.page.getByRole("button", { name: zh(`nav.${key}`), exact: true });
    await button.click();
    assert.equal(await title(h), zh(`section.${key}.title`), id);
    assert.equal(await button.getAttribute("aria-current"), "page", id);
    assert.equal(await h.page.locator('.nav-item[aria-current="page"]').count(), 1, id);
    assert.equal(await focused(h), "page-title", id);
  }
  // The brand button leads home; pressing the current view's button leaves the focus alone.
  await h.page.getByRole("button", { name: zh("nav.logs"), exact: true }).click();
  await h.page.getByRole("button", { name: zh("app.homeAria"), exact: false }).click();
  assert.equal(await title(h), zh("section.router.title"));
  const router = h.page.getByRole("button", { name: zh("nav.router"), exact: true });
  await router.click();
  assert.equal(await focused(h), "nav-item");
  await h.expectClean();
  await h.close();
});

test("Tab order of the frame: brand, the seven views in order, the sidebar toggle, then the view", async () => {
  const h = await open();
  const order: string[] = [];
  for (let i = 0; i < 10; i++) {
    await h.page.keyboard.press("Tab");
    order.push(
      await h.page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        if (!el) return "";
        if (el.closest(".view")) return "view";
        return el.dataset.view ?? el.className;
      }),
    );
  }
  assert.deepEqual(order, [
    "brand",
    "router",
    "agents",
    "api-keys",
    "usage",
    "images",
    "logs",
    "settings",
    "sidebar-toggle",
    "view",
  ]);
  await h.expectClean();
  await h.close();
});

test("sidebar: collapse shows short labels, is stored and kept across a reload", async () => {
  const h = await open();
  const toggle = h.page.getByRole("button", { name: zh("app.sidebarCollapse") });
  await toggle.click();
  assert.equal(await h.page.evaluate(() => localStorage.getItem("quorlane.sidebar.collapsed")), "1");
  const short = h.page.locator('.nav-item[data-view="api-keys"] .nav-short');
  assert.equal(await short.innerText(), zh("nav.apiKeysShort"));
  // still named in full for assistive technology
  await h.page.getByRole("button", { name: zh("nav.apiKeys"), exact: true }).click();
  await h.page.reload();
  await h.page.waitForSelector(".page-title");
  assert.equal(await h.page.locator(".app.collapsed").count(), 1);
  await h.page.getByRole("button", { name: zh("app.sidebarExpand") }).click();
  assert.equal(await h.page.evaluate(() => localStorage.getItem("quorlane.sidebar.collapsed")), "0");
  await h.expectClean();
  await h.close();
});

test("sidebar toggle: offered only where it changes the sidebar, not in a narrow window that is always collapsed", async () => {
  for (const stored of ["0", "1"]) {
    for (const [width, offered] of [
      [1120, true],
      [360, false],
    ] as const) {
      const h = await open({ viewport: { width, height: 580 }, storage: { "quorlane.sidebar.collapsed": stored } });
      const name = zh(stored === "1" ? "app.sidebarExpand" : "app.sidebarCollapse");
      const toggle = h.page.getByRole("button", { name });
      const sidebarWidth = () => h.page.evaluate(() => document.querySelector(".sidebar")!.getBoundingClientRect().width);
      const label = `stored ${stored}, ${width} px`;
      assert.equal(await toggle.count(), offered ? 1 : 0, label);
      if (offered) {
        const before = await sidebarWidth();
        await toggle.click();
        assert.notEqual(await sidebarWidth(), before, label);
      }
      await h.expectClean();
      await h.close();
    }
  }
});

test("update badge: shown on the settings button only when an update is available", async () => {
  const h = await open({ replies: { update_check: ok(canned("update_check.available")) } });
  const settings = h.page.locator('.nav-item[data-view="settings"]');
  assert.equal(await settings.locator(".badge").innerText(), "1");
  await h.page.getByRole("button", { name: `${zh("nav.settings")} ${zh("app.updateBadgeAria")}`, exact: true }).waitFor();
  await h.close();
  for (const reply of [ok(canned("update_check.current")), fail({ code: "UPDATE_CHECK_FAILED", message: "x" })]) {
    const other = await open({ replies: { update_check: reply } });
    assert.equal(await other.page.locator(".badge").count(), 0);
    await other.expectClean();
    await other.close();
  }
});

test("collapsed sidebar: each short name whole on one line, the badge clear of its text", async () => {
  for (const language of ["en", "zh-CN"] as Language[]) {
    for (const viewport of [{ width: 1120, height: 760 }, { width: 360, height: 580 }]) {
      const h = await open({
        viewport,
        storage: { "quorlane.language": language, "quorlane.sidebar.collapsed": "1" },
        replies: { update_check: ok(canned("update_check.available")) },
      });
      await h.page.locator('.nav-item[data-view="settings"] .badge').waitFor();
      const faults = await h.page.evaluate(() => {
        const out: string[] = [];
        const overlaps = (a: DOMRect, b: DOMRect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        for (const short of document.querySelectorAll<HTMLElement>(".sidebar .nav-short")) {
          if (getComputedStyle(short.closest("button")!).display === "none") continue; // the narrow window's toggle
          const lines = short.getClientRects().length;
          const box = short.getBoundingClientRect();
          const button = short.closest("button")!.getBoundingClientRect();
          if (lines !== 1) out.push(`${short.textContent} on ${lines} lines`);
          if (box.left < button.left || box.right > button.right) out.push(`${short.textContent} outside its button`);
          const badge = short.parentElement!.querySelector(".badge");
          if (badge && overlaps(badge.getBoundingClientRect(), box)) out.push(`the badge covers ${short.textContent}`);
        }
        return out;
      });
      assert.deepEqual(faults, [], `${language} ${viewport.width}`);
      await h.expectClean();
      await h.close();
    }
  }
});

test("identity gate: polled every 5 s, a connect shows the code, the gate closes once connected", async () => {
  const h = await open({ replies: { identity_status: ok(canned("identity_status.disconnected")) }, waitFor: ".gate" });
  const gate = h.page.locator(".gate");
  await h.pause();
  assert.ok((await gate.innerText()).includes(zh("identity.phase.disconnected")));
  assert.equal(await h.page.getByRole("button", { name: zh("identity.disconnect") }).count(), 0);
  // The gate covers the whole window; the interface behind it is neither painted nor takes the focus.
  const cover = await h.page.evaluate(() => {
    const box = document.querySelector(".gate-backdrop")!.getBoundingClientRect();
    return [box.left, box.top, box.width - innerWidth, box.height - innerHeight];
  });
  assert.deepEqual(cover, [0, 0, 0, 0]);
  const appVisibility = () => h.page.evaluate(() => getComputedStyle(document.querySelector(".app")!).visibility);
  assert.equal(await appVisibility(), "hidden");
  await h.page.keyboard.press("Tab");
  assert.equal(await h.page.evaluate(() => document.activeElement?.textContent), zh("identity.connect"));
  await h.tick(5000);
  assert.equal((await h.calls("identity_status")).length, 2);

  // While the connect runs nothing polls; its reply's code is shown while authorizing.
  await h.set("identity_connect", hold);
  await h.page.getByRole("button", { name: zh("identity.connect") }).click();
  await h.tick(15000);
  assert.equal((await h.calls("identity_status")).length, 2);
  await h.set("identity_status", ok(canned("identity_status.authorizing")));
  await h.release("identity_connect", { value: { verification_uri: "https://auth.example.test/device", short_code: "WXYZ-2345", browser_opened: true } });
  await h.page.getByText("WXYZ-2345", { exact: true }).waitFor();
  assert.ok((await gate.innerText()).includes(zh("identity.confirm", { code: "WXYZ-2345" })));
  assert.equal((await h.calls("identity_status")).length, 3, "polled again when the action ended");
  assert.ok((await gate.innerText()).includes(zh("identity.phase.authorizing")));

  await h.set("identity_status", ok(canned("identity_status.connected")));
  await h.tick(5000);
  await gate.waitFor({ state: "detached" });
  assert.equal(await appVisibility(), "visible", "the interface shows once the gate closes");
  await h.expectClean();
  await h.close();
});

test("identity gate: a stale reply is dropped; an error code or a failed call keeps it open", async () => {
  const h = await open({ replies: { identity_status: [hold, ok(canned("identity_status.connected"))] } });
  await h.pause();
  await h.tick(5000); // the second poll answers "connected" while the first is still held
  await h.page.locator(".gate").waitFor({ state: "detached" });
  await h.release("identity_status", { value: canned("identity_status.disconnected") });
  await h.tick(10);
  assert.equal(await h.page.locator(".gate").count(), 0, "the older reply changed nothing");

  await h.set("identity_status", ok(canned("identity_status.connected_busy")));
  await h.tick(5000);
  await h.page.locator(".gate").waitFor();
  assert.equal(await h.page.getByRole("alert").innerText(), zh("identity.error.busy"));

  await h.set("identity_status", fail({ code: "IDENTITY_NETWORK_UNAVAILABLE", message: "offline" }));
  await h.tick(5000);
  assert.equal(await h.page.getByRole("alert").innerText(), zh("identity.failed"));
  await h.expectClean();
  await h.close();
});

test("language switch re-renders every text, stores it, sets lang and tells the back end", async () => {
  const h = await open({ fixture: true });
  await h.page.getByRole("button", { name: zh("nav.agents"), exact: true }).click();
  await h.page.locator("#switch-language").click();
  const en = (key: string) => text("en", key);
  assert.equal(await h.page.evaluate(() => document.documentElement.lang), "en");
  assert.equal(await h.page.evaluate(() => localStorage.getItem("quorlane.language")), "en");
  assert.deepEqual(await args(h, "set_native_language"), [{ language: "zh-CN" }, { language: "en" }]);
  assert.equal(await title(h), en("section.agents.title"));
  const shown = await h.page.locator("body").innerText();
  for (const key of ["app.controlDesk", "app.localMode", "nav.router", "nav.settings", "agents.heading", "settings.chinese"]) {
    assert.ok(shown.includes(en(key)), key);
  }
  await h.expectClean();
  await h.close();
});

test("leave guard: block shows the notice for 5 s (restarted by a new block), confirm asks first", async () => {
  const h = await open({ fixture: true });
  await onAgents(h, "block");
  await h.pause();
  const logs = h.page.getByRole("button", { name: zh("nav.logs"), exact: true });
  const notice = h.page.locator(".leave-notice");
  await logs.click();
  assert.equal(await notice.innerText(), zh("agents.leave.busy"));
  await h.tick(4000);
  await logs.click();
  await h.tick(4000);
  assert.equal(await notice.count(), 1, "a second block restarted the 5 s");
  await h.tick(1100);
  assert.equal(await notice.count(), 0);
  assert.equal(await title(h), zh("section.agents.title"));

  await onAgents(h, "confirm");
  await logs.click();
  const dialog = h.page.getByRole("alertdialog");
  assert.equal(await dialog.getByRole("heading").innerText(), zh("agents.leave.title"));
  await dialog.getByRole("button", { name: zh("agents.leave.confirm") }).click();
  assert.equal(await title(h), zh("section.logs.title"));
  await h.expectClean();
  await h.close();
});

test("dialogs: Cancel focused first, Tab trapped both ways, Escape cancels and returns focus", async () => {
  const h = await open({ fixture: true });
  await onAgents(h, "confirm");
  const logs = h.page.getByRole("button", { name: zh("nav.logs"), exact: true });
  await logs.focus();
  await h.page.keyboard.press("Enter");
  const name = () => h.page.evaluate(() => document.activeElement?.textContent ?? "");
  assert.equal(await name(), zh("agents.leave.cancel"));
  await h.page.keyboard.press("Tab");
  assert.equal(await name(), zh("agents.leave.confirm"));
  await h.page.keyboard.press("Tab");
  assert.equal(await name(), zh("agents.leave.cancel"));
  await h.page.keyboard.press("Shift+Tab");
  assert.equal(await name(), zh("agents.leave.confirm"));
  await h.page.keyboard.press("Escape");
  assert.equal(await h.page.getByRole("alertdialog").count(), 0);
  assert.equal(await title(h), zh("section.agents.title"));
  assert.equal(await h.page.evaluate(() => document.activeElement?.getAttribute("data-view")), "logs");
  // The page behind a dialog is inert: a click on it does not navigate.
  await logs.click();
  await h.page.getByRole("button", { name: zh("agents.leave.cancel") }).click();
  assert.equal(await h.page.evaluate(() => document.activeElement?.getAttribute("data-view")), "logs");
  await h.expectClean();
  await h.close();
});

test("quit: allowed at once, confirmed by the dialog, refused during a navigation dialog, repeat ignored", async () => {
  const h = await open({ fixture: true });
  const resolved = async () => (await args(h, "resolve_app_quit")).map((a) => (a.request as { confirmed: boolean }).confirmed);
  await h.emit("agent-draft-quit-requested", {});
  assert.deepEqual(await resolved(), [true]);

  await onAgents(h, "confirm");
  await h.page.locator("#toggle-dirty").click();
  assert.deepEqual(await args(h, "set_agent_draft_dirty"), [{ request: { dirty: true } }]);
  await h.emit("agent-draft-quit-requested", {});
  assert.equal(await h.page.getByRole("alertdialog").count(), 1);
  await h.emit("agent-draft-quit-requested", {});
  assert.deepEqual(await resolved(), [true], "a second quit during the quit dialog is ignored");
  await h.page.getByRole("button", { name: zh("agents.leave.cancel") }).click();
  assert.deepEqual(await resolved(), [true, false]);

  await h.page.getByRole("button", { name: zh("nav.logs"), exact: true }).click();
  assert.equal(await h.page.getByRole("alertdialog").count(), 1);
  await h.emit("agent-draft-quit-requested", {});
  assert.deepEqual(await resolved(), [true, false, false], "refused at once during a navigation dialog");
  assert.equal(await h.page.getByRole("alertdialog").count(), 1, "the navigation dialog stays");
  await h.page.getByRole("button", { name: zh("agents.leave.confirm") }).click();
  assert.equal(await title(h), zh("section.logs.title"));
  assert.deepEqual(await args(h, "set_agent_draft_dirty"), [{ request: { dirty: true } }, { request: { dirty: false } }],
    "leaving the view dropped its draft");
  await h.expectClean();
  await h.close();
});

test("window visibility is reported on every change", async () => {
  const h = await open();
  await h.page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  assert.deepEqual(await args(h, "window_visibility"), [{ visible: true }, { visible: false }, { visible: true }]);
  await h.expectClean();
  await h.close();
});
