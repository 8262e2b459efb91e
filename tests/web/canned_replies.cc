// The canned command replies that the web interface's end-to-end tests answer with, each made
// by the back end's own record writer, so the page is tested against the shapes it really gets.
// The command tests hold each against what the real dispatcher answers.

#include "web/canned_replies.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/version.h"
#include "desktop/agent/model_config.h"
#include "desktop/agent/types.h"
#include "desktop/client/records.h"
#include "desktop/client/types.h"
#include "desktop/commands/workbench_commands.h"
#include "desktop/shell/bridge.h"
#include "desktop/shell/updater.h"
#include "desktop/state/diagnostic_snapshot.h"
#include "desktop/state/listen_override.h"
#include "desktop/workbench/records.h"
#include "desktop/workbench/service.h"
#include "identity/client.h"
#include "manager/agent/located.h"
#include "manager/agent/paths.h"
#include "manager/agent/preview.h"
#include "manager/agent/reads.h"
#include "manager/agent/recovery.h"

namespace {

using namespace quorlane;

using Replies = std::vector<quorlane::testing::CannedReply>;

void put(Replies& out, std::string_view name, std::string text) {
  out.push_back({std::string(name), std::move(text)});
}

void reply(Replies& out, std::string_view name, const json::Value& value) { put(out, name, json::write(value)); }

template <class Record>
json::Value record(const Record& value) {
  return Record::json_schema().write(value);
}

json::Value identity_summary(std::string phase, std::optional<std::string> error_code = std::nullopt) {
  identity::ConnectionSummary summary;
  summary.generation = 3;
  summary.phase = std::move(phase);
  summary.error_code = std::move(error_code);
  if (summary.phase == "connected" || summary.phase == "renewing") {
    summary.user_id = "u-1024";
    summary.device_id = "d-7f3a";
    summary.expires_at = 1798761600;
  }
  auto parsed = json::parse(summary.body());
  return parsed ? std::move(*parsed) : json::Value();
}

json::Value snapshot(std::uint64_t revision, std::string state) {
  desktop::PollSnapshot s;
  s.revision = revision;
  desktop::RouterStatus status;
  status.state = std::move(state);
  status.owner = "desktop";
  status.listen_addr = "127.0.0.1:19099";
  status.pid = 4242;
  s.status = status;
  if (status.state == "desktop_owned") s.health = desktop::RouterHealth{"ok", "2026-12-01T07:59:58Z"};
  return record(s);
}

// The router, key, usage and logs views' replies.
json::Value poll(std::uint64_t revision, std::optional<desktop::RouterStatus> status,
                 std::optional<desktop::PollError> status_error = std::nullopt) {
  desktop::PollSnapshot s;
  s.revision = revision;
  s.status = std::move(status);
  s.status_error = std::move(status_error);
  return record(s);
}

desktop::OccupantInspection inspection() {
  desktop::OccupantInspection i;
  i.pid = 5151;
  i.process_name = "nginx";
  i.executable = "/usr/sbin/nginx";
  i.listen_addr = "127.0.0.1:19099";
  i.recovery.action = desktop::RecoveryAction::ForceTerminate;
  i.confirmation_token = "tok-1";
  i.expires_at = "2026-12-01T08:05:00Z";
  return i;
}

desktop::APIKeyUsage usage(bool quotas) {
  desktop::APIKeyUsage u;
  u.period = "7d";
  u.as_of = quotas ? "2026-12-01T07:55:00Z" : "2026-12-01T07:58:00Z";
  u.summary = quotas ? desktop::APIKeyUsageSummary{1284, 1200000, 345678, 12.3456}
                     : desktop::APIKeyUsageSummary{1290, 1200100, 345700, 12.4};
  if (quotas) {
    u.quotas = {{"*", "month", 80, 100, "usd", "2026-12-31T16:00:00Z"},
                {"openai", "day", 2, 10, "usd", "2026-12-01T16:00:00Z"}};
  }
  for (int i = 0; i < 12; ++i) {
    u.by_model.push_back({std::string("model-") + static_cast<char>('a' + i), 100 - i * 7, 10000 * (i + 1), 5000, 0.5 * i});
  }
  return u;
}

// The agents view's replies.
namespace agent = desktop::agent;

template <class R>
void agent_reply(Replies& out, std::string_view name, const R& record) {
  put(out, name, agent::reply_body(record));
}

// A model configuration read and written back by the back end's own model-configuration code.
json::Value model_config(std::string_view text) {
  auto config = desktop::model_config::read_text(text);
  if (!config) {
    std::fprintf(stderr, "quorlane-web-replies: bad model configuration: %s\n", config.error().message.c_str());
    std::exit(1);
  }
  return desktop::model_config::to_value(*config);
}

agent::AgentState agent_state(std::string id, std::string name, std::string path) {
  agent::AgentState s;
  s.agent = std::move(id);
  s.name = std::move(name);
  s.detected = true;
  s.command = s.agent;
  s.path = std::move(path);
  s.format = s.agent == "codex" ? "toml" : "json";
  return s;
}

// Claude Code configured by this application, opencode damaged beyond repair, Codex installed
// and ready; `codex_configured` is how it looks once written.
agent::AgentDetect detection(bool codex_configured) {
  auto claude = agent_state("claude", "Claude Code", "/home/user/.claude/settings.json");
  claude.exists = claude.writable = claude.configured = true;
  claude.cleanup = {true, true, std::nullopt};
  auto opencode = agent_state("opencode", "opencode", "/home/user/.config/opencode/opencode.json");
  opencode.exists = opencode.invalid = true;
  opencode.recovery.reasons = {"syntax_invalid"};
  opencode.recovery.files = {{"config", opencode.path, "json", true, {"syntax_invalid", "linked"}}};
  opencode.cleanup = {false, false, std::string("model_state_invalid")};
  auto codex = agent_state("codex", "Codex", "/home/user/.codex/config.toml");
  codex.auth_path = "/home/user/.codex/auth.json";
  codex.exists = codex.writable = true;
  codex.configured = codex_configured;
  return {{claude, opencode, codex}};
}

// A refusal as the manager's detection record carries it: the engine's own error, by its code's
// wire name, its path and rule, and the other place where it names two.
agent::AgentRefusal refusal(const ::quorlane::agent::OperationError& error) {
  return {std::string(contract::protocol::wire_name(error.code)), error.path.value_or(""), error.rule.value_or(""),
          error.other};
}

// The detection with one agent's record replaced by `changed`.
template <class Change>
agent::AgentDetect changed(std::string_view id, Change change) {
  auto detect = detection(false);
  for (auto& s : detect.agents) {
    if (s.agent == id) change(s);
  }
  return detect;
}

// The home of a user whose name is 12 letters long, and a drive of theirs: the refusals below
// name paths under them, as long as users meet them.
const std::string kLongHome = "/home/abcdefghijkl";
const std::string kLongDrive = "/media/abcdefghijkl/Samsung_T7";
const std::string kLongMedia = kLongDrive + "/dotfiles";

// Codex's files in `home`.
void codex_at(agent::AgentState& codex, const std::string& home) {
  codex.path = home + "/.codex/config.toml";
  codex.auth_path = home + "/.codex/auth.json";
}

// Codex out of reach: ~/.codex a link to itself. Its files cannot be examined and their folder
// cannot be used, and what stands in the way is the loop the write names.
agent::AgentDetect codex_loop() {
  return changed("codex", [](agent::AgentState& codex) {
    const std::vector<std::string> reasons = {"unreadable", "parent_unavailable"};
    codex_at(codex, kLongHome);
    codex.exists = codex.writable = false;
    codex.invalid = true;
    codex.recovery.reasons = reasons;
    codex.recovery.files = {{"config", codex.path, "toml", false, reasons}, {"auth", codex.auth_path, "json", false, reasons}};
    codex.refusal = refusal(::quorlane::agent::link_loop_error(codex.path));
  });
}

// Codex's folder away: ~/.codex a link to a folder that is not there (its drive unmounted).
// Nothing is found through it, and what stands in the way is the link the write names.
agent::AgentDetect codex_away() {
  return changed("codex", [](agent::AgentState& codex) {
    const std::vector<std::string> reasons = {"parent_unavailable"};
    codex_at(codex, kLongHome);
    codex.exists = codex.configured = codex.invalid = false;
    codex.recovery.reasons = reasons;
    codex.recovery.files = {{"config", codex.path, "toml", false, reasons}, {"auth", codex.auth_path, "json", false, reasons}};
    codex.refusal = refusal(::quorlane::agent::folder_away_error(kLongHome + "/.codex", kLongMedia + "/codex"));
  });
}

// Codex's files on a drive that is not mounted now: CODEX_HOME names a folder on the drive, the
// last write wrote there, and the folder where the drive was mounted stands empty. Nothing is
// found there, and what stands in the way is the recorded file and that folder, as the write
// names them; the clean-up is offered (its preview refuses the same).
agent::AgentDetect codex_unmounted() {
  return changed("codex", [](agent::AgentState& codex) {
    const std::vector<std::string> reasons = {"parent_unavailable"};
    codex.path = kLongMedia + "/codex/config.toml";
    codex.auth_path = kLongMedia + "/codex/auth.json";
    codex.exists = codex.writable = codex.configured = codex.invalid = false;
    codex.recovery.reasons = reasons;
    codex.recovery.files = {{"config", codex.path, "toml", false, reasons}, {"auth", codex.auth_path, "json", false, reasons}};
    codex.cleanup = {true, true, std::nullopt};
    namespace engine = ::quorlane::agent;
    codex.refusal = refusal(engine::pair_error(std::string(engine::kStorageAway), codex.path, kLongDrive,
                                               engine::kMountedStorageRule));
  });
}

// Codex written by this application in ~/.codex, read now from a home of the user's (CODEX_HOME
// set to it) that holds this application's provider too, with a key the record of an earlier
// version cannot tell as one it wrote. The clean-up is offered.
const std::string kCodexHome = kLongHome + "/.codex";
const std::string kOtherCodexHome = kLongHome + "/projects/codex-home";

agent::AgentDetect codex_other_home() {
  return changed("codex", [](agent::AgentState& codex) {
    codex.path = kOtherCodexHome + "/config.toml";
    codex.auth_path = kOtherCodexHome + "/auth.json";
    codex.exists = codex.writable = codex.configured = true;
    codex.cleanup = {true, true, std::nullopt};
  });
}

// Codex as a clean-up leaves it in a home of the user's that holds this application's provider:
// it uses the local router, and with no record of a write nothing is there to clean up.
agent::AgentDetect codex_unmanaged() {
  return changed("codex", [](agent::AgentState& codex) {
    codex.path = kOtherCodexHome + "/config.toml";
    codex.auth_path = kOtherCodexHome + "/auth.json";
    codex.exists = codex.writable = codex.configured = true;
    codex.cleanup = {false, false, std::string("not_managed")};
  });
}

// opencode after a clean-up that left the user's copy of the written file beside it, its key taken
// out: not configured, nothing to clean up, and still reading this application's router and
// provider from the copy. Claude Code, configured, also reads a copy of its written settings.
agent::AgentDetect opencode_left() {
  auto detect = changed("opencode", [](agent::AgentState& opencode) {
    opencode.path = kLongHome + "/.config/opencode/opencode.json";
    opencode.exists = opencode.writable = true;
    opencode.invalid = false;
    opencode.recovery = {};
    opencode.cleanup = {false, false, std::string("not_managed")};
    opencode.left = {{kLongHome + "/.config/opencode/opencode.jsonc", {"router", "provider"}}};
  });
  for (auto& s : detect.agents) {
    if (s.agent == "claude") s.left = {{"/home/user/.claude.json", {"router", "key"}}};
  }
  return detect;
}

// Claude Code under an administrator's managed settings that set a base URL of their own: what
// stands in the way is the layer's file and its member, as the write names them.
const std::string kManagedSettings = "/etc/claude-code/managed-settings.json";

agent::AgentDetect claude_layer() {
  return changed("claude", [](agent::AgentState& claude) {
    namespace engine = ::quorlane::agent;
    claude.refusal = refusal(engine::OperationError(engine::ErrorCode::ConfigInvalid, std::string(engine::kLayerAboveMessage),
                                                    kManagedSettings + "#/env/ANTHROPIC_BASE_URL",
                                                    std::string(engine::kLayerAboveRule)));
  });
}

// An agent placed by its variable set to a path that is no absolute one: the paths are taken as
// they are spelled, nothing is found there and nothing can be written, and what stands in the way
// is the variable the write names.
agent::AgentDetect relative_variable(std::string id, std::string variable, std::string value) {
  return changed(id, [&](agent::AgentState& s) {
    ::quorlane::agent::State engine;
    engine.variable = ::quorlane::agent::Variable{variable, value};
    const bool codex = id == "codex";
    s.path = value + (codex ? "/config.toml" : "/settings.json");
    s.auth_path = codex ? value + "/auth.json" : "";
    s.exists = s.writable = s.configured = s.invalid = false;
    s.recovery.reasons = {"parent_unavailable"};
    s.recovery.files = {{"config", s.path, s.format, false, {"parent_unavailable"}}};
    if (codex) s.recovery.files.push_back({"auth", s.auth_path, "json", false, {"parent_unavailable"}});
    s.cleanup = {false, false, std::string("not_managed")};
    s.refusal = refusal(::quorlane::agent::absolute_variable(engine).error());
  });
}

agent::AgentModelsResult codex_models(std::string flow_id, bool existing) {
  agent::AgentModelsResult r;
  r.flow_id = std::move(flow_id);
  r.result.models = {"gpt-5", "gpt-5-mini", "o4-mini"};
  r.result.catalog_token = "catalog-1";
  r.result.router_base_url = "http://127.0.0.1:19099";
  r.result.api_base_url = "http://127.0.0.1:19099/v1";
  r.result.existing.model_config =
      existing ? model_config(R"({"version":1,"codex":{"model":"gpt-5-mini","extra":{"model_auto_compact_token_limit_scope":"total"}}})")
               : json::Value();
  r.result.preset.model_config = model_config(R"({"version":1,"codex":{"model":"gpt-5","reasoning_effort":"medium"}})");
  return r;
}

agent::AgentFileEffect effect(std::string agent_id, std::string mode, std::string path, std::string operation) {
  agent::AgentFileEffect e;
  e.agent = std::move(agent_id);
  e.mode = std::move(mode);
  e.path = std::move(path);
  e.role = "config";
  e.format = "toml";
  e.operation = std::move(operation);
  e.backup_path = e.path + ".bak-20261201T080000Z";
  e.backup_required = true;
  e.backup_pattern = "config.toml.bak-*";
  e.backup_sensitive = true;
  return e;
}

agent::AgentPreview codex_preview() {
  agent::AgentPreview p;
  p.revision_token = "rev-1";
  p.model_config = model_config(R"({"version":1,"codex":{"model":"gpt-5","reasoning_effort":"medium"}})");
  p.fragments = {{"codex", "config", "/home/user/.codex/config.toml", "toml", "model = \"gpt-5\"\nmodel_reasoning_effort = \"medium\"\n"}};
  p.files = {effect("codex", "merge", "/home/user/.codex/config.toml", "replace")};
  p.managed_config_drift = true;
  p.drifted_agents = {"codex"};
  // The user's own model, which the write overwrites.
  p.managed_collisions = {{.agent = "codex",
                           .path = "model",
                           .type = "fixed_managed_path",
                           .action = "replace",
                           .file = "/home/user/.codex/config.toml",
                           .found = json::Value("gpt-5-mini"),
                           .written = json::Value("gpt-5")}};
  p.requires_codex_auth_approval = true;
  return p;
}

// A repeat write after the user added a table of their own to config.toml: the write leaves
// every file as it is, so it asks no approval.
agent::AgentPreview codex_repeat_preview() {
  agent::AgentPreview p = codex_preview();
  p.revision_token = "rev-2";
  const auto unchanged = [](std::string role, std::string format, std::string path) {
    agent::AgentFileEffect e = effect("codex", "merge", std::move(path), "unchanged");
    e.role = std::move(role);
    e.format = std::move(format);
    e.backup_path.clear();
    e.backup_pattern.clear();
    e.backup_required = false;
    return e;
  };
  p.files = {unchanged("config", "toml", "/home/user/.codex/config.toml"),
             unchanged("auth", "json", "/home/user/.codex/auth.json")};
  p.managed_config_drift = false;
  p.drifted_agents = {};
  p.managed_collisions = {};
  p.requires_codex_auth_approval = false;
  return p;
}

// The write's preview with two profiles of the user's beside config.toml that select a provider
// presenting the key of auth.json: the built-in one, and one of the user's own at their gateway.
agent::AgentPreview codex_preview_profiles() {
  agent::AgentPreview p = codex_preview();
  p.profile_warnings = {{"codex", "openai", "/home/user/.codex/openai.config.toml", "openai", "api.openai.com"},
                        {"codex", "work", "/home/user/.codex/work.config.toml", "corp", "llm-gateway.corp.example:8443"}};
  return p;
}

// Claude Code with a provider switch the user turned on in its settings: the card names it, the
// write's preview names it as a switch the write turns off (no approval asked), and the clean-up's
// preview names it among the settings it gives back.
const std::string kBedrockSwitch = "/home/user/.claude/settings.json#/env/CLAUDE_CODE_USE_BEDROCK";

agent::AgentDetect claude_switched() {
  return changed("claude", [](agent::AgentState& claude) { claude.switched = kBedrockSwitch; });
}

agent::AgentModelsResult claude_models() {
  agent::AgentModelsResult r = codex_models("5e4d3c2b-1a09-4f8e-8d7c-6b5a4e3d2c55", false);
  r.result.models = {"claude-sonnet-4-5", "claude-haiku-4-5"};
  r.result.preset.model_config = model_config(
      R"({"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"model":"claude-haiku-4-5"},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})");
  return r;
}

