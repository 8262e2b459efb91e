// The agents view's clean-up: drift approval, write, result and back to the list; the words of
// the drift question; the page in Chinese (saved as a screenshot); refusals that name a file; a
// result that names the files left as they were; a stale preview.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import type { Locator } from "playwright-core";
import { canned, checkPage, closeBrowser, expectWithin, fail, ok } from "./harness";
import type { ReplyTable } from "./mock";
import { type Language, text, openAgents, visible, request, button } from "./agentsView";

after(closeBrowser);

describe("agents view: clean-up", () => {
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
    assert.deepEqual(await request(h, "agent_cleanup_write"), [{ agent: "claude", revision_token: "rev-cleanup-1", approve_managed_overwrite: true, approve_untold_storage: false, end_processes: [] }]);
    const detects = (await h.calls("agent_detect")).length;
    await button(h, "agents.cleanup.finish").click();
    const main = button(h, "agents.action.edit", { agent: "Claude Code" });
    await main.waitFor();
    await h.page.waitForFunction((n) => window.__mock.calls.filter((c) => c.cmd === "agent_detect").length === n, detects + 1);
    await h.page.waitForFunction((name) => document.activeElement?.textContent === name, text("agents.action.edit", { agent: "Claude Code" }));
    await h.expectClean();
    await h.close();
  });

  // Drift is judged on the whole file: a clean-up after the user's own edit of it (a `sed -i`) asks
  // before it runs, in words that say what it does: what still holds what this application set
  // goes or comes back as it was, and the settings the user changed since stay as set, with the
  // user's other changes.
  test("a drift since the last write: the question says what the clean-up keeps", async () => {
    const cases: [Language, string][] = [
      ["en", "The agent's files were changed outside this application since it last wrote them. Clean up anyway: in the files the clean-up changes, the settings that still hold what this application set are removed, or set back to your values from before; the settings you changed since stay as you set them, and so do your other changes."],
      ["zh-CN", "自本应用上次写入以来，该 Agent 的文件在本应用之外被修改过。仍然清理：在清理所更改的文件中，仍为本应用所写值的设置将被移除或恢复为你之前的值；你此后更改过的设置保持你设定的值，你的其他更改也将保留。"],
    ];
    for (const [language, asked] of cases) {
      const h = await openAgents({}, language);
      await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Claude Code` }).click();
      const approve = h.page.getByRole("checkbox", { name: asked, exact: true });
      await approve.waitFor();
      const write = h.page.getByRole("button", { name: text("agents.cleanup.write", {}, language), exact: true });
      assert.equal(await write.isDisabled(), true, "the clean-up waits for the answer");
      await expectWithin(h, h.page.locator(".cleanup .card", { hasText: asked }), asked);
      await checkPage(h, { shot: `view-agents-cleanup-drift-${language}`, texts: [asked] });
      await approve.check();
      assert.equal(await write.isDisabled(), false);
      await h.expectClean();
      await h.close();
    }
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

  // A clean-up that cannot use, change or reach one of the agent's files names it after the
  // failure's own line and says how to get past it, in each language: content it cannot use (the
  // preview), a file it cannot change (the write, which may be tried again), a file that links
  // looping on its way keep out of reach, one whose folder is away and one on a volume that is not
  // mounted (the preview).
  test("a clean-up refused by a file names it and the way past it", async () => {
    const settings = "/home/user/.claude/settings.json";
    const invalid = fail({ code: "CONFIG_INVALID", message: "Agent configuration file cannot be used for the clean-up; mend it or move it aside, then clean up again", details: { path: settings, rule: "valid_agent_file" } });
    const readOnly = fail({ code: "CONFIG_NOT_WRITABLE", message: "Agent configuration file is not writable; make it and its folder writable, then clean up again", details: { path: settings, rule: "writable_agent_file" } });
    const loop = fail({ code: "CONFIG_INVALID", message: "Agent configuration path cannot be followed: its links form a loop; mend or remove the link that loops, then try again", details: { path: settings, rule: "followable_agent_path" } });
    const away = fail({ code: "CONFIG_INVALID", message: "Agent configuration folder is away: a link on its way leads to nothing; bring the folder back, or remove the link if the folder is gone for good, then try again", details: { path: settings, rule: "present_agent_folder", other: "/media/user/usb/dotfiles/claude.json" } });
    const unmounted = fail({ code: "CONFIG_INVALID", message: "Agent configuration is on a drive or volume that is not mounted where it was (another may be mounted in its place); mount it again, or, if it is gone for good, remove the link that leads there or point the agent elsewhere, then try again: the clean-up then drops the record of the missing file once approved", details: { path: settings, rule: "mounted_agent_storage", other: "/home/user/.claude" } });
    const cases: [Language, ReplyTable, string, string][] = [
      ["en", { agent_cleanup_preview: invalid }, `The clean-up failed. Operation failed (CONFIG_INVALID). The clean-up cannot use ${settings}: it is not valid as the agent's configuration. Mend the file or move it aside, then try again.`, "agents.cleanup.retryPreview"],
      ["zh-CN", { agent_cleanup_preview: invalid }, `清理失败。操作失败（CONFIG_INVALID）。清理无法使用 ${settings}：该文件不是有效的 Agent 配置。请修复该文件或将其移到别处，然后重试。`, "agents.cleanup.retryPreview"],
      ["en", { agent_cleanup_write: readOnly }, `The clean-up failed. Operation failed (CONFIG_NOT_WRITABLE). The clean-up cannot change ${settings}: the file or its folder is not writable. Make them writable, then try again.`, "agents.cleanup.retryWrite"],
      ["zh-CN", { agent_cleanup_write: readOnly }, `清理失败。操作失败（CONFIG_NOT_WRITABLE）。清理无法修改 ${settings}：该文件或其所在文件夹不可写。请让它们可写，然后重试。`, "agents.cleanup.retryWrite"],
      ["en", { agent_cleanup_preview: loop }, `The clean-up failed. Operation failed (CONFIG_INVALID). ${settings} cannot be reached: the links on its way form a loop, so its path cannot be followed. Mend or remove the link that loops, then try again.`, "agents.cleanup.retryPreview"],
      ["zh-CN", { agent_cleanup_preview: loop }, `清理失败。操作失败（CONFIG_INVALID）。无法访问 ${settings}：其路径上的链接构成了循环，因此无法沿该路径找到它。请修复或删除构成循环的链接，然后重试。`, "agents.cleanup.retryPreview"],
      ["en", { agent_cleanup_preview: away }, `The clean-up failed. Operation failed (CONFIG_INVALID). ${settings} leads to /media/user/usb/dotfiles/claude.json, which is not there, so the agent's configuration cannot be reached and nothing was changed. Bring that folder back (connect or mount its drive), then try again; if it is gone for good, remove the link ${settings} first.`, "agents.cleanup.retryPreview"],
      ["zh-CN", { agent_cleanup_preview: away }, `清理失败。操作失败（CONFIG_INVALID）。链接 ${settings} 指向 /media/user/usb/dotfiles/claude.json，但该位置不存在，因此无法访问该 Agent 的配置，没有进行任何更改。请恢复该文件夹（连接或挂载其所在的驱动器），然后重试；如果它已永久删除，请先删除链接 ${settings}。`, "agents.cleanup.retryPreview"],
      ["en", { agent_cleanup_preview: unmounted }, `The clean-up failed. Operation failed (CONFIG_INVALID). ${settings}, the file the last write wrote, is on a drive or volume that is not mounted at /home/user/.claude now (another may be mounted there in its place), so the agent's configuration cannot be reached and nothing was changed. Connect or mount it at /home/user/.claude again, then try again; if it is gone for good, first remove the link that leads there, or point the agent to another folder: the clean-up then drops the record of that file once you approve it as missing.`, "agents.cleanup.retryPreview"],
      ["zh-CN", { agent_cleanup_preview: unmounted }, `清理失败。操作失败（CONFIG_INVALID）。上次写入的文件 ${settings} 所在的驱动器或卷现在没有挂载在 /home/user/.claude（那里可能挂载了另一个驱动器或卷），因此无法访问该 Agent 的配置，没有进行任何更改。请重新连接该驱动器或卷并将其挂载到 /home/user/.claude，然后重试；如果它已永久移除，请先删除通向该位置的链接，或让该 Agent 改用其他文件夹：之后清理会在你确认该文件已缺失后删除它的记录。`, "agents.cleanup.retryPreview"],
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

  // Codex read now from a home of the user's that holds what this application wrote: the clean-up
  // gives back the files the last write wrote and leaves that home as it is. Its preview names
  // each file it leaves, what it holds and what to do about it, before the clean-up is approved;
  // the result says so again and no longer says the agent is off the router. Back on the list, the
  // card offers no clean-up and its words speak of none. Each sentence laid out within its panel.
  test("a clean-up that leaves files holding what this application wrote names each of them", async () => {
    const home = "/home/abcdefghijkl/projects/codex-home";
    const cases: [Language, string, string, [string, string][], string][] = [
      [
        "en",
        "The clean-up leaves the files below, which the agent reads, as they are. They still hold what this application wrote, so after it the agent may still use the local router or this application's API key.",
        "The clean-up left the files below, which the agent reads, as they were. They still hold what this application wrote, so the agent may still use the local router or this application's API key.",
        [
          [`${home}/config.toml`, 'It holds the local router\'s address and this application\'s provider "quorlane": remove that from the file yourself, or point the agent elsewhere.'],
          [`${home}/auth.json`, "It holds an API key that may be this application's: remove that from the file yourself, or point the agent elsewhere."],
        ],
        "Edit to change the models.",
      ],
      [
        "zh-CN",
        "清理会保持该 Agent 读取的以下文件原样。这些文件仍包含本应用写入的内容，因此清理后该 Agent 仍可能使用本地路由或本应用的 API 密钥。",
        "清理保持了该 Agent 读取的以下文件原样。这些文件仍包含本应用写入的内容，因此该 Agent 仍可能使用本地路由或本应用的 API 密钥。",
        [
          [`${home}/config.toml`, "其中包含本地路由的地址和本应用的供应商“quorlane”：请自行从该文件中删除这些内容，或让该 Agent 改用其他位置。"],
          [`${home}/auth.json`, "其中包含可能属于本应用的 API 密钥：请自行从该文件中删除这些内容，或让该 Agent 改用其他位置。"],
        ],
        "可编辑以更换模型。",
      ],
    ];
    for (const [language, leaves, left, files, advice] of cases) {
      const h = await openAgents(
        {
          agent_detect: ok(canned("agent_detect.codex_other_home")),
          agent_cleanup_preview: ok(canned("agent_cleanup_preview.codex_left")),
          agent_cleanup_write: ok(canned("agent_cleanup_write.codex_left")),
        },
        language,
      );
      // The panel headed `heading` says `intro`, then each file and what it holds, within it.
      const named = async (heading: string, intro: string, shot: string) => {
        const panel = h.page.locator(".cleanup .card", { hasText: text(heading, {}, language) });
        await panel.getByText(intro, { exact: true }).waitFor();
        const items = await panel.locator(".cleanup-left li").evaluateAll((li) => li.map((item) => (item as HTMLElement).innerText));
        assert.deepEqual(items, files.map(([path, holds]) => `${path}\n${holds}`));
        for (const shown of [intro, ...files.flat()]) await expectWithin(h, panel, shown);
        await checkPage(h, { shot: `view-agents-cleanup-${shot}-${language}`, texts: [intro, ...files.flat()] });
        return panel;
      };
      await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Codex` }).click();
      // Before the clean-up is approved, then its result.
      await named("agents.cleanup.review", leaves, "leaves");
      await h.page.getByRole("button", { name: text("agents.cleanup.write", {}, language), exact: true }).click();
      const panel = await named("agents.cleanup.complete", left, "left");
      assert.deepEqual(await request(h, "agent_cleanup_write"), [{ agent: "codex", revision_token: "rev-cleanup-2", approve_managed_overwrite: false, approve_untold_storage: false, end_processes: [] }]);
      assert.ok(!(await panel.innerText()).includes(text("agents.cleanup.completeNote", {}, language)), await panel.innerText());

      // The agent still reads this application's provider, with no record left to clean up.
      await h.set("agent_detect", ok(canned("agent_detect.codex_unmanaged")));
      await h.page.getByRole("button", { name: text("agents.cleanup.finish", {}, language), exact: true }).click();
      const card = h.page.locator('li.agent-card[data-agent="codex"]');
      await card.getByText(advice, { exact: true }).waitFor();
      assert.deepEqual(await card.getByRole("button").allInnerTexts(), [text("agents.action.edit", { agent: "Codex" }, language)]);
      assert.ok(!(await card.innerText()).includes(text("agents.cleanup.action", {}, language)), await card.innerText());
      await h.expectClean();
      await h.close();
    }
  });

  // Codex after a model picked inside it and a key given by its own login since the write: the
  // preview names each file with the settings the clean-up keeps as the user set them, listed as
  // each language lists, before the drift is approved, and the result says so again. Each
  // sentence laid out within its panel.
  test("a clean-up that keeps settings the user set since the write names them", async () => {
    const home = "/home/abcdefghijkl/.codex";
    for (const language of ["en", "zh-CN"] as Language[]) {
      const settings: [string, string][] = [
        [`${home}/config.toml`, "model"],
        [`${home}/auth.json`, language === "en" ? "auth.OPENAI_API_KEY, auth.auth_mode" : "auth.OPENAI_API_KEY、auth.auth_mode"],
      ];
      const h = await openAgents(
        {
          agent_detect: ok(canned("agent_detect.codex_other_home")),
          agent_cleanup_preview: ok(canned("agent_cleanup_preview.codex_kept")),
          agent_cleanup_write: ok(canned("agent_cleanup_write.codex_kept")),
        },
        language,
      );
      // The panel headed `heading` says `intro`, then each file and its settings, within it.
      const named = async (heading: string, intro: string) => {
        const panel = h.page.locator(".cleanup .card", { hasText: text(heading, {}, language) });
        await panel.getByText(text(intro, {}, language), { exact: true }).waitFor();
        const items = await panel.locator(".cleanup-kept li").evaluateAll((li) => li.map((item) => (item as HTMLElement).innerText));
        assert.deepEqual(items, settings.map(([path, members]) => `${path}\n${members}`));
        for (const shown of [text(intro, {}, language), ...settings.flat()]) await expectWithin(h, panel, shown);
        return panel;
      };
      await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Codex` }).click();
      await named("agents.cleanup.review", "agents.cleanup.keeps");
      await h.page.getByLabel(text("agents.cleanup.approveDrift", {}, language)).check();
      await h.page.getByRole("button", { name: text("agents.cleanup.write", {}, language), exact: true }).click();
      await named("agents.cleanup.complete", "agents.cleanup.kept");
      assert.deepEqual(await request(h, "agent_cleanup_write"), [{ agent: "codex", revision_token: "rev-cleanup-2", approve_managed_overwrite: true, approve_untold_storage: false, end_processes: [] }]);
      await h.expectClean();
      await h.close();
    }
  });

  // Codex's clean-up after Codex's own login since the write, auth.json not among the files it
  // changes: the preview says beforehand that it stops Codex's background service all the same,
  // and the result says what became of the service of each home, the one not ended yet with the
  // command that stops it there. Each sentence laid out within its panel.
  test("Codex's clean-up says it stops Codex's background service, and what became of it", async () => {
    const home = "/home/abcdefghijkl";
    const other = `${home}/projects/codex-home`;
    const services: [string, Record<string, string>, string][] = [
      ["agents.codexService.stopped", { record: `${home}/.codex/app-server-daemon/daemon.pid`, command: "codex app-server daemon stop" }, "status"],
      ["agents.codexService.stopping", { record: `${other}/app-server-daemon/daemon.pid`, command: `CODEX_HOME=${other} codex app-server daemon stop` }, "alert"],
    ];
    for (const language of ["en", "zh-CN"] as Language[]) {
      const h = await openAgents(
        {
          agent_detect: ok(canned("agent_detect.codex_other_home")),
          agent_cleanup_preview: ok(canned("agent_cleanup_preview.codex_kept")),
          agent_cleanup_write: ok(canned("agent_cleanup_write.codex_services")),
        },
        language,
      );
      await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Codex` }).click();
      const review = h.page.locator(".cleanup .card", { hasText: text("agents.cleanup.review", {}, language) });
      const before = text("agents.codexService.cleanupPreview", {}, language);
      await review.getByText(before, { exact: true }).waitFor();
      await expectWithin(h, review, before);
      await checkPage(h, { shot: `view-agents-cleanup-service-${language}`, texts: [before] });
      await h.page.getByLabel(text("agents.cleanup.approveDrift", {}, language)).check();
      await h.page.getByRole("button", { name: text("agents.cleanup.write", {}, language), exact: true }).click();
      const panel = h.page.locator(".cleanup .card", { hasText: text("agents.cleanup.complete", {}, language) });
      const said = services.map(([key, params]) => text(key, params, language));
      for (const [i, [, , role]] of services.entries()) {
        await panel.getByRole(role as "status" | "alert").filter({ hasText: said[i]! }).waitFor();
        await expectWithin(h, panel, said[i]!);
      }
      assert.ok(!(await panel.innerText()).includes(before), await panel.innerText());
      await checkPage(h, { shot: `view-agents-cleanup-service-result-${language}`, texts: said });
      await h.expectClean();
      await h.close();
    }
  });

  // Codex's clean-up with two of its programs running since the write: the preview names each, when
  // it started, its command and what it does if left running (one whose start nothing tells as
  // such), and asks whether to end them, unticked; ticked, the clean-up names both to end, and the
  // result says which has ended and which has not yet, with the command that ends it. Left running,
  // the card names it until it ends. In both languages, each sentence laid out within its panel.
  test("Codex's clean-up names the running programs that keep this application's key and ends them when chosen", async () => {
    for (const language of ["en", "zh-CN"] as Language[]) {
      const h = await openAgents(
        {
          agent_detect: ok(canned("agent_detect.codex_other_home")),
          agent_cleanup_preview: ok(canned("agent_cleanup_preview.codex_processes")),
          agent_cleanup_write: ok(canned("agent_cleanup_write.codex_processes")),
        },
        language,
      );
      await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Codex` }).click();
      const listed = h.page.locator(".cleanup .cleanup-processes");
      await listed.waitFor();
      const ours = text("agents.processes.ours", { sendsTo: "https://api.openai.com/v1" }, language);
      const untold = text("agents.processes.untold", { sendsTo: "https://api.openai.com/v1" }, language);
      for (const shown of [text("agents.processes.cleanupIntro", {}, language), "codex app-server", ours, untold]) await expectWithin(h, listed, shown);
      const end = h.page.getByLabel(text("agents.processes.end", {}, language));
      assert.equal(await end.isChecked(), false, "no program is ended unless the user says so");
      await checkPage(h, { shot: `view-agents-cleanup-processes-${language}`, texts: [ours, untold] });
      await end.check();
      await h.page.getByLabel(text("agents.cleanup.approveDrift", {}, language)).check();
      await h.page.getByRole("button", { name: text("agents.cleanup.write", {}, language), exact: true }).click();
      const panel = h.page.locator(".cleanup .card", { hasText: text("agents.cleanup.complete", {}, language) });
      const ending = text("agents.processes.ending", { command: "kill 4343" }, language);
      for (const shown of [text("agents.processes.ended", {}, language), ending]) {
        await panel.getByText(shown, { exact: true }).waitFor();
        await expectWithin(h, panel, shown);
      }
      assert.deepEqual(await request(h, "agent_cleanup_write"), [
        { agent: "codex", revision_token: "rev-cleanup-2", approve_managed_overwrite: true, approve_untold_storage: false, end_processes: ["4242:690097", "4343:690097"] },
      ]);
      await h.expectClean();
      await h.close();

      const card = await openAgents({ agent_detect: ok(canned("agent_detect.codex_running")) }, language);
      const codex = card.page.locator('.agent-card[data-agent="codex"]');
      const running = text("agents.processes.running", { command: "kill 4242" }, language);
      await codex.getByText(running, { exact: true }).waitFor();
      for (const shown of [text("agents.card.running", {}, language), "codex app-server", running]) await expectWithin(card, codex, shown);
      await checkPage(card, { shot: `view-agents-card-running-${language}`, texts: [running] });
      await card.expectClean();
      await card.close();
    }
  });

  // The user put their own address and key, and headers of their gateway, into this application's
  // provider entry: the preview says the clean-up removes the entry whole with them, the result
  // that it did, each file with its settings. At 360 px wide no line of a list of settings starts
  // with the language's separator, however the names break: the names run from 34 to 80
  // characters, so that one of them ends exactly where its line does.
  test("settings removed with the provider entry are named, and no line of a list starts with a separator", async () => {
    const file = "/home/abcdefghijkl/.config/opencode/opencode.json";
    const tail = "Tenant_Gateway_Identifier_For_The_Team_Workspace";
    const headers = Array.from({ length: tail.length - 1 }, (_, n) => `provider.quorlane.options.headers.${tail.slice(0, n)}`);
    const members = ["provider.quorlane.options.apiKey", "provider.quorlane.options.baseURL", ...headers];
    const dropped = [{ path: file, members }];
    const said: Record<Language, [string, string]> = {
      en: [
        'You put the settings below into this application\'s provider entry "quorlane". The clean-up removes that entry whole, with them.',
        'You put the settings below into this application\'s provider entry "quorlane". The clean-up removed that entry whole, with them.',
      ],
      "zh-CN": [
        "你在本应用的供应商条目“quorlane”中加入了以下设置。清理会删除整个条目，这些设置也会随之删除。",
        "你在本应用的供应商条目“quorlane”中加入了以下设置。清理删除了整个条目，这些设置也随之删除。",
      ],
    };
    for (const language of ["en", "zh-CN"] as Language[]) {
      const kept = canned("agent_cleanup_preview.codex_kept") as Record<string, unknown>;
      const result = canned("agent_cleanup_write.codex_kept") as { agents: Record<string, unknown>[] };
      const h = await openAgents(
        {
          agent_detect: ok(canned("agent_detect.codex_other_home")),
          agent_cleanup_preview: ok({ ...kept, kept: [{ path: file, members: headers.slice(-3) }], dropped }),
          agent_cleanup_write: ok({ ...result, agents: [{ ...result.agents[0], kept: [], dropped }] }),
        },
        language,
      );
      const separator = language === "en" ? ", " : "、";
      // Each panel's lists at 360 px: the separator ends a line, never starts one, and the names
      // broke somewhere (a name too long for its line), so the case was met.
      const narrow = async (panel: ReturnType<typeof h.page.locator>) => {
        await h.page.setViewportSize({ width: 360, height: 580 });
        for (const list of await panel.locator(".setting-list").all()) {
          const lines = await renderedLines(list);
          const wrong = lines.filter((line) => /^[,、，]/.test(line));
          assert.deepEqual(wrong, [], `${language}: lines that start with a separator:\n${lines.join("\n")}`);
          assert.equal(lines.join("").replaceAll(" ", ""), (await list.innerText()).replaceAll(/\s/g, ""), language);
        }
        const dropList = panel.locator(".cleanup-dropped .setting-list");
        const lines = await renderedLines(dropList);
        assert.ok(lines.some((line) => !line.startsWith("provider.") && !line.startsWith(separator.trim())), `${language}: no name broke:\n${lines.join("\n")}`);
        assert.equal(await dropList.innerText(), members.join(separator));
        await h.page.setViewportSize({ width: 1120, height: 760 });
      };
      await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Codex` }).click();
      const review = h.page.locator(".cleanup .card", { hasText: text("agents.cleanup.review", {}, language) });
      await review.getByText(said[language][0], { exact: true }).waitFor();
      assert.equal(await review.locator(".cleanup-dropped li .path").innerText(), file);
      await expectWithin(h, review, said[language][0]);
      await narrow(review);
      await checkPage(h, { shot: `view-agents-cleanup-drops-${language}`, texts: [said[language][0]] });

      await h.page.getByLabel(text("agents.cleanup.approveDrift", {}, language)).check();
      await h.page.getByRole("button", { name: text("agents.cleanup.write", {}, language), exact: true }).click();
      const panel = h.page.locator(".cleanup .card", { hasText: text("agents.cleanup.complete", {}, language) });
      await panel.getByText(said[language][1], { exact: true }).waitFor();
      await expectWithin(h, panel, said[language][1]);
      await narrow(panel);
      await h.expectClean();
      await h.close();
    }
  });

  // The last write wrote Codex's files on a drive nothing leads to any more: the preview says the
  // clean-up drops their records and that each may still hold what this application wrote, each
  // with what it held; the result says it did. It changes no file, so it says nothing is removed:
  // neither the sign-in, nor the settings, whose drift it asks about in words that say only the
  // records go.
  test("files on a drive nothing leads to any more are named with what they may still hold", async () => {
    const drive = "/media/abcdefghijkl/Samsung_T7/dotfiles/codex";
    const unreached = [
      { path: `${drive}/config.toml`, holds: ["router", "provider"] },
      { path: `${drive}/auth.json`, holds: ["key"] },
    ];
    const cases: [Language, string, string, string[], string][] = [
      [
        "en",
        "The last write wrote the files below on a drive or volume that nothing leads to any more. The clean-up drops their records; each may still hold what this application wrote. If that drive or volume comes back, take it out of them yourself.",
        "The last write wrote the files below on a drive or volume that nothing leads to any more. The clean-up dropped their records; each may still hold what this application wrote. If that drive or volume comes back, take it out of them yourself.",
        ['It may still hold the local router\'s address and this application\'s provider "quorlane".', "It may still hold an API key that may be this application's."],
        "The files this application last wrote for the agent were changed, moved or removed outside this application since. Clean up anyway: no file of the agent is changed; only this application's record of what it wrote is removed.",
      ],
      [
        "zh-CN",
        "上次写入将以下文件写在了某个驱动器或卷上，而现在已没有任何位置通向它。清理会删除这些文件的记录；每个文件中都可能仍包含本应用写入的内容。如果该驱动器或卷重新接入，请自行从这些文件中删除这些内容。",
        "上次写入将以下文件写在了某个驱动器或卷上，而现在已没有任何位置通向它。清理删除了这些文件的记录；每个文件中都可能仍包含本应用写入的内容。如果该驱动器或卷重新接入，请自行从这些文件中删除这些内容。",
        ["其中可能仍包含本地路由的地址和本应用的供应商“quorlane”。", "其中可能仍包含可能属于本应用的 API 密钥。"],
        "本应用上次为该 Agent 写入的文件此后在本应用之外被修改、移动或删除过。仍然清理：不会更改该 Agent 的任何文件，只会删除本应用对所写内容的记录。",
      ],
    ];
    for (const [language, before, after, holds, asked] of cases) {
      // As the engine plans it: no file of the agent changes, the records go with the drift.
      const preview = { ...(canned("agent_cleanup_preview.codex") as Record<string, unknown>), files: [], removed_paths: [], managed_config_drift: true, unreached };
      const result = canned("agent_cleanup_write.codex_left") as { agents: Record<string, unknown>[] };
      const h = await openAgents(
        {
          agent_detect: ok(canned("agent_detect.codex_other_home")),
          agent_cleanup_preview: ok(preview),
          agent_cleanup_write: ok({ ...result, agents: [{ ...result.agents[0], changed: [], backups: [], left: [], unreached }] }),
        },
        language,
      );
      const named = async (heading: string, intro: string) => {
        const panel = h.page.locator(".cleanup .card", { hasText: text(heading, {}, language) });
        await panel.getByText(intro, { exact: true }).waitFor();
        const items = await panel.locator(".cleanup-unreached li").evaluateAll((li) => li.map((item) => (item as HTMLElement).innerText));
        assert.deepEqual(items, unreached.map((f, i) => `${f.path}\n${holds[i]}`));
        for (const shown of [intro, ...holds]) await expectWithin(h, panel, shown);
        await checkPage(h, { shot: `view-agents-cleanup-unreached-${heading.split(".").at(-1)}-${language}`, texts: [intro, ...holds] });
        return panel;
      };
      await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Codex` }).click();
      const review = await named("agents.cleanup.review", before);
      const shown = await review.innerText();
      for (const removed of ["agents.cleanup.authRemoved", "agents.cleanup.approveDrift"]) assert.ok(!shown.includes(text(removed, {}, language)), `${removed}:\n${shown}`);
      await expectWithin(h, review, asked);
      await h.page.getByRole("checkbox", { name: asked, exact: true }).check();
      await h.page.getByRole("button", { name: text("agents.cleanup.write", {}, language), exact: true }).click();
      const panel = await named("agents.cleanup.complete", after);
      // Nothing leads the agent there: it no longer uses the router.
      assert.ok((await panel.innerText()).includes(text("agents.cleanup.completeNote", {}, language)), await panel.innerText());
      await h.expectClean();
      await h.close();
    }
  });

  // Codex's files recorded on a drive mounted at a place that nothing tells from the one the last
  // write wrote on, or beneath a folder mounted on the way that an earlier version's record does
  // not tell was mounted there then: the preview names the place (and the folder mounted there)
  // and what is there of each file, and the clean-up waits until the user approves that it is the
  // drive written, or that the folder was mounted then; the write says so.
  test("a drive or volume nothing tells from the one written: the clean-up waits for the approval and sends it", async () => {
    const place = "/media/abcdefghijkl/Samsung_T7";
    const untold = [
      { path: `${place}/dotfiles/codex/config.toml`, place, is: "changed" },
      { path: `${place}/dotfiles/codex/auth.json`, place, is: "missing" },
    ];
    const shows = "/ostree/deploy/fedora/var";
    const bound = [
      { path: "/var/home/u/.codex/config.toml", place: "/var", is: "as_written", shows },
      { path: "/var/home/u/.codex/auth.json", place: "/var", is: "as_written", shows },
    ];
    const cases: [Language, unknown[], string, string[], string, string][] = [
      [
        "en",
        untold,
        `The files below are on the drive or volume mounted at ${place}, which nothing tells from the one the last write wrote on.`,
        [`${untold[0]!.path} there was changed since the last write.`, `${untold[1]!.path} is not there.`],
        "This is the drive or volume the last write wrote on: clean up the files there (the record of a missing file is dropped).",
        `If it is another one, leave this unticked: unmount it, mount the one written at ${place}, then try again.`,
      ],
      [
        "zh-CN",
        untold,
        `以下文件位于挂载在 ${place} 的驱动器或卷上，但无从确认它就是上次写入时所用的那一个。`,
        [`那里的 ${untold[0]!.path} 在上次写入后被更改过。`, `那里没有 ${untold[1]!.path}。`],
        "这就是上次写入时所用的驱动器或卷：清理其中的文件（缺失文件的记录将被删除）。",
        `如果是另一个驱动器或卷，请不要勾选此项：先将其卸载，再把写入时所用的那一个挂载到 ${place}，然后重试。`,
      ],
      [
        "en",
        bound,
        `The files below are under /var, where the folder ${shows} is mounted. The record of the last write, made by an earlier version of this application, does not tell whether that folder was mounted there when the last write wrote them.`,
        bound.map((f) => `${f.path} there is as the last write left it.`),
        "The folder was mounted there when the last write wrote these files: clean up the files there (the record of a missing file is dropped).",
        "If the folder was mounted at /var after the last write, leave this unticked: the files that write wrote lie beneath it. Unmount it, then try again.",
      ],
      [
        "zh-CN",
        bound,
        `以下文件位于 /var 之下，该处挂载着文件夹 ${shows}。上次写入的记录由本应用的早期版本生成，无法确认上次写入这些文件时该文件夹是否已挂载在那里。`,
        bound.map((f) => `那里的 ${f.path} 仍是上次写入后的样子。`),
        "上次写入这些文件时，该文件夹已挂载在那里：清理其中的文件（缺失文件的记录将被删除）。",
        "如果该文件夹是在上次写入之后才挂载到 /var 的，请不要勾选此项：那次写入的文件位于它下面。请先将其卸载，然后重试。",
      ],
    ];
    for (const [language, asking, intro, files, asked, note] of cases) {
      const preview = canned("agent_cleanup_preview.codex") as Record<string, unknown>;
      const h = await openAgents(
        {
          agent_detect: ok(canned("agent_detect.codex_other_home")),
          agent_cleanup_preview: ok({ ...preview, untold: asking }),
          agent_cleanup_write: ok(canned("agent_cleanup_write.codex_left")),
        },
        language,
      );
      await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Codex` }).click();
      const approve = h.page.getByRole("checkbox", { name: asked, exact: true });
      await approve.waitFor();
      const box = h.page.locator(".cleanup-untold");
      assert.deepEqual((await box.innerText()).split("\n").filter(Boolean), [intro, ...files, asked, note]);
      const review = h.page.locator(".cleanup .card", { hasText: text("agents.cleanup.review", {}, language) });
      for (const shown of [intro, ...files, asked, note]) await expectWithin(h, review, shown);
      const kind = asking === bound ? "bound" : "untold";
      await checkPage(h, { shot: `view-agents-cleanup-${kind}-${language}`, texts: [intro, ...files, asked, note] });
      const write = h.page.getByRole("button", { name: text("agents.cleanup.write", {}, language), exact: true });
      assert.equal(await write.isDisabled(), true, "the clean-up waits for the answer");
      await approve.check();
      assert.equal(await write.isDisabled(), false);
      await approve.uncheck();
      assert.equal(await write.isDisabled(), true);
      await approve.check();
      await write.click();
      await h.page.locator(".cleanup .card", { hasText: text("agents.cleanup.complete", {}, language) }).waitFor();
      assert.deepEqual(await request(h, "agent_cleanup_write"), [{ agent: "codex", revision_token: "rev-cleanup-2", approve_managed_overwrite: false, approve_untold_storage: true, end_processes: [] }]);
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

// The text of `element` as it is laid out, line by line: each line from its first character that
// is not a space, the spaces that end a line dropped.
async function renderedLines(element: Locator): Promise<string[]> {
  return element.evaluate((el) => {
    const lines: string[] = [];
    let top = -Infinity;
    const range = document.createRange();
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const chars = node.textContent ?? "";
      for (let i = 0; i < chars.length; i++) {
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = [...range.getClientRects()].find((r) => r.width > 0);
        if (!rect) continue;
        if (rect.top > top + rect.height / 2) {
          if (/\s/.test(chars[i]!)) continue;
          lines.push(chars[i]!);
          top = rect.top;
        } else lines.push(`${lines.pop() ?? ""}${chars[i]}`);
      }
    }
    return lines.map((line) => line.trimEnd());
  });
}
