// The agents view says what stands in the way of an agent before anything else, in the words the
// write's refusal gets: links that loop on the way to its file (the file named, the way on: mend
// or remove the link), a link to a folder that is away (the link and where it leads), the file
// the last write wrote on a drive that is not mounted now (the file and where the drive was
// mounted), a variable that places its file set to no absolute path, however it is spelled
// (the variable and its value named), and an administrator's layer above the user's settings that
// sends the agent elsewhere (the layer's file and the member named). The card says so in place of
// the damaged, unreadable, read-only or configured advice the files seen through it would give,
// and offers nothing; an editor opened before says so once the focus brings the change. Both languages; the paths under
// a home of ordinary length, each sentence laid out within its card or panel, at the default size
// and 360 px wide.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import type { Locator } from "playwright-core";
import { canned, checkPage, closeBrowser, expectWithin, ok, open, type Harness } from "./harness";
import { dirtyFlags } from "./agentsView";
import en from "../../src/i18n/en";
import zhCN from "../../src/i18n/zh-CN";

after(closeBrowser);

type Language = "en" | "zh-CN";
const tables: Record<Language, Record<string, string>> = { en, "zh-CN": zhCN };
const text = (key: string, params: Record<string, unknown> = {}, language: Language = "en") =>
  (tables[language][key] ?? key).replace(/\{(\w+)\}/g, (whole, name: string) => (Object.hasOwn(params, name) ? String(params[name]) : whole));

interface Case {
  name: string;
  reply: string; // the canned detection
  agent: "claude" | "codex";
  shown: string; // the agent's name on the page
  editor: string; // the key of the card's button while nothing stands in the way
  said: Record<Language, string>;
}

