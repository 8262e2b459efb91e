import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import {
  acceptDetection,
  acceptPreview,
  agentProcesses,
  processEndKey,
  processHoldsKey,
  backupShown,
  cardOf,
  cardTagKey,
  cleanupOffered,
  cleanupSettings,
  cleanupWords,
  codexServiceKey,
  stopsCodexService,
  externalBaseline,
  guidanceKey,
  holdsText,
  importFileAccepted,
  issueCause,
  issueKey,
  leftFiles,
  memberName,
  operationKey,
  staleFlow,
  parseExtra,
  parseWhole,
  namedSettings,
  recoveryReasonKeys,
  refusalCause,
  refusalOf,
  requiredApprovals,
  settingFiles,
  signInKey,
  CODEX_LOGIN,
  startingConfig,
  switchedCause,
  untoldFileKey,
  untoldFiles,
  untoldPlaces,
  validateConfig,
  warningKey,
  writeOutcome,
  writeSignInKey,
  writeStatuses,
  type AgentRecord,
  type FileEffect,
  type ModelsResult,
} from "../../src/views/agents/agents.logic";
import type { ErrorDetails } from "../../src/client";
import { allowed, editorGuard, editorReducer, initialEditor, type EditorAction, type EditorState, type Phase } from "../../src/views/agents/editor.reducer";
import { cleanupGuard, cleanupReducer, givenApprovals, initialCleanup, writable, type CleanupAction, type CleanupState } from "../../src/views/agents/cleanup.reducer";
import { FlowDestroyer } from "../../src/views/agents/flows.logic";
import { lookup, TABLES } from "../../src/i18n";
import { webDir } from "./webDir";

const rec = (agent: string, extra: Partial<AgentRecord> = {}) => ({ agent, ...extra }) as AgentRecord;

// Each row's text key says exactly its English and its Chinese words, with its parameters.
function saysInBoth(rows: [key: string, en: string, zh: string, params?: Record<string, unknown>][]): void {
  for (const [key, en, zh, params] of rows) {
    assert.equal(lookup(TABLES, "en", key, params), en, key);
    assert.equal(lookup(TABLES, "zh-CN", key, params), zh, key);
  }
}

test("detection counts only with exactly one record per agent, listed in fixed order", () => {
  const three = [rec("codex"), rec("claude"), rec("opencode")];
  assert.deepEqual(acceptDetection({ agents: three })?.map((r) => r.agent), ["claude", "opencode", "codex"]);
  const refused: [string, unknown][] = [
    ["two Codex records", { agents: [...three, rec("codex")] }],
    ["one missing", { agents: three.slice(1) }],
    ["an unknown agent", { agents: [...three.slice(1), rec("Claude")] }],
    ["no list", {}],
    ["not an object", null],
  ];
  for (const [name, reply] of refused) assert.equal(acceptDetection(reply), null, name);
});

test("card state and action follow the detection record", () => {
  const cases: [Partial<AgentRecord>, string, string][] = [
    [{ invalid: true, recovery: { eligible: true } }, "invalid", "rebuild"],
    [{ invalid: true, writable: true, recovery: { eligible: false } }, "invalid", "disabled"],
    [{ writable: true, configured: true, exists: true }, "configured", "merge"],
    [{ writable: true, exists: true }, "ready", "merge"],
    [{ writable: true }, "create", "merge"],
    [{ exists: true, configured: true }, "readonly", "disabled"],
    // A file the agent reads still holds what this application wrote: never ready, nor without a
    // file yet; an entry that names no file is none.
    [{ writable: true, exists: true, left: [{ path: "/h/.config/opencode/opencode.jsonc", holds: ["router", "provider"] }] }, "left", "merge"],
    [{ writable: true, left: [{ path: "/h/.opencode/opencode.json", holds: ["key"] }] }, "left", "merge"],
    [{ writable: true, exists: true, left: [{ holds: ["router"] }] }, "ready", "merge"],
    [{ writable: true, exists: true, configured: true, left: [{ path: "/h/.codex/router.config.toml", holds: ["router"] }] }, "configured", "merge"],
    [{ exists: true, left: [{ path: "/h/oc.jsonc", holds: ["router"] }] }, "readonly", "disabled"],
    // A provider switch of the user's own files sends the agent elsewhere, configured or not; one
    // that names no member is none.
    [{ writable: true, exists: true, configured: true, switched: "/h/.claude/settings.json#/env/CLAUDE_CODE_USE_BEDROCK" }, "switched", "merge"],
    [{ writable: true, exists: true, switched: "/h/.claude.json#/env/CLAUDE_CODE_USE_VERTEX" }, "switched", "merge"],
    [{ writable: true, exists: true, configured: true, switched: "/h/.claude/settings.json" }, "configured", "merge"],
    [{ exists: true, configured: true, switched: "/h/.claude/settings.json#/env/CLAUDE_CODE_USE_BEDROCK" }, "readonly", "disabled"],
  ];
  for (const [fields, state, action] of cases) assert.deepEqual(cardOf(rec("codex", fields)), { state, action }, JSON.stringify(fields));
  const damaged = rec("opencode", {
    invalid: true,
    recovery: { reasons: ["syntax_invalid", "weird"], files: [{ reasons: ["syntax_invalid", "transaction_recovery_pending", "other"] }] },
  });
  assert.deepEqual(recoveryReasonKeys(damaged), [
    "agents.recovery.reason.syntaxInvalid",
    "agents.recovery.reason.unknown",
    "agents.recovery.reason.transactionPending",
  ]);
});

const models = (extra: Partial<ModelsResult> = {}): ModelsResult => ({ flow_id: "f", models: ["m"], catalog_token: "c", ...extra });

test("starting configuration: existing, then preset, then the empty template", () => {
  const existing = { version: 1, codex: { model: "a" }, claude: { primary: { model: "x" } } };
  const preset = { version: 1, codex: { model: "b" } };
  assert.deepEqual(startingConfig("codex", models({ existing: { model_config: existing }, preset: { model_config: preset } })), {
    config: { version: 1, codex: { model: "a" } },
    source: "existing",
  });
  assert.equal(startingConfig("codex", models({ existing: { model_config: null }, preset: { model_config: preset } })).source, "preset");
  const empty = startingConfig("claude", models());
  assert.equal(empty.source, "empty");
  assert.deepEqual(empty.config.claude, { primary: { model: "" }, haiku: { inherit_primary: true }, sonnet: { inherit_primary: true }, opus: { inherit_primary: true } });
  assert.deepEqual(startingConfig("opencode", models()).config, { version: 1, opencode: { default_model: "", models: {} } });
});

test("the external baseline ignores key order and other agents, and sees file changes", () => {
  const r = rec("codex", { path: "/p", writable: true });
  const a = externalBaseline("codex", r, models({ existing: { model_config: { codex: { model: "a", version: 1 } }, unavailable_models: { codex: ["z", "y"] }, drifted_agents: ["claude"] } }));
  const b = externalBaseline("codex", { writable: true, path: "/p", agent: "codex" } as AgentRecord, models({ existing: { model_config: { codex: { version: 1, model: "a" } }, unavailable_models: { codex: ["y", "z"] }, drifted_agents: [] } }));
  assert.equal(a, b);
  assert.notEqual(a, externalBaseline("codex", { ...r, configured: true }, models({ existing: { model_config: { codex: { model: "a", version: 1 } }, unavailable_models: { codex: ["z", "y"] } } })));
});

test("the page's checks of an edited configuration", () => {
  const inherit = { inherit_primary: true };
  const claude = (c: object) => ({ version: 1, claude: { primary: { model: "m" }, haiku: inherit, sonnet: inherit, opus: inherit, ...c } });
  const cases: [string, Record<string, unknown>, "claude" | "codex" | "opencode", string | null][] = [
    ["another agent as well", { version: 1, codex: { model: "m" }, claude: {} }, "codex", "/: single_agent_required"],
    ["the wrong agent", { version: 1, claude: {} }, "codex", "/: single_agent_required"],
    ["Codex without model", { version: 1, codex: { model: " " } }, "codex", "/codex/model: required"],
    ["Codex with its compact scope", { version: 1, codex: { model: "m", extra: { model_auto_compact_token_limit_scope: "total" } } }, "codex", null],
    ["Codex extra with a protected key", { version: 1, codex: { model: "m", extra: { Api_Key: "x" } } }, "codex", "/codex/extra/Api_Key: protected_path"],
    ["Claude without primary", claude({ primary: { model: "" } }), "claude", "/claude/primary/model: required"],
    ["Claude role without model", claude({ sonnet: { model: "" } }), "claude", "/claude/sonnet/model: required"],
    ["Claude fable inheriting", claude({ fable: inherit }), "claude", null],
    ["Claude fable empty", claude({ fable: { model: "" } }), "claude", "/claude/fable/model: required"],
    ["OpenCode without models", { version: 1, opencode: { default_model: "m", models: {} } }, "opencode", "/opencode/models: required"],
    ["OpenCode without default", { version: 1, opencode: { default_model: "", models: { m: {} } } }, "opencode", "/opencode/default_model: required"],
    ["OpenCode valid", { version: 1, opencode: { default_model: "m", models: { m: { name: "M" } } } }, "opencode", null],
  ];
  for (const [name, config, agent, expected] of cases) {
    const f = validateConfig(config, agent);
    assert.equal(f ? `${f.path}: ${f.rule}` : null, expected, name);
  }
});

test("extra settings text: JSON object, depth, null and protected words", () => {
  const nested = (levels: number) => {
    let v: unknown = 1;
    for (let i = 0; i < levels; i++) v = { a: v };
    return JSON.stringify({ x: v });
  };
  const cases: [string, string, string | null][] = [
    ["empty means none", "  ", null],
    ["not JSON", "{", "/: valid_json"],
    ["not an object", "[1]", "/: object_required"],
    ["a null", '{"a": {"b": null}}', "/codex/extra/a/b: non_null"],
    ["api and key joined, mixed case", '{"My_Api_key": "v"}', "/codex/extra/My_Api_key: protected_path"],
    ["Base-URL", '{"Base-URL": "v"}', "/codex/extra/Base-URL: protected_path"],
    ["nested protected key", '{"a": {"x.header": 1}}', "/codex/extra/a/x.header: protected_path"],
    ["the scope key at the top", '{"model_auto_compact_token_limit_scope": "total"}', null],
    ["the scope key nested is not exempt", '{"a": {"model_auto_compact_token_limit_scope": 1}}', "/codex/extra/a/model_auto_compact_token_limit_scope: protected_path"],
    ["a container 15 levels below the top", nested(15), null],
    ["a container 16 levels below the top, as the back end counts", nested(16), "/codex/extra/x/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a: max_depth"],
  ];
  for (const [name, text, expected] of cases) {
    const r = parseExtra(text, "/codex/extra", ["model_auto_compact_token_limit_scope"]);
    assert.equal(r.error ? `${r.error.path}: ${r.error.rule}` : null, expected, name);
  }
});

test("number fields take whole numbers from 1 to 2^53 - 1", () => {
  const cases: [string, number | undefined | null][] = [["", undefined], ["1", 1], ["9007199254740991", 9007199254740991], ["9007199254740992", null], ["0", null], ["1.5", null], ["-3", null], ["1e3", null]];
  for (const [text, value] of cases) assert.equal(parseWhole(text), value, text);
});

const preview = (extra: Record<string, unknown> = {}) => ({
  revision_token: "rev",
  model_config: { version: 1, codex: { model: "m" } },
  fragments: [{ agent: "codex" }],
  files: [{ agent: "codex", mode: "merge", path: "/a" }],
  drifted_agents: [],
  managed_collisions: [],
  state_change: null,
  ...extra,
});

test("a preview is accepted only for the edited agent alone and its write mode", () => {
  assert.ok(acceptPreview(preview(), "codex", "merge"));
  const refused: [string, Record<string, unknown>, "merge" | "rebuild"][] = [
    ["blank revision token", { revision_token: " " }, "merge"],
    ["another agent's configuration", { model_config: { version: 1, codex: { model: "m" }, claude: {} } }, "merge"],
    ["another agent's fragment", { fragments: [{ agent: "claude" }] }, "merge"],
    ["another agent drifted", { drifted_agents: ["claude"] }, "merge"],
    ["a collision of another agent", { managed_collisions: [{ agent: "claude" }] }, "merge"],
    ["a state change naming an agent", { state_change: { agent: "codex", mode: "" } }, "merge"],
    ["a rebuild file for a merge", { files: [{ agent: "codex", mode: "rebuild", path: "/a" }] }, "merge"],
    ["no rebuild file for a rebuild", {}, "rebuild"],
    ["a merge file beside the rebuild", { files: [{ agent: "codex", mode: "rebuild", path: "/a" }, { agent: "codex", mode: "merge", path: "/b" }] }, "rebuild"],
    ["repeated rebuild files", { files: [{ agent: "codex", mode: "rebuild", path: "/a" }, { agent: "codex", mode: "rebuild", path: "/a" }] }, "rebuild"],
  ];
  for (const [name, fields, mode] of refused) assert.equal(acceptPreview(preview(fields), "codex", mode), null, name);
  const rebuild = acceptPreview(preview({ files: [{ agent: "codex", mode: "rebuild", path: "/a" }], drifted_agents: ["codex"], requires_codex_auth_approval: true }), "codex", "rebuild")!;
  assert.deepEqual(requiredApprovals(rebuild, "rebuild"), { managedOverwrite: true, codexAuth: true, rebuild: true });
  assert.deepEqual(requiredApprovals(acceptPreview(preview(), "codex", "merge")!, "merge"), { managedOverwrite: false, codexAuth: false, rebuild: false });
});