agent::AgentPreview claude_switch_preview() {
  agent::AgentPreview p;
  p.revision_token = "rev-claude-1";
  p.model_config = model_config(
      R"({"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"model":"claude-haiku-4-5"},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})");
  p.fragments = {{"claude", "config", "/home/user/.claude/settings.json", "json",
                  "{\n  \"env\": {\n    \"CLAUDE_CODE_USE_BEDROCK\": \"0\"\n  }\n}\n"}};
  agent::AgentFileEffect file = effect("claude", "merge", "/home/user/.claude/settings.json", "replace");
  file.format = "json";
  p.files = {file};
  p.managed_collisions = {{.agent = "claude",
                           .path = "/env/CLAUDE_CODE_USE_BEDROCK",
                           .type = std::string(::quorlane::agent::kSwitchCollision),
                           .action = "pin_off",
                           .file = "/home/user/.claude/settings.json",
                           .found = json::Value("1"),
                           .written = json::Value("0")}};
  return p;
}

agent::AgentWriteResult write_result(std::string agent_id, bool success, std::string error_code = {}) {
  agent::AgentWriteResult r;
  r.transaction_id = "tx-1";
  agent::AgentWriteStatus status;
  status.agent = std::move(agent_id);
  status.success = success;
  if (success) {
    status.changed = {status.agent == "codex" ? "/home/user/.codex/config.toml" : "/home/user/.claude/settings.json"};
    status.backups = {status.changed.front() + ".bak-20261201T080000Z"};
  }
  status.error_code = std::move(error_code);
  r.agents = {status};
  return r;
}

