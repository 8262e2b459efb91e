/*
 * Works out where each agent's configuration lives and turns what is found there into one State
 * per agent. The Detector resolves the paths from a home and a few environment variables;
 * base_state then fills in the file-system facts, and inspect_json_state or inspect_codex parses
 * the content and sets configured and invalid. Recovery reasons collect per file along the way,
 * and finalize_recovery runs last on each of these paths. Afterwards detect adds the other places
 * an agent reads, which the later refusal checks need. A refusal, once set, is kept, so the
 * earliest check that objects is the one reported.
 */
#include "manager/agent/detect.h"

#include <algorithm>
#include <vector>

#include "manager/agent/forms.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/reads.h"
#include "manager/agent/recovery.h"
#include "manager/agent/render.h"
#include "manager/agent/toml.h"
#include "manager/agent/url.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {
namespace fs = std::filesystem;

namespace {

// The codex check compares model_provider with this text, while managed_codex_provider looks up
// its table by the constant of the same name in forms.cc. The two must stay equal, or no Codex
// configuration would count as configured.
constexpr std::string_view kProvider = "quorlane";

// An environment in which every variable is unset.
class EmptyEnvironment final : public Environment {
 public:
  // Empty stands for unset: with OPENCODE_CONFIG empty, for example, resolve leaves
  // opencode_env_override false.
  std::string variable(std::string_view) const override { return {}; }
  std::string account_home() const override { return {}; }
  std::string system_root() const override { return {}; }
};

// False for a file without reasons. Callers use it to mark a state invalid for what a file holds,
// as distinct from reasons that concern the file itself.
bool holds_content_reason(const RecoveryFileState& file) {
  return std::any_of(file.reasons.begin(), file.reasons.end(), is_content_reason);
}

// Also true when there are no reasons at all, since all_of holds for an empty list. So
// inspect_codex reads a file that is unflagged or flagged solely for its syntax, and leaves alone
// one with any other reason.
bool holds_only_syntax_invalid(const RecoveryFileState& file) {
  return std::all_of(file.reasons.begin(), file.reasons.end(),
                     [](RecoveryReason r) { return r == RecoveryReason::syntax_invalid; });
}

// Takes everything from the resolved paths and leaves the remaining fields at their defaults. An
// agent without an auth file gets an empty auth_path, which own_refusal skips.
State path_state(Agent agent, const AgentPaths& paths, Format format) {
  State state{};
  state.agent = agent;
  state.path = path_text(paths.primary);
  state.auth_path = paths.auth ? path_text(*paths.auth) : std::string();
  state.format = format;
  state.variable = paths.variable;
  return state;
}

// The agent counts as writable only if its configuration file is, and its auth file too where it
// has one. path_state has to come before own_refusal, which judges the paths and the variable
// stored in the state.
State base_state(Agent agent, const AgentPaths& paths, Format format, quorlane::fs::Os& os) {
  RecoveryFileState config = inspect_recovery_target("config", paths.primary, format);
  bool writable = path_writable(paths.primary);
  std::optional<RecoveryFileState> auth;
  if (paths.auth) {
    writable = writable && path_writable(*paths.auth);
    auth = inspect_recovery_target("auth", *paths.auth, Format::json);
  }
  State state = path_state(agent, paths, format);
  state.name = std::string(display_name(agent));
  state.detected = true;
  state.exists = config.exists;
  state.writable = writable;
  // What a write would refuse the agent for before it reads any of its files; the service adds
  // what stands in the way at the places the last write wrote.
  state.refusal = own_refusal(state, os);
  // The configuration goes first and the auth file second; the inspectors pick the entries by
  // these positions.
  state.recovery.files.push_back(std::move(config));
  if (auth) state.recovery.files.push_back(std::move(*auth));
  return state;
}

// With both flags false the file is acceptable but not set up for this provider, which is a normal
// outcome and no error.
struct Verdict {
  bool configured = false;
  bool invalid = false;
};

// Configured takes a base URL that api_url accepts and all five listed variables as non-empty
// strings; one missing or empty variable is enough to say no. An env that is no object gives the
// neutral verdict here, and inspect_json_state records the reason for it.
Verdict inspect_claude(const json::Value& root) {
  const json::Value* env = root.find("env");
  if (env == nullptr || !env->is_object()) return {};
  const std::string* base = raw_string(env->find(kClaudeBaseUrl));
  if (base == nullptr || !api_url(*base)) return {};
  for (const char* key :
       {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
        "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL"}) {
    if (!non_empty_string(env->find(key))) return {};
  }
  return {.configured = true};
}

// A provider of null counts like an absent one, whereas an array or a string there makes the file
// invalid. Anything amiss further down just means not configured.
Verdict inspect_opencode(const json::Value& root) {
  const json::Value* provider = root.find("provider");
  if (provider == nullptr) return {};
  if (!provider->is_object()) return {.invalid = !provider->is_null()};

  const json::Value* entry = provider->find(kProvider);
  if (entry == nullptr || !managed_opencode_provider(*entry)) return {};
  // The options member is used without a check because managed_opencode_provider has already
  // required it to be an object.
  if (!non_empty_string(entry->find("options")->find("apiKey"))) return {};
  const json::Value* models = entry->find("models");
  if (models == nullptr || !models->is_object() || models->as_object().empty()) return {};
  const std::string* model = raw_string(root.find("model"));
  const std::string prefix = std::string(kProvider) + "/";
  if (model == nullptr || !model->starts_with(prefix)) return {};
  // The selected model must be one that the provider's entry lists. For "quorlane/abc" the nine
  // characters of the prefix are cut off and "abc" is looked up as a key of models.
  if (models->find(std::string_view(*model).substr(prefix.size())) == nullptr) return {};
  return {.configured = true};
}

using Inspector = Verdict (*)(const json::Value&);

// Common path for the agents whose settings are a single JSON file; the inspector supplies the
// agent's own rules. The order is file-system reasons, existence, reading, comment stripping for
// jsonc, decoding, verdict, and the first step that fails ends the inspection with its reason
// recorded.
State inspect_json_state(Agent agent, const AgentPaths& paths, bool jsonc, Inspector inspector,
                         quorlane::fs::Os& os) {
  State state = base_state(agent, paths, jsonc ? Format::jsonc : Format::json, os);
  // This reference points into the state's own vector, so nothing may be appended to
  // recovery.files while it is in use.
  RecoveryFileState& config = state.recovery.files.front();
  // Moves the state out, so it has to be the last use of state and config on every path.
  const auto finish = [&]() -> State {
    finalize_recovery(state);
    return std::move(state);
  };
  // A file that the file system already flags (a link above all) is not read.
  if (!config.reasons.empty()) {
    state.invalid = holds_content_reason(config);
    return finish();
  }
  // A missing file is no failure: it ends neither configured nor invalid.
  if (!config.exists) return finish();

  const auto fail = [&](RecoveryReason reason) {
    state.invalid = true;
    add_reason(config.reasons, reason);
    return finish();
  };
  auto bytes = read_recovery_config(paths.primary, os);
  if (!bytes) return fail(bytes.error());
  if (jsonc) {
    auto stripped = strip_jsonc(*bytes);
    if (!stripped) return fail(RecoveryReason::syntax_invalid);
    *bytes = std::move(*stripped);
  }
  const auto root = decode_recovery_object(*bytes);
  if (!root) return fail(root.error());

  const Verdict verdict = inspector(*root);
  state.configured = verdict.configured;
  state.invalid = verdict.invalid;
  if (verdict.invalid) {
    add_reason(config.reasons, RecoveryReason::unsupported_structure);
  } else if (agent == Agent::claude) {
    // The inspector passes over an env of the wrong type, so the reason is added here. A missing
    // env is fine.
    const json::Value* env = root->find("env");
    if (env != nullptr && !env->is_object()) {
      add_reason(config.reasons, RecoveryReason::unsupported_structure);
    }
  }
  return finish();
}

// The Codex model settings of config.toml pass the model configuration's Codex rules, with a
// catalog that holds exactly the configured model.
bool valid_codex_model_settings(const TomlTable& config) {
  // Each pair is the key in config.toml and the member it becomes in the model configuration's
  // codex section. Keys absent from the file are left out of the section instead of being given a
  // default.
  static constexpr std::pair<std::string_view, std::string_view> kMembers[] = {
      {"model", "model"},
      {"model_reasoning_effort", "reasoning_effort"},
      {"model_reasoning_summary", "reasoning_summary"},
      {"model_verbosity", "verbosity"},
      {"model_context_window", "context_window"},
      {"model_auto_compact_token_limit", "auto_compact_token_limit"},
  };
  json::Object section;
  for (const auto& [key, member] : kMembers) {
    if (const TomlValue* value = toml_find(config, key)) {
      section.push_back({std::string(member), toml_value_to_json(*value)});
    }
  }
  constexpr std::string_view kScope = "model_auto_compact_token_limit_scope";
  if (const TomlValue* scope = toml_find(config, kScope)) {
    // This setting has no member of its own in the section, so it travels under extra with its
    // config.toml name.
    section.push_back({"extra", json::Object{{std::string(kScope), toml_value_to_json(*scope)}}});
  }
  // A file with just model = "gpt-5.5" becomes {"version":1,"codex":{"model":"gpt-5.5"}}, which is
  // then serialised because decode works on text.
  const JsonValue document = json::Object{{"version", 1}, {"codex", std::move(section)}};
  std::string canonical;
  if (!modelconfig::append_jcs(canonical, document)) return false;

  // The catalog is built from this string, so a model that is missing or of another type has to
  // fail before it is dereferenced.
  const TomlValue* model = toml_find(config, "model");
  if (model == nullptr || model->string() == nullptr) return false;
  const Agent scope[] = {Agent::codex};
  const std::string catalog[] = {*model->string()};
  return modelconfig::decode(canonical, scope, catalog).has_value();
}

// Reads auth.json before config.toml, because both the migratable and the configured verdict on
// the configuration depend on the login. Indexing the second recovery file relies on codex paths
// always carrying an auth path.
State inspect_codex(const AgentPaths& paths, quorlane::fs::Os& os) {
  State state = base_state(Agent::codex, paths, Format::toml, os);
  RecoveryFileState& config = state.recovery.files[0];
  RecoveryFileState& auth_file = state.recovery.files[1];

  bool auth_failed = false;
  bool key_login = false;
  // Stays an empty object if auth.json is absent or cannot be used; exact_historical_codex then
  // finds no key and answers false.
  json::Value auth = json::Object{};
  if (auth_file.exists && holds_only_syntax_invalid(auth_file)) {
    if (auto bytes = read_recovery_config(*paths.auth, os); !bytes) {
      auth_failed = true;
      add_reason(auth_file.reasons, bytes.error());
    } else if (auto object = decode_recovery_object(*bytes); !object) {
      auth_failed = true;
      add_reason(auth_file.reasons, object.error());
    } else {
      auth = std::move(*object);
      key_login = json_string_equals(auth.find("auth_mode"), "apikey") &&
                  non_empty_string(auth.find("OPENAI_API_KEY"));
    }
  }

  bool config_failed = false;
  if (config.exists && holds_only_syntax_invalid(config)) {
    if (auto bytes = read_recovery_config(paths.primary, os); !bytes) {
      config_failed = true;
      add_reason(config.reasons, bytes.error());
    } else if (auto table = decode_toml(*bytes); !table) {
      config_failed = true;
      add_reason(config.reasons, RecoveryReason::syntax_invalid);
    } else {
      // Migratable and configured exclude each other, as the first needs model_provider to be
      // "custom" and the second "quorlane".
      state.migratable = exact_historical_codex(*table, auth);
      const TomlValue* model = toml_find(*table, "model");
      state.configured = toml_string_equals(*table, "model_provider", kProvider) &&
                         model != nullptr && model->string() != nullptr &&
                         !model->string()->empty() &&
                         toml_string_equals(*table, "cli_auth_credentials_store", "file") &&
                         key_login && managed_codex_provider(*table) &&
                         valid_codex_model_settings(*table);
    }
  }

  // The two failure flags count whatever reason was recorded, so a file that could not be read
  // also makes the state invalid. A missing auth.json does not, though it keeps configured false.
  state.invalid = auth_failed || config_failed || holds_content_reason(config) ||
                  holds_content_reason(auth_file);
  finalize_recovery(state);
  return state;
}

}  // namespace