// Codex profiles that select another provider presenting the key the write leaves: each kept with
// its name, file and host; one that names no profile or host says nothing; one of another agent's
// makes the preview another agent's.
test("a preview's profiles that would send the key elsewhere", () => {
  const warning = (w: Record<string, unknown>) => ({ agent: "codex", profile: "openai", path: "/home/u/.codex/openai.config.toml", provider: "openai", host: "api.openai.com", ...w });
  const cases: [string, unknown, { profile: string; path: string; host: string }[] | null][] = [
    ["none", undefined, []],
    ["one", [warning({})], [{ profile: "openai", path: "/home/u/.codex/openai.config.toml", host: "api.openai.com" }]],
    [
      "two, in the order given",
      [warning({ profile: "work", path: "/c/work.config.toml", host: "llm.corp.example:8443" }), warning({})],
      [
        { profile: "work", path: "/c/work.config.toml", host: "llm.corp.example:8443" },
        { profile: "openai", path: "/home/u/.codex/openai.config.toml", host: "api.openai.com" },
      ],
    ],
    ["no profile or no host", [warning({ profile: "" }), warning({ host: 7 }), "openai"], []],
    ["no path", [warning({ path: null })], [{ profile: "openai", path: "", host: "api.openai.com" }]],
    ["another agent's", [warning({ agent: "claude" })], null],
    ["not a list", { profile: "openai" }, null],
  ];
  for (const [name, warnings, expected] of cases) {
    const accepted = acceptPreview(preview(warnings === undefined ? {} : { profile_warnings: warnings }), "codex", "merge");
    assert.deepEqual(accepted ? accepted.profile_warnings : null, expected, name);
  }
});

// The files a clean-up leaves holding what this application wrote, in its preview and its result:
// each file with the marks it holds, in both languages, joined as each language lists; an entry
// that names no file is passed over.
test("files a clean-up leaves: read from the preview and the result, said in both languages", () => {
  const left = [
    { path: "/home/u/projects/codex-home/config.toml", holds: ["router", "provider"] },
    { path: "/home/u/projects/codex-home/auth.json", holds: ["key"] },
  ];
  const read: [string, unknown, { path: string; holds: string[] }[]][] = [
    ["objects", left, left],
    ["none", undefined, []],
    ["the earlier list of paths", ["/home/u/a.toml"], []],
    ["no path", [{ holds: ["key"] }, { path: "", holds: ["key"] }, { path: 7, holds: ["key"] }], []],
    ["marks not told: still named", [{ path: "/a", holds: [] }, { path: "/b" }], [{ path: "/a", holds: [] }, { path: "/b", holds: [] }]],
    ["holds of another type", [{ path: "/a", holds: ["router", 3, null] }], [{ path: "/a", holds: ["router"] }]],
  ];
  for (const [name, value, expected] of read) {
    assert.deepEqual(leftFiles(value), expected, name);
    assert.deepEqual(writeStatuses({ agents: [{ agent: "codex", success: true, left: value }] })[0]!.left, expected, name);
  }
  const said = (holds: string[], language: "en" | "zh-CN") =>
    lookup(TABLES, language, "agents.cleanup.leftFile", { holds: holdsText(holds, language, (key) => lookup(TABLES, language, key)) });
  const words: [string[], string, string][] = [
    [["router"], "It holds the local router's address: remove that from the file yourself, or point the agent elsewhere.", "其中包含本地路由的地址：请自行从该文件中删除这些内容，或让该 Agent 改用其他位置。"],
    [["key"], "It holds an API key that may be this application's: remove that from the file yourself, or point the agent elsewhere.", "其中包含可能属于本应用的 API 密钥：请自行从该文件中删除这些内容，或让该 Agent 改用其他位置。"],
    [
      ["router", "provider"],
      'It holds the local router\'s address and this application\'s provider "quorlane": remove that from the file yourself, or point the agent elsewhere.',
      "其中包含本地路由的地址和本应用的供应商“quorlane”：请自行从该文件中删除这些内容，或让该 Agent 改用其他位置。",
    ],
    [
      ["router", "key", "provider"],
      'It holds the local router\'s address, an API key that may be this application\'s, and this application\'s provider "quorlane": remove that from the file yourself, or point the agent elsewhere.',
      "其中包含本地路由的地址、可能属于本应用的 API 密钥和本应用的供应商“quorlane”：请自行从该文件中删除这些内容，或让该 Agent 改用其他位置。",
    ],
    // A mark the page has no words for is given as it comes, redacted like every text it shows.
    [["router", "sk-abcdefgh12345678"], "It holds the local router's address and [REDACTED KEY]: remove that from the file yourself, or point the agent elsewhere.", "其中包含本地路由的地址和[REDACTED KEY]：请自行从该文件中删除这些内容，或让该 Agent 改用其他位置。"],
  ];
  for (const [holds, en, zh] of words) {
    assert.equal(said(holds, "en"), en, holds.join());
    assert.equal(said(holds, "zh-CN"), zh, holds.join());
  }
});

// The settings a clean-up leaves as the user set them since the write, in its preview and its
// result, each file with its settings; an entry that names no file or no setting is passed over.
// The drift question no longer promises the values from before everywhere: it says what stays,
// and so do the two introductions, in both languages.
test("settings a clean-up keeps as the user set them: read from the preview and the result, said in both languages", () => {
  const kept = [
    { path: "/home/u/.codex/config.toml", members: ["model"] },
    { path: "/home/u/.codex/auth.json", members: ["auth.OPENAI_API_KEY", "auth.auth_mode"] },
  ];
  const read: [string, unknown, { path: string; members: string[] }[]][] = [
    ["objects", kept, kept],
    ["none", undefined, []],
    ["not a list", { path: "/a", members: ["model"] }, []],
    ["no path", [{ members: ["model"] }, { path: "", members: ["model"] }, { path: 7, members: ["model"] }], []],
    ["no setting", [{ path: "/a", members: [] }, { path: "/b" }], []],
    ["settings of another type", [{ path: "/a", members: ["model", 3, null] }], [{ path: "/a", members: ["model"] }]],
  ];
  for (const [name, value, expected] of read) {
    assert.deepEqual(settingFiles(value), expected, name);
    const status = writeStatuses({ agents: [{ agent: "codex", success: true, kept: value, dropped: value }] })[0]!;
    assert.deepEqual(status.kept, expected, name);
    assert.deepEqual(status.dropped, expected, name);
  }
  const words: [string, string, string][] = [
    [
      "agents.cleanup.approveDrift",
      "The agent's files were changed outside this application since it last wrote them. Clean up anyway: in the files the clean-up changes, the settings that still hold what this application set are removed, or set back to your values from before; the settings you changed since stay as you set them, and so do your other changes.",
      "自本应用上次写入以来，该 Agent 的文件在本应用之外被修改过。仍然清理：在清理所更改的文件中，仍为本应用所写值的设置将被移除或恢复为你之前的值；你此后更改过的设置保持你设定的值，你的其他更改也将保留。",
    ],
    [
      "agents.cleanup.keeps",
      "You changed the settings below since this application wrote them. The clean-up keeps them as you set them.",
      "以下设置在本应用写入后被你更改过。清理会保持你设定的值。",
    ],
    [
      "agents.cleanup.kept",
      "You changed the settings below since this application wrote them. The clean-up kept them as you set them.",
      "以下设置在本应用写入后被你更改过。清理保持了你设定的值。",
    ],
  ];
  for (const [key, en, zh] of words) {
    assert.equal(lookup(TABLES, "en", key), en, key);
    assert.equal(lookup(TABLES, "zh-CN", key), zh, key);
    assert.ok(!lookup(TABLES, "en", key).includes("set back to your values from before, and your other changes stay"), key);
  }
});

// A layer an administrator sets above the user's that sends the agent elsewhere or gives it another
// key: the layer's file and the member named, dotted as everywhere on the page, for a write's
// failure and for the card.
test("a layer above the user's that sends the agent elsewhere is named with its member in both languages", () => {
  const said = (path: string, language: "en" | "zh-CN", code = "CONFIG_INVALID") => {
    const cause = issueCause({ code, details: { path, rule: "administrator_agent_layer" } });
    return cause ? lookup(TABLES, language, cause.key, cause.params) : null;
  };
  const words = (file: string, member: string): [string, string] => [
    `${file}, a file set by whoever manages this computer, is read above your own settings and sets ${member}, which sends the agent elsewhere than the local router or gives it a key other than the one written for it, so nothing was written. Ask whoever manages this computer to change that setting, then try again.`,
    `${file} 是这台计算机的管理者设置的文件，会覆盖你自己的设置；其中的 ${member} 会让该 Agent 不使用本地路由或不使用为它写入的密钥，因此没有写入任何内容。请让这台计算机的管理者修改该设置，然后重试。`,
  ];
  const cases: [string, [string, string] | [null, null]][] = [
    ["/etc/claude-code/managed-settings.json#/env/ANTHROPIC_BASE_URL", words("/etc/claude-code/managed-settings.json", "env.ANTHROPIC_BASE_URL")],
    ["/etc/claude-code/managed-settings.d/10-gateway.json#/env/ANTHROPIC_BASE_URL", words("/etc/claude-code/managed-settings.d/10-gateway.json", "env.ANTHROPIC_BASE_URL")],
    ["/etc/claude-code/managed-settings.json#/env/ANTHROPIC_AUTH_TOKEN", words("/etc/claude-code/managed-settings.json", "env.ANTHROPIC_AUTH_TOKEN")],
    ["/etc/codex/managed_config.toml#/model_provider", words("/etc/codex/managed_config.toml", "model_provider")],
    ["/etc/codex/requirements.toml#/model_providers/quorlane/base_url", words("/etc/codex/requirements.toml", "model_providers.quorlane.base_url")],
    ["/etc/opencode/opencode.json#/provider/quorlane/options/baseURL", words("/etc/opencode/opencode.json", "provider.quorlane.options.baseURL")],
    // A folder may hold "#/": the last one ends the file; a member's name is unescaped.
    ["/etc/a#/b/opencode.json#/provider/x~1y", words("/etc/a#/b/opencode.json", "provider.x/y")],
    ["/etc/sk-abcdefgh12345678/managed-settings.json#/env/ANTHROPIC_BASE_URL", words("/etc/[REDACTED KEY]/managed-settings.json", "env.ANTHROPIC_BASE_URL")],
    // Details that name no member name nothing.
    ["/etc/codex/managed_config.toml", [null, null]],
    ["#/model_provider", [null, null]],
  ];
  for (const [path, [en, zh]] of cases) {
    assert.equal(said(path, "en"), en, path);
    assert.equal(said(path, "zh-CN"), zh, path);
  }
  // Another code with that rule has no words of its own; the other rules are said as before.
  assert.equal(said("/etc/codex/managed_config.toml#/model_provider", "en", "CONFIG_NOT_WRITABLE"), null);
  assert.deepEqual(
    issueCause({ code: "CONFIG_INVALID", details: { path: "/home/u/.codex/config.toml", rule: "followable_agent_path" } }),
    { key: "agents.issue.linkLoop", params: { path: "/home/u/.codex/config.toml" } },
  );
  // The card: nothing offered, and the refusal said in the write's words.
  const r = rec("claude", { writable: true, configured: true, exists: true, refusal: { code: "CONFIG_INVALID", path: cases[0]![0], rule: "administrator_agent_layer" } });
  assert.deepEqual(cardOf(r), { state: "blocked", action: "disabled" });
  const cause = refusalCause(r);
  assert.ok(cause);
  assert.equal(lookup(TABLES, "en", cause.key, cause.params), cases[0]![1][0]);
});

// The settings a write's preview names, by the collisions' type, each with its member dotted, its
// file, and what it holds now beside what the write leaves there as JSON text (none where absent);
// an API key or settings replaced whole say so, their values never read even when sent. The words
// the approval says them in, in both languages.
test("the settings a preview names carry their file and both values, a key never shown", () => {
  const preview = acceptPreview(
    {
      revision_token: "r",
      model_config: { version: 1, codex: {} },
      managed_collisions: [
        { agent: "codex", path: "model", type: "fixed_managed_path", action: "replace", file: "/h/.codex/config.toml", found: "users-later", written: "gpt-5" },
        { agent: "codex", path: "model_context_window", type: "fixed_managed_path", action: "replace", file: "/h/.codex/config.toml", written: 272000 },
        { agent: "codex", path: "/OPENAI_API_KEY", type: "fixed_managed_path", action: "replace", file: "/h/.codex/auth.json", hidden: "key", found: "sk-users-own-0123456789" },
        { agent: "codex", path: "model_providers.quorlane", type: "fixed_managed_path", action: "replace", file: "/h/.codex/config.toml", hidden: "settings" },
        { agent: "codex", path: "cli_auth_credentials_store", type: "provider_switch", action: "pin_off", file: "/h/.codex/config.toml", found: "keyring", written: "file" },
        { agent: "codex", path: "model_verbosity", type: "released_path", action: "restore", found: "low", written: "high" },
      ],
    },
    "codex",
    "merge",
  );
  assert.ok(preview);
  const file = "/h/.codex/config.toml";
  assert.deepEqual(namedSettings(preview, "fixed_managed_path"), [
    { member: "model", file, found: '"users-later"', written: '"gpt-5"', hidden: null },
    { member: "model_context_window", file, found: null, written: "272000", hidden: null },
    { member: "auth.OPENAI_API_KEY", file: "/h/.codex/auth.json", found: null, written: null, hidden: "key" },
    { member: "model_providers.quorlane", file, found: null, written: null, hidden: "settings" },
  ]);
  assert.deepEqual(namedSettings(preview, "provider_switch"), [{ member: "cli_auth_credentials_store", file, found: '"keyring"', written: '"file"', hidden: null }]);
  assert.deepEqual(namedSettings(preview, "released_path"), [{ member: "model_verbosity", file: "", found: '"low"', written: '"high"', hidden: null }]);
  saysInBoth([
    ["agents.overwrites", "Settings of yours this write overwrites:", "此次写入将覆盖你的以下设置："],
    ["agents.setting.file", `in ${file}`, `位于 ${file}`, { file }],
    ["agents.setting.values", 'now "users-later", written "gpt-5"', '当前为 "users-later"，写入 "gpt-5"', { found: '"users-later"', written: '"gpt-5"' }],
    ["agents.setting.none", "none", "无"],
    ["agents.setting.key", "an API key, which the write replaces with this application's; neither is shown", "API 密钥，写入会替换为本应用的密钥；两者均不显示"],
    ["agents.setting.settings", "replaced whole by this application's settings; neither is shown", "将整体替换为本应用的设置；两者均不显示"],
  ]);
});