// The clean-up of Codex's files that the last write wrote, in ~/.codex: the settings it takes out,
// each file backed up. As the engine previews them, a clean-up's files name no agent or mode: the
// clean-up's own agent is Codex.
agent::AgentCleanupPreview codex_cleanup() {
  agent::AgentCleanupPreview cleanup;
  cleanup.revision_token = "rev-cleanup-2";
  cleanup.agent = "codex";
  agent::AgentFileEffect auth = effect("", "", kCodexHome + "/auth.json", "replace");
  auth.role = "auth";
  auth.format = "json";
  auth.backup_pattern = "auth.json.bak-*";
  cleanup.files = {effect("", "", kCodexHome + "/config.toml", "replace"), auth};
  cleanup.removed_paths = {"model", "model_provider", "model_providers.quorlane", "auth.OPENAI_API_KEY"};
  return cleanup;
}

// The files of the home Codex reads now that the clean-up leaves as they are, each with what it
// holds of this application's: the router's address and the provider, a key it cannot tell.
std::vector<agent::AgentLeftFile> left_in_other_home() {
  return {{kOtherCodexHome + "/config.toml", {"router", "provider"}}, {kOtherCodexHome + "/auth.json", {"key"}}};
}

// Its preview, where the home Codex reads now holds what this application wrote: the files it
// would leave as they are.
agent::AgentCleanupPreview codex_cleanup_leaving() {
  agent::AgentCleanupPreview cleanup = codex_cleanup();
  cleanup.left = left_in_other_home();
  return cleanup;
}

