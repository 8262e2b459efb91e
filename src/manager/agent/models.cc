/*
 * Works out which model configuration sections can be offered for a set of agents, either from a
 * stored preset or from the agents' own files. For existing files the recorded last-applied
 * section is preferred, and only when it does not hold is the file itself read back into a section
 * and sent through the decoder. Both routes end in the same step, which keeps a section if the
 * catalog has all its model ids and otherwise records the missing ids for that agent. The kept
 * sections are gathered in one config and returned as canonical text, which stays unset when no
 * section was kept.
 */
#include "manager/agent/models.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "common/json_secret.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/paths.h"
#include "manager/agent/render.h"
#include "manager/agent/revision.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/toml.h"

namespace quorlane::agent {

namespace {

using modelconfig::ClaudeConfig;
using modelconfig::CodexConfig;
using modelconfig::Config;
using modelconfig::Model;
using modelconfig::OpenCodeConfig;
using modelconfig::Role;

constexpr std::uint64_t kMaxTokenCount = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::string_view kOpenCodeModelPrefix = "quorlane/";

using CatalogSet = std::unordered_set<std::string_view>;

// The set holds views into the caller's strings, so the catalog must stay alive and unchanged for
// as long as the set is used.
CatalogSet catalog_set(std::span<const std::string> catalog) {
  return CatalogSet(catalog.begin(), catalog.end());
}

// Sorting has to come first, because std::unique removes only neighbouring duplicates.
void sort_unique(std::vector<std::string>& ids) {
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The ids the catalog lacks, ascending, without repetition.
std::vector<std::string> unavailable(std::vector<std::string> ids, const CatalogSet& catalog) {
  // With ids b, a, b, c and a catalog holding only c, this leaves b, a, b, and the sort then
  // yields a, b. An empty result means that the catalog offers everything.
  std::erase_if(ids, [&](const std::string& id) { return catalog.contains(id); });
  sort_unique(ids);
  return ids;
}

// Returns a copy, so the caller may move from the result without touching the config.
std::optional<Section> section_of(const Config& config, Agent agent) {
  switch (agent) {
    case Agent::claude:
      if (config.claude) return Section(*config.claude);
      break;
    case Agent::opencode:
      if (config.opencode) return Section(*config.opencode);
      break;
    case Agent::codex:
      if (config.codex) return Section(*config.codex);
      break;
  }
  return std::nullopt;
}

// Stores the section in the agent's slot; a section of another agent's shape is dropped.
void set_config_section(Config& config, Agent agent, Section section) {
  if (agent == Agent::claude) {
    if (auto* s = std::get_if<ClaudeConfig>(&section)) config.claude = std::move(*s);
  } else if (agent == Agent::opencode) {
    if (auto* s = std::get_if<OpenCodeConfig>(&section)) config.opencode = std::move(*s);
  } else if (auto* s = std::get_if<CodexConfig>(&section)) {
    config.codex = std::move(*s);
  }
}

// Both discover functions test this before encoding, so that a config without sections leaves the
// text unset instead of becoming an empty document.
bool has_section(const Config& config) {
  return config.claude || config.opencode || config.codex;
}

// Roles that inherit the primary add no id of their own here. The final std::get relies on the two
// checks above it having ruled out the other shapes, since it throws on a mismatch.
std::vector<std::string> section_model_ids(const Section& section) {
  if (const auto* claude = std::get_if<ClaudeConfig>(&section)) return claude_model_ids(*claude);
  if (const auto* codex = std::get_if<CodexConfig>(&section)) return {codex->model};
  std::vector<std::string> ids;
  for (const auto& [id, model] : std::get<OpenCodeConfig>(section).models) ids.push_back(id);
  return ids;
}

// Keeps the section when the catalog offers all its models, else records what it lacks.
void keep_if_available(Config& config, std::map<Agent, std::vector<std::string>>& missing,
                       Agent agent, Section section, std::vector<std::string> ids,
                       const CatalogSet& catalog) {
  // The decision is all or nothing: one id outside the catalog withholds the whole section, and
  // the agent then appears in `missing` instead of in the config.
  auto lacking = unavailable(std::move(ids), catalog);
  if (lacking.empty()) {
    set_config_section(config, agent, std::move(section));
  } else {
    missing[agent] = std::move(lacking);
  }
}

// The display name counts too: the same model and context under another name is a different
// selection.
bool same_claude_selection(const Model& a, const Model& b) {
  return a.model == b.model && a.name == b.name && a.context == b.context;
}

// The returned pointer refers into `object` and is valid only while that value lives. An absent
// member and one of another type both give null.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// --- Read-back of each agent's file --------------------------------------------------------

// The one-section document {"version": 1, agent: section} through the decoder.
std::optional<Section> decode_section(Agent agent, const json::Value& section,
                                      std::optional<std::span<const std::string>> catalog) {
  // The section is written out as text and decoded again, so values gathered from an agent's file
  // must meet the decoder's rules before they are used as a typed section.
  const json::Value document(
      json::Object{{"version", json::Value(1)}, {std::string(agent_id(agent)), section}});
  const std::string text = json::write(document);
  const Agent scope[] = {agent};
  // Callers that pass a catalog pass the ids they have just read from the file, so this is no test
  // against the offered models. That comparison happens later, in keep_if_available.
  auto config = catalog ? modelconfig::decode(text, scope, *catalog)
                        : modelconfig::decode_structural(text);
  if (!config) return std::nullopt;
  return section_of(*config, agent);
}

// Rebuilds a section from the `env` object of the settings. The primary and the three tiers must
// all be present and usable, or the read-back yields nothing; the fable model and the two token
// limits may be absent.
std::optional<std::pair<Section, std::vector<std::string>>> read_back_claude(
    std::string_view bytes) {
  auto parsed = decode_object(bytes);
  if (!parsed) return std::nullopt;
  // `root` takes over the parsed tree, and `env` and the string pointers below refer into it, so
  // it must live to the end of the function.
  const secret::WipedJson root(std::move(*parsed));
  const json::Value* env = root.value().find("env");
  if (env == nullptr || !env->is_object() || env->as_object().empty()) return std::nullopt;

  // The model of a variable, with the display name of its companion when that is a string.
  auto selection = [&](std::string_view model_key,
                       std::string_view name_key) -> std::optional<Model> {
    const std::string* text = string_member(*env, model_key);
    if (text == nullptr) return std::nullopt;
    auto model = project_claude_selection(*text);
    if (!model) return std::nullopt;
    if (const std::string* name = string_member(*env, name_key)) model->name = *name;
    return model;
  };
  // The file spells out a model for each tier, so inheritance has to be inferred from equality. If
  // primary and haiku are both "m[1m]" with equal names, haiku becomes InheritPrimary; with a
  // different name it stays a model of its own.
  auto as_role = [](const Model& model, const Model& primary) -> Role {
    if (same_claude_selection(model, primary)) return modelconfig::InheritPrimary{};
    return model;
  };

  ClaudeConfig section;
  auto primary = selection("ANTHROPIC_MODEL", "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME");
  if (!primary) return std::nullopt;
  section.primary = *primary;
  std::vector<std::string> ids = {primary->model};
  // Each row ties a role field, as a pointer to member, to the variable holding its model and the
  // one holding its display name.
  const std::pair<Role ClaudeConfig::*, std::pair<std::string_view, std::string_view>> tiers[] = {
      {&ClaudeConfig::haiku, {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME"}},
      {&ClaudeConfig::sonnet,
       {"ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME"}},
      {&ClaudeConfig::opus, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"}},
  };
  for (const auto& [slot, keys] : tiers) {
    auto model = selection(keys.first, keys.second);
    if (!model) return std::nullopt;
    section.*slot = as_role(*model, *primary);
    // The id is added even when the role inherits, so the list may repeat the primary's id. This
    // does no harm, as `unavailable` removes duplicates.
    ids.push_back(model->model);
  }
  // The presence of the key decides, not its type: a value that is no string gets past this test,
  // makes `selection` fail and ends the read-back.
  if (env->find("ANTHROPIC_DEFAULT_FABLE_MODEL") != nullptr) {
    // Unlike the tiers' names, a fable name of the wrong type makes the whole read-back fail.
    const json::Value* name = env->find("ANTHROPIC_DEFAULT_FABLE_MODEL_NAME");
    if (name != nullptr && !name->is_string()) return std::nullopt;
    auto fable = selection("ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME");
    if (!fable) return std::nullopt;
    section.fable = as_role(*fable, *primary);
    ids.push_back(fable->model);
  }
  // The results are nested optionals. An empty outer one means a malformed value and ends the
  // read-back, while an empty inner one means that the variable is absent and leaves the limit
  // unset.
  auto context = raw_positive_int_string(env->find("CLAUDE_CODE_MAX_CONTEXT_TOKENS"));
  auto output = raw_positive_int_string(env->find("CLAUDE_CODE_MAX_OUTPUT_TOKENS"));
  if (!context || !output) return std::nullopt;
  section.context_window = *context;
  section.max_output_tokens = *output;

  Config config;
  config.claude = std::move(section);
  const json::Value written = modelconfig::config_to_value(config);
  auto decoded = decode_section(Agent::claude, *written.find("claude"), std::nullopt);
  if (!decoded) return std::nullopt;
  return std::pair{std::move(*decoded), std::move(ids)};
}

// Yields a section only when the file selects kProviderId as its provider and names a model as a
// string. The other settings are optional, and one with an unexpected type is left out as if it
// were absent.
std::optional<std::pair<Section, std::vector<std::string>>> read_back_codex(
    std::string_view bytes) {
  auto table = decode_toml(bytes);
  if (!table) return std::nullopt;
  const TomlValue* provider = toml_find(*table, "model_provider");
  const TomlValue* model = toml_find(*table, "model");
  if (provider == nullptr || provider->string() == nullptr || *provider->string() != kProviderId ||
      model == nullptr || model->string() == nullptr) {
    return std::nullopt;
  }
  json::Value section(json::Object{{"model", json::Value(*model->string())}});
  // Each pair maps a key of the TOML file to the section member that carries the same setting.
  for (auto [key, member] : {std::pair<std::string_view, std::string_view>{
                                 "model_reasoning_effort", "reasoning_effort"},
                             {"model_reasoning_summary", "reasoning_summary"},
                             {"model_verbosity", "verbosity"}}) {
    const TomlValue* value = toml_find(*table, key);
    if (value != nullptr && value->string() != nullptr) {
      section.set(std::string(member), json::Value(*value->string()));
    }
  }
  // Only the type is tested here; whether a number is in range is left to the decoder.
  for (auto [key, member] : {std::pair<std::string_view, std::string_view>{
                                 "model_context_window", "context_window"},
                             {"model_auto_compact_token_limit", "auto_compact_token_limit"}}) {
    const TomlValue* value = toml_find(*table, key);
    if (value != nullptr && value->integer() != nullptr) {
      section.set(std::string(member), json::Value(*value->integer()));
    }
  }
  // This setting has no typed member and travels under "extra", where exact_keys admits only this
  // one name.
  const TomlValue* scope = toml_find(*table, "model_auto_compact_token_limit_scope");
  if (scope != nullptr && scope->string() != nullptr) {
    section.set("extra", json::Value(json::Object{
                             {"model_auto_compact_token_limit_scope", json::Value(*scope->string())}}));
  }
  const std::vector<std::string> ids = {*model->string()};
  auto decoded = decode_section(Agent::codex, section, ids);
  if (!decoded) return std::nullopt;
  return std::pair{std::move(*decoded), ids};
}

// Builds the section from the models listed under the kProviderId provider entry, and needs a
// selected model that carries the prefix and is one of them.
std::optional<std::pair<Section, std::vector<std::string>>> read_back_opencode(
    std::string_view bytes, Format format) {
  // Declared outside the branch because `bytes` is pointed at it and is read again by the parse
  // below.
  secret::Bytes stripped;
  if (format == Format::jsonc) {
    auto text = strip_jsonc(bytes);
    if (!text) return std::nullopt;
    stripped = secret::Bytes::adopt(std::move(*text));
    bytes = stripped;
  }
  auto parsed = decode_object(bytes);
  if (!parsed) return std::nullopt;
  const secret::WipedJson root(std::move(*parsed));
  const std::string* selected_text = string_member(root.value(), "model");
  if (selected_text == nullptr || !selected_text->starts_with(kOpenCodeModelPrefix)) {
    return std::nullopt;
  }
  // Repeated prefixes are all removed, so "quorlane/quorlane/m" selects "m". The view refers into
  // `root`.
  std::string_view selected = *selected_text;
  while (selected.starts_with(kOpenCodeModelPrefix)) selected.remove_prefix(kOpenCodeModelPrefix.size());

  const json::Value* provider = root.value().find("provider");
  // The type is tested at each level before descending, so a malformed provider tree ends as a
  // null `models` and not as a failed access.
  const json::Value* entry = provider != nullptr && provider->is_object()
                                 ? provider->find(kProviderId)
                                 : nullptr;
  const json::Value* models = entry != nullptr && entry->is_object() ? entry->find("models") : nullptr;
  if (models == nullptr || !models->is_object() || models->as_object().empty()) return std::nullopt;

  // Sorting pointers gives ascending ids without copying the model values, which still belong to
  // `root`.
  std::vector<const json::Member*> members;
  for (const json::Member& m : models->as_object()) members.push_back(&m);
  std::ranges::sort(members, {}, &json::Member::key);

  // Model members outside this list, apart from "variants" below, are dropped and do not make the
  // read-back fail.
  static constexpr std::string_view kCopied[] = {"name",     "reasoning",  "attachment",
                                                 "tool_call", "temperature", "limit",
                                                 "modalities", "interleaved", "options"};
  json::Object built;
  std::vector<std::string> ids;
  for (const json::Member* m : members) {
    if (!m->value.is_object()) return std::nullopt;
    json::Value model(json::Object{});
    for (std::string_view key : kCopied) {
      if (const json::Value* value = m->value.find(key)) model.set(std::string(key), *value);
    }
    if (const json::Value* variants = m->value.find("variants")) {
      // Only an object whose members are all objects fits the typed "variants"; an empty object
      // passes too. Anything else is kept unchanged under "extra". The is_object test must stay
      // first, since it guards as_object.
      const bool all_objects =
          variants->is_object() &&
          std::ranges::all_of(variants->as_object(),
                              [](const json::Member& v) { return v.value.is_object(); });
      if (all_objects) {
        model.set("variants", *variants);
      } else {
        model.set("extra", json::Value(json::Object{{"variants", *variants}}));
      }
    }
    built.push_back({m->key, std::move(model)});
    ids.push_back(m->key);
  }
  // The default model must be a key of the models map; otherwise there is nothing consistent to
  // offer.
  if (std::ranges::find(ids, selected) == ids.end()) return std::nullopt;
  const json::Value section(json::Object{{"default_model", json::Value(selected)},
                                         {"models", json::Value(std::move(built))}});
  auto decoded = decode_section(Agent::opencode, section, ids);
  if (!decoded) return std::nullopt;
  return std::pair{std::move(*decoded), std::move(ids)};
}

// The section of the last-applied entry while every recorded file still has its recorded MAC.
std::optional<Section> last_applied_section(const modelconfig::TokenSigner& signer, Agent agent,
                                            const LastAppliedAgent& entry, fs::Os& os) {
  // One file that cannot be read or whose MAC differs is enough to give up the recorded section,
  // and discover_existing then turns to the agent's current file.
  for (const LastAppliedFile& file : entry.files) {
    auto read = read_keyed_revision(signer, file.path, modelconfig::kAgentFileKind, os);
    if (!read || token_value(read->revision) != file.revision_mac) return std::nullopt;
  }
  auto config = last_applied_config(agent, entry.model_config);
  if (!config) return std::nullopt;
  return section_of(*config, agent);
}

}  // namespace

// Inheriting roles are skipped because the primary's id is already in the list. With primary b,
// haiku a, sonnet inheriting and opus b, the result is a, b.
std::vector<std::string> claude_model_ids(const ClaudeConfig& section) {
  std::vector<std::string> ids = {section.primary.model};
  for (const Role* role : {&section.haiku, &section.sonnet, &section.opus}) {
    if (const auto* model = std::get_if<Model>(role)) ids.push_back(model->model);
  }
  if (section.fable) {
    if (const auto* model = std::get_if<Model>(&*section.fable)) ids.push_back(model->model);
  }
  sort_unique(ids);
  return ids;
}

// Splits a trailing "[1m]" or "[1M]" off into the context flag: "m[1m]" gives model "m" with the
// flag set, plain "m" leaves it unset. A bare "[1m]" and a doubled suffix such as "m[1m][1M]" are
// refused. The display name stays empty for the caller to fill in.
std::optional<Model> project_claude_selection(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() > 3 && (text.ends_with("[1m]") || text.ends_with("[1M]"))) {
    const std::string_view id = text.substr(0, text.size() - 4);
    if (id.empty() || id.find("[1m]") != std::string_view::npos ||
        id.find("[1M]") != std::string_view::npos) {
      return std::nullopt;
    }
    return Model{std::string(id), std::nullopt, true};
  }
  return Model{std::string(text), std::nullopt, false};
}

// Has three outcomes: a missing value gives an engaged but empty inner optional, a well-formed
// positive number gives that number, and anything else gives an empty outer optional. So "200000"
// is accepted, while "0", "007", "+5" and " 5" are refused.
std::optional<std::optional<std::uint64_t>> raw_positive_int_string(const json::Value* value) {
  if (value == nullptr) return std::optional<std::uint64_t>();
  if (!value->is_string()) return std::nullopt;
  const std::string& text = value->as_string();
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Digits too long for a 64-bit integer are reported by from_chars as an error and refused here,
  // not wrapped.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (text.starts_with('-')) return std::nullopt;  // never positive (and "-0" is no plain form)
  // Comparing the number printed back with the original text refuses leading zeros and a plus
  // sign: "007" prints as "7" and "+5" as "5".
  if (number < 1 || static_cast<std::uint64_t>(number) > kMaxTokenCount ||
      std::to_string(number) != text) {
    return std::nullopt;
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(number));
}

// An unreadable file and one that does not fit the agent's expected layout give the same empty
// result. Only the opencode reader needs the format, to know whether comments must be stripped
// first.
std::optional<std::pair<Section, std::vector<std::string>>> typed_current_section(
    Agent agent, const State& state, fs::Os& os) {
  auto bytes = read_config_bytes(state.path, os);
  if (!bytes) return std::nullopt;
  switch (agent) {
    case Agent::claude: return read_back_claude(*bytes);
    case Agent::codex: return read_back_codex(*bytes);
    case Agent::opencode: return read_back_opencode(*bytes, state.format);
  }
  return std::nullopt;
}

// Only the agents asked for are looked at, and those without a section in the preset are passed
// over silently. Models missing from the catalog are part of the result, not an error; the sole
// error is a config that cannot be encoded.
std::expected<ModelsPreset, OperationError> discover_preset(const std::optional<Config>& preset,
                                                            std::span<const Agent> agents,
                                                            std::span<const std::string> catalog) {
  ModelsPreset result;
  if (!preset) return result;
  const CatalogSet offered = catalog_set(catalog);
  Config config;
  for (Agent agent : agents) {
    auto section = section_of(*preset, agent);
    if (!section) continue;
    // The ids are taken in a statement of their own because the section is moved in the call
    // below, and the order in which arguments are evaluated is not fixed.
    auto ids = section_model_ids(*section);
    keep_if_available(config, result.unavailable_models, agent, std::move(*section),
                      std::move(ids), offered);
  }
  // `unavailable_models` may already be filled at this point, so the caller can still learn why no
  // section is offered.
  if (!has_section(config)) return result;
  auto text = modelconfig::canonical(config);
  if (!text) {
    return std::unexpected(
        OperationError(ErrorCode::ModelStateInvalid, "Agent model preset state is invalid"));
  }
  result.model_config = std::move(*text);
  return result;
}

std::expected<ModelsExisting, OperationError> discover_existing(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& state_dir,
    std::string_view key_generation, std::span<const Agent> agents,
    std::span<const std::string> catalog, std::span<const State> states, fs::Os& os) {
  ModelsExisting result;
  const CatalogSet offered = catalog_set(catalog);
  // A sidecar that fails to read ends the whole discovery with its error, whereas a problem with
  // one agent's file below only skips that agent.
  auto sidecar = read_sidecar(signer, state_dir, key_generation, os);
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));

  Config config;
  for (Agent agent : agents) {
    const auto state = std::ranges::find(states, agent, &State::agent);
    // An agent without a state, without a file or with an invalid file is left out entirely: it is
    // reported neither as drifted nor as lacking models.
    if (state == states.end() || !state->exists || state->invalid) continue;
    std::optional<Section> section;
    std::vector<std::string> ids;
    if (const auto entry = sidecar->state.agents.find(agent); entry != sidecar->state.agents.end()) {
      section = last_applied_section(signer, agent, entry->second, os);
      if (section) ids = section_model_ids(*section);
    }
    // Reached both when the agent has no last-applied entry and when its entry no longer holds. In
    // either case a successful read-back lists the agent as drifted, even if the catalog check
    // below then withholds its section; a failed one leaves no trace.
    if (!section) {
      auto read_back = typed_current_section(agent, *state, os);
      if (!read_back) continue;
      section = std::move(read_back->first);
      ids = std::move(read_back->second);
      result.drifted_agents.push_back(agent);
    }
    keep_if_available(config, result.unavailable_models, agent, std::move(*section),
                      std::move(ids), offered);
  }
  if (!has_section(config)) return result;
  auto text = modelconfig::canonical(config);
  if (!text) {
    return std::unexpected(OperationError(ErrorCode::ConfigInvalid, "Agent model prefill is invalid"));
  }
  result.model_config = std::move(*text);
  return result;
}

}  // namespace quorlane::agent
