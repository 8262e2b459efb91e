// Runs the built page in Debian's headless chromium through playwright-core: the assets are
// served by request routing with the shell's Content-Security-Policy, the shell's bridge is
// replaced by the mock (test/e2e/mock.ts) before the page's script runs, and every timer can run
// on Playwright's clock. Each page records uncaught errors, console errors and CSP violations;
// `expectClean` fails the test on any.
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from "playwright-core";
import { readFileSync, existsSync, mkdirSync } from "node:fs";
import { extname, join, resolve } from "node:path";
import { installMock, type MockCall, type ReplyTable, type Scripted } from "./mock";
import { punctuationFaults } from "../zhPunctuation";
import { scaled } from "../../scripts/time-factor.mjs";

export const ORIGIN = "http://quorlane.test";
const DIST = resolve(process.env.QUORLANE_WEB_DIST ?? "out");
const FIXTURE = resolve(process.env.QUORLANE_WEB_FIXTURE ?? "out-fixture");
const REPLIES = process.env.QUORLANE_WEB_REPLIES ?? "";
export const SHOTS = resolve(process.env.QUORLANE_WEB_SHOTS ?? "out-shots");
const CHROMIUM = process.env.QUORLANE_CHROMIUM ?? "/usr/bin/chromium";
// The shell's header, written with the canned replies by the shell's own code.
const CSP = readFileSync(join(REPLIES, "csp.txt"), "utf8").trim();

const MIME: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".md": "text/markdown",
};

// A reply written by the back end's own record writers (tests/web/web_replies.cc).
export function canned(name: string): unknown {
  if (!REPLIES) throw new Error("QUORLANE_WEB_REPLIES is not set: run the web tests through ctest");
  return JSON.parse(readFileSync(join(REPLIES, `${name}.json`), "utf8"));
}

export const ok = (value: unknown, delay?: number): Scripted => (delay ? { value, delay } : { value });
export const fail = (error: unknown, delay?: number): Scripted => (delay ? { error, delay } : { error });
export const hold: Scripted = { hold: true };

export function defaultReplies(): ReplyTable {
  return {
    identity_status: ok(canned("identity_status.connected")),
    poll_snapshot: ok(canned("poll_snapshot.running")),
    update_check: ok(canned("update_check.current")),
    router_listen_config: ok(canned("router_listen_config")),
    desktop_paths: ok(canned("desktop_paths")),
    get_credential: ok(canned("credential.saved")),
    set_native_language: ok(null),
    window_visibility: ok(null),
    set_agent_draft_dirty: ok(null),
    resolve_app_quit: ok(null),
    router_cancel_release_observation: ok(null),
  };
}

const PICTURE =
  '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 4 4">' +
  '<rect width="4" height="4" fill="#3a6ea5"/><circle cx="2" cy="2" r="1" fill="#f2c66d"/></svg>';

let browser: Browser | null = null;

export async function launch(): Promise<Browser> {
  browser ??= await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: scaled(60_000),
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  return browser;
}

export async function closeBrowser(): Promise<void> {
  await browser?.close();
  browser = null;
}

export interface OpenOptions {
  replies?: ReplyTable; // merged over defaultReplies()
  storage?: Record<string, string>;
  viewport?: { width: number; height: number };
  clock?: boolean; // install Playwright's clock before the page loads (default true)
  waitFor?: string | null; // a selector to wait for (default the frame's page title)
  fixture?: boolean; // the frame with the steerable stand-in agents view (test/e2e/fixture)
}

export interface Harness {
  page: Page;
  context: BrowserContext;
  problems: string[];
  calls(cmd?: string): Promise<MockCall[]>;
  set(cmd: string, reply: Scripted | Scripted[]): Promise<void>;
  emit(event: string, payload?: unknown): Promise<number>;
  release(cmd: string, reply: { value: unknown } | { error: unknown }): Promise<boolean>;
  held(cmd: string): Promise<number>;
  tick(ms: number): Promise<void>;
  // Stops the page's clock where it is: from here on timers fire only through `tick`.
  pause(): Promise<void>;
  expectClean(): Promise<void>;
  close(): Promise<void>;
}