// That clean-up done: the two files given back, and the two of the home Codex reads now left as
// they are.
agent::AgentWriteResult codex_cleanup_left() {
  agent::AgentWriteResult r = write_result("codex", true);
  agent::AgentWriteStatus& status = r.agents.front();
  status.changed = {kCodexHome + "/config.toml", kCodexHome + "/auth.json"};
  status.backups = {};
  for (const std::string& path : status.changed) status.backups.push_back(path + ".bak-20261201T080000Z");
  status.left = left_in_other_home();
  return r;
}

// Codex after a model picked inside it and the user's own key given by its login since the write:
// the clean-up keeps those settings as the user set them, and names them before and after.
std::vector<agent::AgentKeptFile> kept_as_set() {
  return {{kCodexHome + "/config.toml", {"model"}},
          {kCodexHome + "/auth.json", {"auth.OPENAI_API_KEY", "auth.auth_mode"}}};
}

agent::AgentCleanupPreview codex_cleanup_keeping() {
  agent::AgentCleanupPreview cleanup = codex_cleanup();
  cleanup.files.pop_back();
  cleanup.removed_paths = {"model_provider", "model_providers.quorlane"};
  cleanup.managed_config_drift = true;
  cleanup.kept = kept_as_set();
  return cleanup;
}

agent::AgentWriteResult codex_cleanup_kept() {
  agent::AgentWriteResult r = codex_cleanup_left();
  agent::AgentWriteStatus& status = r.agents.front();
  status.changed.pop_back();
  status.backups.pop_back();
  status.left.clear();
  status.kept = kept_as_set();
  return r;
}

