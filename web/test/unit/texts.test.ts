// The interface texts: both tables against the checked-in key list, their placeholders, their
// languages and fixed rows; the release history as the settings view reads it; the starter
// pictures and suggestions of the image workbench.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import en from "../../src/i18n/en";
import zhCN from "../../src/i18n/zh-CN";
import { changelogDocument } from "../../src/changelog";
import { punctuation } from "../../src/i18n";
import { parseChangelog } from "../../src/views/settings/settings.logic";
import { punctuationFaults } from "../zhPunctuation";
import { webDir } from "./webDir";

const WEB = webDir();
const KEYS = readFileSync(join(WEB, "src", "i18n", "keys.txt"), "utf8").split("\n").filter((l) => l !== "");
const TABLES: Record<string, Record<string, string>> = { en, "zh-CN": zhCN };

const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/;
// English values that name a language in its own script, so a reader of it can find it.
const EN_MAY_HOLD_CJK = new Set(["settings.chinese"]);

function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]!))].sort();
}

test("the key list has 932 distinct keys and both tables hold exactly those keys", () => {
  assert.equal(KEYS.length, 932);
  assert.equal(new Set(KEYS).size, KEYS.length);
  for (const [lang, table] of Object.entries(TABLES)) {
    const own = Object.keys(table);
    assert.deepEqual(own.filter((k) => !KEYS.includes(k)), [], `${lang}: keys not in keys.txt`);
    assert.deepEqual(KEYS.filter((k) => !Object.hasOwn(table, k)), [], `${lang}: keys missing`);
  }
});

test("every key has the same placeholders in both languages", () => {
  const differ = KEYS.filter((k) => placeholders(en[k as keyof typeof en]).join() !== placeholders(zhCN[k as keyof typeof zhCN]).join());
  assert.deepEqual(differ, []);
  // Braces are only ever placeholders: an unbalanced or malformed one would show on screen.
  for (const [lang, table] of Object.entries(TABLES)) {
    const stray = KEYS.filter((k) => /[{}]/.test(table[k]!.replace(/\{[A-Za-z0-9_]+\}/g, "")));
    assert.deepEqual(stray, [], `${lang}: stray braces`);
  }
});

// One word for each thing in each language: the provider is "供应商" in every Chinese text.
test("Chinese texts name the provider one way", () => {
  assert.deepEqual(KEYS.filter((k) => /提供方|提供商/.test(zhCN[k as keyof typeof zhCN])), []);
});

test("Chinese values hold Chinese, English values none", () => {
  assert.deepEqual(KEYS.filter((k) => !/[\u4e00-\u9fff]/.test(zhCN[k as keyof typeof zhCN])), []);
  assert.deepEqual(KEYS.filter((k) => !EN_MAY_HOLD_CJK.has(k) && CJK.test(en[k as keyof typeof en])), []);
});

test("the check of Chinese punctuation finds Latin colons and spaces after full-width marks, not code", () => {
  const faulty = [
    "初始配置来源: 现有配置",
    "已更改的文件: /home/u/.claude/settings.json",
    "备份 : /home/u/a.bak",
    "Claude Code: 成功",
    "（{code}）: 失败",
    "{agent}: {result}",
    "当前文件会先备份。 重建会替换整个文件",
    "操作失败，  请重试",
  ];
  for (const text of faulty) assert.notDeepEqual(punctuationFaults(text), [], text);
  const fine = [
    "初始配置来源：现有配置",
    "请打开 https://example.com:8443/path 查看",
    "重置时间 12:30",
    "模型 model: gpt-5 已写入",
    "监听地址 {host}:{port}",
    "操作失败（CONFIG_INVALID）。请重试。",
    "Operation failed. Retry: now",
  ];
  for (const text of fine) assert.deepEqual(punctuationFaults(text), [], text);
});

// Every Chinese text takes full-width punctuation, alone and as a label the views join to its
// value with the language's colon. The reader is addressed as 你 throughout.
test("Chinese values are punctuated in full width and say 你", () => {
  const { colon } = punctuation("zh-CN");
  const faults = KEYS.flatMap((k) => {
    const v = zhCN[k as keyof typeof zhCN];
    return [v, `${v}${colon}/home/u/a.json`].flatMap((text) => punctuationFaults(text).map((f) => `${k} ${f}`));
  });
  assert.deepEqual(faults, []);
  assert.deepEqual(KEYS.filter((k) => zhCN[k as keyof typeof zhCN].includes("您")), []);
});