const CASES: Case[] = [
  {
    name: "links that loop at ~/.codex",
    reply: "agent_detect.codex_loop",
    agent: "codex",
    shown: "Codex",
    editor: "agents.action.configure",
    said: {
      en: "/home/abcdefghijkl/.codex/config.toml cannot be reached: the links on its way form a loop, so its path cannot be followed. Mend or remove the link that loops, then try again.",
      "zh-CN": "无法访问 /home/abcdefghijkl/.codex/config.toml：其路径上的链接构成了循环，因此无法沿该路径找到它。请修复或删除构成循环的链接，然后重试。",
    },
  },
  {
    name: "~/.codex a link to a folder that is away",
    reply: "agent_detect.codex_away",
    agent: "codex",
    shown: "Codex",
    editor: "agents.action.configure",
    said: {
      en: "/home/abcdefghijkl/.codex leads to /media/abcdefghijkl/Samsung_T7/dotfiles/codex, which is not there, so the agent's configuration cannot be reached and nothing was changed. Bring that folder back (connect or mount its drive), then try again; if it is gone for good, remove the link /home/abcdefghijkl/.codex first.",
      "zh-CN": "链接 /home/abcdefghijkl/.codex 指向 /media/abcdefghijkl/Samsung_T7/dotfiles/codex，但该位置不存在，因此无法访问该 Agent 的配置，没有进行任何更改。请恢复该文件夹（连接或挂载其所在的驱动器），然后重试；如果它已永久删除，请先删除链接 /home/abcdefghijkl/.codex。",
    },
  },
  {
    name: "the drive of CODEX_HOME not mounted",
    reply: "agent_detect.codex_unmounted",
    agent: "codex",
    shown: "Codex",
    editor: "agents.action.configure",
    said: {
      en: "/media/abcdefghijkl/Samsung_T7/dotfiles/codex/config.toml, the file the last write wrote, is on a drive or volume that is not mounted at /media/abcdefghijkl/Samsung_T7 now (another may be mounted there in its place), so the agent's configuration cannot be reached and nothing was changed. Connect or mount it at /media/abcdefghijkl/Samsung_T7 again, then try again; if it is gone for good, first remove the link that leads there, or point the agent to another folder: the clean-up then drops the record of that file once you approve it as missing.",
      "zh-CN": "上次写入的文件 /media/abcdefghijkl/Samsung_T7/dotfiles/codex/config.toml 所在的驱动器或卷现在没有挂载在 /media/abcdefghijkl/Samsung_T7（那里可能挂载了另一个驱动器或卷），因此无法访问该 Agent 的配置，没有进行任何更改。请重新连接该驱动器或卷并将其挂载到 /media/abcdefghijkl/Samsung_T7，然后重试；如果它已永久移除，请先删除通向该位置的链接，或让该 Agent 改用其他文件夹：之后清理会在你确认该文件已缺失后删除它的记录。",
    },
  },
  {
    name: "CODEX_HOME=codex",
    reply: "agent_detect.codex_relative",
    agent: "codex",
    shown: "Codex",
    editor: "agents.action.configure",
    said: {
      en: "CODEX_HOME is set to codex, which is not an absolute path, so nothing was written. Set CODEX_HOME to an absolute path (one starting with /), then start this application again.",
      "zh-CN": "CODEX_HOME 的值 codex 不是绝对路径，因此没有写入任何内容。请将 CODEX_HOME 设为绝对路径（以 / 开头），然后重新启动本应用。",
    },
  },
  {
    name: "CLAUDE_CONFIG_DIR='~/x'",
    reply: "agent_detect.claude_tilde",
    agent: "claude",
    shown: "Claude Code",
    editor: "agents.action.edit",
    said: {
      en: "CLAUDE_CONFIG_DIR is set to ~/x, which is not an absolute path, so nothing was written. Set CLAUDE_CONFIG_DIR to an absolute path (one starting with /), then start this application again.",
      "zh-CN": "CLAUDE_CONFIG_DIR 的值 ~/x 不是绝对路径，因此没有写入任何内容。请将 CLAUDE_CONFIG_DIR 设为绝对路径（以 / 开头），然后重新启动本应用。",
    },
  },
  {
    name: "an administrator's managed settings set a base URL of their own",
    reply: "agent_detect.claude_layer",
    agent: "claude",
    shown: "Claude Code",
    editor: "agents.action.edit",
    said: {
      en: "/etc/claude-code/managed-settings.json, a file set by whoever manages this computer, is read above your own settings and sets env.ANTHROPIC_BASE_URL, which sends the agent elsewhere than the local router or gives it a key other than the one written for it, so nothing was written. Ask whoever manages this computer to change that setting, then try again.",
      "zh-CN": "/etc/claude-code/managed-settings.json 是这台计算机的管理者设置的文件，会覆盖你自己的设置；其中的 env.ANTHROPIC_BASE_URL 会让该 Agent 不使用本地路由或不使用为它写入的密钥，因此没有写入任何内容。请让这台计算机的管理者修改该设置，然后重试。",
    },
  },
];

// The older advice that must not stand in the refusal's place.
const WRONG = [
  "agents.configuration.invalid",
  "agents.configuration.readonly",
  "agents.guidance.readonly",
  "agents.guidance.configured",
  "agents.recovery.guidance.ineligible",
  "agents.recovery.reason.unreadable",
  "agents.recovery.reason.parentUnavailable",
  "agents.recovery.reason.linked",
];
const LANGUAGES: Language[] = ["en", "zh-CN"];

async function openAgents(language: Language, detect: unknown): Promise<Harness> {
  const h = await open({
    storage: { "quorlane.language": language },
    replies: {
      agent_detect: ok(detect),
      agent_models: ok(canned("agent_models.codex")),
      agent_model_flow_destroy: ok(null),
    },
  });
  await h.page.click('nav [data-view="agents"]');
  return h;
}

const absent = (shown: string, language: Language) =>
  WRONG.map((key) => text(key, {}, language)).filter((wrong) => shown.includes(wrong));