// Codex signed in with ChatGPT: the write sets the sign-in aside, and its clean-up gives it back;
// or the backup holding it is gone, and Codex must be signed in again.
agent::AgentPreview codex_sign_in_preview() {
  agent::AgentPreview p = codex_preview();
  p.codex_sign_in = "given_back";
  return p;
}

agent::AgentCleanupPreview codex_cleanup_sign_in(std::string sign_in) {
  agent::AgentCleanupPreview cleanup = codex_cleanup();
  cleanup.removed_paths.push_back("auth.auth_mode");
  cleanup.sign_in = std::move(sign_in);
  return cleanup;
}

agent::AgentWriteResult codex_cleanup_signed_in(std::string sign_in) {
  agent::AgentWriteResult r = codex_cleanup_left();
  r.agents.front().left.clear();
  r.agents.front().sign_in = std::move(sign_in);
  return r;
}

// Codex's clean-up after Codex's own login since the write, with its full screen's background
// services running in two homes: its files cleaned, the user's login kept, and the service of
// ~/.codex stopped, the other's asked to stop and not ended yet.
agent::AgentWriteResult codex_cleanup_services() {
  agent::AgentWriteResult r = codex_cleanup_kept();
  r.agents.front().codex_services = {
      {"stopped", kCodexHome + "/app-server-daemon/daemon.pid", "codex app-server daemon stop"},
      {"stopping", kOtherCodexHome + "/app-server-daemon/daemon.pid",
       "CODEX_HOME=" + kOtherCodexHome + " codex app-server daemon stop"}};
  return r;
}

// A running program of Codex's, as the manager names it: Codex's app-server on standard input and
// output, started by an editor, or its full screen in another home.
agent::AgentProcess codex_process(std::int64_t pid, std::string command, std::string holds, std::string sends_to) {
  agent::AgentProcess p;
  p.agent = "codex";
  p.pid = pid;
  p.id = std::to_string(pid) + ":690097";
  p.started = "2026-12-17T02:20:15Z";
  p.command = std::move(command);
  p.reads = kCodexHome + "/auth.json";
  p.holds = std::move(holds);
  p.sends_to = std::move(sends_to);
  return p;
}

// The write's preview where an editor's Codex app-server read the user's key before the write.
agent::AgentPreview codex_preview_processes() {
  agent::AgentPreview p = codex_preview();
  p.processes = {codex_process(4242, "codex app-server", "users", "http://127.0.0.1:19099/v1")};
  return p;
}

