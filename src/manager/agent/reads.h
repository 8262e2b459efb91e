#pragma once
// Where each agent reads the settings a write sets, as the versions it was checked against do
// (docs/architecture.md lists them, with those versions): beside the file the write writes, the
// other files it merges its configuration from, and the layers an administrator sets above the
// user's, which win over it. One table, so that the next version of an agent changes it here.
// Nothing here writes; the layers above are only ever read.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/json_secret.h"
#include "manager/agent/plan.h"
#include "manager/agent/toml.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// Where the agent that `state` describes reads its settings. `system_root` is the folder the
// system's own configuration folders are in ("/"; empty: none are read). `home` is the user's
// home and `xdg_config_home` the value of XDG_CONFIG_HOME (empty: unset).
AgentReads reads_of(const State& state, const std::filesystem::path& home,
                    std::string_view xdg_config_home, const std::filesystem::path& system_root);

// The rule a layer above the user's breaks when it takes the agent away from this system's
// router, or from the key a write gives it, in the error's details with the layer's file and the
// member, "<file>#<pointer>".
inline constexpr std::string_view kLayerAboveRule = "administrator_agent_layer";
inline constexpr std::string_view kLayerAboveMessage =
    "Agent configuration is overridden by an administrator's file that sends the agent elsewhere "
    "or gives it another key; nothing was written";

// The first member of a layer above the user's that takes the agent away from this system's
// router or from the key a write gives it, judged by every mark a write sets (`marks_of`) and by
// value, against what a write with `router_base_url` as its router sets (empty: not known, and no
// router address of a layer's is then this system's):
// - a provider selection (Codex's "model_provider", any of opencode's model selectors: "model",
//   "small_model", an agent's, a mode's or a command's "model") naming another provider;
// - the router address (Claude Code's "env" "ANTHROPIC_BASE_URL") other than the one the write
//   sets, compared as a URL;
// - the key where a write leaves it in a configuration (Claude Code's "env"
//   "ANTHROPIC_AUTH_TOKEN", the "apiKey" of opencode's provider "quorlane"), whatever it holds:
//   the agent would present it in place of the write's;
// - in the provider entry "quorlane" (Codex's, opencode's), judged by an allow-list of what
//   changes neither where the requests go nor the credential they carry: the base URL, the wire
//   protocol (Codex's "wire_api"), whether auth.json's key is presented (Codex's
//   "requires_openai_auth") and the SDK package (opencode's "npm") only as the write sets them;
//   a name, retries and timeouts, and opencode's models (without options, variants, headers or
//   a provider of their own) anything; any other member, known (another credential or its source:
//   "env_key", "experimental_bearer_token", headers, query parameters) or not, refuses;
// - a setting of the switch table (`switches_of`) that takes the agent away: a provider switch, a
//   login-method lock, a list of the providers enabled or disabled, Codex's credential store
//   other than the write's "file" (the key taken from elsewhere than auth.json); Claude Code's
//   providers allowed by an administrator ("allowedProviders") take this system's router only
//   where an administrator's "env" names it too.
// The router's address is compared as a URL (`same_address`). A layer beneath the written file
// (`Layer::beneath`) is judged alike, but for the provider selection, which the written file sets.
// CONFIG_INVALID, naming the file and the member; nothing for a layer that is absent or that sets
// only this system's router address or provider, or a key header beside the bearer the write
// gives (Claude Code's "apiKeyHelper" or "env" "ANTHROPIC_API_KEY", which the router drops). A
// layer that cannot be read is not judged: the agent reads it no better.
std::optional<OperationError> layer_refusal(Agent agent, const std::vector<Layer>& above,
                                            std::string_view router_base_url, fs::Os& os);

// The copies the agent makes itself of its configuration file at `path` (where a write wrote it,
// or where it reads it now), which it never reads back as configuration: opencode's full screen
// keeps the whole file beside it as "<file>.tui-migration.bak" when it moves its screen settings
// out into tui.json. The others make none that hold what a write sets (docs/architecture.md).
std::vector<std::string> copies_made_by(Agent agent, const std::string& path);

// Where Codex's `/import` copies Claude Code's "env" (every member of settings.json's and
// settings.local.json's) in its config.toml: `[shell_environment_policy.set]`, set in every
// command Codex runs.
inline constexpr std::string_view kCodexImportTable = "shell_environment_policy";
inline constexpr std::string_view kCodexImportSet = "set";

// That table in Codex's configuration `config`, if it is there.
TomlTable* import_table(TomlTable& config);