// A switch of the user's own: one that sends Claude Code elsewhere, named by the card with its
// file in place of its advice, saying the write turns it off; Codex's credential store, which
// keeps only the key written for it away, said so (its requests still reach the router). The
// write's preview names the switches it turns off, and the clean-up's preview names them among the
// settings it gives back, not among those it removes. In both languages.
test("a switch of the user's is said on the card and in both previews, in both languages", () => {
  const r = rec("claude", { writable: true, exists: true, configured: true, switched: "/home/u/.claude/settings.json#/env/CLAUDE_CODE_USE_BEDROCK" });
  const cause = switchedCause(r);
  assert.ok(cause);
  assert.equal(cardTagKey(r), "agents.configuration.switched");
  const keyring = rec("codex", { writable: true, exists: true, switched: "/home/u/.codex/config.toml#/cli_auth_credentials_store", left: [{ path: "/home/u/.codex/config.toml", holds: ["router"] }] });
  const keyCause = switchedCause(keyring);
  assert.ok(keyCause);
  assert.equal(cardOf(keyring).state, "switched");
  assert.equal(cardTagKey(keyring), "agents.configuration.switchedKey");
  assert.equal(guidanceKey(keyring), keyCause.key);
  saysInBoth([
    ["agents.configuration.switched", "Sends its requests elsewhere", "请求发往别处"],
    [
      cause.key,
      "/home/u/.claude/settings.json sets env.CLAUDE_CODE_USE_BEDROCK, which sends the agent to another provider instead of the local router. Configure it here: the write turns that setting off and keeps your value to give it back later. Or change that setting in the file yourself.",
      "/home/u/.claude/settings.json 中设置了 env.CLAUDE_CODE_USE_BEDROCK，它会让该 Agent 改用另一个供应商，而不是本地路由。可在此配置它：写入会关闭这项设置，并保留你的值以便日后恢复。也可以自行在该文件中修改这项设置。",
      cause.params,
    ],
    ["agents.configuration.switchedKey", "May use the local router without its API key", "可能使用本地路由，但不带 API 密钥"],
    [
      keyCause.key,
      "/home/u/.codex/config.toml sets cli_auth_credentials_store, so the agent looks for its API key in the system keyring (with \"auto\", where one is to be had) instead of the file this application wrote: its requests then reach the local router without that key, and the service refuses them. Configure it here: the write sets it back to the file and keeps your value to give it back later. Or change that setting in the file yourself.",
      "/home/u/.codex/config.toml 中设置了 cli_auth_credentials_store，因此该 Agent 会在系统密钥环中（设为 \"auto\" 时，在有密钥环可用的情况下）而不是本应用写入的文件中查找 API 密钥：此时它的请求会到达本地路由，但不带该密钥，服务会拒绝这些请求。可在此配置它：写入会将其改回使用文件，并保留你的值以便日后恢复。也可以自行在该文件中修改这项设置。",
      keyCause.params,
    ],
    ["agents.pinnedSwitches", "Your settings this write turns off", "此次写入将关闭的你的设置"],
    [
      "agents.pinnedSwitches.note",
      "Each of these settings sends the agent to another provider instead of the local router, or keeps it from the API key written for it. The write sets each as shown; the clean-up gives your value back.",
      "这些设置会让该 Agent 改用另一个供应商而不是本地路由，或让它不使用为其写入的 API 密钥。写入会按所示更改每项设置；清理时会恢复你的值。",
    ],
    ["agents.cleanup.givenBack", "Your own settings the clean-up gives back", "清理将恢复的你自己的设置"],
  ]);
  assert.equal(switchedCause(rec("claude", { switched: 1 })), null);
  assert.deepEqual(
    cleanupSettings({
      removed_paths: ["env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL", "env.CLAUDE_CODE_USE_BEDROCK", "env.CLAUDE_CODE_USE_VERTEX"],
      given_back: ["env.CLAUDE_CODE_USE_BEDROCK"],
    }),
    { removed: ["env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL", "env.CLAUDE_CODE_USE_VERTEX"], givenBack: ["env.CLAUDE_CODE_USE_BEDROCK"] },
  );
  assert.deepEqual(cleanupSettings({ removed_paths: ["model"] }), { removed: ["model"], givenBack: [] });

  // Codex's ChatGPT login forced in its own file cannot be turned off: the card refuses in the
  // write's words, naming the file and the member.
  const forced = rec("codex", {
    writable: true,
    exists: true,
    refusal: { code: "CONFIG_INVALID", path: "/home/u/.codex/config.toml#/forced_login_method", rule: "switched_agent_provider" },
  });
  assert.deepEqual(cardOf(forced), { state: "blocked", action: "disabled" });
  const refused = refusalCause(forced);
  assert.ok(refused);
  saysInBoth([
    [
      refused.key,
      "/home/u/.codex/config.toml sets forced_login_method, which turns the agent away from this application's provider or from the API key written for it, so the local router would not be used and nothing was written. Change that setting in the file, then try again.",
      "/home/u/.codex/config.toml 中设置了 forced_login_method，它会让该 Agent 不使用本应用的供应商或为其写入的 API 密钥，本地路由因此不会被使用，所以没有写入任何内容。请在该文件中修改这项设置，然后重试。",
      refused.params,
    ],
  ]);
});

// The card's advice names only what the card offers: a clean-up only beside its button.
test("the card's advice follows the buttons it offers", () => {
  const cleanup = (managed: boolean, available: boolean) => ({ managed, available, reason: managed && available ? null : "not_managed" });
  const cases: [string, Partial<AgentRecord>, string, boolean][] = [
    ["configured, clean-up offered", { writable: true, exists: true, configured: true, cleanup: cleanup(true, true) }, "agents.guidance.configured", true],
    ["configured with no record", { writable: true, exists: true, configured: true, cleanup: cleanup(false, false) }, "agents.guidance.configuredEdit", false],
    ["configured, record but writes off", { writable: true, exists: true, configured: true, cleanup: cleanup(true, false) }, "agents.guidance.configuredEdit", false],
    ["configured, no clean-up record at all", { writable: true, exists: true, configured: true }, "agents.guidance.configuredEdit", false],
    ["ready, clean-up offered", { writable: true, exists: true, cleanup: cleanup(true, true) }, "agents.guidance.ready", true],
    ["still reading what was written, clean-up offered", { writable: true, exists: true, left: [{ path: "/h/oc.json", holds: ["router"] }], cleanup: cleanup(true, true) }, "agents.guidance.leftCleanup", true],
    ["still reading what was written, no record", { writable: true, exists: true, left: [{ path: "/h/oc.jsonc", holds: ["router"] }], cleanup: cleanup(false, false) }, "agents.guidance.left", false],
    ["still reading this application's key, clean-up offered", { writable: true, exists: true, left: [{ path: "/h/auth.json", holds: ["key"] }], cleanup: cleanup(true, true) }, "agents.guidance.leftKeyCleanup", true],
    ["still reading this application's key, no record", { writable: true, exists: true, left: [{ path: "/h/auth.json", holds: ["key"] }], cleanup: cleanup(false, false) }, "agents.guidance.leftKey", false],
    ["still naming this application's provider, clean-up offered", { writable: true, exists: true, left: [{ path: "/h/oc.jsonc", holds: ["provider"] }], cleanup: cleanup(true, true) }, "agents.guidance.leftProviderCleanup", true],
    ["still naming this application's provider, no record", { writable: true, exists: true, left: [{ path: "/h/oc.jsonc", holds: ["provider"] }], cleanup: cleanup(false, false) }, "agents.guidance.leftProvider", false],
    ["read-only", { exists: true, configured: true }, "agents.guidance.readonly", false],
    ["switched elsewhere, clean-up offered", { writable: true, exists: true, configured: true, switched: "/h/s.json#/env/X", cleanup: cleanup(true, true) }, "agents.guidance.switched", true],
    ["switched elsewhere, no record", { writable: true, exists: true, switched: "/h/s.json#/env/X", cleanup: cleanup(false, false) }, "agents.guidance.switched", false],
    ["the key kept in the keyring, clean-up offered", { writable: true, exists: true, switched: "/h/config.toml#/cli_auth_credentials_store", cleanup: cleanup(true, true) }, "agents.guidance.switchedKey", true],
  ];
  for (const [name, fields, key, offered] of cases) {
    const r = rec("codex", fields);
    assert.equal(guidanceKey(r), key, name);
    // Words that speak of a clean-up stand only beside its button.
    const speaks = /clean up/.test(lookup(TABLES, "en", key)) || /清理/.test(lookup(TABLES, "zh-CN", key));
    assert.equal(speaks && !cleanupOffered(r), false, name);
    assert.equal(cleanupOffered(r), offered, name);
  }
});

// An agent not configured here that still reads what this application wrote: its tag and advice
// say where its key goes by what those files hold. Where one holds the router's address (or none
// says what it holds), it may still use the router; where one holds only the key, the key goes to
// the address the agent's settings name, not to the router; where they only name the provider,
// the card says that much. Each with its clean-up variant, in both languages.
test("a card still reading what this application wrote says where the agent sends the key", () => {
  const say = (key: string, language: "en" | "zh-CN") => lookup(TABLES, language, key);
  const left = (...holds: string[][]) => holds.map((h, i) => ({ path: `/h/file-${i}`, holds: h }));
  const cases: [string, { path: string; holds: string[] }[], string, string][] = [
    ["the router's address and the provider", left(["router", "provider"]), "agents.configuration.left", "agents.guidance.left"],
    ["the router's address in one file, the key in another", left(["key"], ["router"]), "agents.configuration.left", "agents.guidance.left"],
    ["nothing told", left([]), "agents.configuration.left", "agents.guidance.left"],
    ["the key alone", left(["key"]), "agents.configuration.leftKey", "agents.guidance.leftKey"],
    ["the key and the provider", left(["provider"], ["key", "provider"]), "agents.configuration.leftKey", "agents.guidance.leftKey"],
    ["the provider alone", left(["provider"]), "agents.configuration.leftProvider", "agents.guidance.leftProvider"],
    ["the provider and a mark the page does not know", left(["provider", "other"]), "agents.configuration.leftProvider", "agents.guidance.leftProvider"],
  ];
  for (const [name, files, tag, guidance] of cases) {
    for (const offered of [false, true]) {
      const r = rec("opencode", { writable: true, exists: true, left: files, cleanup: { managed: offered, available: offered, reason: null } });
      assert.equal(cardOf(r).state, "left", name);
      assert.equal(cardTagKey(r), tag, name);
      assert.equal(guidanceKey(r), `${guidance}${offered ? "Cleanup" : ""}`, name);
    }
  }
  // Any other state is tagged as it always was.
  assert.equal(cardTagKey(rec("codex", { writable: true, exists: true, configured: true, left: left(["key"]) })), "agents.configuration.configured");
  assert.equal(cardTagKey(rec("codex", { writable: true, exists: true })), "agents.configuration.ready");

  saysInBoth([
    ["agents.configuration.leftKey", "Still holds this application's API key", "仍持有本应用的 API 密钥"],
    ["agents.configuration.leftProvider", "Still names this application's provider", "仍引用本应用的供应商"],
    [
      "agents.guidance.leftKey",
      "It still reads this application's API key from the files below and sends it to the address its settings name, not to the local router. Configure it here, or take the key out of those files yourself.",
      "它仍从以下文件读取本应用的 API 密钥，并将其发送到其设置中指定的地址，而不是本地路由。可在此配置它，或自行从这些文件中删除该密钥。",
    ],
    [
      "agents.guidance.leftKeyCleanup",
      "It still reads this application's API key from the files below and sends it to the address its settings name, not to the local router. Configure it here, or clean up to remove what this application wrote.",
      "它仍从以下文件读取本应用的 API 密钥，并将其发送到其设置中指定的地址，而不是本地路由。可在此配置它，或执行清理以移除本应用写入的内容。",
    ],
    [
      "agents.guidance.leftProvider",
      'It still reads this application\'s provider "quorlane" from the files below. Configure it here, or take that provider out of those files yourself.',
      "它仍从以下文件读取本应用的供应商“quorlane”。可在此配置它，或自行从这些文件中删除该供应商。",
    ],
    [
      "agents.guidance.leftProviderCleanup",
      'It still reads this application\'s provider "quorlane" from the files below. Configure it here, or clean up to remove what this application wrote.',
      "它仍从以下文件读取本应用的供应商“quorlane”。可在此配置它，或执行清理以移除本应用写入的内容。",
    ],
  ]);
  // Words that do not lead to the router never say the agent may still use it.
  for (const key of ["agents.configuration.leftKey", "agents.configuration.leftProvider", "agents.guidance.leftKey", "agents.guidance.leftProvider"]) {
    assert.ok(!say(key, "en").includes("may still use the local router"), key);
    assert.ok(!say(key, "zh-CN").includes("可能仍在使用本地路由") && !say(key, "zh-CN").includes("仍可能使用本地路由"), key);
  }
});

