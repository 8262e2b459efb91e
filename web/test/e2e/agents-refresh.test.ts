// The agents view's refreshes and the life of its discovery flow: focus refreshes against the
// draft (keep or discard), a refresh asked during a preview, a discovery made again after the agent
// state changed, and a flow destroy retried.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { canned, closeBrowser, fail, hold, ok } from "./harness";
import { type Language, text, FLOW_1, FLOW_2, openAgents, visible, args, request, button, openCodexIn, openCodexEditor } from "./agentsView";

after(closeBrowser);

describe("agents view: refreshes and flows", () => {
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
});