export async function open(options: OpenOptions = {}): Promise<Harness> {
  const b = await launch();
  const context = await b.newContext({ viewport: options.viewport ?? { width: 1120, height: 760 } });
  // Every wait for the page (a selector, a navigation, an action) is a quiet machine's figure
  // times the time factor.
  context.setDefaultTimeout(scaled(15_000));
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const path = url.pathname === "/" ? "/index.html" : url.pathname;
    const [base, rest] = path.startsWith("/fixture/") ? [FIXTURE, path.slice(8)] : [DIST, path];
    const file = join(base, decodeURIComponent(rest));
    if (!file.startsWith(base) || !existsSync(file)) {
      await route.fulfill({ status: 404, contentType: "text/plain", body: "not found" });
      return;
    }
    await route.fulfill({
      status: 200,
      headers: { "Content-Security-Policy": CSP, "Content-Type": MIME[extname(file)] ?? "application/octet-stream" },
      body: readFileSync(file),
    });
  });
  // Nothing else may be fetched.
  await context.route(/^(?!http:\/\/quorlane\.test\/)/, (route) => route.abort());
  // The shell's stored pictures ("image-asset://localhost/<64 hex digits>"): one stand-in picture.
  await context.route(/^image-asset:\/\/localhost\//, (route) =>
    /^image-asset:\/\/localhost\/[0-9a-f]{64}$/.test(route.request().url())
      ? route.fulfill({ status: 200, headers: { "Content-Type": "image/svg+xml" }, body: PICTURE })
      : route.fulfill({ status: 404, contentType: "text/plain", body: "not found" }),
  );

  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (error) => problems.push(`uncaught: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  if (options.clock !== false) await page.clock.install({ time: new Date("2026-12-01T08:00:00Z") });
  await page.addInitScript(installMock, {
    replies: { ...defaultReplies(), ...(options.replies ?? {}) },
    storage: options.storage ?? {},
  });
  await page.goto(options.fixture ? `${ORIGIN}/fixture/index.html` : `${ORIGIN}/index.html`);
  const waitFor = options.waitFor === undefined ? ".page-title" : options.waitFor;
  if (waitFor) await page.waitForSelector(waitFor);

  const harness: Harness = {
    page,
    context,
    problems,
    calls: (cmd) => page.evaluate((c) => window.__mock.calls.filter((call) => !c || call.cmd === c), cmd ?? null),
    set: (cmd, reply) => page.evaluate(([c, r]) => window.__mock.set(c, r), [cmd, reply] as const),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload ?? null] as const),
    release: (cmd, reply) => page.evaluate(([c, r]) => window.__mock.release(c, r), [cmd, reply] as const),
    held: (cmd) => page.evaluate((c) => window.__mock.held(c), cmd),
    tick: (ms) => page.clock.runFor(ms),
    // A little ahead: the page's clock keeps running until the pause takes hold. On a busy
    // machine that moment may already have passed: read the clock again and retry.
    pause: async () => {
      for (let attempt = 0; ; attempt++) {
        const at = (await page.evaluate(() => Date.now())) + 100 * (attempt + 1);
        try {
          return await page.clock.pauseAt(at);
        } catch (error) {
          if (attempt >= 4 || !String(error).includes("to the past")) throw error;
        }
      }
    },
    async expectClean() {
      const violations = await page.evaluate(() => window.__mock.violations);
      const all = [...problems, ...violations.map((v) => `CSP violation: ${v}`)];
      if (all.length > 0) throw new Error(`page problems:\n${all.join("\n")}`);
    },
    close: () => context.close(),
  };
  return harness;
}

// Every key of the text tables, for spotting a raw key on screen.
const KEYS = readFileSync(resolve("src/i18n/keys.txt"), "utf8").split("\n").filter(Boolean);

// The window sizes a page is checked at: a phone-narrow one and the default.
const SIZES = [
  { width: 360, height: 580 },
  { width: 1120, height: 760 },
];

export interface PageCheck {
  shot: string; // file name, without extension, under the screenshot directory
  texts?: string[]; // texts that must be shown
}

// Checks the page as it stands: the given texts shown, no raw key or unreplaced "{name}", a Chinese
// page's texts (its labels for assistive technology too) in full-width punctuation, no
// horizontal overflow at 1120×760 and at 360×580, no WCAG 2 A/AA violation found by axe-core;
// saves a screenshot at 1120×760.
export async function checkPage(h: Harness, check: PageCheck): Promise<void> {
  const { page } = h;
  const problems: string[] = [];
  const text = await page.evaluate(() => document.body.innerText);
  for (const wanted of check.texts ?? []) if (!text.includes(wanted)) problems.push(`text not shown: ${wanted}`);
  const tokens = new Set(text.split(/[\s()（）,，。:：;；"“”'「」]+/));
  for (const key of KEYS) if (tokens.has(key)) problems.push(`raw key shown: ${key}`);
  const unreplaced = text.match(/\{[A-Za-z_][A-Za-z0-9_]*\}/g);
  if (unreplaced) problems.push(`unreplaced placeholders: ${unreplaced.join(" ")}`);
  if ((await page.evaluate(() => document.documentElement.lang)) === "zh-CN") {
    const labels = await page.evaluate(() =>
      [...document.querySelectorAll("[aria-label], [title], [placeholder]")].flatMap((el) => ["aria-label", "title", "placeholder"].map((a) => el.getAttribute(a) ?? "")),
    );
    for (const shown of [text, ...labels]) for (const fault of punctuationFaults(shown)) problems.push(`Chinese punctuation: ${fault}`);
  }

  const original = page.viewportSize() ?? { width: 1120, height: 760 };
  for (const size of SIZES) {
    await page.setViewportSize(size);
    const overflow = await page.evaluate(() => {
      const wide: string[] = [];
      const root = document.documentElement;
      if (root.scrollWidth > root.clientWidth) wide.push(`document ${root.scrollWidth} > ${root.clientWidth}`);
      for (const el of document.querySelectorAll<HTMLElement>("body *")) {
        const style = getComputedStyle(el);
        if (style.overflowX !== "visible" && style.overflowX !== "hidden" && el.scrollWidth > el.clientWidth + 1) {
          if (!el.closest("pre, table, [data-scroll-x]")) wide.push(`${el.tagName.toLowerCase()}.${el.className} ${el.scrollWidth} > ${el.clientWidth}`);
        }
      }
      return wide;
    });
    for (const o of overflow) problems.push(`horizontal overflow at ${size.width}×${size.height}: ${o}`);
  }
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${check.shot}.png`) });
  await page.setViewportSize(original);

  const violations = await axe(page);
  for (const v of violations) problems.push(`axe ${v}`);
  if (problems.length > 0) throw new Error(`${check.shot}:\n${problems.join("\n")}`);
}