// A file a write leaves byte for byte: its own tag, and no backup said for it, whatever the
// preview names beside it; any other operation keeps its backup line.
test("a file the write leaves as it is is tagged unchanged, with no backup", () => {
  assert.equal(operationKey("unchanged"), "agents.operation.unchanged");
  assert.equal(lookup(TABLES, "en", "agents.operation.unchanged"), "Unchanged");
  assert.equal(lookup(TABLES, "zh-CN", "agents.operation.unchanged"), "保持不变");
  for (const op of ["create", "replace", "delete", "backup", "preserve"]) assert.equal(operationKey(op), `agents.operation.${op}`);
  for (const op of ["toString", "", 3, undefined]) assert.equal(operationKey(op), null, String(op));
  const file = (f: Partial<FileEffect>): FileEffect => ({ agent: "codex", path: "/home/u/.codex/config.toml", ...f });
  const cases: [string, FileEffect, string | null][] = [
    ["unchanged", file({ operation: "unchanged", backup_required: false }), null],
    ["unchanged, a backup named all the same", file({ operation: "unchanged", backup_path: "/home/u/.codex/config.toml.bak-1" }), null],
    ["replaced", file({ operation: "replace", backup_path: "/home/u/.codex/config.toml.bak-1" }), "/home/u/.codex/config.toml.bak-1"],
    ["created", file({ operation: "create" }), null],
  ];
  for (const [name, f, backup] of cases) assert.equal(backupShown(f), backup, name);
});

test("write replies: one record for this agent with a boolean success", () => {
  const status = (s: Record<string, unknown>) => ({ agents: [{ agent: "codex", ...s }] });
  const cases: [string, unknown, string][] = [
    ["success", status({ success: true }), "success"],
    ["failed without code", status({ success: false, error_code: "" }), "failed WRITE_FAILED"],
    ["failed with code", status({ success: false, error_code: "BACKUP_FAILED" }), "failed BACKUP_FAILED"],
    ["another agent", { agents: [{ agent: "claude", success: true }] }, "invalid"],
    ["two records", { agents: [{ agent: "codex", success: true }, { agent: "codex", success: true }] }, "invalid"],
    ["success not boolean", status({ success: "yes" }), "invalid"],
  ];
  for (const [name, reply, expected] of cases) {
    const o = writeOutcome(reply, "codex");
    assert.equal(o.kind === "failed" ? `failed ${o.code}` : o.kind, expected, name);
  }
});

test("import files and issue texts", () => {
  assert.equal(importFileAccepted("model.JSON", 2_097_152), true);
  assert.equal(importFileAccepted("model.JSON", 2_097_153), false);
  assert.equal(importFileAccepted("model.json.txt", 10), false);
  const cases: [string, string][] = [
    ["OPERATION_TIMEOUT", "agents.issue.discovery"],
    ["SIDECAR_INVALID", "agents.issue.manager"],
    ["CREDENTIAL_LOCK_TIMEOUT", "agents.issue.credential.locked"],
    ["CREDENTIAL_WHATEVER", "agents.issue.credential.unavailable"],
    ["PREVIEW_STALE", "agents.issue.unknown"],
  ];
  for (const [code, key] of cases) assert.equal(issueKey(code), key, code);
  // A router that runs while its relay check fails is the cause of a failed discovery, not a
  // router to start; a refused key stays a key's issue.
  const relayDown: [string, string][] = [
    ["MODEL_DISCOVERY_FAILED", "router.state.degraded.detail"],
    ["OPERATION_TIMEOUT", "router.state.degraded.detail"],
    ["CREDENTIAL_INVALID", "agents.issue.credential.invalid"],
    ["SIDECAR_INVALID", "agents.issue.manager"],
  ];
  for (const [code, key] of relayDown) assert.equal(issueKey(code, true), key, code);
});

// A discovery that failed or timed out names both places the fault may be, in both languages:
// the router may run while the relay behind it does not answer.
test("a failed discovery names the router and the relay behind it", () => {
  const said: Record<"en" | "zh-CN", string> = {
    en: "The models could not be discovered: the local router, or the relay behind it, did not provide them. The router page shows which of the two is at fault; retry once it works again.",
    "zh-CN": "无法发现模型：本地路由或其后的上游中继没有提供模型。路由页面会显示是哪一方出了问题，恢复后请重试。",
  };
  for (const code of ["MODEL_DISCOVERY_FAILED", "OPERATION_TIMEOUT"]) {
    for (const language of ["en", "zh-CN"] as const) assert.equal(lookup(TABLES, language, issueKey(code), { code }), said[language], `${code} ${language}`);
  }
});

// Every list of an agent's settings in the view names them as the clean-up does, whatever form
// the manager's answer gives them in.
test("settings are named one way: dotted, as the clean-up names them", () => {
  const cases: [string, string, string][] = [
    ["claude", "/env/CLAUDE_CODE_MAX_CONTEXT_TOKENS", "env.CLAUDE_CODE_MAX_CONTEXT_TOKENS"],
    ["claude", "env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_AUTH_TOKEN"],
    ["opencode", "/provider/quorlane", "provider.quorlane"],
    ["opencode", "/model", "model"],
    ["codex", "/OPENAI_API_KEY", "auth.OPENAI_API_KEY"],
    ["codex", "model_providers.quorlane", "model_providers.quorlane"],
    ["codex", "model_verbosity", "model_verbosity"],
    ["claude", "/env/A~1B~0C~01", "env.A/B~C~1"],
  ];
  for (const [agent, path, shown] of cases) assert.equal(memberName(agent, path), shown, `${agent} ${path}`);
});

// A failure whose details name a file and the rule it breaks says why in the page's words, naming
// the file (redacted as every path on the page); any other code or rule adds nothing.
test("a failure naming a file says why in both languages", () => {
  const said = (code: string, details: ErrorDetails | undefined, language: "en" | "zh-CN") => {
    const cause = issueCause({ code, details });
    return cause ? lookup(TABLES, language, cause.key, cause.params) : null;
  };
  const file = "/home/u/.claude/settings.json";
  const cases: [string, ErrorDetails | undefined, string | null, string | null][] = [
    [
      "CONFIG_INVALID",
      { path: file, rule: "outside_own_directories" },
      `${file} would be written into this application's own data directory, so nothing was written. Keep the application's data directory apart from the agents' folders.`,
      `${file} 会被写入本应用自己的数据目录，因此没有写入任何内容。请让本应用的数据目录与各 Agent 的文件夹分开。`,
    ],
    [
      "CONFIG_INVALID",
      { path: "/home/u/sk-abcdefgh12345678/settings.json", rule: "outside_own_directories" },
      "/home/u/[REDACTED KEY]/settings.json would be written into this application's own data directory, so nothing was written. Keep the application's data directory apart from the agents' folders.",
      "/home/u/[REDACTED KEY]/settings.json 会被写入本应用自己的数据目录，因此没有写入任何内容。请让本应用的数据目录与各 Agent 的文件夹分开。",
    ],
    [
      "MODEL_STATE_INVALID",
      { path: "/home/u/.local/share/quorlane/agent-transactions/last-applied-model-config.json", rule: "valid_model_state" },
      "The record of applied models, /home/u/.local/share/quorlane/agent-transactions/last-applied-model-config.json, cannot be used. Move the file aside (rename it), then try again.",
      "已应用模型的记录文件 /home/u/.local/share/quorlane/agent-transactions/last-applied-model-config.json 无法使用。请将该文件移到别处（重命名），然后重试。",
    ],
    [
      "MODEL_STATE_INVALID",
      { path: "/home/u/.local/share/quorlane/agent-transactions/token-signing-key.json", rule: "unchanged_since_discovery" },
      "The record of applied models changed after the models were discovered, so they are discovered again.",
      "发现模型之后，已应用模型的记录发生了变化，因此正在重新发现模型。",
    ],
    // Two files, a link and where it leads, or a file and where its drive was mounted: both named,
    // each from a field of its own, whatever the names hold (a folder named "pro -> d" too).
    [
      "CONFIG_INVALID",
      { path: "/home/u/dotfiles/claude.json", rule: "same_location_as_last_write", other: file },
      `The agent now reads its configuration from ${file}, while /home/u/dotfiles/claude.json, the file the last write wrote, still holds what it set, so nothing was written. Choose "Clean up" for that agent first (it gives back what the write set, in every file that still holds it), then write again.`,
      `该 Agent 现在从 ${file} 读取配置，而上次写入的文件 /home/u/dotfiles/claude.json 仍保留其写入的设置，因此没有写入任何内容。请先对该 Agent 选择“清理”（这会在每个仍保留上次写入设置的文件中恢复原有内容），然后再写入。`,
    ],
    [
      "CONFIG_INVALID",
      { path: "/home/u/pro -> d/codex", rule: "present_agent_folder", other: "/media/u/usb/codex -> old" },
      "/home/u/pro -> d/codex leads to /media/u/usb/codex -> old, which is not there, so the agent's configuration cannot be reached and nothing was changed. Bring that folder back (connect or mount its drive), then try again; if it is gone for good, remove the link /home/u/pro -> d/codex first.",
      "链接 /home/u/pro -> d/codex 指向 /media/u/usb/codex -> old，但该位置不存在，因此无法访问该 Agent 的配置，没有进行任何更改。请恢复该文件夹（连接或挂载其所在的驱动器），然后重试；如果它已永久删除，请先删除链接 /home/u/pro -> d/codex。",
    ],
    ["CONFIG_INVALID", { path: file, rule: "present_agent_folder" }, null, null],
    [
      "CONFIG_INVALID",
      { path: "/home/u/pro -> d/codex/config.toml", rule: "mounted_agent_storage", other: "/media/u/pro -> d" },
      "/home/u/pro -> d/codex/config.toml, the file the last write wrote, is on a drive or volume that is not mounted at /media/u/pro -> d now (another may be mounted there in its place), so the agent's configuration cannot be reached and nothing was changed. Connect or mount it at /media/u/pro -> d again, then try again; if it is gone for good, first remove the link that leads there, or point the agent to another folder: the clean-up then drops the record of that file once you approve it as missing.",
      "上次写入的文件 /home/u/pro -> d/codex/config.toml 所在的驱动器或卷现在没有挂载在 /media/u/pro -> d（那里可能挂载了另一个驱动器或卷），因此无法访问该 Agent 的配置，没有进行任何更改。请重新连接该驱动器或卷并将其挂载到 /media/u/pro -> d，然后重试；如果它已永久移除，请先删除通向该位置的链接，或让该 Agent 改用其他文件夹：之后清理会在你确认该文件已缺失后删除它的记录。",
    ],
    [
      "CONFIG_INVALID",
      { path: "/home/u/pro -> d/codex/config.toml", rule: "identifiable_agent_storage", other: "/media/u/pro -> d" },
      "The drive or volume mounted at /media/u/pro -> d cannot be told from another one mounted there in its place, so nothing was written. If it is the one the last write wrote /home/u/pro -> d/codex/config.toml on, clean up and approve there that it is; if it is another one, unmount it and mount the one written at /media/u/pro -> d, then try again.",
      "挂载在 /media/u/pro -> d 的驱动器或卷无法与可能挂载在该处的另一个驱动器或卷区分开，因此没有写入任何内容。如果它就是上次写入 /home/u/pro -> d/codex/config.toml 时所用的那一个，请执行清理，并在清理中确认这一点；如果是另一个，请先将其卸载，再把写入时所用的那一个挂载到 /media/u/pro -> d，然后重试。",
    ],
    [
      "CONFIG_INVALID",
      { path: "/var/home/u/.codex/config.toml", rule: "identifiable_agent_mount", other: "/var" },
      "A folder is mounted at /var, on the way to /var/home/u/.codex/config.toml, and the record of the last write, made by an earlier version of this application, does not tell whether it was mounted there when that write wrote the file, so nothing was written. If it was, clean up and approve there that it was; the next write then notes the mount. If it was mounted there since, unmount it, then try again.",
      "有一个文件夹挂载在 /var，位于通往 /var/home/u/.codex/config.toml 的路径上。上次写入的记录由本应用的早期版本生成，无法确认那次写入该文件时这个文件夹是否已挂载在那里，因此没有写入任何内容。如果当时已挂载，请执行清理，并在清理中确认这一点；之后的写入会记下该挂载。如果它是之后才挂载的，请先将其卸载，然后重试。",
    ],
    [
      "CONFIG_INVALID",
      { path: "/home/u/.codex/config.toml", rule: "covered_agent_storage", other: "/home/u/.codex" },
      "/home/u/.codex/config.toml, the file the last write wrote, lies beneath another drive or volume now mounted at /home/u/.codex, so the agent's configuration cannot be reached and nothing was changed. Unmount the drive or volume at /home/u/.codex, then try again; or point the agent to another folder.",
      "上次写入的文件 /home/u/.codex/config.toml 现在被挂载在 /home/u/.codex 的另一个驱动器或卷遮住了，因此无法访问该 Agent 的配置，没有进行任何更改。请卸载 /home/u/.codex 上的驱动器或卷，然后重试；或者让该 Agent 改用其他文件夹。",
    ],
    // One place alone names no pair, and a path is never split.
    ["CONFIG_INVALID", { path: "/mnt/data/claude/settings.json", rule: "mounted_agent_storage" }, null, null],
    ["CONFIG_INVALID", { path: "/mnt/data/claude/settings.json", rule: "identifiable_agent_storage" }, null, null],
    ["CONFIG_INVALID", { path: "/var/home/u/.codex/config.toml", rule: "identifiable_agent_mount" }, null, null],
    ["CONFIG_INVALID", { path: "/mnt/data/claude/settings.json -> /mnt/data", rule: "mounted_agent_storage" }, null, null],
    ["CONFIG_NOT_WRITABLE", { path: "/mnt/data/claude/settings.json", rule: "mounted_agent_storage", other: "/mnt/data" }, null, null],
    // A recorded file the clean-up cannot use or change: the file and the way past it.
    [
      "CONFIG_INVALID",
      { path: file, rule: "valid_agent_file" },
      `The clean-up cannot use ${file}: it is not valid as the agent's configuration. Mend the file or move it aside, then try again.`,
      `清理无法使用 ${file}：该文件不是有效的 Agent 配置。请修复该文件或将其移到别处，然后重试。`,
    ],
    [
      "CONFIG_NOT_WRITABLE",
      { path: "/home/u/.codex/config.toml", rule: "writable_agent_file" },
      "The clean-up cannot change /home/u/.codex/config.toml: the file or its folder is not writable. Make them writable, then try again.",
      "清理无法修改 /home/u/.codex/config.toml：该文件或其所在文件夹不可写。请让它们可写，然后重试。",
    ],
    // A value too long to keep: the file and the member, split at the last "#/" (a folder may
    // hold "#/" too), the member dotted as the rest of the view names them; "auth." leads only
    // a member of Codex's auth.json.
    [
      "CONFIG_INVALID",
      { path: `${file}#/env/ANTHROPIC_MODEL`, rule: "value_within_limit" },
      `Your value at env.ANTHROPIC_MODEL in ${file} is longer than 16 KiB, too long to keep for the clean-up, so nothing was written. Shorten or remove that value, then write again.`,
      `你在 ${file} 中 env.ANTHROPIC_MODEL 处设置的值超过 16 KiB，太长，无法为清理保留，因此没有写入任何内容。请缩短或删除该值，然后重新写入。`,
    ],
    [
      "CONFIG_INVALID",
      { path: "/home/u/a#/.codex/config.toml#/model_reasoning_effort", rule: "value_within_limit" },
      "Your value at model_reasoning_effort in /home/u/a#/.codex/config.toml is longer than 16 KiB, too long to keep for the clean-up, so nothing was written. Shorten or remove that value, then write again.",
      "你在 /home/u/a#/.codex/config.toml 中 model_reasoning_effort 处设置的值超过 16 KiB，太长，无法为清理保留，因此没有写入任何内容。请缩短或删除该值，然后重新写入。",
    ],
    [
      "CONFIG_INVALID",
      { path: "/home/u/.codex/auth.json#/OPENAI_API_KEY", rule: "value_within_limit" },
      "Your value at auth.OPENAI_API_KEY in /home/u/.codex/auth.json is longer than 16 KiB, too long to keep for the clean-up, so nothing was written. Shorten or remove that value, then write again.",
      "你在 /home/u/.codex/auth.json 中 auth.OPENAI_API_KEY 处设置的值超过 16 KiB，太长，无法为清理保留，因此没有写入任何内容。请缩短或删除该值，然后重新写入。",
    ],
    [
      "CONFIG_INVALID",
      { path: "/home/u/.config/opencode/opencode.json#/model", rule: "value_within_limit" },
      "Your value at model in /home/u/.config/opencode/opencode.json is longer than 16 KiB, too long to keep for the clean-up, so nothing was written. Shorten or remove that value, then write again.",
      "你在 /home/u/.config/opencode/opencode.json 中 model 处设置的值超过 16 KiB，太长，无法为清理保留，因此没有写入任何内容。请缩短或删除该值，然后重新写入。",
    ],
    // An agent's file out of reach of links that loop: the file, for a write or the clean-up.
    [
      "CONFIG_INVALID",
      { path: "/home/u/.codex/config.toml", rule: "followable_agent_path" },
      "/home/u/.codex/config.toml cannot be reached: the links on its way form a loop, so its path cannot be followed. Mend or remove the link that loops, then try again.",
      "无法访问 /home/u/.codex/config.toml：其路径上的链接构成了循环，因此无法沿该路径找到它。请修复或删除构成循环的链接，然后重试。",
    ],
    ["CONFIG_INVALID", { path: file, rule: "another_rule" }, null, null],
    ["CONFIG_NOT_WRITABLE", { path: file, rule: "followable_agent_path" }, null, null],
    ["MODEL_CONFIG_INVALID", { path: file, rule: "outside_own_directories" }, null, null],
    ["CONFIG_NOT_WRITABLE", { path: file, rule: "valid_agent_file" }, null, null],
    ["CONFIG_INVALID", undefined, null, null],
  ];
  for (const [code, details, en, zh] of cases) {
    assert.equal(said(code, details, "en"), en, `${code} ${details?.rule}`);
    assert.equal(said(code, details, "zh-CN"), zh, `${code} ${details?.rule}`);
  }
});

