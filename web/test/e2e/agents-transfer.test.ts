// The agents view's import and export of a model configuration: the size limit, the download
// and what the desktop window answers about it.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, fail, ok } from "./harness";
import { text, FLOW_1, openAgents, visible, args, button, openCodexEditor } from "./agentsView";

after(closeBrowser);

describe("agents view: import and export", () => {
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
});