Detector::Detector(std::optional<fs::path> home_override,
                   std::shared_ptr<const Environment> environment)
    : home_override_(std::move(home_override)), environment_(std::move(environment)) {}

Detector Detector::system_default() { return Detector(std::nullopt, process_environment()); }

Detector Detector::isolated(fs::path home) {
  return Detector(std::move(home), std::make_shared<const EmptyEnvironment>());
}

// A given home skips resolve_home and with it the one way this can fail. The variables are still
// taken from the environment, which is why isolated supplies an empty one as well as the home.
std::expected<Detector::Resolved, std::string> Detector::resolve() const {
  fs::path home;
  if (home_override_) {
    home = *home_override_;
  } else {
    auto resolved = resolve_home(*environment_);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    home = std::move(*resolved);
  }
  const std::string claude_dir = environment_->variable("CLAUDE_CONFIG_DIR");
  const std::string opencode_config = environment_->variable("OPENCODE_CONFIG");
  const std::string codex_home = environment_->variable("CODEX_HOME");
  const std::string xdg_config_home = environment_->variable("XDG_CONFIG_HOME");
  return Resolved{
      .claude = claude_paths(home, claude_dir),
      .opencode = opencode_paths(home, opencode_config, xdg_config_home),
      .codex = codex_paths(home, codex_home),
      .opencode_env_override = !opencode_config.empty(),
      .home = home,
      .xdg_config_home = xdg_config_home,
  };
}