// A variable that places an agent's file set to a path that is not absolute: the page names the
// variable and its value, however it is spelled, and says what to set it to.
test("a variable that is no absolute path is named with its value in both languages", () => {
  const cases: [string, string, string][] = [
    ["CODEX_HOME", "codex", "codex"],
    ["CLAUDE_CONFIG_DIR", "./x", "./x"],
    ["OPENCODE_CONFIG", "~/x", "~/x"],
    ["CODEX_HOME", "~", "~"],
    ["CODEX_HOME", "a=b", "a=b"],  // the first "=" ends the name
    ["CLAUDE_CONFIG_DIR", "sk-abcdefgh12345678", "[REDACTED KEY]"],
  ];
  for (const [variable, value, shown] of cases) {
    const cause = issueCause({ code: "CONFIG_INVALID", details: { path: `/env/${variable}=${value}`, rule: "absolute_agent_variable" } });
    assert.ok(cause, `${variable}=${value}`);
    assert.equal(
      lookup(TABLES, "en", cause.key, cause.params),
      `${variable} is set to ${shown}, which is not an absolute path, so nothing was written. Set ${variable} to an absolute path (one starting with /), then start this application again.`,
    );
    assert.equal(
      lookup(TABLES, "zh-CN", cause.key, cause.params),
      `${variable} 的值 ${shown} 不是绝对路径，因此没有写入任何内容。请将 ${variable} 设为绝对路径（以 / 开头），然后重新启动本应用。`,
    );
  }
  // Details not in that form name nothing.
  for (const path of ["/env/CODEX_HOME", "CODEX_HOME=codex", "/env/=codex"]) {
    assert.equal(issueCause({ code: "CONFIG_INVALID", details: { path, rule: "absolute_agent_variable" } }), null, path);
  }
});

// What stands in the way of the agent, as a write would refuse it, comes before anything its
// files hold: the card offers nothing and says why in the refusal's own words (the file and the
// loop on its way; the variable and its value; the link and where it leads, as two places),
// never the damaged, unreadable or read-only advice the files seen through it would give.
test("a refusal in the detection record comes before anything else, in the write's words", () => {
  const loop = { code: "CONFIG_INVALID", path: "/home/u/.codex/config.toml", rule: "followable_agent_path" };
  const relative = { code: "CONFIG_INVALID", path: "/env/CLAUDE_CONFIG_DIR=~/x", rule: "absolute_agent_variable" };
  const away = { code: "CONFIG_INVALID", path: "/home/u/pro -> d/codex", rule: "present_agent_folder", other: "/home/u/gone" };
  const under: Partial<AgentRecord>[] = [
    { invalid: true, recovery: { eligible: true, reasons: ["syntax_invalid"] } },
    { invalid: true, recovery: { reasons: ["unreadable", "parent_unavailable"] } },
    { exists: true, configured: true },
    { writable: true, configured: true, exists: true },
  ];
  const said: [{ code: string; path: string; rule: string; other?: string }, string, string][] = [
    [
      loop,
      "/home/u/.codex/config.toml cannot be reached: the links on its way form a loop, so its path cannot be followed. Mend or remove the link that loops, then try again.",
      "无法访问 /home/u/.codex/config.toml：其路径上的链接构成了循环，因此无法沿该路径找到它。请修复或删除构成循环的链接，然后重试。",
    ],
    [
      relative,
      "CLAUDE_CONFIG_DIR is set to ~/x, which is not an absolute path, so nothing was written. Set CLAUDE_CONFIG_DIR to an absolute path (one starting with /), then start this application again.",
      "CLAUDE_CONFIG_DIR 的值 ~/x 不是绝对路径，因此没有写入任何内容。请将 CLAUDE_CONFIG_DIR 设为绝对路径（以 / 开头），然后重新启动本应用。",
    ],
    [
      away,
      "/home/u/pro -> d/codex leads to /home/u/gone, which is not there, so the agent's configuration cannot be reached and nothing was changed. Bring that folder back (connect or mount its drive), then try again; if it is gone for good, remove the link /home/u/pro -> d/codex first.",
      "链接 /home/u/pro -> d/codex 指向 /home/u/gone，但该位置不存在，因此无法访问该 Agent 的配置，没有进行任何更改。请恢复该文件夹（连接或挂载其所在的驱动器），然后重试；如果它已永久删除，请先删除链接 /home/u/pro -> d/codex。",
    ],
  ];
  for (const [refusal, en, zh] of said) {
    for (const fields of under) {
      const r = rec("codex", { ...fields, refusal });
      assert.deepEqual(cardOf(r), { state: "blocked", action: "disabled" }, JSON.stringify(fields));
      const { code: _, ...details } = refusal;
      assert.deepEqual(refusalOf(r), { code: "CONFIG_INVALID", details });
      const cause = refusalCause(r);
      assert.ok(cause);
      assert.equal(lookup(TABLES, "en", cause.key, cause.params), en);
      assert.equal(lookup(TABLES, "zh-CN", cause.key, cause.params), zh);
    }
  }
  // No refusal (absent, null, or without a code): the files decide.
  for (const refusal of [undefined, null, {}, { code: "" }]) {
    const r = rec("codex", { writable: true, exists: true, refusal });
    assert.deepEqual(cardOf(r), { state: "ready", action: "merge" }, JSON.stringify(refusal));
    assert.equal(refusalCause(r), null);
  }
  // A refusal the page has no words for still stands in the way, and says so.
  const unknown = rec("codex", { writable: true, refusal: { code: "CONFIG_INVALID", path: "/p", rule: "later_rule" } });
  assert.deepEqual(cardOf(unknown), { state: "blocked", action: "disabled" });
  assert.equal(refusalCause(unknown), null);
  assert.equal(guidanceKey(unknown), "agents.recovery.reason.unknown");
});

// A failure that says the models must be discovered again drops the flow and refreshes: a flow
// expired, a stale catalog, and models discovered before the state went away. A state file that
// cannot be used is no stale flow: the same flow previews once the file is moved aside.
test("which failures drop the flow and discover the models again", () => {
  const state = (rule: string) => ({ path: "/s/x", rule });
  const cases: [string, { path: string; rule: string } | undefined, boolean][] = [
    ["MODEL_FLOW_EXPIRED", undefined, true],
    ["MODEL_CATALOG_STALE", undefined, true],
    ["MODEL_STATE_INVALID", state("unchanged_since_discovery"), true],
    ["MODEL_STATE_INVALID", state("valid_model_state"), false],
    ["MODEL_STATE_INVALID", undefined, false],
    ["CONFIG_INVALID", state("unchanged_since_discovery"), false],
    ["PREVIEW_STALE", undefined, false],
  ];
  for (const [code, details, stale] of cases) assert.equal(staleFlow({ code, details }), stale, `${code} ${details?.rule}`);
});

const runEditor = (actions: EditorAction[], from: EditorState = initialEditor) => actions.reduce(editorReducer, from);
const editing = runEditor([{ type: "editing", now: 0 }]);

