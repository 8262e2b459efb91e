// The agents view through the mock of the shell's bridge: detect, discover, edit, preview, write,
// reload; approvals; stale previews; refreshes against the draft; import, export; clean-up; flow
// destroy retries; and its states checked on the page in both languages.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { canned, checkPage, closeBrowser, fail, hold, ok, open, type Harness } from "./harness";
import type { ReplyTable } from "./mock";
import en from "../../src/i18n/en";
import zhCN from "../../src/i18n/zh-CN";

after(closeBrowser);

type Language = "en" | "zh-CN";
const tables: Record<Language, Record<string, string>> = { en, "zh-CN": zhCN };
const text = (key: string, params: Record<string, unknown> = {}, language: Language = "en") =>
  (tables[language][key] ?? key).replace(/\{(\w+)\}/g, (whole, name: string) => (Object.hasOwn(params, name) ? String(params[name]) : whole));

const FLOW_1 = "6f1c2a4e-0b7d-4c3e-9a51-2d8e7f604b11";
const FLOW_2 = "0d4b6e8a-2c1f-4a7e-8b93-5e6f7a8b9c22";

const agentReplies = (): ReplyTable => ({
  agent_detect: ok(canned("agent_detect")),
  agent_models: ok(canned("agent_models.codex")),
  agent_preview: ok(canned("agent_preview.codex")),
  agent_write: ok(canned("agent_write.codex")),
  agent_model_flow_destroy: ok(null),
  agent_cleanup_preview: ok(canned("agent_cleanup_preview.claude")),
  agent_cleanup_write: ok(canned("agent_cleanup_write.claude")),
});

async function openAgents(replies: ReplyTable = {}, language: Language = "en"): Promise<Harness> {
  const h = await open({ storage: { "quorlane.language": language }, replies: { ...agentReplies(), ...replies } });
  await h.page.click('nav [data-view="agents"]');
  return h;
}

const visible = (h: Harness, t: string) => h.page.waitForFunction((wanted) => document.body.innerText.includes(wanted), t).then(() => {});
const args = async (h: Harness, cmd: string) => (await h.calls(cmd)).map((c) => c.args);
const request = async (h: Harness, cmd: string) => (await args(h, cmd)).map((a) => a.request as Record<string, unknown>);
const dirtyFlags = async (h: Harness) => (await request(h, "set_agent_draft_dirty")).map((r) => r.dirty);
const button = (h: Harness, key: string, params: Record<string, unknown> = {}) => h.page.getByRole("button", { name: text(key, params), exact: true });

// The agents view in `language`, Codex's editor asked for.
async function openCodexIn(language: Language, replies: ReplyTable): Promise<Harness> {
  const h = await openAgents(replies, language);
  await h.page.getByRole("button", { name: text("agents.action.configure", { agent: "Codex" }, language) }).click();
  return h;
}

async function openCodexEditor(h: Harness): Promise<void> {
  await button(h, "agents.action.configure", { agent: "Codex" }).click();
  await h.page.getByLabel(text("agents.reasoningEffort")).waitFor();
}