describe("agents view: what stands in the way comes first", () => {
  for (const c of CASES) {
    for (const language of LANGUAGES) {
      test(`the card names it: ${c.name} (${language})`, async () => {
        const h = await openAgents(language, canned(c.reply));
        try {
          const card = h.page.locator(`li.agent-card[data-agent="${c.agent}"]`);
          await card.getByText(c.said[language], { exact: true }).waitFor();
          assert.equal(await card.locator(".tag").innerText(), text("agents.configuration.blocked", {}, language));
          const shown = await card.innerText();
          assert.deepEqual(absent(shown, language), [], shown);
          // Nothing is offered until it is mended.
          assert.equal(await card.getByRole("button", { name: text("agents.action.configure", { agent: c.shown }, language) }).isDisabled(), true);
          await expectWithin(h, card, c.said[language]);
          await checkPage(h, { shot: `view-agents-refused-${c.agent}-${c.reply.split(".")[1]}-${language}`, texts: [c.said[language]] });
          await h.expectClean();
        } finally {
          await h.close();
        }
      });

      test(`an editor opened before names it: ${c.name} (${language})`, async () => {
        const h = await openAgents(language, canned("agent_detect"));
        try {
          await h.page.getByRole("button", { name: text(c.editor, { agent: c.shown }, language) }).click();
          await h.page.locator(".editor-form").waitFor();
          await h.set("agent_detect", ok(canned(c.reply)));
          await h.emit("main-window-focused");
          const panel = h.page.locator(".editor [role=alert]").filter({ hasText: text("agents.panel.readonly", {}, language) });
          await panel.waitFor();
          const shown = await panel.innerText();
          const failed = text("agents.panel.operationFailed", { code: "CONFIG_INVALID" }, language);
          const gap = language === "en" ? " " : "";
          assert.ok(shown.includes(`${failed}${gap}${c.said[language]}`), shown);
          await expectWithin(h, panel, `${failed}${gap}${c.said[language]}`);
          assert.ok(!shown.includes("AGENT_NOT_RECOVERABLE") && !shown.includes("CONFIG_NOT_WRITABLE"), shown);
          assert.deepEqual(absent(shown, language), [], shown);
          await checkPage(h, { shot: `view-agents-editor-refused-${c.agent}-${c.reply.split(".")[1]}-${language}`, texts: [c.said[language]] });
          await h.expectClean();
        } finally {
          await h.close();
        }
      });
    }
  }

  // A draft that the refusal keeps from being written: the refusal is said at once, first, in
  // place of the advice to start afresh; nothing can be previewed; the draft stays until the user
  // discards it, and then nothing is left unsaved.
  for (const language of LANGUAGES) {
    test(`an editor with a draft names it at once, and once discarded nothing is unsaved (${language})`, async () => {
      const c = CASES[0]!;
      const say = (key: string, params: Record<string, unknown> = {}) => text(key, params, language);
      const refused = `${say("agents.panel.operationFailed", { code: "CONFIG_INVALID" })}${language === "en" ? " " : ""}${c.said[language]}`;
      const h = await openAgents(language, canned("agent_detect"));
      try {
        await h.page.getByRole("button", { name: say("agents.action.configure", { agent: "Codex" }) }).click();
        await h.page.getByLabel(say("agents.reasoningEffort")).selectOption("low");
        const header = h.page.locator(".editor header");
        await header.getByText(say("agents.panel.unsaved"), { exact: false }).waitFor();
        await h.set("agent_detect", ok(canned(c.reply)));
        await h.emit("main-window-focused");
        const notice = h.page.locator(".editor .notice-error");
        await notice.filter({ hasText: refused }).waitFor();
        assert.ok((await notice.innerText()).startsWith(refused), await notice.innerText());
        assert.ok(!(await h.page.locator(".editor").innerText()).includes(say("agents.panel.blockedDirty")));
        assert.equal(await h.page.getByRole("button", { name: say("agents.generatePreview"), exact: true }).isDisabled(), true);
        assert.ok((await header.innerText()).includes(say("agents.panel.unsaved")), "the draft is kept until discarded");
        await expectWithin(h, notice, refused);
        await checkPage(h, { shot: `view-agents-editor-draft-refused-${language}`, texts: [refused] });

        await notice.getByRole("button", { name: say("agents.panel.discard"), exact: true }).click();
        const panel = h.page.locator(".editor [role=alert]").filter({ hasText: say("agents.panel.readonly") });
        await panel.waitFor();
        assert.ok((await panel.innerText()).includes(refused), await panel.innerText());
        assert.ok(!(await header.innerText()).includes(say("agents.panel.unsaved")), await header.innerText());
        assert.equal((await dirtyFlags(h)).at(-1), false);
        // Nothing to lose: back to the list without a question.
        await h.page.getByRole("button", { name: say("agents.panel.back"), exact: true }).click();
        await h.page.locator(`li.agent-card[data-agent="codex"]`).getByText(c.said[language], { exact: true }).waitFor();
        await h.expectClean();
      } finally {
        await h.close();
      }
    });
  }
});