test("editor: refreshes run one at a time, unforced ones at most every 15 s, busy ones once afterwards", () => {
  const cases: [string, EditorAction[], { refresh: string; runs: number; pending?: boolean; phase?: Phase }][] = [
    ["a focus refreshes", [{ type: "refresh", forced: false, now: 1000 }], { refresh: "checking", runs: 1 }],
    [
      "two focuses within 15 s refresh once",
      [{ type: "refresh", forced: false, now: 1000 }, { type: "refresh-done" }, { type: "refresh", forced: false, now: 15_999 }],
      { refresh: "idle", runs: 1 },
    ],
    [
      "a focus 15 s after the last refresh runs",
      [{ type: "refresh", forced: false, now: 1000 }, { type: "refresh-done" }, { type: "refresh", forced: false, now: 16_000 }],
      { refresh: "checking", runs: 2 },
    ],
    ["a forced refresh skips the interval", [{ type: "refresh", forced: false, now: 1000 }, { type: "refresh-done" }, { type: "refresh", forced: true, now: 1001 }], { refresh: "checking", runs: 2 }],
    ["none while one is checking", [{ type: "refresh", forced: true, now: 1 }, { type: "refresh", forced: true, now: 2 }], { refresh: "checking", runs: 1 }],
    ["none while in conflict", [{ type: "refresh", forced: true, now: 1 }, { type: "refresh-conflict" }, { type: "refresh", forced: true, now: 2 }], { refresh: "conflict", runs: 1 }],
    [
      "asked during a preview, runs once after it",
      [{ type: "preview-start" }, { type: "refresh", forced: false, now: 1 }, { type: "refresh", forced: true, now: 2 }, { type: "preview-accepted" }],
      { refresh: "idle", runs: 0, pending: true, phase: "previewing" },
    ],
    [
      "... and back in editing it runs",
      [{ type: "preview-start" }, { type: "refresh", forced: false, now: 1 }, { type: "refresh", forced: true, now: 2 }, { type: "preview-accepted" }, { type: "editing", now: 3 }],
      { refresh: "checking", runs: 1, pending: false, phase: "editing" },
    ],
    ["asked during an import, remembered", [{ type: "operation", operation: "import" }, { type: "refresh", forced: true, now: 1 }], { refresh: "idle", runs: 0, pending: true }],
    ["blocked-dirty: only a forced one", [{ type: "blocked-dirty" }, { type: "refresh", forced: false, now: 1 }], { refresh: "idle", runs: 0, phase: "blocked-dirty" }],
    ["blocked-dirty: retried", [{ type: "blocked-dirty" }, { type: "refresh", forced: true, now: 1 }], { refresh: "checking", runs: 1, phase: "blocked-dirty" }],
    ["never while loading", [{ type: "start" }, { type: "refresh", forced: true, now: 1 }], { refresh: "idle", runs: 0, phase: "loading" }],
    ["a failed refresh keeps its code", [{ type: "refresh", forced: true, now: 1 }, { type: "refresh-failed", code: "X" }], { refresh: "failed", runs: 1 }],
  ];
  for (const [name, actions, want] of cases) {
    const s = runEditor(actions, editing);
    assert.equal(s.refresh, want.refresh, name);
    assert.equal(s.refreshRun, want.runs, name);
    if (want.pending !== undefined) assert.equal(s.pendingRefresh, want.pending, name);
    if (want.phase) assert.equal(s.phase, want.phase, name);
  }
});

test("editor: a refusal that keeps a draft from being written is said until the editor edits again", () => {
  const refusal = { code: "CONFIG_INVALID", details: { path: "/home/u/.codex/config.toml", rule: "followable_agent_path" } };
  const blocked = runEditor([{ type: "blocked-dirty", refusal }], editing);
  assert.deepEqual(blocked.refusal, refusal);
  const retried = runEditor([{ type: "refresh", forced: true, now: 1 }], blocked);
  assert.deepEqual(retried.refusal, refusal, "while its retry checks");
  assert.deepEqual(runEditor([{ type: "refresh-failed", code: "AGENT_DETECT_FAILED" }], retried).refusal, refusal, "after a failed retry");
  assert.equal(runEditor([{ type: "blocked-dirty" }], retried).refusal, null, "mended, but the mode changed");
  assert.equal(runEditor([{ type: "editing", now: 2 }], retried).refusal, null, "mended");
  assert.equal(runEditor([{ type: "start" }], blocked).refusal, null, "discarded");
});

test("editor: operations allowed by phase, and the leave guard", () => {
  const at = (phase: Phase, extra: Partial<EditorState> = {}): EditorState => ({ ...initialEditor, phase, ...extra });
  const cases: [string, EditorState, boolean, string][] = [
    ["editing with a flow", at("editing"), true, "edit export preview import"],
    ["editing without a flow", at("editing"), false, "edit preview import"],
    ["editing while checking", at("editing", { refresh: "checking" }), true, "edit export"],
    ["editing in conflict", at("editing", { refresh: "conflict" }), true, "edit export"],
    ["editing after a failed refresh", at("editing", { refresh: "failed" }), true, "edit export preview import"],
    ["editing during an import", at("editing", { operation: "import" }), true, "edit"],
    ["blocked-dirty with a flow", at("blocked-dirty"), true, "export"],
    ["blocked-dirty without a flow", at("blocked-dirty"), false, ""],
    ...(["loading", "readonly", "preview-loading", "previewing", "writing", "reloading", "reload-failed"] as Phase[]).map(
      (p): [string, EditorState, boolean, string] => [p, at(p), true, ""],
    ),
  ];
  for (const [name, s, flow, want] of cases) {
    const a = allowed(s, flow);
    const got = (["edit", "export", "preview", "import"] as const).filter((k) => a[k]).join(" ");
    assert.equal(got, want, name);
  }
  const guards: [Phase, boolean, string][] = [
    ["preview-loading", false, "block"],
    ["writing", true, "block"],
    ["reloading", false, "block"],
    ["editing", true, "confirm"],
    ["previewing", true, "confirm"],
    ["editing", false, "allow"],
    ["readonly", false, "allow"],
  ];
  for (const [phase, dirty, want] of guards) assert.equal(editorGuard(phase, dirty), want, `${phase} dirty=${dirty}`);
});

test("clean-up page: states and events", () => {
  const p = { revision_token: "r", agent: "claude", managed_config_drift: false };
  const drift = { ...p, managed_config_drift: true };
  const cases: [string, CleanupAction[], string, boolean?][] = [
    ["loaded", [{ type: "loaded", preview: p }], "previewing", true],
    ["loaded with drift: not writable until approved", [{ type: "loaded", preview: drift }], "previewing", false],
    ["approved drift", [{ type: "loaded", preview: drift }, { type: "approve", approved: true }], "previewing", true],
    ["write refused without approval", [{ type: "loaded", preview: drift }, { type: "write" }], "previewing"],
    ["preview failed", [{ type: "load-failed", code: "X" }], "failed"],
    ["no write retry without a preview", [{ type: "load-failed", code: "X" }, { type: "write" }], "failed"],
    ["written", [{ type: "loaded", preview: p }, { type: "write" }, { type: "written", result: {} }], "result"],
    ...(["PREVIEW_STALE", "INVALID_RESPONSE", "MANAGER_FAILED", "OPERATION_TIMEOUT", "CLEANUP_WRITE_FAILED"].map(
      (code): [string, CleanupAction[], string] => [code, [{ type: "loaded", preview: p }, { type: "write" }, { type: "write-failed", code }], "repreview-required"],
    )),
    ["other write failure", [{ type: "loaded", preview: p }, { type: "write" }, { type: "write-failed", code: "BUSY" }], "failed"],
    ["failed with a preview retries the write", [{ type: "loaded", preview: p }, { type: "write" }, { type: "write-failed", code: "BUSY" }, { type: "write" }], "writing"],
    ["a load resets", [{ type: "loaded", preview: p }, { type: "load" }], "loading-preview"],
  ];
  for (const [name, actions, want, canWrite] of cases) {
    const s: CleanupState = actions.reduce(cleanupReducer, initialCleanup);
    assert.equal(s.state, want, name);
    if (canWrite !== undefined) assert.equal(writable(s), canWrite, name);
  }
  const failedWrite = [{ type: "loaded", preview: p }, { type: "write" }, { type: "write-failed", code: "BUSY" }] as CleanupAction[];
  const kept = failedWrite.reduce(cleanupReducer, initialCleanup);
  assert.deepEqual(kept.state === "failed" && [kept.preview, kept.code], [p, "BUSY"]);
  // What a failure named beside its code stays for the page to say, from a preview or a write.
  const details = { path: "/home/u/.claude/settings.json", rule: "valid_agent_file" };
  const named: CleanupAction[][] = [
    [{ type: "load-failed", code: "CONFIG_INVALID", details }],
    [{ type: "loaded", preview: p }, { type: "write" }, { type: "write-failed", code: "CONFIG_INVALID", details }],
  ];
  for (const actions of named) {
    const failed = actions.reduce(cleanupReducer, initialCleanup);
    assert.deepEqual(failed.state === "failed" && [failed.code, failed.details], ["CONFIG_INVALID", details]);
  }
  const guards: [CleanupAction[], string][] = [
    [[], "block"],
    [[{ type: "loaded", preview: p }], "allow"],
    [[{ type: "loaded", preview: p }, { type: "write" }], "block"],
    [failedWrite, "allow"],
  ];
  for (const [actions, want] of guards) assert.equal(cleanupGuard(actions.reduce(cleanupReducer, initialCleanup)), want);
});

// A recorded file on a drive or volume that nothing tells from the one written on: the clean-up
// waits until the user approves that it is that one (and the drift, where there is one), and the
// write sends the approvals given, also when a failed write is tried again.
test("clean-up page: an untold drive or volume is approved before the clean-up, and the write says so", () => {
  const untold = [{ path: "/media/u/T7/codex/config.toml", place: "/media/u/T7", is: "changed" }];
  const p = { revision_token: "r", agent: "codex", untold };
  const drift = { ...p, managed_config_drift: true };
  const none = { approve_managed_overwrite: false, approve_untold_storage: false, end_processes: [] };
  const cases: [string, CleanupAction[], boolean, object | null][] = [
    ["untold: not writable until approved", [{ type: "loaded", preview: p }], false, null],
    ["untold approved", [{ type: "loaded", preview: p }, { type: "approve-untold", approved: true }], true, { ...none, approve_untold_storage: true }],
    ["untold approved, then not", [{ type: "loaded", preview: p }, { type: "approve-untold", approved: true }, { type: "approve-untold", approved: false }], false, null],
    ["the drift approved, not the drive", [{ type: "loaded", preview: drift }, { type: "approve", approved: true }], false, null],
    ["the drive approved, not the drift", [{ type: "loaded", preview: drift }, { type: "approve-untold", approved: true }], false, null],
    ["both approved", [{ type: "loaded", preview: drift }, { type: "approve", approved: true }, { type: "approve-untold", approved: true }], true, { approve_managed_overwrite: true, approve_untold_storage: true, end_processes: [] }],
    // An entry that names no file or no place names nothing to approve.
    ["no place", [{ type: "loaded", preview: { ...p, untold: [{ path: "/a", is: "missing" }] } }], true, none],
    ["none", [{ type: "loaded", preview: { revision_token: "r", agent: "codex" } }], true, none],
  ];
  for (const [name, actions, canWrite, approvals] of cases) {
    const s = actions.reduce(cleanupReducer, initialCleanup);
    assert.equal(writable(s), canWrite, name);
    assert.deepEqual(givenApprovals(s), approvals, name);
    const written = cleanupReducer(s, { type: "write" });
    assert.equal(written.state, canWrite ? "writing" : "previewing", name);
  }
  // A failed write tried again sends what it sent.
  const approved: CleanupAction[] = [{ type: "loaded", preview: p }, { type: "approve-untold", approved: true }, { type: "write" }, { type: "write-failed", code: "BUSY" }];
  const failed = approved.reduce(cleanupReducer, initialCleanup);
  assert.deepEqual(givenApprovals(failed), { ...none, approve_untold_storage: true });
  const again = cleanupReducer(failed, { type: "write" });
  assert.deepEqual(again.state === "writing" && again.approvals, { ...none, approve_untold_storage: true });
  // A preview that failed to load has nothing to write.
  assert.equal(givenApprovals(cleanupReducer(initialCleanup, { type: "load-failed", code: "X" })), null);
});

// The untold files as the preview names them, by the place they are mounted at, each said with
// what is there now, in both languages.
test("untold files: read from the preview, grouped by place, said in both languages", () => {
  const read: [string, unknown, { path: string; place: string; is: string; shows: string }[]][] = [
    ["none", undefined, []],
    ["not a list", { path: "/a", place: "/m" }, []],
    [
      "as given",
      [
        { path: "/m/a/config.toml", place: "/m", is: "as_written" },
        { path: "/n/auth.json", place: "/n", is: "missing", shows: "/ostree/deploy/os/var" },
        { path: "/m/a/auth.json", place: "/m", is: "changed" },
      ],
      [
        { path: "/m/a/config.toml", place: "/m", is: "as_written", shows: "" },
        { path: "/n/auth.json", place: "/n", is: "missing", shows: "/ostree/deploy/os/var" },
        { path: "/m/a/auth.json", place: "/m", is: "changed", shows: "" },
      ],
    ],
    [
      "what is there not told",
      [{ path: "/m/a", place: "/m", is: "gone", shows: 3 }, { path: "/m/b", place: "/m" }],
      [{ path: "/m/a", place: "/m", is: "", shows: "" }, { path: "/m/b", place: "/m", is: "", shows: "" }],
    ],
    ["no path or no place", [{ place: "/m", is: "missing" }, { path: "/m/a", is: "missing" }, { path: "", place: "/m" }, { path: "/m/a", place: 3 }], []],
  ];
  for (const [name, value, expected] of read) assert.deepEqual(untoldFiles(value), expected, name);
  assert.deepEqual(
    untoldPlaces(untoldFiles(read[2]![1])).map((g) => [g.place, g.shows, g.files.map((f) => f.path)]),
    [["/m", "", ["/m/a/config.toml", "/m/a/auth.json"]], ["/n", "/ostree/deploy/os/var", ["/n/auth.json"]]],
  );
  const path = "/media/u/T7/codex/config.toml";
  const place = "/media/u/T7";
  saysInBoth([
    [untoldFileKey("as_written")!, `${path} there is as the last write left it.`, `那里的 ${path} 仍是上次写入后的样子。`, { path }],
    [untoldFileKey("changed")!, `${path} there was changed since the last write.`, `那里的 ${path} 在上次写入后被更改过。`, { path }],
    [untoldFileKey("missing")!, `${path} is not there.`, `那里没有 ${path}。`, { path }],
    [
      "agents.cleanup.untold.intro",
      `The files below are on the drive or volume mounted at ${place}, which nothing tells from the one the last write wrote on.`,
      `以下文件位于挂载在 ${place} 的驱动器或卷上，但无从确认它就是上次写入时所用的那一个。`,
      { place },
    ],
    [
      "agents.cleanup.untold.approve",
      "This is the drive or volume the last write wrote on: clean up the files there (the record of a missing file is dropped).",
      "这就是上次写入时所用的驱动器或卷：清理其中的文件（缺失文件的记录将被删除）。",
    ],
    [
      "agents.cleanup.untold.note",
      `If it is another one, leave this unticked: unmount it, mount the one written at ${place}, then try again.`,
      `如果是另一个驱动器或卷，请不要勾选此项：先将其卸载，再把写入时所用的那一个挂载到 ${place}，然后重试。`,
      { place },
    ],
    [
      "agents.cleanup.untold.boundIntro",
      "The files below are under /var, where the folder /ostree/deploy/os/var is mounted. The record of the last write, made by an earlier version of this application, does not tell whether that folder was mounted there when the last write wrote them.",
      "以下文件位于 /var 之下，该处挂载着文件夹 /ostree/deploy/os/var。上次写入的记录由本应用的早期版本生成，无法确认上次写入这些文件时该文件夹是否已挂载在那里。",
      { place: "/var", shows: "/ostree/deploy/os/var" },
    ],
    [
      "agents.cleanup.untold.boundApprove",
      "The folder was mounted there when the last write wrote these files: clean up the files there (the record of a missing file is dropped).",
      "上次写入这些文件时，该文件夹已挂载在那里：清理其中的文件（缺失文件的记录将被删除）。",
    ],
    [
      "agents.cleanup.untold.boundNote",
      "If the folder was mounted at /var after the last write, leave this unticked: the files that write wrote lie beneath it. Unmount it, then try again.",
      "如果该文件夹是在上次写入之后才挂载到 /var 的，请不要勾选此项：那次写入的文件位于它下面。请先将其卸载，然后重试。",
      { place: "/var" },
    ],
  ]);
  assert.equal(untoldFileKey(""), null);
});