// Its members that are texts (what `/import` writes), as Claude Code's settings hold them in their
// "env": {"env": {name: text}}, in a tree wiped when released; "env" is empty where `set` is null.
secret::WipedJson imported_settings(const TomlTable* set);

// A setting of an agent's that takes its requests away from the router a write points it at, or
// from the key it gives, whatever the provider entry says: a provider switch, a login-method
// lock, a list of the providers enabled or disabled. One table of the pinned agents' (the
// versions docs/architecture.md names), read by detection, the write and the layers' judgement;
// Claude Code's provider switches are the ones its rendering pins off (`kClaudeProviderSwitches`).
struct ProviderSwitch {
  std::vector<std::string> member;  // names from the root
  // Which values take the agent away: one that turns it on ("1", "true", "yes", "on" without
  // regard to case or surrounding spaces, or JSON true), any value, the one `value` names, any
  // other, a list without it, a list with it.
  enum class Diverts { on, any, equals, other_than, lacks, contains };
  Diverts diverts = Diverts::any;
  std::string_view value = {};
  // What a write does, wherever the user's own files or shell set it: pin it off (the write owns
  // the member and sets it to a value that turns it off, which wins over the shell's and the
  // files' beneath; a value of the user's there is taken over and given back by the clean-up, as
  // at every member it owns); refuse where the user's own files turn it on, with words (a list,
  // which cannot be given back member by member; a login lock that takes the write's key away);
  // or nothing (it acts in an administrator's layer only).
  enum class Own { pinned_off, refused, none };
  Own own = Own::none;
  // What it takes the agent away from: the router (its requests go to another provider), or only
  // the key the write gives it (Codex's credential store: its requests still go where its file
  // sends them, without that key).
  enum class From { router, key };
  From from = From::router;
};
std::span<const ProviderSwitch> switches_of(Agent agent);

// Whether `value`, found at the switch's member, takes the agent away.
bool diverts(const ProviderSwitch& setting, const json::Value& value);

// The rule a user's own file breaks that turns the agent away from this system's provider with a
// setting the write cannot take over (`ProviderSwitch::Own::refused`), in the error's details with
// the file, "#" and the member's JSON Pointer.
inline constexpr std::string_view kSwitchedProviderRule = "switched_agent_provider";
inline constexpr std::string_view kSwitchedProviderMessage =
    "Agent configuration turns the agent away from this application's provider; change that "
    "setting, then try again; nothing was written";

// The first switch of the agent's own files (the file `state` names, then those merged beside it,
// but for Codex's profile files, which apply only when picked) that takes it away, of those a
// write refuses there (CONFIG_INVALID, `kSwitchedProviderRule`).
std::optional<OperationError> own_switch_refusal(const State& state, fs::Os& os);

// A switch a write pins off that takes the agent away as it reads its own files now
// ("<file>#<pointer>", the first found): where the written file sets it, by that value, else by
// the first file merged beside it that does (Claude Code's `.claude.json`, beneath settings.json). Such a switch
// sends the agent elsewhere whatever the written router address says, or, one that takes only
// the key away, keeps that key from the requests while the file selects this system's provider
// (and says nothing otherwise); the next write pins it off again, taking the user's value over.
// Nothing where none is on in those files (one exported in the shell is out of sight, and the
// written pin wins over it).
std::optional<std::string> own_switch_on(const State& state, fs::Os& os);

// The switch of the table at `member` (names from the root) that a write pins off; nothing for
// any other member.
const ProviderSwitch* pinned_off_at(Agent agent, std::span<const std::string> member);

// The profiles of Codex (`state`, its files as `reads_of` gives them) that select another provider
// presenting the credential of auth.json: the built-in "openai", or a provider with
// "requires_openai_auth" true, defined in the profile or in config.toml (`config`, its content).
// Profiles that cannot be read are passed over. Legacy "[profiles.<name>]" tables are not looked
// at: the Codex these tables were checked against refuses to run with them.
std::vector<ProfileWarning> profiles_sending_the_key(const State& state, std::string_view config,
                                                     fs::Os& os);

// Where Codex run on the configuration `config` (config.toml's content) sends the credential of
// auth.json: the provider it selects ("model_provider", the built-in "openai" without one) as a
// profile's is judged above, at its base URL; the built-in "openai" at `openai_base_url` (the
// variable OPENAI_BASE_URL of its environment) where set, else at https://api.openai.com/v1.
// Nothing where that provider presents another credential, or `config` is no TOML.
std::optional<std::string> codex_key_destination(std::string_view config,
                                                 std::string_view openai_base_url);

}  // namespace quorlane::agent