test("values are written out: no placeholder text, no key as value, no blank or padded value", () => {
  for (const [lang, table] of Object.entries(TABLES)) {
    const bad = KEYS.filter((k) => {
      const v = table[k]!;
      return v === k || v.trim() === "" || v !== v.trim() || /\b(TODO|TBD|FIXME|XXX)\b|lorem|ipsum/i.test(v);
    });
    assert.deepEqual(bad, [], lang);
  }
});

test("the agents' display names are spelled the one fixed way", () => {
  const fixed = new Set(["Claude Code", "OpenCode", "Codex"]);
  for (const [lang, table] of Object.entries(TABLES)) {
    for (const k of KEYS) {
      for (const m of table[k]!.matchAll(/claude[ -]?code|open[ -]?code|codex/gi)) {
        assert.ok(fixed.has(m[0]), `${lang} ${k}: "${m[0]}"`);
      }
    }
  }
});

test("the fixed rows read exactly as given", () => {
  const rows: [string, string, string][] = [
    ["identity.title", "HalverineRouter authentication", "HalverineRouter 身份认证"],
    ["identity.confirm", "Approve sign-in in your browser and check code {code}. The console will unlock automatically.", "请在浏览器确认登录并核对确认码 {code}；完成后将自动进入应用。"],
    ["identity.failed", "Authentication could not be completed. Retry or sign in again.", "登录认证暂时未完成，可重试或重新发起登录。"],
    ["app.controlDesk", "CONTROL DESK", "控制台"],
    ["agents.leave.busy", "An Agent configuration operation is in progress. Wait for it to finish before leaving.", "Agent 配置操作正在进行。请等待操作完成后再离开。"],
    ["agents.leave.title", "Discard changes and leave?", "放弃更改并离开？"],
    ["router.error.load", "Unable to read router status ({code}). Copy the diagnostic snapshot or export the log bundle for the maintainer before considering a restart.", "无法读取路由状态（{code}）。请先复制诊断快照或导出日志包发给维护者，然后再考虑重新启动。"],
    ["router.listenOverride.restarting", "Saved. Restarting the desktop application…", "已保存，正在重启桌面应用…"],
    ["logs.heading", "Most recent {count} lines", "最近 {count} 行"],
    ["update.installConfirm", "HalverineRouter {version} will be downloaded and installed, then the application will restart. Continue?", "将下载并安装 HalverineRouter {version}，安装完成后应用会重启。是否继续？"],
    ["update.progressKnown", "Downloaded {downloaded} / {total} bytes", "已下载 {downloaded} / {total} 字节"],
    ["update.error.install", "Unable to download or install the update ({code}). The current version was not changed; try again.", "无法下载或安装更新（{code}）。当前版本未更改，请重试。"],
    ["apikey.error.length", "The key must be non-empty and no larger than 16 KiB.", "密钥不能为空，且不能超过 16 KiB。"],
    ["agents.panel.operationFailed", "Operation failed ({code}).", "操作失败（{code}）。"],
    ["images.ready.ok", "Workbench is ready", "工作台已就绪"],
    ["settings.autostartChanged", "Startup setting updated.", "开机启动设置已更新。"],
  ];
  for (const [key, enText, zhText] of rows) {
    assert.equal(en[key as keyof typeof en], enText, key);
    assert.equal(zhCN[key as keyof typeof zhCN], zhText, key);
  }
});

test("the sign-in texts and the release history name this product's own authentication", () => {
  const rows: [string, string, string][] = [
    ["identity.title", "HalverineRouter", "HalverineRouter"],
    ["identity.connect", "Sign in with HalverineRouter", "使用 HalverineRouter 登录"],
    ["identity.error.membershipRequired", "not a member of the required organization.", "该账户不属于所需的组织。"],
  ];
  for (const [key, enPart, zhPart] of rows) {
    assert.ok(en[key as keyof typeof en].includes(enPart), `en ${key}: ${en[key as keyof typeof en]}`);
    assert.ok(zhCN[key as keyof typeof zhCN].includes(zhPart), `zh-CN ${key}: ${zhCN[key as keyof typeof zhCN]}`);
  }
  // The release history's sign-in entry names the same authentication.
  const signIn: [string, RegExp][] = [
    ["en", /^- \*\*Device sign-in\*\*: connect this computer with HalverineRouter device authorization\./m],
    ["zh-CN", /^- \*\*设备登录\*\*：通过 HalverineRouter 设备授权连接这台电脑。/m],
  ];
  for (const [language, line] of signIn) assert.match(changelogDocument(language), line, language);
});