// What a clean-up removes with this application's provider entry the user put their own settings
// into, and the files on a drive or volume nothing leads to any more whose records it drops: read
// from the preview and the result, each said before and after in both languages.
test("settings removed with the provider entry and files no longer reached: read and said in both languages", () => {
  const unreached = [
    { path: "/media/u/T7/codex/config.toml", holds: ["router", "provider"] },
    { path: "/media/u/T7/codex/auth.json", holds: ["key"] },
  ];
  const status = writeStatuses({ agents: [{ agent: "codex", success: true, unreached, dropped: [{ path: "/h/opencode.json", members: ["provider.quorlane.options.apiKey"] }] }] })[0]!;
  assert.deepEqual(status.unreached, unreached);
  assert.deepEqual(status.dropped, [{ path: "/h/opencode.json", members: ["provider.quorlane.options.apiKey"] }]);
  assert.deepEqual(writeStatuses({ agents: [{ agent: "codex", success: true }] })[0]!.unreached, []);

  const held = (holds: string[], language: "en" | "zh-CN") =>
    lookup(TABLES, language, "agents.cleanup.unreached.file", { holds: holdsText(holds, language, (key) => lookup(TABLES, language, key)) });
  assert.equal(held(["router", "provider"], "en"), 'It may still hold the local router\'s address and this application\'s provider "quorlane".');
  assert.equal(held(["router", "provider"], "zh-CN"), "其中可能仍包含本地路由的地址和本应用的供应商“quorlane”。");
  assert.equal(held(["key"], "en"), "It may still hold an API key that may be this application's.");

  saysInBoth([
    [
      "agents.cleanup.drops",
      'You put the settings below into this application\'s provider entry "quorlane". The clean-up removes that entry whole, with them.',
      "你在本应用的供应商条目“quorlane”中加入了以下设置。清理会删除整个条目，这些设置也会随之删除。",
    ],
    [
      "agents.cleanup.dropped",
      'You put the settings below into this application\'s provider entry "quorlane". The clean-up removed that entry whole, with them.',
      "你在本应用的供应商条目“quorlane”中加入了以下设置。清理删除了整个条目，这些设置也随之删除。",
    ],
    [
      "agents.cleanup.unreached.preview",
      "The last write wrote the files below on a drive or volume that nothing leads to any more. The clean-up drops their records; each may still hold what this application wrote. If that drive or volume comes back, take it out of them yourself.",
      "上次写入将以下文件写在了某个驱动器或卷上，而现在已没有任何位置通向它。清理会删除这些文件的记录；每个文件中都可能仍包含本应用写入的内容。如果该驱动器或卷重新接入，请自行从这些文件中删除这些内容。",
    ],
    [
      "agents.cleanup.unreached.result",
      "The last write wrote the files below on a drive or volume that nothing leads to any more. The clean-up dropped their records; each may still hold what this application wrote. If that drive or volume comes back, take it out of them yourself.",
      "上次写入将以下文件写在了某个驱动器或卷上，而现在已没有任何位置通向它。清理删除了这些文件的记录；每个文件中都可能仍包含本应用写入的内容。如果该驱动器或卷重新接入，请自行从这些文件中删除这些内容。",
    ],
  ]);
});

// The files in a folder moved away or removed since the write, which the clean-up cannot reach:
// read from the result, and said before and after in both languages, their records kept.
test("files in a folder moved away: read and said in both languages", () => {
  const movedAway = [
    { path: "/h/.codex/config.toml", holds: ["router", "provider"] },
    { path: "/h/.codex/auth.json", holds: ["key"] },
  ];
  assert.deepEqual(writeStatuses({ agents: [{ agent: "codex", success: true, moved_away: movedAway }] })[0]!.moved_away, movedAway);
  assert.deepEqual(writeStatuses({ agents: [{ agent: "codex", success: true }] })[0]!.moved_away, []);
  saysInBoth([
    [
      "agents.cleanup.movedAway.preview",
      "The folder the last write wrote the files below in is no longer where it was: it was moved away or removed, and it is not where the agent, or any of its running sessions, reads its settings. The files there may still hold what this application wrote, its key among it. The clean-up cannot reach them: it keeps their record and cleans them once the folder is found again (start the agent on the moved folder, or put the folder back, then clean up again).",
      "上次写入时以下文件所在的文件夹已不在原处：它已被移走或删除，而且不在该代理或其任何正在运行的会话读取设置的位置。其中的文件可能仍包含本应用写入的内容，包括其密钥。清理无法触及这些文件：它会保留这些文件的记录，并在再次找到该文件夹时清理它们（在移动后的文件夹上启动该代理，或将文件夹移回原处，然后再次清理）。",
    ],
    [
      "agents.cleanup.movedAway.result",
      "The folder the last write wrote the files below in is no longer where it was: it was moved away or removed, and it is not where the agent, or any of its running sessions, reads its settings. The files there may still hold what this application wrote, its key among it. The clean-up could not reach them: it kept their record and cleans them once the folder is found again (start the agent on the moved folder, or put the folder back, then clean up again).",
      "上次写入时以下文件所在的文件夹已不在原处：它已被移走或删除，而且不在该代理或其任何正在运行的会话读取设置的位置。其中的文件可能仍包含本应用写入的内容，包括其密钥。清理未能触及这些文件：已保留这些文件的记录，并会在再次找到该文件夹时清理它们（在移动后的文件夹上启动该代理，或将文件夹移回原处，然后再次清理）。",
    ],
  ]);
});

// The clean-up's preview says it removes only what its plan takes out: a file left as it is, or
// out of reach with its record dropped, keeps the sign-in and the settings it holds.
test("the clean-up says it removes the sign-in and settings only where its plan changes the files holding them", () => {
  const settings = { path: "/h/.claude/settings.json", role: "config", operation: "replace" };
  const auth = { path: "/h/.codex/auth.json", role: "auth", operation: "replace" };
  const config = { path: "/h/.codex/config.toml", role: "config", operation: "replace" };
  const copy = { path: "/h/.claude-copy/settings.json", role: "copy", operation: "replace" };
  const drive = "/media/u/T7/codex";
  const cases: [name: string, agent: string, preview: { files?: unknown[]; left?: unknown; unreached?: unknown; moved_away?: unknown }, signIn: boolean, records: boolean][] = [
    ["Claude Code's settings cleaned", "claude", { files: [settings] }, true, false],
    ["only a copy of them cleaned", "claude", { files: [copy] }, true, false],
    ["Codex's auth.json deleted", "codex", { files: [config, { ...auth, operation: "delete" }] }, true, false],
    ["Codex's config.toml alone cleaned, auth.json gone", "codex", { files: [config] }, false, false],
    ["a file left holding a key", "codex", { files: [config, auth], left: [{ path: "/h/copy/auth.json", holds: ["key"] }] }, false, false],
    ["a file left holding the router alone", "codex", { files: [config, auth], left: [{ path: "/h/copy/config.toml", holds: ["router"] }] }, true, false],
    ["Codex's files on a drive nothing leads to", "codex", { files: [], unreached: [{ path: `${drive}/config.toml`, holds: ["router", "provider"] }, { path: `${drive}/auth.json`, holds: ["key"] }] }, false, true],
    ["Claude Code's settings out of reach, Codex's /import copy cleaned", "claude", { files: [{ ...config, path: "/h/.codex/config.toml" }], unreached: [{ path: "/media/u/T7/settings.json", holds: ["router", "key"] }] }, false, false],
    ["Claude Code's folder moved away, Codex's /import copy cleaned", "claude", { files: [{ ...config, path: "/h/.codex/config.toml" }], moved_away: [{ path: "/h/.claude/settings.json", holds: ["router", "key"] }] }, false, false],
    ["the written files removed by the user", "claude", {}, false, true],
    ["a file the plan leaves byte for byte", "claude", { files: [{ ...settings, operation: "unchanged" }] }, false, true],
  ];
  for (const [name, agent, preview, signIn, records] of cases) {
    assert.deepEqual(cleanupWords(preview, agent), { signIn: signIn ? "agents.cleanup.authRemoved" : null, drift: records ? "agents.cleanup.approveDriftRecords" : "agents.cleanup.approveDrift" }, name);
  }
  saysInBoth([
    [
      "agents.cleanup.approveDriftRecords",
      "The files this application last wrote for the agent were changed, moved or removed outside this application since. Clean up anyway: no file of the agent is changed; only this application's record of what it wrote is removed.",
      "本应用上次为该 Agent 写入的文件此后在本应用之外被修改、移动或删除过。仍然清理：不会更改该 Agent 的任何文件，只会删除本应用对所写内容的记录。",
    ],
  ]);
});

test("flow destroy: retried after 25, 50 and 100 ms, then only at the next operation", async () => {
  const timers: { fn: () => void; ms: number }[] = [];
  let calls = 0;
  let succeed = false;
  const d = new FlowDestroyer(
    () => {
      calls++;
      return succeed ? Promise.resolve() : Promise.reject(new Error("busy"));
    },
    { set: (fn, ms) => timers.push({ fn, ms }), clear: () => {} },
  );
  const settle = () => new Promise((r) => setTimeout(r, 0));
  d.add("f1");
  await settle();
  for (const ms of [25, 50, 100]) {
    const timer = timers.shift()!;
    assert.equal(timer.ms, ms);
    timer.fn();
    await settle();
  }
  assert.equal(calls, 4);
  assert.equal(timers.length, 0, "no automatic retry after the fourth attempt");
  assert.deepEqual(d.waiting(), ["f1"]);
  d.retryNow();
  await settle();
  assert.equal(calls, 5);
  assert.equal(timers.length, 0);
  succeed = true;
  d.retryNow();
  await settle();
  assert.equal(calls, 6);
  assert.deepEqual(d.waiting(), []);
  d.add("f1");
  d.add("f1");
  await settle();
  assert.equal(calls, 7, "a flow on the list is not destroyed twice at once");
});