// An agent that still reads what this application wrote from a file beside its own (the user's
// copy a clean-up left as it was, its key taken out) is never said to be ready for the router, as
// though it did not use it: its card says it may still use it, names each such file with what it
// holds and what to do, and offers to configure it; its own file is named before those words, so
// that only the files they speak of stand under them. A configured agent that also reads such a
// file names it under its advice. Where the files hold this application's key but not the
// router's address, the card says the key goes elsewhere than the router; where they only name
// its provider, it says that. Both languages; each sentence laid out within its card.
describe("agents view: files an agent still reads holding what this application wrote", () => {
  const home = "/home/abcdefghijkl/.config/opencode";
  const said: Record<Language, { left: string; file: string; also: string; copy: string }> = {
    en: {
      left: "It still reads what this application wrote from the files below, so it may still use the local router or this application's API key. Configure it here, or take that out of those files yourself.",
      file: 'It holds the local router\'s address and this application\'s provider "quorlane": remove that from the file yourself, or point the agent elsewhere.',
      also: "It also reads the files below, which hold what this application wrote.",
      copy: "It holds the local router's address and an API key that may be this application's: remove that from the file yourself, or point the agent elsewhere.",
    },
    "zh-CN": {
      left: "它仍从以下文件读取本应用写入的内容，因此仍可能使用本地路由或本应用的 API 密钥。可在此配置它，或自行从这些文件中删除这些内容。",
      file: "其中包含本地路由的地址和本应用的供应商“quorlane”：请自行从该文件中删除这些内容，或让该 Agent 改用其他位置。",
      also: "它还读取以下文件，其中包含本应用写入的内容。",
      copy: "其中包含本地路由的地址和可能属于本应用的 API 密钥：请自行从该文件中删除这些内容，或让该 Agent 改用其他位置。",
    },
  };
  for (const language of LANGUAGES) {
    test(`the card names each file and does not say the agent is ready to be configured (${language})`, async () => {
      const h = await openAgents(language, canned("agent_detect.opencode_left"));
      try {
        const card = h.page.locator('li.agent-card[data-agent="opencode"]');
        await card.getByText(said[language].left, { exact: true }).waitFor();
        assert.equal(await card.locator(".tag").innerText(), text("agents.configuration.left", {}, language));
        const shown = await card.innerText();
        for (const wrong of ["agents.configuration.ready", "agents.guidance.ready", "agents.configuration.create"]) {
          assert.ok(!shown.includes(text(wrong, {}, language)), shown);
        }
        const items = await card.locator(".cleanup-left li").evaluateAll((li) => li.map((item) => (item as HTMLElement).innerText));
        assert.deepEqual(items, [`${home}/opencode.jsonc\n${said[language].file}`]);
        assert.deepEqual(await underTheWords(card, said[language].left), {
          before: `${home}/opencode.json`,
          after: [`${home}/opencode.jsonc`, said[language].file, text("agents.action.configure", { agent: "OpenCode" }, language)],
        });
        assert.equal(await card.getByRole("button", { name: text("agents.action.configure", { agent: "OpenCode" }, language) }).isEnabled(), true);

        const claude = h.page.locator('li.agent-card[data-agent="claude"]');
        assert.equal(await claude.locator(".tag").innerText(), text("agents.configuration.configured", {}, language));
        await claude.getByText(said[language].also, { exact: true }).waitFor();
        const copies = await claude.locator(".cleanup-left li").evaluateAll((li) => li.map((item) => (item as HTMLElement).innerText));
        assert.deepEqual(copies, [`/home/user/.claude.json\n${said[language].copy}`]);

        for (const sentence of [said[language].left, `${home}/opencode.jsonc`, said[language].file]) await expectWithin(h, card, sentence);
        for (const sentence of [said[language].also, said[language].copy]) await expectWithin(h, claude, sentence);
        await checkPage(h, { shot: `view-agents-left-${language}`, texts: [said[language].left, said[language].file, said[language].also] });
        await h.expectClean();
      } finally {
        await h.close();
      }
    });
  }

  // The same card where the copy holds the key but not the router's address, or only names the
  // provider: its tag and words say where the key goes, with the file and the way on under them.
  const leads: [string, string[], Record<Language, [string, string, string]>][] = [
    [
      "the key",
      ["key"],
      {
        en: [
          "Still holds this application's API key",
          "It still reads this application's API key from the files below and sends it to the address its settings name, not to the local router. Configure it here, or take the key out of those files yourself.",
          "It holds an API key that may be this application's: remove that from the file yourself, or point the agent elsewhere.",
        ],
        "zh-CN": [
          "仍持有本应用的 API 密钥",
          "它仍从以下文件读取本应用的 API 密钥，并将其发送到其设置中指定的地址，而不是本地路由。可在此配置它，或自行从这些文件中删除该密钥。",
          "其中包含可能属于本应用的 API 密钥：请自行从该文件中删除这些内容，或让该 Agent 改用其他位置。",
        ],
      },
    ],
    [
      "the provider",
      ["provider"],
      {
        en: [
          "Still names this application's provider",
          'It still reads this application\'s provider "quorlane" from the files below. Configure it here, or take that provider out of those files yourself.',
          'It holds this application\'s provider "quorlane": remove that from the file yourself, or point the agent elsewhere.',
        ],
        "zh-CN": [
          "仍引用本应用的供应商",
          "它仍从以下文件读取本应用的供应商“quorlane”。可在此配置它，或自行从这些文件中删除该供应商。",
          "其中包含本应用的供应商“quorlane”：请自行从该文件中删除这些内容，或让该 Agent 改用其他位置。",
        ],
      },
    ],
  ];
  for (const [name, holds, words] of leads) {
    for (const language of LANGUAGES) {
      test(`a copy that holds ${name} alone: the card says where the key goes (${language})`, async () => {
        const detect = canned("agent_detect.opencode_left") as { agents: Record<string, unknown>[] };
        const agents = detect.agents.map((a) => (a.agent === "opencode" ? { ...a, left: [{ path: `${home}/opencode.jsonc`, holds }] } : a));
        const h = await openAgents(language, { ...detect, agents });
        try {
          const [tag, guidance, file] = words[language];
          const card = h.page.locator('li.agent-card[data-agent="opencode"]');
          await card.getByText(guidance, { exact: true }).waitFor();
          assert.equal(await card.locator(".tag").innerText(), tag);
          assert.deepEqual(await underTheWords(card, guidance), {
            before: `${home}/opencode.json`,
            after: [`${home}/opencode.jsonc`, file, text("agents.action.configure", { agent: "OpenCode" }, language)],
          });
          assert.ok(!(await card.innerText()).includes(text("agents.configuration.left", {}, language)));
          for (const sentence of [tag, guidance, file]) await expectWithin(h, card, sentence);
          await checkPage(h, { shot: `view-agents-left-${holds[0]}-${language}`, texts: [tag, guidance, file] });
          await h.expectClean();
        } finally {
          await h.close();
        }
      });
    }
  }
});

// The card's lines around its words `said`: the line just before them, and every line after.
async function underTheWords(card: Locator, said: string): Promise<{ before: string; after: string[] }> {
  const lines = (await card.innerText()).split("\n").filter((line) => line.trim() !== "");
  const at = lines.indexOf(said);
  assert.ok(at > 0, lines.join("\n"));
  return { before: lines[at - 1]!, after: lines.slice(at + 1) };
}