describe("agents view", () => {
  test("detect, discover, edit, preview, approve, write and reload", async () => {
    const h = await openAgents();
    await openCodexEditor(h);
    assert.deepEqual(await request(h, "agent_models"), [{ agents: ["codex"] }]);
    assert.equal(await h.page.getByLabel(text("agents.activeModel")).inputValue(), "gpt-5", "the preset");
    await h.page.getByLabel(text("agents.reasoningEffort")).selectOption("high");
    await visible(h, text("agents.panel.unsaved"));
    assert.deepEqual(await dirtyFlags(h), [true]);

    await button(h, "agents.generatePreview").click();
    await visible(h, text("agents.reviewScope"));
    const [preview] = await request(h, "agent_preview");
    assert.deepEqual(preview, {
      agents: ["codex"],
      flow_id: FLOW_1,
      catalog_token: "catalog-1",
      model_config: { version: 1, codex: { model: "gpt-5", reasoning_effort: "high" } },
      modes: { codex: "merge" },
    });
    const write = button(h, "agents.write");
    assert.equal(await write.isDisabled(), true);
    await h.page.getByLabel(text("agents.approveDrift")).check();
    assert.equal(await write.isDisabled(), true, "one of two approvals ticked");
    await h.page.getByLabel(text("agents.approveCodexAuth")).check();
    assert.equal(await write.isDisabled(), false);

    await h.set("agent_detect", ok(canned("agent_detect.codex_configured")));
    await h.set("agent_models", ok(canned("agent_models.codex_2")));
    await write.click();
    await visible(h, text("agents.panel.writeComplete"));
    await h.page.getByLabel(text("agents.reasoningEffort")).waitFor();
    const [sent] = await request(h, "agent_write");
    assert.deepEqual(sent, {
      agents: ["codex"],
      flow_id: FLOW_1,
      catalog_token: "catalog-1",
      model_config: { version: 1, codex: { model: "gpt-5", reasoning_effort: "medium" } },
      revision_token: "rev-1",
      approve_managed_overwrite: true,
      approve_codex_auth_change: true,
      approve_rebuild: [],
    });
    assert.equal((await h.calls("agent_models")).length, 2, "reloaded after the write");
    assert.deepEqual(await args(h, "agent_model_flow_destroy"), [], "the write used the flow up");
    assert.deepEqual(await dirtyFlags(h), [true, false]);
    await h.expectClean();
    await h.close();
  });

  test("approvals that differ from the preview's send nothing; a write failing without a code reads WRITE_FAILED", async () => {
    const h = await openAgents({ agent_write: ok(canned("agent_write.codex_failed")) });
    await openCodexEditor(h);
    await button(h, "agents.generatePreview").click();
    await visible(h, text("agents.reviewScope"));
    // Only the drift box ticked: forced through, the write refuses before sending.
    await h.page.getByLabel(text("agents.approveDrift")).check();
    await h.page.evaluate((name) => {
      const b = [...document.querySelectorAll("button")].find((x) => x.textContent === name)!;
      b.disabled = false;
      b.click();
    }, text("agents.write"));
    await visible(h, text("agents.panel.operationFailed", { code: "APPROVAL_MISMATCH" }));
    assert.equal((await h.calls("agent_write")).length, 0);

    await h.page.getByLabel(text("agents.approveCodexAuth")).check();
    await button(h, "agents.write").click();
    await visible(h, text("agents.panel.operationFailed", { code: "WRITE_FAILED" }));
    await h.page.getByLabel(text("agents.reasoningEffort")).waitFor();
    assert.equal((await h.calls("agent_models")).length, 2, "reloaded");
    await h.expectClean();
    await h.close();
  });

  test("a write failing with PREVIEW_STALE keeps the flow until the forced refresh replaces and destroys it", async () => {
    const h = await openAgents({ agent_write: fail({ code: "PREVIEW_STALE", message: "stale" }) });
    await openCodexEditor(h);
    await button(h, "agents.generatePreview").click();
    await h.page.getByLabel(text("agents.approveDrift")).check();
    await h.page.getByLabel(text("agents.approveCodexAuth")).check();
    await h.set("agent_models", ok(canned("agent_models.codex_2")));
    await button(h, "agents.write").click();
    await visible(h, text("agents.panel.operationFailed", { code: "PREVIEW_STALE" }));
    await h.page.waitForFunction(() => window.__mock.calls.filter((c) => c.cmd === "agent_model_flow_destroy").length > 0);
    assert.deepEqual(await args(h, "agent_model_flow_destroy"), [{ flowId: FLOW_1 }]);
    assert.equal((await h.calls("agent_models")).length, 2);
    // The replaced flow is the one previewed next.
    await button(h, "agents.generatePreview").click();
    await visible(h, text("agents.reviewScope"));
    assert.equal((await request(h, "agent_preview"))[1]!.flow_id, FLOW_2);
    await h.expectClean();
    await h.close();
  });

  test("refresh on focus: once within 15 s; same files keep the draft, changed ones ask keep or discard", async () => {
    const h = await openAgents();
    await openCodexEditor(h);
    await h.pause();
    const detects = async () => (await h.calls("agent_detect")).length;
    const before = await detects();
    await h.page.getByLabel(text("agents.reasoningEffort")).selectOption("low");
    await h.set("agent_models", ok(canned("agent_models.codex_2")));
    await h.emit("main-window-focused");
    await h.page.waitForFunction((n) => window.__mock.calls.filter((c) => c.cmd === "agent_models").length === n, 2);
    await h.tick(200);
    await h.tick(14_000);
    await h.emit("main-window-focused");
    await h.tick(10);
    assert.equal((await detects()) - before, 1, "two focuses within 15 s refresh once");
    assert.equal(await h.page.getByLabel(text("agents.reasoningEffort")).inputValue(), "low", "edits kept silently");
    assert.equal(await h.page.getByText(text("agents.panel.refreshConflict")).count(), 0);
    assert.deepEqual(await args(h, "agent_model_flow_destroy"), [{ flowId: FLOW_1 }], "the replaced flow is destroyed");

    await h.set("agent_detect", ok(canned("agent_detect.codex_configured")));
    await h.set("agent_models", ok(canned("agent_models.codex_changed")));
    await h.tick(1_000);
    await h.emit("main-window-focused");
    await h.tick(200);
    await visible(h, text("agents.panel.refreshConflict"));
    assert.equal(await button(h, "agents.generatePreview").isDisabled(), true, "no preview during a conflict");
    await button(h, "agents.panel.keepDraft").click();
    await h.tick(200);
    assert.equal(await h.page.getByLabel(text("agents.reasoningEffort")).inputValue(), "low");
    assert.equal(await button(h, "agents.generatePreview").isDisabled(), false);

    // Changed again, discarded: the new existing configuration is adopted.
    await h.set("agent_detect", ok(canned("agent_detect")));
    await h.tick(16_000);
    await h.emit("main-window-focused");
    await h.tick(200);
    await visible(h, text("agents.panel.refreshConflict"));
    await button(h, "agents.panel.discard").click();
    await h.tick(200);
    assert.equal(await h.page.getByLabel(text("agents.activeModel")).inputValue(), "gpt-5-mini");
    assert.equal(await h.page.getByLabel(text("agents.reasoningEffort")).inputValue(), "");
    await h.expectClean();
    await h.close();
  });

  // The count above the list says how many files the list holds, the state file's change and its
  // backup included, in each language's words for one and for more.
  test("the preview counts every file it lists, one or more, in both languages", async () => {
    const preview = canned("agent_preview.codex") as Record<string, unknown>;
    const state = (operation: string, path: string) => ({ agent: "", mode: "", role: "state", format: "json", path, operation });
    const withState = {
      ...preview,
      state_change: state("replace", "/home/user/.local/share/quorlane/agent-transactions/last-applied-model-config.json"),
      state_backup: state("backup", "/home/user/.local/share/quorlane/agent-transactions/last-applied-model-config.json.bak-1"),
    };
    const cases: [Language, Record<string, unknown>, number, string][] = [
      ["en", preview, 1, "1 file"],
      ["en", withState, 3, "3 files"],
      ["zh-CN", preview, 1, "1 个文件"],
      ["zh-CN", withState, 3, "3 个文件"],
    ];
    for (const [language, reply, listed, said] of cases) {
      const h = await openCodexIn(language, { agent_preview: ok(reply) });
      await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
      await visible(h, text("agents.reviewScope", {}, language));
      assert.equal(await h.page.locator(".preview .effects li").count(), listed, `${language}: listed`);
      const count = await h.page.locator(".preview h4 + p.muted").first().innerText();
      assert.equal(count, said, `${language}: ${listed}`);
      await h.expectClean();
      await h.close();
    }
  });

  // A refusal that names a file says why, naming the file, after the failure's own line, in each
  // language: an agent's file that would land in this application's own data and an agent whose
  // configuration moved since the last write (previews), and a last-applied state that cannot be
  // used (the discovery, and what to do about it).
  test("a refusal that names a file says why and names it", async () => {
    const settings = "/home/user/.claude/settings.json";
    const state = "/home/user/.local/share/quorlane/agent-transactions/last-applied-model-config.json";
    const ownData = fail({ code: "CONFIG_INVALID", message: "Agent configuration file would be written into HalverineRouter's own data directory", details: { path: settings, rule: "outside_own_directories" } });
    const moved = fail({ code: "CONFIG_INVALID", message: "Agent configuration has moved since the last write; clean up the agent, then write again", details: { path: "/home/user/.codex/config.toml", rule: "same_location_as_last_write" } });
    const badState = fail({ code: "MODEL_STATE_INVALID", message: "Agent model state file is invalid; move it aside, then try again", details: { path: state, rule: "valid_model_state" } });
    const tooLong = fail({
      code: "CONFIG_INVALID",
      message: "Agent setting holds a value too long to keep for the clean-up; nothing was written",
      details: { path: "/home/user/.codex/config.toml#/model_reasoning_effort", rule: "value_within_limit" },
    });
    const loop = fail({ code: "CONFIG_INVALID", message: "Agent configuration path cannot be followed: its links form a loop; mend or remove the link that loops, then try again", details: { path: "/home/user/.codex/config.toml", rule: "followable_agent_path" } });
    const relative = fail({ code: "CONFIG_INVALID", message: "Agent configuration variable must be an absolute path; nothing was written", details: { path: "/env/CODEX_HOME=~/codex", rule: "absolute_agent_variable" } });
    const cases: [Language, ReplyTable, boolean, string][] = [
      ["en", { agent_preview: ownData }, true, `Operation failed (CONFIG_INVALID). ${settings} would be written into this application's own data directory, so nothing was written. Keep the application's data directory apart from the agents' folders.`],
      ["zh-CN", { agent_preview: ownData }, true, `操作失败（CONFIG_INVALID）。${settings} 会被写入本应用自己的数据目录，因此没有写入任何内容。请让本应用的数据目录与各 Agent 的文件夹分开。`],
      ["en", { agent_preview: moved }, true, `Operation failed (CONFIG_INVALID). The agent now reads its configuration from another place, while /home/user/.codex/config.toml still holds what the last write set, so nothing was written. Choose "Clean up" for that agent first (this gives the file back as it was), then write again.`],
      ["zh-CN", { agent_preview: moved }, true, `操作失败（CONFIG_INVALID）。该 Agent 现在从其他位置读取配置，而 /home/user/.codex/config.toml 仍保留上次写入的设置，因此没有写入任何内容。请先对该 Agent 选择“清理”（这会将该文件恢复原样），然后再写入。`],
      ["en", { agent_preview: tooLong }, true, "Operation failed (CONFIG_INVALID). Your value at model_reasoning_effort in /home/user/.codex/config.toml is longer than 16 KiB, too long to keep for the clean-up, so nothing was written. Shorten or remove that value, then write again."],
      ["zh-CN", { agent_preview: tooLong }, true, "操作失败（CONFIG_INVALID）。你在 /home/user/.codex/config.toml 中 model_reasoning_effort 处设置的值超过 16 KiB，太长，无法为清理保留，因此没有写入任何内容。请缩短或删除该值，然后重新写入。"],
      ["en", { agent_preview: loop }, true, "Operation failed (CONFIG_INVALID). /home/user/.codex/config.toml cannot be reached: the links on its way form a loop, so its path cannot be followed. Mend or remove the link that loops, then try again."],
      ["zh-CN", { agent_preview: loop }, true, "操作失败（CONFIG_INVALID）。无法访问 /home/user/.codex/config.toml：其路径上的链接构成了循环，因此无法沿该路径找到它。请修复或删除构成循环的链接，然后重试。"],
      ["en", { agent_preview: relative }, true, "Operation failed (CONFIG_INVALID). CODEX_HOME is set to ~/codex, which is not an absolute path, so nothing was written. Set CODEX_HOME to an absolute path (one starting with /), then start this application again."],
      ["zh-CN", { agent_preview: relative }, true, "操作失败（CONFIG_INVALID）。CODEX_HOME 的值 ~/codex 不是绝对路径，因此没有写入任何内容。请将 CODEX_HOME 设为绝对路径（以 / 开头），然后重新启动本应用。"],
      ["en", { agent_models: badState }, false, `Operation failed (MODEL_STATE_INVALID). The record of applied models, ${state}, cannot be used. Move the file aside (rename it), then try again.`],
      ["zh-CN", { agent_models: badState }, false, `操作失败（MODEL_STATE_INVALID）。已应用模型的记录文件 ${state} 无法使用。请将该文件移到别处（重命名），然后重试。`],
    ];
    for (const [language, replies, preview, said] of cases) {
      const h = await openCodexIn(language, replies);
      if (preview) await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
      await visible(h, said);
      await h.expectClean();
      await h.close();
    }
  });

  // Models discovered before the agent state went away: the preview's failure says they are
  // discovered again, and they are, as for a stale flow: the held flow destroyed, a new discovery,
  // and the next preview on the new flow.
  test("a preview of models discovered before the state went away discovers them again", async () => {
    const changed = fail({
      code: "MODEL_STATE_INVALID",
      message: "Agent model state changed after the models were discovered; discover the models again",
      details: { path: "/home/user/.local/share/quorlane/agent-transactions/token-signing-key.json", rule: "unchanged_since_discovery" },
    });
    const cases: [Language, string][] = [
      ["en", "Operation failed (MODEL_STATE_INVALID). The record of applied models changed after the models were discovered, so they are discovered again."],
      ["zh-CN", "操作失败（MODEL_STATE_INVALID）。发现模型之后，已应用模型的记录发生了变化，因此正在重新发现模型。"],
    ];
    for (const [language, said] of cases) {
      const h = await openCodexIn(language, { agent_preview: changed });
      await h.page.getByLabel(text("agents.reasoningEffort", {}, language)).waitFor();
      await h.set("agent_models", ok(canned("agent_models.codex_2")));
      await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
      const notice = h.page.locator(".editor .notice-error");
      await notice.waitFor();
      assert.equal(await notice.innerText(), said, language);
      await h.page.waitForFunction(() => window.__mock.calls.filter((c) => c.cmd === "agent_model_flow_destroy").length > 0);
      assert.deepEqual(await args(h, "agent_model_flow_destroy"), [{ flowId: FLOW_1 }]);
      await h.page.waitForFunction(() => window.__mock.calls.filter((c) => c.cmd === "agent_models").length === 2);
      await h.set("agent_preview", ok(canned("agent_preview.codex")));
      await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
      await visible(h, text("agents.reviewScope", {}, language));
      assert.equal((await request(h, "agent_preview"))[1]!.flow_id, FLOW_2);
      await h.expectClean();
      await h.close();
    }
  });

  test("a refresh asked during a preview runs once after it", async () => {
    const h = await openAgents({ agent_preview: hold });
    await openCodexEditor(h);
    await h.pause();
    const detects = async () => (await h.calls("agent_detect")).length;
    const before = await detects();
    await button(h, "agents.generatePreview").click();
    await h.page.waitForFunction(() => window.__mock.held("agent_preview") === 1);
    await h.emit("main-window-focused");
    await h.tick(20_000);
    await h.emit("main-window-focused");
    assert.equal(await detects(), before);
    await h.release("agent_preview", { error: { code: "PREVIEW_FAILED", message: "x" } });
    await h.tick(200);
    await visible(h, text("agents.panel.operationFailed", { code: "PREVIEW_FAILED" }));
    await h.page.waitForFunction((n) => window.__mock.calls.filter((c) => c.cmd === "agent_detect").length === n, before + 1);
    await h.tick(100);
    assert.equal((await detects()) - before, 1);
    await h.expectClean();
    await h.close();
  });

  test("the Codex compact scope passes the page's check; protected extra keys do not", async () => {
    const h = await openAgents();
    await openCodexEditor(h);
    await h.page.getByLabel(text("agents.compactScope")).selectOption("total");
    assert.equal(await button(h, "agents.generatePreview").isDisabled(), false);
    const extra = h.page.getByLabel(text("agents.extraJson"));
    await extra.fill('{"model_auto_compact_token_limit_scope": "total"}');
    assert.equal(await button(h, "agents.generatePreview").isDisabled(), false);
    await extra.fill('{"my_Api_key": "x"}');
    await visible(h, "/codex/extra/my_Api_key: protected_path");
    assert.equal(await button(h, "agents.generatePreview").isDisabled(), true);
    await extra.fill("{");
    await visible(h, "/: valid_json");
    await extra.fill("");
    await button(h, "agents.generatePreview").click();
    await visible(h, text("agents.reviewScope"));
    const [sent] = await request(h, "agent_preview");
    assert.deepEqual((sent!.model_config as { codex: unknown }).codex, { model: "gpt-5", reasoning_effort: "medium", extra: { model_auto_compact_token_limit_scope: "total" } });
    await h.expectClean();
    await h.close();
  });

  test("import: 2,097,152 bytes with a .JSON name is sent, 2,097,153 refused; export downloads the file", async () => {
    const imported = { version: 1, codex: { model: "o4-mini" } };
    const h = await openAgents({ agent_model_config_import: ok(imported), agent_model_config_export: ok('{"version":1}') });
    await openCodexEditor(h);
    const input = h.page.locator('input[type="file"]');
    const file = (size: number) => ({ name: "model.JSON", mimeType: "application/json", buffer: Buffer.alloc(size, 0x20) });
    await input.setInputFiles(file(2_097_153));
    await visible(h, text("agents.panel.operationFailed", { code: "IMPORT_INVALID" }));
    assert.equal((await h.calls("agent_model_config_import")).length, 0);
    await input.setInputFiles(file(2_097_152));
    await visible(h, text("agents.panel.importedSource"));
    const [sent] = await args(h, "agent_model_config_import");
    assert.equal((sent!.content as string).length, 2_097_152);
    assert.deepEqual([sent!.agents, sent!.flowId], [["codex"], FLOW_1]);
    assert.equal(await h.page.getByLabel(text("agents.activeModel")).inputValue(), "o4-mini");

    const download = h.page.waitForEvent("download");
    await button(h, "agents.exportConfig").click();
    assert.equal((await download).suggestedFilename(), "HalverineRouter-model-config.json");
    const [exported] = await args(h, "agent_model_config_export");
    assert.deepEqual(exported, { modelConfig: imported, agents: ["codex"], flowId: FLOW_1 });

    // The desktop window says where the file went, or that it could not be written; a cancelled
    // save dialog is no failure. Each export listens for its own outcome only.
    const saved = "/home/user/Downloads/HalverineRouter-model-config.json";
    const listening = () => h.page.evaluate(() => window.__mock.listeners("page-download"));
    assert.equal(await listening(), 1);
    await h.emit("page-download", { status: "saved", path: saved });
    await visible(h, `${text("apikey.status.saved")}: ${saved}`);
    assert.equal(await listening(), 0);
    for (const [status, shown] of [
      ["cancelled", null],
      ["failed", text("agents.panel.operationFailed", { code: "EXPORT_FAILED" })],
    ] as const) {
      await button(h, "agents.exportConfig").click();
      await h.page.waitForFunction(() => window.__mock.listeners("page-download") === 1);
      await h.emit("page-download", { status });
      await h.page.waitForFunction((path) => !document.body.innerText.includes(path), saved);
      if (shown) await visible(h, shown);
      else assert.equal(await h.page.locator(".notice-error").count(), 0);
    }
    await h.expectClean();
    await h.close();
  });

  test("export: the window's answer counts however late it comes; a new export clears the last one's error", async () => {
    const h = await openAgents({ agent_model_config_export: fail({ code: "EXPORT_FAILED", message: "x" }) });
    await openCodexEditor(h);
    await h.pause();
    await h.page.evaluate(() => {
      const w = window as unknown as { __revoked: string[] };
      w.__revoked = [];
      const revoke = URL.revokeObjectURL.bind(URL);
      URL.revokeObjectURL = (url: string) => {
        w.__revoked.push(url);
        revoke(url);
      };
    });
    const revoked = () => h.page.evaluate(() => (window as unknown as { __revoked: string[] }).__revoked);
    const listening = () => h.page.evaluate(() => window.__mock.listeners("page-download"));
    const errors = () => h.page.locator(".notice-error").count();
    const exportOnce = async () => {
      const download = h.page.waitForEvent("download");
      await button(h, "agents.exportConfig").click();
      const url = (await download).url();
      await h.page.waitForFunction(() => window.__mock.listeners("page-download") === 1);
      return url;
    };

    // The export command fails: its error stays until the next export starts.
    await button(h, "agents.exportConfig").click();
    await visible(h, text("agents.panel.operationFailed", { code: "EXPORT_FAILED" }));
    await h.set("agent_model_config_export", ok('{"version":1}'));
    const first = await exportOnce();
    assert.equal(await errors(), 0, "the earlier export's error is gone");

    // The user browses folders for ten minutes: the file stays offered and the answer counts.
    await h.tick(600_000);
    assert.equal(await listening(), 1);
    assert.deepEqual(await revoked(), []);
    await h.emit("page-download", { status: "failed", reason: "permission denied", reason_code: "permission_denied" });
    const failed = `${text("agents.panel.operationFailed", { code: "EXPORT_FAILED" })} ${text("save.reason.permissionDenied")}`;
    await visible(h, failed);
    assert.deepEqual(await revoked(), [first]);
    assert.equal(await listening(), 0);

    // The next export clears that failure at once, and its own answer says where the file went.
    await exportOnce();
    assert.equal(await errors(), 0);
    assert.equal(await h.page.evaluate((t) => document.body.innerText.includes(t), failed), false);
    await h.emit("page-download", { status: "saved", path: "/home/user/model.json" });
    await visible(h, `${text("apikey.status.saved")}: /home/user/model.json`);
    assert.equal(await errors(), 0);
    assert.equal((await revoked()).length, 2);
    await h.expectClean();
    await h.close();
  });

  test("a flow destroy that keeps failing is retried after 25, 50, 100 ms, then at the next discovery", async () => {
    const h = await openAgents({ agent_model_flow_destroy: fail({ code: "AGENT_OPERATION_BUSY", message: "busy" }) });
    await openCodexEditor(h);
    await h.pause();
    await button(h, "agents.panel.back").click();
    await h.page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "agent_model_flow_destroy"));
    for (const ms of [25, 50, 100, 1000]) await h.tick(ms);
    await button(h, "agents.action.configure", { agent: "Codex" }).waitFor();
    const times = (await h.calls("agent_model_flow_destroy")).map((c) => c.at);
    assert.deepEqual(times.slice(1).map((t, i) => t - times[i]!), [25, 50, 100]);
    await button(h, "agents.action.configure", { agent: "Codex" }).click();
    await h.tick(200);
    await h.page.getByLabel(text("agents.reasoningEffort")).waitFor();
    const after = await args(h, "agent_model_flow_destroy");
    assert.equal(after.length, 5, "tried once more before discovering");
    assert.deepEqual(after[4], { flowId: FLOW_1 });
    await h.expectClean();
    await h.close();
  });

  test("leaving with a draft asks; a quit during that dialog is refused at once", async () => {
    const h = await openAgents();
    await openCodexEditor(h);
    await h.page.getByLabel(text("agents.verbosity")).selectOption("low");
    await h.page.click('nav [data-view="router"]');
    await h.page.getByRole("alertdialog").waitFor();
    await h.emit("agent-draft-quit-requested", {});
    await h.page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "resolve_app_quit"));
    assert.deepEqual(await request(h, "resolve_app_quit"), [{ confirmed: false }]);
    await button(h, "agents.leave.confirm").click();
    await h.page.waitForSelector('main[data-view="router"]');
    assert.deepEqual(await dirtyFlags(h), [true, false]);
    await h.expectClean();
    await h.close();
  });

  test("each agent shows its fixed display name, whatever its detection record calls it", async () => {
    const detected = canned("agent_detect") as { agents: Record<string, unknown>[] };
    const renamed = { ...detected, agents: detected.agents.map((r) => ({ ...r, name: String(r.agent) })) };
    const h = await openAgents({ agent_detect: ok(renamed) });
    await h.page.waitForSelector(".agent-card h3");
    const cards = await h.page.$$eval(".agent-card", (all) => all.map((c) => [c.getAttribute("data-agent"), c.querySelector("h3")?.textContent]));
    assert.deepEqual(cards, [["claude", "Claude Code"], ["opencode", "OpenCode"], ["codex", "Codex"]]);
    await h.page.getByRole("button", { name: `${text("agents.cleanup.action")} Claude Code` }).click();
    await visible(h, text("agents.cleanup.review"));
    assert.equal(await h.page.locator(".cleanup header .muted").textContent(), "Claude Code");
    await h.expectClean();
    await h.close();
  });

  // The preview lists the settings it takes out of the file, and says the manager's fixed texts
  // in the page's own words; the result's labels take the full-width colon.
  test("clean-up in Chinese: settings to remove, the backup warning in the page's words, the result", async () => {
    const h = await openAgents({}, "zh-CN");
    await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, "zh-CN")} Claude Code` }).click();
    await visible(h, text("agents.cleanup.review", {}, "zh-CN"));
    const card = h.page.locator(".cleanup .card", { hasText: text("agents.cleanup.review", {}, "zh-CN") });
    assert.equal(await card.locator("h4").first().textContent(), "将删除的设置");
    assert.deepEqual(await card.locator("li.path").allTextContents(), ["env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL"]);
    assert.equal(await card.locator(".effects .muted").first().innerText(), "备份：/home/user/.claude/settings.json.bak-20261201T080000Z · 备份包含敏感信息");
    await visible(h, text("agents.backupWarning", {}, "zh-CN"));
    assert.equal(await h.page.evaluate(() => /Backups are|recovery artifacts/.test(document.body.innerText)), false);

    await h.page.getByLabel(text("agents.cleanup.approveDrift", {}, "zh-CN")).check();
    await h.page.getByRole("button", { name: text("agents.cleanup.write", {}, "zh-CN"), exact: true }).click();
    await visible(h, text("agents.cleanup.complete", {}, "zh-CN"));
    const result = h.page.locator(".cleanup .card", { hasText: text("agents.cleanup.complete", {}, "zh-CN") }).locator("li").first();
    assert.deepEqual((await result.innerText()).split("\n"), [
      "Claude Code：成功",
      "已更改的文件：/home/user/.claude/settings.json",
      "备份：/home/user/.claude/settings.json.bak-20261201T080000Z",
    ]);
    await checkPage(h, { shot: "view-agents-cleanup-result-zh-CN" });
    await h.expectClean();
    await h.close();
  });

  // The editor's labels take the language's colon and its sentences run on without a space.
  test("the editor and its preview in Chinese: full-width colons, no space between sentences", async () => {
    const h = await openCodexIn("zh-CN", {});
    await h.page.locator(".editor-form").waitFor();
    assert.equal(await h.page.locator(".editor header p.muted").last().innerText(), "初始配置来源：推荐预设");
    await h.page.getByRole("button", { name: text("agents.generatePreview", {}, "zh-CN") }).click();
    await visible(h, text("agents.reviewScope", {}, "zh-CN"));
    assert.equal(await h.page.locator(".preview > p.muted").first().innerText(), "在你确认之前不会写入任何内容。API 密钥会写入文件，但不会在预览中显示。");
    assert.equal(await h.page.locator(".preview .effects .muted").first().innerText(), "备份：/home/user/.codex/config.toml.bak-20261201T080000Z · 备份包含敏感信息");
    await h.expectClean();
    await h.close();
  });

  // A discovery that fails or times out while the router runs may fail at the relay behind it:
  // the words name both, in each language.
  test("a failed discovery names the router and the relay behind it, in both languages", async () => {
    for (const code of ["MODEL_DISCOVERY_FAILED", "OPERATION_TIMEOUT"]) {
      const cases: [Language, string][] = [
        ["en", `Operation failed (${code}). The models could not be discovered: the local router, or the relay behind it, did not provide them. The router page shows which of the two is at fault; retry once it works again.`],
        ["zh-CN", `操作失败（${code}）。无法发现模型：本地路由或其后的上游中继没有提供模型。路由页面会显示是哪一方出了问题，恢复后请重试。`],
      ];
      for (const [language, said] of cases) {
        const h = await openCodexIn(language, { agent_models: fail({ code, message: "model catalog request failed" }) });
        await visible(h, said);
        await h.expectClean();
        await h.close();
      }
    }
  });

  // Where this write no longer sets a setting that an earlier write took from the user, it puts
  // the user's value back, and the preview names each such setting; a preview without one shows
  // no such list.
  test("a preview lists the user's own settings it puts back, in both languages", async () => {
    const preview = canned("agent_preview.codex") as Record<string, unknown>;
    const restore = { agent: "codex", path: "model_verbosity", type: "released_path", action: "restore" };
    const restoring = { ...preview, managed_collisions: [...((preview.managed_collisions as unknown[]) ?? []), restore] };
    for (const [language, reply, shown] of [
      ["en", preview, []],
      ["en", restoring, ["model_verbosity"]],
      ["zh-CN", restoring, ["model_verbosity"]],
    ] as [Language, unknown, string[]][]) {
      const h = await openAgents({ agent_preview: ok(reply) }, language);
      await h.page.getByRole("button", { name: text("agents.action.configure", { agent: "Codex" }, language) }).click();
      await h.page.locator(".editor-form").waitFor();
      await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
      await visible(h, text("agents.reviewScope", {}, language));
      const heading = h.page.locator(".preview h4", { hasText: text("agents.restoredValues", {}, language) });
      if (shown.length > 0 && language === "zh-CN") assert.equal(await heading.textContent(), "此次写入将恢复的你自己的设置");
      assert.equal(await heading.count(), shown.length > 0 ? 1 : 0, `${language}: the heading`);
      assert.deepEqual(await h.page.locator(".preview ul.restored li").allTextContents(), shown, language);
      await h.expectClean();
      await h.close();
    }
  });

  test("clean-up: drift approval, write, result, back to the list detected again", async () => {
    const h = await openAgents();
    await h.page.getByRole("button", { name: `${text("agents.cleanup.action")} Claude Code` }).click();
    await visible(h, text("agents.cleanup.review"));
    assert.deepEqual(await request(h, "agent_cleanup_preview"), [{ agent: "claude" }]);
    const write = button(h, "agents.cleanup.write");
    assert.equal(await write.isDisabled(), true);
    await h.page.getByLabel(text("agents.cleanup.approveDrift")).check();
    await write.click();
    await visible(h, text("agents.cleanup.complete"));
    assert.deepEqual(await request(h, "agent_cleanup_write"), [{ agent: "claude", revision_token: "rev-cleanup-1", approve_managed_overwrite: true }]);
    const detects = (await h.calls("agent_detect")).length;
    await button(h, "agents.cleanup.finish").click();
    const main = button(h, "agents.action.edit", { agent: "Claude Code" });
    await main.waitFor();
    await h.page.waitForFunction((n) => window.__mock.calls.filter((c) => c.cmd === "agent_detect").length === n, detects + 1);
    await h.page.waitForFunction((name) => document.activeElement?.textContent === name, text("agents.action.edit", { agent: "Claude Code" }));
    await h.expectClean();
    await h.close();
  });

  test("a rebuild is confirmed first and sent with its approval", async () => {
    const detect = canned("agent_detect") as { agents: Record<string, unknown>[] };
    const damaged = {
      agents: detect.agents.map((a) =>
        a.agent === "codex" ? { ...a, invalid: true, recovery: { eligible: true, reasons: ["syntax_invalid"], files: [] } } : a,
      ),
    };
    const preview = canned("agent_preview.codex") as { files: Record<string, unknown>[] };
    const rebuild = { ...preview, files: preview.files.map((f) => ({ ...f, mode: "rebuild" })), drifted_agents: [], requires_codex_auth_approval: false };
    const h = await openAgents({ agent_detect: ok(damaged), agent_preview: ok(rebuild) });
    await button(h, "agents.recovery.toggle", { agent: "Codex" }).click();
    await button(h, "agents.generatePreview").click();
    await visible(h, text("agents.reviewScope"));
    assert.deepEqual((await request(h, "agent_preview"))[0]!.modes, { codex: "rebuild" });
    await button(h, "agents.write").click();
    await h.page.getByRole("alertdialog").waitFor();
    assert.equal((await h.calls("agent_write")).length, 0);
    await button(h, "agents.rebuildConfirm.confirm").click();
    await visible(h, text("agents.panel.writeComplete"));
    const [sent] = await request(h, "agent_write");
    assert.deepEqual([sent!.approve_rebuild, sent!.approve_managed_overwrite, sent!.approve_codex_auth_change], [["codex"], false, false]);
    await h.expectClean();
    await h.close();
  });

  test("without a saved key the editor is read-only and leads to the API key view", async () => {
    const h = await openAgents({ get_credential: ok(canned("credential.absent")) });
    await button(h, "agents.action.configure", { agent: "Codex" }).click();
    await visible(h, text("agents.issue.credential.notFound"));
    assert.equal((await h.calls("agent_models")).length, 0);
    await button(h, "agents.issue.toApiKeys").click();
    await h.page.waitForSelector('main[data-view="api-keys"]');
    await h.expectClean();
    await h.close();
  });

  // A clean-up that cannot use, change or reach one of the agent's files names it after the
  // failure's own line and says how to get past it, in each language: content it cannot use (the
  // preview), a file it cannot change (the write, which may be tried again) and a file that links
  // looping on its way keep out of reach (the preview).
  test("a clean-up refused by a file names it and the way past it", async () => {
    const settings = "/home/user/.claude/settings.json";
    const invalid = fail({ code: "CONFIG_INVALID", message: "Agent configuration file cannot be used for the clean-up; mend it or move it aside, then clean up again", details: { path: settings, rule: "valid_agent_file" } });
    const readOnly = fail({ code: "CONFIG_NOT_WRITABLE", message: "Agent configuration file is not writable; make it and its folder writable, then clean up again", details: { path: settings, rule: "writable_agent_file" } });
    const loop = fail({ code: "CONFIG_INVALID", message: "Agent configuration path cannot be followed: its links form a loop; mend or remove the link that loops, then try again", details: { path: settings, rule: "followable_agent_path" } });
    const cases: [Language, ReplyTable, string, string][] = [
      ["en", { agent_cleanup_preview: invalid }, `The clean-up failed. Operation failed (CONFIG_INVALID). The clean-up cannot use ${settings}: it is not valid as the agent's configuration. Mend the file or move it aside, then try again.`, "agents.cleanup.retryPreview"],
      ["zh-CN", { agent_cleanup_preview: invalid }, `清理失败。操作失败（CONFIG_INVALID）。清理无法使用 ${settings}：该文件不是有效的 Agent 配置。请修复该文件或将其移到别处，然后重试。`, "agents.cleanup.retryPreview"],
      ["en", { agent_cleanup_write: readOnly }, `The clean-up failed. Operation failed (CONFIG_NOT_WRITABLE). The clean-up cannot change ${settings}: the file or its folder is not writable. Make them writable, then try again.`, "agents.cleanup.retryWrite"],
      ["zh-CN", { agent_cleanup_write: readOnly }, `清理失败。操作失败（CONFIG_NOT_WRITABLE）。清理无法修改 ${settings}：该文件或其所在文件夹不可写。请让它们可写，然后重试。`, "agents.cleanup.retryWrite"],
      ["en", { agent_cleanup_preview: loop }, `The clean-up failed. Operation failed (CONFIG_INVALID). ${settings} cannot be reached: the links on its way form a loop, so its path cannot be followed. Mend or remove the link that loops, then try again.`, "agents.cleanup.retryPreview"],
      ["zh-CN", { agent_cleanup_preview: loop }, `清理失败。操作失败（CONFIG_INVALID）。无法访问 ${settings}：其路径上的链接构成了循环，因此无法沿该路径找到它。请修复或删除构成循环的链接，然后重试。`, "agents.cleanup.retryPreview"],
    ];
    for (const [language, replies, said, retry] of cases) {
      const h = await openAgents(replies, language);
      await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Claude Code` }).click();
      if (!("agent_cleanup_preview" in replies)) {
        await h.page.getByLabel(text("agents.cleanup.approveDrift", {}, language)).check();
        await h.page.getByRole("button", { name: text("agents.cleanup.write", {}, language), exact: true }).click();
      }
      const notice = h.page.locator(".cleanup .notice-error");
      await notice.waitFor();
      assert.equal(await notice.innerText(), said, language);
      await h.page.getByRole("button", { name: text(retry, {}, language), exact: true }).waitFor();
      await h.expectClean();
      await h.close();
    }
  });

  test("a clean-up write with a stale preview asks to preview again", async () => {
    const h = await openAgents({ agent_cleanup_write: fail({ code: "PREVIEW_STALE", message: "stale" }) });
    await h.page.getByRole("button", { name: `${text("agents.cleanup.action")} Claude Code` }).click();
    await h.page.getByLabel(text("agents.cleanup.approveDrift")).check();
    await button(h, "agents.cleanup.write").click();
    await visible(h, text("agents.cleanup.stale"));
    await button(h, "agents.cleanup.repreview").click();
    await visible(h, text("agents.cleanup.review"));
    assert.equal((await h.calls("agent_cleanup_preview")).length, 2);
    await h.expectClean();
    await h.close();
  });
});

// --- States on the page, both languages -------------------------------------------------------

const noPreset = () => ({ ...(canned("agent_models.codex") as object), preset: { model_config: {}, unavailable_agents: {} } });

// The detection with OpenCode writable, for its form.
const opencodeWritable = () => {
  const detect = canned("agent_detect") as { agents: Record<string, unknown>[] };
  return { agents: detect.agents.map((a) => (a.agent === "opencode" ? { ...a, invalid: false, writable: true } : a)) };
};

interface State {
  state: string;
  replies: ReplyTable;
  editor?: [string, string]; // the main button's key and the agent's name
  preview?: boolean;
  cleanup?: boolean;
  texts: [string, Record<string, unknown>?][];
}

const CODEX: [string, string] = ["agents.action.configure", "Codex"];

const STATES: State[] = [
  { state: "loading", replies: { agent_detect: hold }, texts: [["agents.detecting"]] },
  { state: "error", replies: { agent_detect: fail({ code: "AGENT_DETECT_FAILED", message: "x" }) }, texts: [["agents.error.detect"]] },
  { state: "success", replies: {}, texts: [["agents.configuration.configured"], ["agents.recovery.reason.linked"], ["agents.cleanup.diagnostic.modelStateInvalid"]] },
  { state: "empty", replies: { agent_models: ok(noPreset()) }, editor: CODEX, texts: [["agents.error.config"], ["agents.modelCount.other", { count: 3 }]] },
  { state: "preview", replies: {}, editor: CODEX, preview: true, texts: [["agents.reviewScope"], ["agents.approveCodexAuth"]] },
  { state: "claude-form", replies: {}, editor: ["agents.action.edit", "Claude Code"], texts: [["agents.inheritPrimary", { role: "opus" }], ["agents.enableFable"]] },
  {
    state: "opencode-form",
    replies: { agent_detect: ok(opencodeWritable()), agent_models: ok(canned("agent_models.opencode")) },
    editor: ["agents.action.configure", "OpenCode"],
    texts: [["agents.defaultModel"], ["agents.modelExtraJson"]],
  },
  { state: "readonly", replies: { get_credential: ok(canned("credential.absent")) }, editor: CODEX, texts: [["agents.panel.readonly"], ["agents.issue.toApiKeys"]] },
  {
    state: "discovery-failed",
    replies: { agent_models: fail({ code: "MODEL_DISCOVERY_FAILED", message: "model catalog request failed" }) },
    editor: CODEX,
    texts: [["agents.panel.operationFailed", { code: "MODEL_DISCOVERY_FAILED" }], ["agents.issue.discovery"]],
  },
  { state: "cleanup", replies: {}, cleanup: true, texts: [["agents.cleanup.review"], ["agents.cleanup.approveDrift"]] },
];

for (const language of ["en", "zh-CN"] as Language[]) {
  for (const s of STATES) {
    test(`agents ${s.state} (${language})`, async () => {
      const h = await openAgents(s.replies, language);
      try {
        if (s.editor) {
          const [key, agent] = s.editor;
          await h.page.getByRole("button", { name: text(key, { agent }, language) }).click();
          await h.page.locator(".editor-form, .editor [role=alert]").first().waitFor();
        }
        if (s.cleanup) await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Claude Code` }).click();
        if (s.preview) await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
        const texts = s.texts.map(([key, params]) => text(key, params, language));
        await h.page.waitForFunction((wanted) => wanted.every((w) => document.body.innerText.includes(w)), texts);
        await checkPage(h, { shot: `view-agents-${s.state}-${language}`, texts });
        await h.expectClean();
      } finally {
        await h.close();
      }
    });
  }
}