// The manager's warnings on planned and state files are fixed English texts: each one it can
// write is said in the page's own words, in both languages; any other is shown as it comes.
test("every warning the manager writes is said in the page's words", () => {
  const root = dirname(webDir());
  const sources = ["src/manager/agent/plan_write.h", "src/manager/agent/preview.h", "src/manager/agent/plan.h"].map((f) =>
    readFileSync(join(root, f), "utf8"),
  );
  const warnings = sources.flatMap((text) =>
    [...text.matchAll(/constexpr std::string_view k\w*Warning\s*=\s*((?:"[^"]*"\s*)+);/g)].map((m) =>
      [...m[1]!.matchAll(/"([^"]*)"/g)].map((p) => p[1]).join(""),
    ),
  );
  assert.equal(warnings.length, 8, warnings.join("\n"));
  for (const warning of warnings) {
    const key = warningKey(warning);
    assert.ok(key, warning);
    const zh = lookup(TABLES, "zh-CN", key);
    assert.notEqual(zh, key, key);
    assert.match(zh, /[\u4e00-\u9fff]/, key);
    assert.notEqual(lookup(TABLES, "en", key), warning, key);
  }
  assert.equal(warningKey("Some other warning"), null);
  assert.equal(warningKey("toString"), null);
});

test("what becomes of Codex's sign-in is said in the write's preview, the clean-up's and its result, in both languages", () => {
  const root = dirname(webDir());
  const engine = readFileSync(join(root, "src/manager/agent/types.cc"), "utf8");
  const words = [...engine.matchAll(/case SignIn::\w+: return "(\w+)";/g)].map((m) => m[1]!);
  assert.deepEqual(words, ["given_back", "sign_in_again"]);
  for (const where of ["write", "cleanup", "result"] as const) {
    for (const word of words) {
      const key = signInKey(word, where);
      assert.ok(key, `${where} ${word}`);
      const texts = [lookup(TABLES, "en", key, CODEX_LOGIN), lookup(TABLES, "zh-CN", key, CODEX_LOGIN)];
      for (const text of texts) assert.notEqual(text, key, key);
      assert.match(texts[1]!, /[\u4e00-\u9fff]/, key);
      // Where it cannot come back, both languages say how to sign in again.
      for (const text of texts) assert.equal(text.includes("codex login"), word === "sign_in_again", `${key}: ${text}`);
    }
    for (const other of ["", "none", "toString", undefined, 1]) assert.equal(signInKey(other, where), null, String(other));
  }
  // The write's approval of the sign-in change is a sentence of its own before the one that says
  // what becomes of the sign-in.
  for (const [language, stop] of [["en", "."], ["zh-CN", "。"]] as const) {
    const approval = lookup(TABLES, language, "agents.approveCodexAuth");
    assert.ok(approval.endsWith(stop), `${language}: ${approval}`);
  }
  const status = (sign_in: unknown) => writeStatuses({ agents: [{ agent: "codex", success: true, sign_in }] })[0]!.sign_in;
  assert.equal(status("sign_in_again"), "sign_in_again");
  assert.equal(status(undefined), "");
  assert.equal(status(true), "");
});

// Codex's background service keeps the sign-in it read when it started: the result says, for each
// home, that it was stopped, that it was asked to stop and has not ended yet, or that it could not
// be stopped, naming its record and the command that stops it there, in both languages.
test("what became of Codex's background service is said in the result, in both languages", () => {
  const engine = readFileSync(join(dirname(webDir()), "src/manager/agent/types.cc"), "utf8");
  const words = [...engine.matchAll(/case CodexService::\w+: return "(\w+)";/g)].map((m) => m[1]!);
  assert.deepEqual(words, ["stopped", "stopping", "running"]);
  for (const word of words) assert.ok(codexServiceKey(word), word);
  for (const other of ["", "none", "toString", undefined, true]) assert.equal(codexServiceKey(other), null, String(other));
  const record = "/home/u/work-codex/app-server-daemon/daemon.pid";
  const command = "CODEX_HOME=/home/u/work-codex codex app-server daemon stop";
  saysInBoth([
    [
      codexServiceKey("stopped")!,
      `Codex's background service was stopped (its record: ${record}): Codex reads auth.json anew at its next start.`,
      `Codex 的后台服务已停止（其记录：${record}），Codex 下次启动时会重新读取 auth.json。`,
      { command, record },
    ],
    [
      codexServiceKey("stopping")!,
      `Codex's background service was asked to stop and has not ended yet: until it has, a Codex screen started meanwhile is served with the sign-in it read earlier. If it keeps running, stop it with "${command}" (its record: ${record}).`,
      `已要求 Codex 的后台服务停止，但它尚未结束：在它结束之前，期间启动的 Codex 界面仍会使用它之前读取的登录信息。如果它一直在运行，请运行“${command}”停止它（其记录：${record}）。`,
      { command, record },
    ],
    [
      codexServiceKey("running")!,
      `Codex's background service could not be stopped: if it is running, it serves Codex with the sign-in it read earlier. Stop it with "${command}" (its record: ${record}).`,
      `无法停止 Codex 的后台服务：如果它正在运行，它仍会让 Codex 使用它之前读取的登录信息。请运行“${command}”停止它（其记录：${record}）。`,
      { command, record },
    ],
  ]);
  // Before: a write's preview says it where its files change Codex's auth.json, not where they
  // leave it as it is or touch only its config.toml or another agent; Codex's clean-up always
  // says it, whatever its files do (they name no agent), and no other agent's does.
  saysInBoth([
    [
      "agents.codexService.preview",
      "If Codex's background service is running, it is stopped once auth.json has changed, so that Codex reads the file anew at its next start; a Codex screen open now is interrupted.",
      "如果 Codex 的后台服务正在运行，auth.json 更改后会将其停止，以便 Codex 下次启动时重新读取该文件；此时打开的 Codex 界面会被中断。",
    ],
    [
      "agents.codexService.cleanupPreview",
      "If Codex's background service is running, the clean-up stops it, whatever auth.json holds now: the service keeps the sign-in it read when it started, which may be this application's key. Codex reads auth.json anew at its next start; a Codex screen open now is interrupted.",
      "如果 Codex 的后台服务正在运行，无论 auth.json 现在是什么内容，清理都会将其停止：该服务保留着它启动时读取的登录信息，其中可能有本应用的密钥。Codex 下次启动时会重新读取 auth.json；此时打开的 Codex 界面会被中断。",
    ],
  ]);
  const config = { agent: "codex", role: "config", operation: "replace" };
  const cases: [string, Parameters<typeof stopsCodexService>, boolean][] = [
    ["a write replacing auth.json", [[config, { agent: "codex", role: "auth", operation: "replace" }]], true],
    ["a write creating it", [[{ agent: "codex", role: "auth", operation: "create" }]], true],
    ["a repeat write leaving it as it is", [[config, { agent: "codex", role: "auth", operation: "unchanged" }]], false],
    ["a write of config.toml alone", [[config]], false],
    ["another agent's file named auth", [[{ agent: "opencode", role: "auth", operation: "replace" }]], false],
    ["Codex's clean-up giving it back", [[{ agent: "", role: "auth", operation: "replace" }], "codex"], true],
    ["Codex's clean-up of config.toml alone (auth.json kept as the user's login left it)", [[{ agent: "", role: "config", operation: "replace" }], "codex"], true],
    ["Codex's clean-up with no file to change", [[], "codex"], true],
    ["Claude Code's clean-up", [[{ agent: "", role: "config", path: "/home/u/.claude/settings.json", operation: "replace" }], "claude"], false],
    [
      "Claude Code's clean-up of what Codex's /import copied",
      [[{ agent: "", role: "config", path: "/home/u/.claude/settings.json" }, { agent: "", role: "config", path: "/home/u/.codex/config.toml" }], "claude"],
      true,
    ],
    ["opencode's clean-up", [[{ agent: "", role: "config", path: "/home/u/.config/opencode/opencode.json" }], "opencode"], false],
  ];
  for (const [name, args, expected] of cases) assert.equal(stopsCodexService(...args), expected, name);
  const services = (codex_services: unknown) => writeStatuses({ agents: [{ agent: "codex", success: true, codex_services }] })[0]!.codex_services;
  const stopped = { service: "stopped", record, command };
  assert.deepEqual(services([stopped, { service: "stopping", record: "/r", command: "codex app-server daemon stop" }]), [
    stopped,
    { service: "stopping", record: "/r", command: "codex app-server daemon stop" },
  ]);
  assert.deepEqual(services(undefined), []);
  assert.deepEqual(services([{ service: "stopped", record }, { service: 1, command }, "x"]), []);
});

// The write's preview speaks of the sign-in only where this write changes it: the words that the
// clean-up gives it back stand only with the approval of the change (a repeat write, which sets
// nothing aside, says nothing), the words that it cannot be given back wherever they are true.
test("the write's preview says what becomes of the sign-in only where this write changes it", () => {
  const cases: [string, unknown, boolean, string | null][] = [
    ["the first write, signed in with ChatGPT", "given_back", true, "agents.signIn.write.givenBack"],
    ["a repeat write", "given_back", false, null],
    ["an earlier sign-in lost, with the approval", "sign_in_again", true, "agents.signIn.write.again"],
    ["an earlier sign-in lost, on a repeat write", "sign_in_again", false, "agents.signIn.write.again"],
    ["nothing to say", undefined, true, null],
    ["nothing to say, on a repeat write", undefined, false, null],
  ];
  for (const [name, word, codexAuth, key] of cases) {
    const accepted = acceptPreview(preview({ codex_sign_in: word, requires_codex_auth_approval: codexAuth }), "codex", "merge")!;
    assert.equal(writeSignInKey(accepted, requiredApprovals(accepted, "merge")), key, name);
  }
});

// Codex cannot be given its sign-in back where auth.json or the backup beside it is gone or was
// changed (a "codex logout" after a write from the user's own API key removes auth.json), or an
// earlier version kept no record: the clean-up's words say each, the result's what to run.
test("the clean-up's words where the sign-in cannot be given back hold for a logout too", () => {
  saysInBoth([
    [
      "agents.signIn.cleanup.again",
      'Codex\'s earlier sign-in cannot be given back: auth.json, or the backup beside it, is gone or was changed, or an earlier version kept no record of it. After the clean-up, sign Codex in again with "codex login".',
      "Codex 之前的登录无法恢复：auth.json 或其旁边的备份已不存在或已被更改，或早期版本没有记录它。清理后，请运行“codex login”重新登录 Codex。",
      CODEX_LOGIN,
    ],
    ["agents.signIn.result.again", 'Codex is not signed in: run "codex login" to sign in again.', "Codex 当前未登录：请运行“codex login”重新登录。", CODEX_LOGIN],
    [
      "agents.signIn.write.again",
      'The sign-in an earlier write set aside can no longer be given back: its backup beside auth.json is gone or was changed. After the clean-up, sign Codex in again with "codex login".',
      "之前一次写入暂存的登录已无法恢复：auth.json 旁的备份已不存在或已被更改。清理后，请运行“codex login”重新登录 Codex。",
      CODEX_LOGIN,
    ],
  ]);
});

// The running programs a write or clean-up names: read from the preview, the result and the card
// (one without an id or a pid passed over); none is ended unless the user chooses to end them, and
// then every one the preview named, also when a failed write is tried again; each said in both
// languages by whose key it holds and, once told, by what became of it.
test("running programs: read, chosen to end all or none, and said in both languages", () => {
  const ours = { agent: "codex", pid: 4242, id: "4242:690097", started: "2026-12-17T02:20:15Z", command: "codex app-server", reads: "/home/u/.codex/auth.json", holds: "ours", sends_to: "https://api.openai.com/v1" };
  const claude = { ...ours, agent: "claude", pid: 4343, id: "4343:1", command: "claude", holds: "ours", sends_to: "http://127.0.0.1:19100" };
  const processes = [ours, claude, { ...ours, id: "" }, { ...ours, pid: "4242" }, "x"];
  assert.deepEqual(agentProcesses(processes).map((p) => p.id), ["4242:690097", "4343:1"]);
  assert.deepEqual(agentProcesses(undefined), []);
  const told = writeStatuses({ agents: [{ agent: "codex", success: true, processes: [{ ...ours, end: "running", end_command: "kill 4242" }] }] })[0]!.processes;
  const { reads: _, ...shown } = ours;
  assert.deepEqual(told, [{ ...shown, end: "running", end_command: "kill 4242" }]);

  const p = { revision_token: "r", agent: "codex", processes };
  const loaded: CleanupAction[] = [{ type: "loaded", preview: p }];
  const none = { approve_managed_overwrite: false, approve_untold_storage: false, end_processes: [] };
  assert.deepEqual(givenApprovals(loaded.reduce(cleanupReducer, initialCleanup)), none);
  const chosen = [...loaded, { type: "choose-end", chosen: true } as CleanupAction];
  const all = { ...none, end_processes: ["4242:690097", "4343:1"] };
  assert.deepEqual(givenApprovals(chosen.reduce(cleanupReducer, initialCleanup)), all);
  assert.deepEqual(givenApprovals([...chosen, { type: "choose-end", chosen: false } as CleanupAction].reduce(cleanupReducer, initialCleanup)), none);
  const failed = [...chosen, { type: "write" }, { type: "write-failed", code: "BUSY" }] as CleanupAction[];
  assert.deepEqual(givenApprovals(failed.reduce(cleanupReducer, initialCleanup)), all);

  const [first, second] = agentProcesses(processes);
  assert.equal(processHoldsKey(first!), "agents.processes.ours");
  assert.equal(processHoldsKey({ ...first!, sends_to: "" }), "agents.processes.oursKept");
  assert.equal(processHoldsKey({ ...first!, holds: "users", sends_to: "http://127.0.0.1:19099/v1" }), "agents.processes.users");
  assert.equal(processHoldsKey({ ...second!, holds: "untold" }), "agents.processes.untold");
  assert.deepEqual(["ended", "ending", "running", "", "gone"].map(processEndKey), [
    "agents.processes.ended",
    "agents.processes.ending",
    "agents.processes.running",
    null,
    null,
  ]);
  saysInBoth([
    ["agents.processes.line", "Codex, process 4242, started Dec 17, 2026", "Codex，进程 4242，启动于 Dec 17, 2026", { agent: "Codex", pid: 4242, since: "Dec 17, 2026" }],
    [
      "agents.processes.ours",
      "Left running, it keeps sending this application's key to http://127.0.0.1:19100.",
      "如果让它继续运行，它会继续把本应用的密钥发送到 http://127.0.0.1:19100。",
      { sendsTo: "http://127.0.0.1:19100" },
    ],
    [
      "agents.processes.users",
      "Left running, it sends your own key to the local router at http://127.0.0.1:19099/v1, which refuses it and never passes it on: until it is ended or restarted, it gets an answer that says so.",
      "如果让它继续运行，它会把你自己的密钥发送到本地路由 http://127.0.0.1:19099/v1；本地路由会拒绝该密钥，绝不会转发出去。在它被结束或重新启动之前，它收到的回复会说明这一点。",
      { sendsTo: "http://127.0.0.1:19099/v1" },
    ],
    [
      "agents.processes.running",
      'It is still running with what it read: end it with "kill 4242".',
      "它仍在运行，并保留着读取到的内容：请运行“kill 4242”结束它。",
      { command: "kill 4242" },
    ],
  ]);
});
