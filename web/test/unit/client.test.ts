import { test } from "node:test";
import assert from "node:assert/strict";
import { client } from "../../src/client";
import { errorCode } from "../../src/bridge";

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// A shell bridge answering every command with `reply(cmd)` and recording the calls.
function shell(reply: (cmd: string, args: Record<string, unknown>) => unknown): Call[] {
  const calls: Call[] = [];
  (globalThis as unknown as { window: unknown }).window = {
    quorlane: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        return reply(cmd, args);
      },
      listen: async () => () => {},
    },
  };
  return calls;
}

test("router logs: limit clamped to 1..200, the last lines kept, redacted as one text", async () => {
  const lines = ["one", "two", "-----BEGIN PRIVATE KEY-----", "MIIE", "-----END PRIVATE KEY-----", "Bearer abc"];
  const cases: [number | undefined, number, string[]][] = [
    [undefined, 200, ["one", "two", "[REDACTED PEM]", "Bearer [REDACTED]"]],
    [0, 1, ["Bearer [REDACTED]"]],
    [-5, 1, ["Bearer [REDACTED]"]],
    [2.9, 2, ["-----END PRIVATE KEY-----", "Bearer [REDACTED]"]],
    [500, 200, ["one", "two", "[REDACTED PEM]", "Bearer [REDACTED]"]],
    [Number.NaN, 200, ["one", "two", "[REDACTED PEM]", "Bearer [REDACTED]"]],
  ];
  for (const [limit, sent, expected] of cases) {
    const calls = shell(() => ({ lines }));
    assert.deepEqual(await client.routerLogs(limit), expected, String(limit));
    assert.deepEqual(calls, [{ cmd: "router_logs", args: { limit: sent } }]);
  }
  shell(() => ({}));
  assert.deepEqual(await client.routerLogs(), []);
});

test("application logs: the first records kept, each reduced to its known fields", async () => {
  const records = [
    { ts: "t1", level: "info", event: "app.ready", component: "lifecycle", extra: "dropped", detail: { a: 1 } },
    { ts: "t2", level: "error", event: "command.failed", code: "X", stage: "s", outcome: "failed", duration_ms: 5 },
    { ts: "t3" },
  ];
  shell(() => ({ records }));
  assert.deepEqual(await client.appLogs(2), [
    { ts: "t1", level: "info", event: "app.ready", component: "lifecycle", detail: { a: 1 } },
    { ts: "t2", level: "error", event: "command.failed", code: "X", stage: "s", outcome: "failed", duration_ms: 5 },
  ]);
  shell(() => ({ records: null }));
  assert.deepEqual(await client.appLogs(), []);
  shell(() => null);
  assert.deepEqual(await client.appLogs(), []);
});

test("diagnostic summaries are redacted; the command's arguments are as the shell expects", async () => {
  shell(() => ({ summary: "key sk-abcdefgh1234 password=x", router_state: "absent" }));
  assert.deepEqual(await client.diagnosticsSnapshot(), { summary: "key [REDACTED KEY] password=[REDACTED]", router_state: "absent" });
  assert.deepEqual(await client.diagnosticsCollect(), { summary: "key [REDACTED KEY] password=[REDACTED]", router_state: "absent" });

  const calls = shell(() => null);
  await client.routerStart();
  await client.setAgentDraftDirty(true);
  await client.resolveQuit(false);
  await client.routerForceTerminateOccupant("tok");
  await client.saveCredential("k");
  await client.workbenchImportBytes(new Uint8Array([1, 255]));
  await client.workbenchSend({ conversation_id: "c", text: "hi", force_image: false });
  assert.deepEqual(calls, [
    { cmd: "router_start", args: { owner: "desktop" } },
    { cmd: "set_agent_draft_dirty", args: { request: { dirty: true } } },
    { cmd: "resolve_app_quit", args: { request: { confirmed: false } } },
    { cmd: "router_force_terminate_occupant", args: { request: { confirmation_token: "tok" } } },
    { cmd: "save_credential", args: { apiKey: "k" } },
    { cmd: "workbench_import_bytes", args: { request: { bytes: [1, 255] } } },
    { cmd: "workbench_send", args: { request: { conversation_id: "c", text: "hi", force_image: false, reference_asset_id: null } } },
  ]);
});

test("an error's code only from an object with a text code", () => {
  const cases: [unknown, string | undefined][] = [
    [{ code: "ROUTER_DEGRADED", message: "m" }, "ROUTER_DEGRADED"],
    [{ code: 7 }, undefined],
    ["unknown command: x", undefined],
    [null, undefined],
    [undefined, undefined],
  ];
  for (const [error, code] of cases) assert.equal(errorCode(error), code, JSON.stringify(error));
});