// Codex's clean-up with two of its programs running since the write: an editor's app-server, and a
// full screen of a record that keeps no moment of the write.
agent::AgentCleanupPreview codex_cleanup_processes() {
  agent::AgentCleanupPreview cleanup = codex_cleanup_keeping();
  cleanup.processes = {codex_process(4242, "codex app-server", "ours", "https://api.openai.com/v1"),
                       codex_process(4343, "codex --no-alt-screen", "untold", "https://api.openai.com/v1")};
  return cleanup;
}

// That clean-up done, the user having chosen to end them: the first ended, the second asked to
// quit and not ended yet.
agent::AgentWriteResult codex_cleanup_processes_ended() {
  agent::AgentWriteResult r = codex_cleanup_kept();
  r.agents.front().processes = codex_cleanup_processes().processes;
  r.agents.front().processes[0].end = "ended";
  r.agents.front().processes[1].end = "ending";
  r.agents.front().processes[1].end_command = "kill 4343";
  return r;
}

// Detection after a clean-up that left Codex's app-server running: the card names it.
agent::AgentDetect codex_running() {
  agent::AgentDetect d = detection(false);
  for (agent::AgentState& s : d.agents) {
    if (s.agent != "codex") continue;
    s.running = {codex_process(4242, "codex app-server", "ours", "https://api.openai.com/v1")};
    s.running[0].end = "running";
    s.running[0].end_command = "kill 4242";
  }
  return d;
}

void agent_replies(Replies& out) {
  agent_reply(out, "agent_detect", detection(false));
  agent_reply(out, "agent_detect.codex_configured", detection(true));
  agent_reply(out, "agent_detect.codex_loop", codex_loop());
  agent_reply(out, "agent_detect.codex_away", codex_away());
  agent_reply(out, "agent_detect.codex_unmounted", codex_unmounted());
  agent_reply(out, "agent_detect.codex_relative", relative_variable("codex", "CODEX_HOME", "codex"));
  agent_reply(out, "agent_detect.claude_tilde", relative_variable("claude", "CLAUDE_CONFIG_DIR", "~/x"));
  agent_reply(out, "agent_models.codex", codex_models("6f1c2a4e-0b7d-4c3e-9a51-2d8e7f604b11", false));
  agent_reply(out, "agent_models.codex_2", codex_models("0d4b6e8a-2c1f-4a7e-8b93-5e6f7a8b9c22", false));
  agent_reply(out, "agent_models.codex_changed", codex_models("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c33", true));
  auto opencode = codex_models("3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a44", false);
  opencode.result.existing.model_config = model_config(
      R"({"version":1,"opencode":{"default_model":"gpt-5","models":{"gpt-5":{"name":"GPT-5","reasoning":true,)"
      R"("limit":{"context":400000,"output":128000},"modalities":{"input":["text","image"],"output":["text"]}}}}})");
  opencode.result.preset.model_config = json::parse("{}").value_or(json::Value());
  agent_reply(out, "agent_models.opencode", opencode);
  agent_reply(out, "agent_preview.codex", codex_preview());
  agent_reply(out, "agent_preview.codex_repeat", codex_repeat_preview());
  agent_reply(out, "agent_write.codex", write_result("codex", true));
  agent_reply(out, "agent_write.codex_failed", write_result("codex", false));
  agent::AgentCleanupPreview cleanup;
  cleanup.revision_token = "rev-cleanup-1";
  cleanup.agent = "claude";
  cleanup.files = {effect("claude", "merge", "/home/user/.claude/settings.json", "replace")};
  // The settings taken out of the file, by their place in it.
  cleanup.removed_paths = {"env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL"};
  cleanup.managed_config_drift = true;
  // The record of applied models, backed up with the manager's own warning.
  agent::AgentFileEffect backup = effect("", "", "/home/user/.quorlane/agent-transactions/model-state.json", "backup");
  backup.format = "json";
  backup.role = "state";
  backup.warning = std::string(::quorlane::agent::kBackupWarning);
  cleanup.state_backup = backup;
  agent_reply(out, "agent_cleanup_preview.claude", cleanup);
  cleanup.removed_paths.push_back("env.CLAUDE_CODE_USE_BEDROCK");
  cleanup.given_back = {"env.CLAUDE_CODE_USE_BEDROCK"};
  agent_reply(out, "agent_cleanup_preview.claude_given_back", cleanup);
  agent_reply(out, "agent_detect.claude_switched", claude_switched());
  agent_reply(out, "agent_models.claude", claude_models());
  agent_reply(out, "agent_preview.claude_switch", claude_switch_preview());
  agent_reply(out, "agent_cleanup_write.claude", write_result("claude", true));
  agent_reply(out, "agent_detect.codex_other_home", codex_other_home());
  agent_reply(out, "agent_cleanup_preview.codex", codex_cleanup());
  agent_reply(out, "agent_cleanup_write.codex_left", codex_cleanup_left());
  agent_reply(out, "agent_cleanup_preview.codex_left", codex_cleanup_leaving());
  agent_reply(out, "agent_cleanup_preview.codex_kept", codex_cleanup_keeping());
  agent_reply(out, "agent_cleanup_write.codex_kept", codex_cleanup_kept());
  agent_reply(out, "agent_cleanup_write.codex_services", codex_cleanup_services());
  agent_reply(out, "agent_preview.codex_processes", codex_preview_processes());
  agent_reply(out, "agent_cleanup_preview.codex_processes", codex_cleanup_processes());
  agent_reply(out, "agent_cleanup_write.codex_processes", codex_cleanup_processes_ended());
  agent_reply(out, "agent_detect.codex_running", codex_running());
  agent_reply(out, "agent_detect.codex_unmanaged", codex_unmanaged());
  agent_reply(out, "agent_detect.opencode_left", opencode_left());
  agent_reply(out, "agent_detect.claude_layer", claude_layer());
  agent_reply(out, "agent_preview.codex_profiles", codex_preview_profiles());
  agent_reply(out, "agent_preview.codex_sign_in", codex_sign_in_preview());
  for (const char* sign_in : {"given_back", "sign_in_again"}) {
    agent_reply(out, std::string("agent_cleanup_preview.codex_") + sign_in, codex_cleanup_sign_in(sign_in));
    agent_reply(out, std::string("agent_cleanup_write.codex_") + sign_in, codex_cleanup_signed_in(sign_in));
  }
}

