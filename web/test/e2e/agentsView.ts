// The agents view through the mock of the shell's bridge, shared by the agents-*.test.ts files:
// the view opened with the agent commands answered, its texts in either language, and the calls
// the page made.
import { canned, ok, open, type Harness } from "./harness";
import type { ReplyTable } from "./mock";
import en from "../../src/i18n/en";
import zhCN from "../../src/i18n/zh-CN";

export type Language = "en" | "zh-CN";
const tables: Record<Language, Record<string, string>> = { en, "zh-CN": zhCN };
export const text = (key: string, params: Record<string, unknown> = {}, language: Language = "en") =>
  (tables[language][key] ?? key).replace(/\{(\w+)\}/g, (whole, name: string) => (Object.hasOwn(params, name) ? String(params[name]) : whole));

export const FLOW_1 = "6f1c2a4e-0b7d-4c3e-9a51-2d8e7f604b11";
export const FLOW_2 = "0d4b6e8a-2c1f-4a7e-8b93-5e6f7a8b9c22";

const agentReplies = (): ReplyTable => ({
  agent_detect: ok(canned("agent_detect")),
  agent_models: ok(canned("agent_models.codex")),
  agent_preview: ok(canned("agent_preview.codex")),
  agent_write: ok(canned("agent_write.codex")),
  agent_model_flow_destroy: ok(null),
  agent_cleanup_preview: ok(canned("agent_cleanup_preview.claude")),
  agent_cleanup_write: ok(canned("agent_cleanup_write.claude")),
});

export async function openAgents(replies: ReplyTable = {}, language: Language = "en"): Promise<Harness> {
  const h = await open({ storage: { "quorlane.language": language }, replies: { ...agentReplies(), ...replies } });
  await h.page.click('nav [data-view="agents"]');
  return h;
}

export const visible = (h: Harness, t: string) => h.page.waitForFunction((wanted) => document.body.innerText.includes(wanted), t).then(() => {});
export const args = async (h: Harness, cmd: string) => (await h.calls(cmd)).map((c) => c.args);
export const request = async (h: Harness, cmd: string) => (await args(h, cmd)).map((a) => a.request as Record<string, unknown>);
export const dirtyFlags = async (h: Harness) => (await request(h, "set_agent_draft_dirty")).map((r) => r.dirty);
export const button = (h: Harness, key: string, params: Record<string, unknown> = {}, language: Language = "en") =>
  h.page.getByRole("button", { name: text(key, params, language), exact: true });

// The agents view in `language`, Codex's editor asked for.
export async function openCodexIn(language: Language, replies: ReplyTable): Promise<Harness> {
  const h = await openAgents(replies, language);
  await h.page.getByRole("button", { name: text("agents.action.configure", { agent: "Codex" }, language) }).click();
  return h;
}

export async function openCodexEditor(h: Harness): Promise<void> {
  await button(h, "agents.action.configure", { agent: "Codex" }).click();
  await h.page.getByLabel(text("agents.reasoningEffort")).waitFor();
}
