// The agents view's refusals: a write or discovery refused by a file, a variable or the state,
// and a failed discovery, each said in both languages.
import { after, describe, test } from "node:test";
import { closeBrowser, fail } from "./harness";
import type { ReplyTable } from "./mock";
import { type Language, text, visible, openCodexIn } from "./agentsView";

after(closeBrowser);

describe("agents view: refusals", () => {
  // A refusal that names a file says why, naming the file, after the failure's own line, in each
  // language: an agent's file that would land in this application's own data, an agent that reads
  // another file than the last write wrote (both named) and one whose folder is away (the link
  // and where it leads), an administrator's layer above the user's that sends the agent elsewhere
  // (the layer and its member) (previews), and a last-applied state that cannot be used (the
  // discovery, and what to do about it).
  test("a refusal that names a file says why and names it", async () => {
    const settings = "/home/user/.claude/settings.json";
    const state = "/home/user/.local/share/quorlane/agent-transactions/last-applied-model-config.json";
    const ownData = fail({ code: "CONFIG_INVALID", message: "Agent configuration file would be written into HalverineRouter's own data directory", details: { path: settings, rule: "outside_own_directories" } });
    const moved = fail({ code: "CONFIG_INVALID", message: "Agent configuration is read from another file than the last write wrote; clean up the agent, then write again", details: { path: "/home/user/.codex/config.toml", rule: "same_location_as_last_write", other: "/home/user/codex-copy/config.toml" } });
    const away = fail({ code: "CONFIG_INVALID", message: "Agent configuration folder is away: a link on its way leads to nothing; bring the folder back, or remove the link if the folder is gone for good, then try again", details: { path: "/home/user/.codex", rule: "present_agent_folder", other: "/media/user/usb/codex" } });
    const badState = fail({ code: "MODEL_STATE_INVALID", message: "Agent model state file is invalid; move it aside, then try again", details: { path: state, rule: "valid_model_state" } });
    const tooLong = fail({
      code: "CONFIG_INVALID",
      message: "Agent setting holds a value too long to keep for the clean-up; nothing was written",
      details: { path: "/home/user/.codex/config.toml#/model_reasoning_effort", rule: "value_within_limit" },
    });
    const loop = fail({ code: "CONFIG_INVALID", message: "Agent configuration path cannot be followed: its links form a loop; mend or remove the link that loops, then try again", details: { path: "/home/user/.codex/config.toml", rule: "followable_agent_path" } });
    const layer = fail({ code: "CONFIG_INVALID", message: "Agent configuration is overridden by an administrator's file that sends the agent elsewhere or gives it another key; nothing was written", details: { path: "/etc/codex/managed_config.toml#/model_provider", rule: "administrator_agent_layer" } });
    const relative = fail({ code: "CONFIG_INVALID", message: "Agent configuration variable must be an absolute path; nothing was written", details: { path: "/env/CODEX_HOME=~/codex", rule: "absolute_agent_variable" } });
    const cases: [Language, ReplyTable, boolean, string][] = [
      ["en", { agent_preview: ownData }, true, `Operation failed (CONFIG_INVALID). ${settings} would be written into this application's own data directory, so nothing was written. Keep the application's data directory apart from the agents' folders.`],
      ["zh-CN", { agent_preview: ownData }, true, `操作失败（CONFIG_INVALID）。${settings} 会被写入本应用自己的数据目录，因此没有写入任何内容。请让本应用的数据目录与各 Agent 的文件夹分开。`],
      ["en", { agent_preview: moved }, true, `Operation failed (CONFIG_INVALID). The agent now reads its configuration from /home/user/codex-copy/config.toml, while /home/user/.codex/config.toml, the file the last write wrote, still holds what it set, so nothing was written. Choose "Clean up" for that agent first (it gives back what the write set, in every file that still holds it), then write again.`],
      ["zh-CN", { agent_preview: moved }, true, `操作失败（CONFIG_INVALID）。该 Agent 现在从 /home/user/codex-copy/config.toml 读取配置，而上次写入的文件 /home/user/.codex/config.toml 仍保留其写入的设置，因此没有写入任何内容。请先对该 Agent 选择“清理”（这会在每个仍保留上次写入设置的文件中恢复原有内容），然后再写入。`],
      ["en", { agent_preview: away }, true, "Operation failed (CONFIG_INVALID). /home/user/.codex leads to /media/user/usb/codex, which is not there, so the agent's configuration cannot be reached and nothing was changed. Bring that folder back (connect or mount its drive), then try again; if it is gone for good, remove the link /home/user/.codex first."],
      ["zh-CN", { agent_preview: away }, true, "操作失败（CONFIG_INVALID）。链接 /home/user/.codex 指向 /media/user/usb/codex，但该位置不存在，因此无法访问该 Agent 的配置，没有进行任何更改。请恢复该文件夹（连接或挂载其所在的驱动器），然后重试；如果它已永久删除，请先删除链接 /home/user/.codex。"],
      ["en", { agent_preview: tooLong }, true, "Operation failed (CONFIG_INVALID). Your value at model_reasoning_effort in /home/user/.codex/config.toml is longer than 16 KiB, too long to keep for the clean-up, so nothing was written. Shorten or remove that value, then write again."],
      ["zh-CN", { agent_preview: tooLong }, true, "操作失败（CONFIG_INVALID）。你在 /home/user/.codex/config.toml 中 model_reasoning_effort 处设置的值超过 16 KiB，太长，无法为清理保留，因此没有写入任何内容。请缩短或删除该值，然后重新写入。"],
      ["en", { agent_preview: loop }, true, "Operation failed (CONFIG_INVALID). /home/user/.codex/config.toml cannot be reached: the links on its way form a loop, so its path cannot be followed. Mend or remove the link that loops, then try again."],
      ["zh-CN", { agent_preview: loop }, true, "操作失败（CONFIG_INVALID）。无法访问 /home/user/.codex/config.toml：其路径上的链接构成了循环，因此无法沿该路径找到它。请修复或删除构成循环的链接，然后重试。"],
      ["en", { agent_preview: relative }, true, "Operation failed (CONFIG_INVALID). CODEX_HOME is set to ~/codex, which is not an absolute path, so nothing was written. Set CODEX_HOME to an absolute path (one starting with /), then start this application again."],
      ["zh-CN", { agent_preview: relative }, true, "操作失败（CONFIG_INVALID）。CODEX_HOME 的值 ~/codex 不是绝对路径，因此没有写入任何内容。请将 CODEX_HOME 设为绝对路径（以 / 开头），然后重新启动本应用。"],
      ["en", { agent_preview: layer }, true, "Operation failed (CONFIG_INVALID). /etc/codex/managed_config.toml, a file set by whoever manages this computer, is read above your own settings and sets model_provider, which sends the agent elsewhere than the local router or gives it a key other than the one written for it, so nothing was written. Ask whoever manages this computer to change that setting, then try again."],
      ["zh-CN", { agent_preview: layer }, true, "操作失败（CONFIG_INVALID）。/etc/codex/managed_config.toml 是这台计算机的管理者设置的文件，会覆盖你自己的设置；其中的 model_provider 会让该 Agent 不使用本地路由或不使用为它写入的密钥，因此没有写入任何内容。请让这台计算机的管理者修改该设置，然后重试。"],
      ["en", { agent_models: badState }, false, `Operation failed (MODEL_STATE_INVALID). The record of applied models, ${state}, cannot be used. Move the file aside (rename it), then try again.`],
      ["zh-CN", { agent_models: badState }, false, `操作失败（MODEL_STATE_INVALID）。已应用模型的记录文件 ${state} 无法使用。请将该文件移到别处（重命名），然后重试。`],
    ];
    for (const [language, replies, preview, said] of cases) {
      const h = await openCodexIn(language, replies);
      if (preview) await h.page.getByRole("button", { name: text("agents.generatePreview", {}, language) }).click();
      await visible(h, said);
      await h.expectClean();
      await h.close();
    }
  });

  // A discovery that fails or times out while the router runs may fail at the relay behind it:
  // the words name both, in each language.
  test("a failed discovery names the router and the relay behind it, in both languages", async () => {
    for (const code of ["MODEL_DISCOVERY_FAILED", "OPERATION_TIMEOUT"]) {
      const cases: [Language, string][] = [
        ["en", `Operation failed (${code}). The models could not be discovered: the local router, or the relay behind it, did not provide them. The router page shows which of the two is at fault; retry once it works again.`],
        ["zh-CN", `操作失败（${code}）。无法发现模型：本地路由或其后的上游中继没有提供模型。路由页面会显示是哪一方出了问题，恢复后请重试。`],
      ];
      for (const [language, said] of cases) {
        const h = await openCodexIn(language, { agent_models: fail({ code, message: "model catalog request failed" }) });
        await visible(h, said);
        await h.expectClean();
        await h.close();
      }
    }
  });
});