// The workbench view's replies: readiness, documents, a created conversation, a stored picture.
namespace wb = desktop::workbench;

const std::string kPicture = "3f5a9c0e7b1d2468ace013579bdf2468ace013579bdf2468ace013579bdf2468";

wb::Readiness readiness(bool credential, bool corrupt = false) {
  wb::Readiness r;
  r.has_credential = credential;
  r.router_trusted = true;
  r.health_ok = true;
  r.store_corrupt = corrupt;
  r.chat_models = {"gemini-3.8-flash", "deepseek-chat"};
  r.image_models = {{"ag/gemini-3.1-flash-image", "Gemini Flash Image", false, true},
                    {"cx/gpt-5.5-image", "GPT Image", true, true}};
  r.ready = credential && !corrupt;
  r.can_submit = r.ready;
  if (!r.ready) r.reason = corrupt ? "WORKBENCH_STORE_CORRUPT" : "WORKBENCH_NO_CREDENTIAL";
  return r;
}

wb::Conversation conversation(std::string id, std::string title, std::vector<std::string> messages) {
  wb::Conversation c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.created_at = "2026-12-01T07:40:00Z";
  c.updated_at = "2026-12-01T07:50:00Z";
  c.selected_chat_model = "gemini-3.8-flash";
  c.selected_image_model = "ag/gemini-3.1-flash-image";
  c.selected_size = "1024x1024";
  c.message_ids = std::move(messages);
  return c;
}

wb::Message message(std::string id, std::string role, std::string text, std::vector<std::string> jobs) {
  wb::Message m;
  m.id = std::move(id);
  m.conversation_id = "c-1";
  m.role = std::move(role);
  m.visible_text = std::move(text);
  m.created_at = "2026-12-01T07:49:00Z";
  m.job_ids = std::move(jobs);
  return m;
}

wb::ImageJob job(std::string id, std::string status, std::optional<std::string> output, std::optional<std::string> error) {
  wb::ImageJob j;
  j.id = std::move(id);
  j.message_id = "m-2";
  j.action = "generate";
  j.prompt = "lighthouse";
  j.size = "1024x1024";
  j.status = std::move(status);
  j.output_asset_id = std::move(output);
  j.error_kind = std::move(error);
  return j;
}

wb::AssetMeta asset(std::string id, std::string source) {
  wb::AssetMeta a;
  a.id = std::move(id);
  a.format = "png";
  a.byte_len = 2048;
  a.width = 1024;
  a.height = 1024;
  a.source = std::move(source);
  return a;
}

wb::Snapshot empty_document() {
  wb::Snapshot s = wb::empty_snapshot();
  s.conversations = {conversation("c-new", "新对话", {})};
  s.selected_conversation_id = "c-new";
  return s;
}

// A conversation with one finished exchange: a picture and a failed second job.
wb::Snapshot thread_document() {
  wb::Snapshot s = wb::empty_snapshot();
  s.conversations = {conversation("c-1", "A lighthouse at dusk", {"m-1", "m-2"}), conversation("c-2", "新对话", {})};
  s.selected_conversation_id = "c-1";
  s.messages = {message("m-1", "user", "A lighthouse at dusk", {}),
                message("m-2", "assistant", "Here is a lighthouse at dusk, with warm light over the sea.", {"j-1", "j-2"})};
  s.jobs = {job("j-1", "succeeded", kPicture, std::nullopt), job("j-2", "failed", std::nullopt, "WORKBENCH_IMAGE_FAILED")};
  s.assets = {asset(kPicture, "generated")};
  return s;
}

}  // namespace