AgentReads Detector::reads(const State& state, const Resolved& resolved) const {
  return reads_of(state, resolved.home, resolved.xdg_config_home,
                  std::filesystem::path(environment_->system_root()));
}

std::expected<std::vector<State>, std::string> Detector::detect(
    quorlane::fs::Os& os, std::string_view router_base_url) const {
  auto resolved = resolve();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::vector<State> states;
  states.reserve(3);
  states.push_back(inspect_json_state(Agent::claude, resolved->claude, false, inspect_claude, os));
  State opencode =
      inspect_json_state(Agent::opencode, resolved->opencode,
                         has_jsonc_extension(resolved->opencode.primary), inspect_opencode, os);
  opencode.env_override = resolved->opencode_env_override;
  states.push_back(std::move(opencode));
  states.push_back(inspect_codex(resolved->codex, os));
  // The reads come first because layer_refusal judges the layers they name. Each later check runs
  // only while no refusal stands, and switched is filled in only for an agent that nothing
  // refuses.
  for (State& state : states) {
    state.reads = reads(state, *resolved);
    // The layers above the user's stand in the way too, once the agent's own checks pass.
    if (!state.refusal) {
      state.refusal = layer_refusal(state.agent, state.reads.above, router_base_url, os);
    }
    if (!state.refusal) state.refusal = own_switch_refusal(state, os);
    if (!state.refusal) state.switched = own_switch_on(state, os).value_or(std::string());
  }
  return states;
}

