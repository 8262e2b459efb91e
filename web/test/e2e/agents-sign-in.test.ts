// Codex signed in with ChatGPT: the write's approval says that the clean-up gives the sign-in
// back; a repeat write, which leaves the files as they are and sets nothing aside, says nothing of
// it, unless it can no longer be given back; the clean-up's preview and its result say it was
// given back, or that Codex must be signed in again with "codex login", in both languages.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { canned, checkPage, closeBrowser, expectWithin, ok } from "./harness";
import { type Language, text, openAgents, openCodexIn, button, openCodexEditor } from "./agentsView";

after(closeBrowser);

describe("agents view: Codex's sign-in", () => {
  test("the write's approval says that the clean-up gives the sign-in back", async () => {
    const h = await openAgents({ agent_preview: ok(canned("agent_preview.codex_sign_in")) });
    await openCodexEditor(h);
    await button(h, "agents.generatePreview").click();
    const said = `${text("agents.approveCodexAuth")} ${text("agents.signIn.write.givenBack")}`;
    await h.page.getByRole("checkbox", { name: said, exact: true }).waitFor();
    await h.expectClean();
    await h.close();
  });

  // The same write again: config.toml is left byte for byte, tagged so, with no backup; nothing is
  // asked of the sign-in and nothing said of it, unless it can no longer be given back.
  test("a repeat write leaves the file unchanged and says nothing of the sign-in it did not change", async () => {
    const cases: [Language, "given_back" | "sign_in_again", string, string | null][] = [
      ["en", "given_back", "Unchanged", null],
      ["zh-CN", "given_back", "保持不变", null],
      [
        "en",
        "sign_in_again",
        "Unchanged",
        'The sign-in an earlier write set aside can no longer be given back: its backup beside auth.json is gone or was changed. After the clean-up, sign Codex in again with "codex login".',
      ],
      ["zh-CN", "sign_in_again", "保持不变", "之前一次写入暂存的登录已无法恢复：auth.json 旁的备份已不存在或已被更改。清理后，请运行“codex login”重新登录 Codex。"],
    ];
    for (const [language, word, tag, said] of cases) {
      const first = canned("agent_preview.codex_sign_in") as { files: Record<string, unknown>[] } & Record<string, unknown>;
      const { backup_path: _path, backup_pattern: _pattern, ...file } = first.files[0]!;
      const repeat = {
        ...first,
        files: [{ ...file, operation: "unchanged", backup_required: false, backup_sensitive: false }],
        managed_config_drift: false,
        drifted_agents: [],
        requires_codex_auth_approval: false,
        codex_sign_in: word,
      };
      const h = await openCodexIn(language, { agent_preview: ok(repeat) });
      await h.page.getByLabel(text("agents.reasoningEffort", {}, language)).waitFor();
      await button(h, "agents.generatePreview", {}, language).click();
      const panel = h.page.locator(".preview");
      await panel.waitFor();
      // The file's line alone: no backup line under it.
      assert.deepEqual(await panel.locator(".effects li").allInnerTexts(), [`${tag} /home/user/.codex/config.toml`]);
      const shown = await panel.innerText();
      assert.ok(!shown.includes(text("agents.approveCodexAuth", {}, language)), shown);
      assert.ok(!shown.includes(text("agents.signIn.write.givenBack", {}, language)), shown);
      assert.equal(await panel.getByRole("checkbox").count(), 0);
      if (said) {
        await panel.getByText(said, { exact: true }).waitFor();
        await expectWithin(h, panel, said);
      } else assert.ok(!shown.includes("codex login"), shown);
      assert.equal(await button(h, "agents.write", {}, language).isDisabled(), false);
      await checkPage(h, { shot: `view-agents-preview-repeat-${word}-${language}`, texts: [tag, ...(said ? [said] : [])] });
      await h.expectClean();
      await h.close();
    }
  });

  test("the clean-up says the sign-in is given back, or that Codex must sign in again", async () => {
    const cases: [Language, "given_back" | "sign_in_again", string, string][] = [
      ["en", "given_back", "Codex's sign-in that the write set aside is given back as it was, from the backup beside auth.json.", "Codex is signed in as it was before the write."],
      ["zh-CN", "given_back", "写入时暂存的 Codex 登录将从 auth.json 旁的备份原样恢复。", "Codex 已恢复为写入前的登录状态。"],
      [
        "en",
        "sign_in_again",
        'Codex\'s earlier sign-in cannot be given back: auth.json, or the backup beside it, is gone or was changed, or an earlier version kept no record of it. After the clean-up, sign Codex in again with "codex login".',
        'Codex is not signed in: run "codex login" to sign in again.',
      ],
      [
        "zh-CN",
        "sign_in_again",
        "Codex 之前的登录无法恢复：auth.json 或其旁边的备份已不存在或已被更改，或早期版本没有记录它。清理后，请运行“codex login”重新登录 Codex。",
        "Codex 当前未登录：请运行“codex login”重新登录。",
      ],
    ];
    for (const [language, word, previewed, done] of cases) {
      const h = await openAgents(
        {
          agent_detect: ok(canned("agent_detect.codex_other_home")),
          agent_cleanup_preview: ok(canned(`agent_cleanup_preview.codex_${word}`)),
          agent_cleanup_write: ok(canned(`agent_cleanup_write.codex_${word}`)),
        },
        language,
      );
      await h.page.getByRole("button", { name: `${text("agents.cleanup.action", {}, language)} Codex` }).click();
      const review = h.page.locator(".cleanup .card", { hasText: text("agents.cleanup.review", {}, language) });
      await review.getByText(previewed, { exact: true }).waitFor();
      await expectWithin(h, review, previewed);
      await h.page.getByRole("button", { name: text("agents.cleanup.write", {}, language), exact: true }).click();
      const panel = h.page.locator(".cleanup .card", { hasText: text("agents.cleanup.complete", {}, language) });
      await panel.getByText(done, { exact: true }).waitFor();
      await expectWithin(h, panel, done);
      await checkPage(h, { shot: `view-agents-cleanup-sign-in-${word}-${language}`, texts: [done] });
      await h.expectClean();
      await h.close();
    }
  });
});