// The version this build reports, from the top-level CMake project.
function buildVersion(): string {
  const cmake = readFileSync(join(WEB, "..", "CMakeLists.txt"), "utf8");
  const m = /project\(\s*\w+\s+VERSION\s+(\d+\.\d+\.\d+)/.exec(cmake);
  assert.ok(m, "project version not found");
  return m[1]!;
}

test("both release histories parse, list the same releases newest first and lead with this build", () => {
  const heading = /^## v\d+\.\d+\.\d+ - \d{4}-\d{2}-\d{2}[ \t]*$/gm;
  const lists = ["en", "zh-CN"].map((lang) => {
    const doc = changelogDocument(lang);
    const entries = parseChangelog(doc);
    // An entry with an empty body would be skipped silently: every heading must yield an entry.
    assert.equal(entries.length, doc.match(heading)?.length ?? 0, `${lang}: an entry is empty`);
    assert.ok(entries.length > 0, `${lang}: no entry`);
    for (const e of entries) {
      assert.ok(!Number.isNaN(Date.parse(`${e.date}T00:00:00Z`)), `${lang} ${e.version}: date ${e.date}`);
      assert.ok(e.body.length >= 40, `${lang} ${e.version}: the body says too little`);
    }
    return entries;
  });
  const [enList, zhList] = lists as [ReturnType<typeof parseChangelog>, ReturnType<typeof parseChangelog>];
  assert.deepEqual(enList.map((e) => [e.version, e.date]), zhList.map((e) => [e.version, e.date]));
  assert.equal(enList[0]!.version, buildVersion());
  const order = enList.map((e) => e.version.split(".").map(Number));
  for (let i = 1; i < order.length; i++) {
    const [a, b] = [order[i - 1]!, order[i]!];
    const cmp = a[0]! - b[0]! || a[1]! - b[1]! || a[2]! - b[2]!;
    assert.ok(cmp > 0, "versions must be newest first and distinct");
  }
  assert.equal(changelogDocument("EN"), changelogDocument("zh-CN"), "only \"en\" selects English");
  assert.ok(!CJK.test(changelogDocument("en")));
  assert.ok(CJK.test(changelogDocument("zh-CN")));
});

test("the starter pictures are three small self-contained SVG files", () => {
  const dir = join(WEB, "public", "starters");
  const files = readdirSync(dir).filter((n) => n.endsWith(".svg")).sort();
  assert.deepEqual(files, ["ai-pair.svg", "arch.svg", "cicd.svg"]);
  for (const name of files) {
    const svg = readFileSync(join(dir, name), "utf8");
    assert.ok(svg.length < 4096, `${name}: ${svg.length} bytes`);
    assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox="[\d. ]+"/, name);
    // Nothing that runs or reaches out: no script, no event handler, no outside reference.
    assert.doesNotMatch(svg, /<script|<foreignObject|\son\w+\s*=|href\s*=|url\(\s*['"]?(?!#)/i, name);
  }
});

test("the suggestions: a prompt, label and description per starter card in both languages", () => {
  for (const [lang, table] of Object.entries(TABLES)) {
    for (const card of ["arch", "cicd", "aiPair"]) {
      for (const key of [`images.chip.${card}`, `images.chip.${card}.label`, `images.chip.${card}.desc`]) {
        assert.ok(table[key]!.length > 0, `${lang} ${key}`);
      }
      // The prompt is what goes into the composer: longer than its label.
      assert.ok(table[`images.chip.${card}`]!.length > table[`images.chip.${card}.label`]!.length, `${lang} ${card}`);
    }
  }
  // The "edit" suggestion asks to change the last picture, so it uses an edit phrase of its language.
  assert.match(en["images.chip.edit"], /change it to|make it|turn it into|replace with|redo as/i);
  assert.match(zhCN["images.chip.edit"], /改成|改一下|换成|重画成|变成/);
});
