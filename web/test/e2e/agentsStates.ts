// Every state of the agents view, checked on the page and saved as a screenshot: the state's
// texts shown, no raw key or unreplaced placeholder, no horizontal overflow, no WCAG 2 A/AA
// violation.
import { test } from "node:test";
import { canned, checkPage, fail, hold, ok } from "./harness";
import type { ReplyTable } from "./mock";
import { openAgents, text, type Language } from "./agentsView";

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

// Each state checked on the page in `language` and saved as the screenshot
// "view-agents-<state>-<language>".
export function checkAgentStates(language: Language): void {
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