std::string Detector::account_home() const {
  return environment_ ? environment_->account_home() : std::string();
}

// Built from path_state alone, so these entries carry no recovery files, refusal or configured
// verdict.
std::expected<std::map<Agent, State>, std::string> Detector::target_states() const {
  auto resolved = resolve();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const Format opencode_format =
      has_jsonc_extension(resolved->opencode.primary) ? Format::jsonc : Format::json;
  std::map<Agent, State> targets;
  targets.emplace(Agent::claude, path_state(Agent::claude, resolved->claude, Format::json));
  targets.emplace(Agent::opencode,
                  path_state(Agent::opencode, resolved->opencode, opencode_format));
  targets.emplace(Agent::codex, path_state(Agent::codex, resolved->codex, Format::toml));
  for (auto& [agent, state] : targets) state.reads = reads(state, *resolved);
  return targets;
}

// A path that is merely absent, with no link leading to the gap, gives no refusal; a missing end
// counts only if a link was followed to it.
std::optional<OperationError> way_refusal(const Way& way, const std::string& path) {
  if (way.end == Way::End::loop) return link_loop_error(path);
  if (way.end == Way::End::missing && !way.link.empty()) {
    return folder_away_error(path_text(way.link), path_text(way.missing));
  }
  return std::nullopt;
}

std::optional<OperationError> own_refusal(const State& state, quorlane::fs::Os& os,
                                          const std::function<bool(const std::string&)>& gone) {
  if (auto absolute = absolute_variable(state); !absolute) return std::move(absolute.error());
  for (const std::string* path : {&state.path, &state.auth_path}) {
    if (path->empty()) continue;
    auto refused = way_refusal(follow_path(*path, os), *path);
    // The callback is asked only about a path already found to be blocked, and may be left empty.
    // If it waives the configuration path, the loop still goes on to the auth path.
    if (refused && !(gone && gone(*path))) return refused;
  }
  return std::nullopt;
}

}  // namespace quorlane::agent