// Checks that `text`, shown in `box` (a card or panel), is laid out inside it at each size of
// `checkPage`: every line of it within the box's content edges (a long path breaks where it must),
// and neither the element that holds it, the box nor the page scrolls sideways. Overflow that is
// left visible inside a card shows no scroll bar of the page's: only the text's own box tells.
export async function expectWithin(h: Harness, box: Locator, text: string): Promise<void> {
  const { page } = h;
  const problems: string[] = [];
  const original = page.viewportSize() ?? { width: 1120, height: 760 };
  for (const size of SIZES) {
    await page.setViewportSize(size);
    const found = await box.evaluate((el, wanted) => {
      // The innermost element whose text holds the whole of `wanted`.
      const holders = [el, ...el.querySelectorAll<HTMLElement>("*")].filter((e) => e.textContent?.includes(wanted));
      const holder = holders.find((e) => ![...e.children].some((c) => c.textContent?.includes(wanted)));
      if (!holder) return ["text not shown"];
      const wide: string[] = [];
      const range = document.createRange();
      range.selectNodeContents(holder);
      const lines = range.getBoundingClientRect();
      const outer = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      const left = outer.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
      const right = outer.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
      if (lines.left < left - 0.5 || lines.right > right + 0.5) {
        wide.push(`text ${Math.round(lines.left)}–${Math.round(lines.right)} outside the box's ${Math.round(left)}–${Math.round(right)}`);
      }
      for (const [name, e] of [["text's element", holder], ["box", el], ["page", document.documentElement]] as const) {
        if (e.scrollWidth > e.clientWidth) wide.push(`${name} scrolls: ${e.scrollWidth} > ${e.clientWidth}`);
      }
      return wide;
    }, text);
    for (const p of found) problems.push(`at ${size.width}×${size.height}: ${p}`);
  }
  await page.setViewportSize(original);
  if (problems.length > 0) throw new Error(`${text}\n${problems.join("\n")}`);
}

const AXE = readFileSync(resolve("node_modules/axe-core/axe.min.js"), "utf8");

// axe-core's WCAG 2 A and AA rules on the page; evaluated by the debugger, so the page's CSP
// does not apply.
export async function axe(page: Page): Promise<string[]> {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (ctx: unknown, opts: unknown) => Promise<{ violations: { id: string; nodes: { target: unknown }[] }[] }> } }).axe;
    const result = await axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] } });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => JSON.stringify(n.target)).join(", ")}`);
  });
}
