// The agents view's write road through the mock of the shell's bridge: detect, discover, edit,
// preview, approve, write and reload; approvals that differ from the preview's; a stale write; a
// rebuild; the preview's file count, the settings it puts back and the profiles that would send
// the key elsewhere; the editor in Chinese; the read-only editor without a key; the fixed names;
// leaving with a draft.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { canned, checkPage, closeBrowser, expectWithin, fail, ok } from "./harness";
import { type Language, text, FLOW_1, FLOW_2, openAgents, visible, args, request, dirtyFlags, button, openCodexIn, openCodexEditor } from "./agentsView";

after(closeBrowser);

describe("agents view: flows", () => {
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
      end_processes: [],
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

  // A repeat write after the user changed only settings of their own (a table added to Codex's
  // config.toml), which it leaves as the user set them: every file is shown unchanged, the engine
  // asks for no approval and neither does the page, and the write goes out without one.
  test("a repeat write that overwrites nothing asks for no approval, in both languages", async () => {
    for (const language of ["en", "zh-CN"] as Language[]) {
      const h = await openCodexIn(language, { agent_preview: ok(canned("agent_preview.codex_repeat")) });
      await h.page.locator(".editor-form").waitFor();
      await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
      await visible(h, text("agents.reviewScope", {}, language));
      const unchanged = text("agents.operation.unchanged", {}, language);
      assert.deepEqual(await h.page.locator(".preview .effects .tag").allTextContents(), [unchanged, unchanged], language);
      assert.equal(await h.page.locator(".preview fieldset.approvals").count(), 0, `${language}: no approval asked`);
      assert.equal(await h.page.getByLabel(text("agents.approveDrift", {}, language)).count(), 0);
      await checkPage(h, { shot: `view-agents-preview-unchanged-${language}`, texts: [unchanged] });
      const write = button(h, "agents.write", {}, language);
      assert.equal(await write.isDisabled(), false, `${language}: writable at once`);
      await write.click();
      await visible(h, text("agents.panel.writeComplete", {}, language));
      const [sent] = await request(h, "agent_write");
      assert.deepEqual([sent!.revision_token, sent!.approve_managed_overwrite, sent!.approve_codex_auth_change], ["rev-2", false, false], language);
      await h.expectClean();
      await h.close();
    }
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
      assert.deepEqual(await h.page.locator(".preview ul.restored li .member").allTextContents(), shown, language);
      await h.expectClean();
      await h.close();
    }
  });

  // A write that overwrites settings of the user's asks the approval beside each of them: its
  // setting, its file, what it holds now and what the write leaves there; a key is said to be one,
  // never shown. In both languages.
  test("the approval names each setting it overwrites with both values, a key never shown, in both languages", async () => {
    const preview = canned("agent_preview.codex") as Record<string, unknown>;
    const key = { agent: "codex", path: "/OPENAI_API_KEY", type: "fixed_managed_path", action: "replace", file: "/home/user/.codex/auth.json", hidden: "key" };
    const reply = { ...preview, managed_collisions: [...(preview.managed_collisions as unknown[]), key] };
    for (const language of ["en", "zh-CN"] as Language[]) {
      const h = await openCodexIn(language, { agent_preview: ok(reply) });
      await h.page.locator(".editor-form").waitFor();
      await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
      await visible(h, text("agents.reviewScope", {}, language));
      const approvals = h.page.locator(".preview fieldset.approvals");
      await expectWithin(h, approvals, text("agents.overwrites", {}, language));
      const listed = approvals.locator("ul.overwritten li");
      assert.deepEqual(await listed.locator(".member").allTextContents(), ["model", "auth.OPENAI_API_KEY"], language);
      assert.deepEqual(await listed.locator(".values").allTextContents(), [
        text("agents.setting.values", { found: '"gpt-5-mini"', written: '"gpt-5"' }, language),
        text("agents.setting.key", {}, language),
      ], language);
      assert.deepEqual(await listed.locator(".muted").allTextContents(), [
        text("agents.setting.file", { file: "/home/user/.codex/config.toml" }, language),
        text("agents.setting.file", { file: "/home/user/.codex/auth.json" }, language),
      ], language);
      const write = button(h, "agents.write", {}, language);
      await h.page.getByLabel(text("agents.approveCodexAuth", {}, language)).check();
      assert.equal(await write.isDisabled(), true, `${language}: the overwrite not yet approved`);
      await h.page.getByLabel(text("agents.approveDrift", {}, language)).check();
      assert.equal(await write.isDisabled(), false, language);
      await checkPage(h, { shot: `view-agents-preview-overwrites-${language}` });
      await h.expectClean();
      await h.close();
    }
  });

  // Codex's credentials kept in the keyring while written: its requests still reach the router,
  // without the key written for it. The card says that, not that it sends them elsewhere, naming
  // the file and the setting. In both languages.
  test("Codex's key kept in the keyring is said on the card, in both languages", async () => {
    const detect = canned("agent_detect") as { agents: Record<string, unknown>[] };
    const file = "/home/user/.codex/config.toml";
    const keyring = { agents: detect.agents.map((a) => (a.agent === "codex" ? { ...a, switched: `${file}#/cli_auth_credentials_store` } : a)) };
    for (const language of ["en", "zh-CN"] as Language[]) {
      const h = await openAgents({ agent_detect: ok(keyring) }, language);
      const card = h.page.locator('.agent-card[data-agent="codex"]');
      const said = text("agents.guidance.switchedKey", { path: file, member: "cli_auth_credentials_store" }, language);
      await card.locator("p", { hasText: said }).waitFor();
      assert.equal(await card.locator(".tag").innerText(), text("agents.configuration.switchedKey", {}, language));
      assert.ok(!(await card.innerText()).includes(text("agents.configuration.switched", {}, language)), language);
      await checkPage(h, { shot: `view-agents-card-keyring-${language}` });
      await h.expectClean();
      await h.close();
    }
  });

  // A provider switch of the user's that sends Claude Code to another provider: the card says so,
  // naming the file and the setting, in place of "Uses the local router"; the write's preview names
  // it among the settings the write turns off, asking no approval; the clean-up's preview names it
  // among the settings it gives back, not among those it removes. In both languages.
  test("a provider switch of the user's is said on the card and in both previews, in both languages", async () => {
    const member = "env.CLAUDE_CODE_USE_BEDROCK";
    for (const language of ["en", "zh-CN"] as Language[]) {
      const h = await openAgents(
        {
          agent_detect: ok(canned("agent_detect.claude_switched")),
          agent_models: ok(canned("agent_models.claude")),
          agent_preview: ok(canned("agent_preview.claude_switch")),
          agent_cleanup_preview: ok(canned("agent_cleanup_preview.claude_given_back")),
        },
        language,
      );
      const card = h.page.locator('.agent-card[data-agent="claude"]');
      const said = text("agents.guidance.switched", { path: "/home/user/.claude/settings.json", member }, language);
      await card.locator("p", { hasText: said }).waitFor();
      assert.equal(await card.locator(".tag").innerText(), text("agents.configuration.switched", {}, language));
      assert.ok(!(await card.innerText()).includes(text("agents.configuration.configured", {}, language)), language);
      await expectWithin(h, card, said);

      await card.getByRole("button", { name: text("agents.action.configure", { agent: "Claude Code" }, language) }).click();
      await h.page.locator(".editor-form").waitFor();
      await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
      await visible(h, text("agents.reviewScope", {}, language));
      const preview = h.page.locator(".preview");
      assert.equal(await preview.locator("h4", { hasText: text("agents.pinnedSwitches", {}, language) }).count(), 1, language);
      await expectWithin(h, preview, text("agents.pinnedSwitches.note", {}, language));
      assert.deepEqual(await preview.locator("ul.pinned li .member").allTextContents(), [member], language);
      assert.deepEqual(await preview.locator("ul.pinned li .values").allTextContents(), [text("agents.setting.values", { found: '"1"', written: '"0"' }, language)], language);
      assert.equal(await h.page.getByLabel(text("agents.approveDrift", {}, language)).count(), 0, "no approval asked");
      assert.equal(await h.page.getByRole("button", { name: text("agents.write", {}, language), exact: true }).isDisabled(), false);
      await checkPage(h, { shot: `view-agents-preview-switch-${language}` });
      await h.expectClean();
      await h.close();

      const cleanup = await openAgents({ agent_cleanup_preview: ok(canned("agent_cleanup_preview.claude_given_back")) }, language);
      await cleanup.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Claude Code` }).click();
      await visible(cleanup, text("agents.cleanup.review", {}, language));
      const review = cleanup.page.locator(".cleanup .card", { hasText: text("agents.cleanup.review", {}, language) });
      assert.deepEqual(await review.locator("h4").allTextContents().then((all) => all.slice(0, 2)), [
        text("agents.cleanup.removedPaths", {}, language),
        text("agents.cleanup.givenBack", {}, language),
      ]);
      assert.deepEqual(await review.locator("ul:not(.given-back) > li.path").allTextContents(), ["env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL"]);
      assert.deepEqual(await review.locator("ul.given-back li").allTextContents(), [member]);
      await checkPage(cleanup, { shot: `view-agents-cleanup-given-back-${language}` });
      await cleanup.expectClean();
      await cleanup.close();
    }
  });

  // Codex profiles beside config.toml that select another provider presenting the key the write
  // puts in auth.json: the preview names each profile, its file and the host the key would go to,
  // laid out within the panel; a preview without one says nothing of profiles.
  test("a preview names the profiles that would send the key elsewhere, in both languages", async () => {
    const cases: [Language, string, string, string[]][] = [
      [
        "en",
        "Profiles that would send the API key elsewhere",
        "This write puts this application's API key in Codex's sign-in file. Run with one of these profiles, Codex selects another provider that presents that key, so the key goes to that provider's host.",
        [
          "Profile openai: the key goes to api.openai.com.\n/home/user/.codex/openai.config.toml",
          "Profile work: the key goes to llm-gateway.corp.example:8443.\n/home/user/.codex/work.config.toml",
        ],
      ],
      [
        "zh-CN",
        "会将 API 密钥发往别处的配置档案",
        "此次写入会将本应用的 API 密钥放入 Codex 的登录文件。使用以下配置档案运行时，Codex 会选择另一个使用该密钥的供应商，密钥因此会发送到该供应商的主机。",
        [
          "配置档案 openai：密钥会发送到 api.openai.com。\n/home/user/.codex/openai.config.toml",
          "配置档案 work：密钥会发送到 llm-gateway.corp.example:8443。\n/home/user/.codex/work.config.toml",
        ],
      ],
    ];
    for (const [language, heading, note, profiles] of cases) {
      const h = await openCodexIn(language, { agent_preview: ok(canned("agent_preview.codex_profiles")) });
      await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
      await visible(h, text("agents.reviewScope", {}, language));
      const warnings = h.page.locator(".preview .profile-warnings");
      assert.equal(await warnings.locator("h4").innerText(), heading);
      assert.equal(await warnings.locator("p").innerText(), note);
      assert.deepEqual(await warnings.locator("li").evaluateAll((items) => items.map((li) => (li as HTMLElement).innerText)), profiles);
      for (const shown of [note, ...profiles.flatMap((p) => p.split("\n"))]) await expectWithin(h, warnings, shown);
      await checkPage(h, { shot: `view-agents-preview-profiles-${language}`, texts: [heading, note] });
      await h.expectClean();
      await h.close();
    }
    const h = await openCodexIn("en", {});
    await h.page.getByRole("button", { name: text("agents.generatePreview") }).click();
    await visible(h, text("agents.reviewScope"));
    assert.equal(await h.page.locator(".preview .profile-warnings").count(), 0);
    assert.ok(!(await h.page.locator(".preview").innerText()).includes(text("agents.profileWarnings")));
    await h.expectClean();
    await h.close();
  });

  // An editor's Codex app-server read the user's key before the write: the preview names it, with
  // what it does if left running, and asks whether to end it (unticked at first); ticked, the write
  // names it to end, and the result says it has ended. In both languages.
  test("the write's preview names a running program holding the user's key and ends it when chosen", async () => {
    for (const language of ["en", "zh-CN"] as Language[]) {
      const result = structuredClone(canned("agent_write.codex")) as { agents: Record<string, unknown>[] };
      const process = (canned("agent_preview.codex_processes") as { processes: Record<string, unknown>[] }).processes[0]!;
      result.agents[0]!.processes = [{ ...process, end: "ended" }];
      const h = await openCodexIn(language, { agent_preview: ok(canned("agent_preview.codex_processes")), agent_write: ok(result) });
      await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
      await visible(h, text("agents.reviewScope", {}, language));
      const listed = h.page.locator(".preview .processes");
      const sends = text("agents.processes.users", { sendsTo: "http://127.0.0.1:19099/v1" }, language);
      for (const shown of [text("agents.processes.writeIntro", {}, language), "codex app-server", sends]) await expectWithin(h, listed, shown);
      const end = h.page.getByLabel(text("agents.processes.end", {}, language));
      assert.equal(await end.isChecked(), false, "no program is ended unless the user says so");
      await checkPage(h, { shot: `view-agents-preview-processes-${language}`, texts: [sends] });
      await end.check();
      await h.page.getByLabel(text("agents.approveDrift", {}, language)).check();
      await h.page.getByLabel(text("agents.approveCodexAuth", {}, language)).check();
      await h.set("agent_detect", ok(canned("agent_detect.codex_configured")));
      await button(h, "agents.write", {}, language).click();
      await visible(h, text("agents.processes.ended", {}, language));
      const [sent] = await request(h, "agent_write");
      assert.deepEqual(sent!.end_processes, ["4242:690097"]);
      await h.expectClean();
      await h.close();
    }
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
});