namespace quorlane::testing {

std::vector<CannedReply> canned_replies() {
  Replies out;
  const std::string version(version::kVersion);
  desktop::updater::UpdateCheckResult current{false, version, std::nullopt};
  desktop::updater::UpdateCheckResult available{
      true, version, desktop::updater::UpdateInfo{"9.9.9", "## Changes\n\n- Faster start-up", "2026-11-30 09:00:00.0 +00:00:00"}};
  desktop::DesktopPaths paths{"/home/user/.local/share/quorlane", "/home/user/.local/share/quorlane/quorlane-logs",
                              "/home/user/.local/share/quorlane/credentials.json", true};
  desktop::CredentialSummary saved{true, secret::SecretString("a1b2"), "2026-11-28T10:00:00Z"};
  desktop::ComponentVersions versions{version, "4", std::nullopt};

  reply(out, "identity_status.connected", identity_summary("connected"));
  reply(out, "identity_status.disconnected", identity_summary("disconnected"));
  reply(out, "identity_status.authorizing", identity_summary("authorizing"));
  reply(out, "identity_status.connected_busy", identity_summary("connected", "IDENTITY_BUSY"));
  reply(out, "poll_snapshot.running", snapshot(1, "desktop_owned"));
  reply(out, "poll_snapshot.absent", snapshot(1, "absent"));
  reply(out, "update_check.current", current.to_json());
  reply(out, "update_check.available", available.to_json());
  reply(out, "update_progress", desktop::updater::UpdateProgress{1024, 4096}.to_json());
  reply(out, "router_listen_config", record(desktop::listen_override::ListenConfig::factory()));
  reply(out, "desktop_paths", record(paths));
  reply(out, "credential.saved", record(saved));
  reply(out, "credential.absent", record(desktop::CredentialSummary{}));
  reply(out, "component_versions", record(versions));

  desktop::RouterStatus start_failed{.state = "start_failed", .owner = "desktop", .listen_addr = "127.0.0.1:19099",
                                     .last_error = "router start failed: stage=spawn",
                                     .recent_logs = std::vector<std::string>{
                                         "bind 127.0.0.1:19099 listen_refusal=access_denied reason=listen_failed",
                                         "upstream Authorization: Bearer abcdefghijkl"}};
  reply(out, "poll_snapshot.start_failed", poll(2, start_failed));
  reply(out, "poll_snapshot.occupied",
             poll(2, desktop::RouterStatus{.state = "unknown_occupant", .listen_addr = "127.0.0.1:19099"}));
  reply(out, "poll_snapshot.load_error", poll(2, std::nullopt, desktop::PollError{"MANAGER_UNAVAILABLE", "handshake"}));
  reply(out, "occupant.force", record(inspection()));
  desktop::OccupantInspection service = inspection();
  service.process_name = "caddy";
  service.executable = "/usr/bin/caddy";
  service.recovery = {desktop::RecoveryAction::ManualStopRequired, desktop::RecoveryReason::ServiceManaged};
  service.supervisor = desktop::OccupantSupervisor{desktop::SupervisorKind::SystemdUser, desktop::SupervisorScope::User,
                                                   {"caddy.service", "proxy\\x2dcache.service"}};
  service.confirmation_token.reset();
  service.expires_at.reset();
  reply(out, "occupant.service", record(service));
  reply(out, "usage.week", record(usage(true)));
  reply(out, "usage.no_quotas", record(usage(false)));
  desktop::APIKeyUsage empty;
  empty.period = "1h";
  empty.quota = desktop::APIKeyUsageQuota{0, std::nullopt, "usd", ""};
  reply(out, "usage.empty", record(empty));
  reply(out, "router_logs",
             record(desktop::RouterLogs{{"2026-12-01T07:59:00Z INFO router listening on 127.0.0.1:19099",
                                         "2026-12-01T07:59:01Z WARN upstream key sk-abcdefghijkl rejected"}}));
  // The snapshot as the command sends it: the record with its summary text beside it.
  desktop::DiagnosticSnapshot diagnosed;
  diagnosed.captured_at = "2026-12-01T07:59:58Z";
  diagnosed.classification = "healthy";
  diagnosed.desktop = diagnosed.manager = version;
  diagnosed.management_protocol = "4";
  diagnosed.deployment_id = "halverine-production";
  diagnosed.target = "x86_64-unknown-linux-gnu";
  diagnosed.router_state = "desktop_owned";
  json::Value diagnostics = record(diagnosed);
  diagnostics.set("summary", "router_state=desktop_owned password=hunter2");
  reply(out, "diagnostics", diagnostics);
  agent_replies(out);

  reply(out, "workbench_readiness.ready", readiness(true).to_json());
  reply(out, "workbench_readiness.no_credential", readiness(false).to_json());
  reply(out, "workbench_readiness.corrupt", readiness(true, true).to_json());
  reply(out, "workbench_list.empty", desktop::commands::listing(empty_document()));
  reply(out, "workbench_list.none", desktop::commands::listing(wb::empty_snapshot()));
  reply(out, "workbench_list.thread", desktop::commands::listing(thread_document()));
  reply(out, "workbench_create", record(empty_document().conversations.front()));
  reply(out, "workbench_delete", desktop::commands::conversation_list(empty_document()));
  reply(out, "workbench_regenerate", desktop::commands::messages_and_jobs(thread_document()));
  reply(out, "workbench_asset", record(asset(std::string(64, 'a'), "upload")));
  return out;
}

std::string canned_csp() { return std::string(desktop::shell::content_security_policy()); }

}  // namespace quorlane::testing
