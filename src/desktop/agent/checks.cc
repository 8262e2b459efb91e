/*
 * Checks agent selections, modes, rebuild approvals, revision tokens and model catalogs, stopping
 * at the first fault with a single error. The mode check runs the selection check first, because
 * its comparison of sizes relies on the agents being distinct. The check of a models answer ties
 * the catalog ids, the preset's sections and its unavailable agents together, so that they cannot
 * contradict one another. Nothing is kept between calls.
 */
#include "desktop/agent/checks.h"

#include <set>

#include <algorithm>

#include "common/utf8.h"
#include "desktop/state/app_log.h"

namespace quorlane::desktop::agent {
namespace {

CommandError params(std::string_view message) { return CommandError("INVALID_PARAMS", std::string(message)); }

}  // namespace

bool known_agent(std::string_view name) { return name == "claude" || name == "codex" || name == "opencode"; }

std::expected<void, CommandError> validate_agents(std::span<const std::string> agents) {
  if (agents.empty() || agents.size() > 3) return std::unexpected(params("one to three Agents must be selected"));
  for (std::size_t i = 0; i < agents.size(); ++i) {
    // Searches only the names before position i, so the first of two equal names passes and the
    // second is refused: "codex", "codex" fails at i = 1.
    const bool repeated = std::find(agents.begin(), agents.begin() + static_cast<std::ptrdiff_t>(i), agents[i]) !=
                          agents.begin() + static_cast<std::ptrdiff_t>(i);
    if (!known_agent(agents[i]) || repeated) return std::unexpected(params("Agent selection is invalid"));
  }
  return {};
}

std::expected<Modes, CommandError> validate_agent_modes(std::span<const std::string> agents,
                                                        const std::optional<Modes>& modes) {
  if (auto ok = validate_agents(agents); !ok) return std::unexpected(std::move(ok.error()));
  if (!modes) return std::unexpected(params("Agent modes are required"));
  // Equal sizes plus a hit for each distinct agent leave no room for a stray key: agents claude
  // and codex with modes for claude and opencode pass here, then fail at the look-up of codex.
  if (modes->size() != agents.size()) return std::unexpected(params("Agent modes must exactly match selected Agents"));
  Modes out;
  for (const std::string& agent : agents) {
    auto it = modes->find(agent);
    if (it == modes->end()) return std::unexpected(params("Agent modes must exactly match selected Agents"));
    if (it->second != "merge" && it->second != "rebuild") {
      return std::unexpected(params("Agent mode must be merge or rebuild"));
    }
    out.emplace(agent, it->second);
  }
  return out;
}

std::expected<void, CommandError> validate_rebuild_approval(std::span<const std::string> agents, const Modes& bound,
                                                            std::span<const std::string> approvals) {
  std::set<std::string_view> approved;
  for (const std::string& name : approvals) {
    if (!approved.insert(name).second) return std::unexpected(params("rebuild approval contains duplicate Agents"));
  }
  std::set<std::string_view> expected;
  for (const std::string& agent : agents) {
    auto it = bound.find(agent);
    // An agent without a bound mode is not expected, so an approval that names it fails the
    // comparison below.
    if (it != bound.end() && it->second == "rebuild") expected.insert(agent);
  }
  // Sets make the order of approvals irrelevant. When no agent is bound to rebuild, the approvals
  // must be empty.
  if (approved != expected) {
    return std::unexpected(params("rebuild approval must exactly match previewed rebuild Agents"));
  }
  return {};
}

// Descends depth first and stops at the first match; numbers, booleans and null never match.
bool contains_exact_string(const json::Value& value, std::string_view needle) {
  switch (value.type()) {
    case json::Type::String:
      return value.as_string() == needle;
    case json::Type::Array:
      for (const json::Value& element : value.as_array()) {
        if (contains_exact_string(element, needle)) return true;
      }
      return false;
    case json::Type::Object:
      for (const json::Member& member : value.as_object()) {
        if (contains_exact_string(member.value, needle)) return true;
      }
      return false;
    default:
      return false;
  }
}

std::expected<void, CommandError> validate_models_result(const ManagerModelsResult& result,
                                                         std::span<const std::string> agents) {
  auto catalog = [] { return std::unexpected(CommandError("INVALID_RESPONSE", "manager returned an invalid model catalog")); };
  auto preset = [] {
    return std::unexpected(CommandError("INVALID_RESPONSE", "manager returned invalid model preset metadata"));
  };
  const auto& models = result.models;
  if (models.empty() || models.size() > kMaxModels || result.catalog_token.empty() ||
      result.catalog_token.size() > kMaxCatalogTokenBytes) {
    return catalog();
  }
  // Kept beyond the duplicate check: the unavailable models further down are tested against it.
  std::set<std::string_view> seen;
  for (const std::string& id : models) {
    if (!model_config::valid_model_id(id) || !seen.insert(id).second) return catalog();
  }
  auto requested = [&](std::string_view agent) { return std::ranges::find(agents, agent) != agents.end(); };

  const json::Value& config = result.preset.model_config;
  if (!config.is_object()) return preset();
  for (const json::Member& m : config.as_object()) {
    if (m.key != "version" && !known_agent(m.key)) return preset();
  }
  std::vector<std::string> sections;
  for (std::string_view agent : {"claude", "opencode", "codex"}) {
    if (config.find(agent) != nullptr) sections.emplace_back(agent);
  }
  if (sections.empty()) {
    // A preset without agent sections must be an empty object; one that holds only "version" is
    // refused.
    if (!config.as_object().empty()) return preset();
  } else {
    for (const std::string& agent : sections) {
      if (!requested(agent)) return preset();
    }
    auto record = model_config::read(config);
    // Validated against the sections found, not the requested agents, so a preset may cover fewer
    // agents than were asked for.
    if (!record || !model_config::validate(*record, sections, models)) return preset();
  }
  for (const auto& [agent, unavailable] : result.preset.unavailable_agents) {
    const auto& ids = unavailable.models;
    if (!requested(agent) || ids.empty() || ids.size() > kMaxModels) return preset();
    // An agent has either a preset section or an unavailable entry, not both.
    if (std::ranges::find(sections, agent) != sections.end()) return preset();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!model_config::valid_model_id(ids[i]) || seen.contains(ids[i])) return preset();
      // Strictly ascending order also rules out duplicates: "a", "b" passes, while "b", "a" and
      // "a", "a" fail.
      if (i > 0 && !(ids[i - 1] < ids[i])) return preset();
    }
  }
  return {};
}

bool valid_revision_token(std::string_view token) {
  return token.size() <= kMaxCatalogTokenBytes && !utf8::trim_white_space(token).empty();
}

void note_agent(std::string_view stage, std::uint64_t count) {
  const std::string n = std::to_string(count);
  app_log::record({.level = "info",
                   .event = "agent.finished",
                   .component = "agent",
                   .outcome = "success",
                   .stage = stage,
                   .detail = {{"result", stage}, {"count", n}},
                   .flush = true});
}

}  // namespace quorlane::desktop::agent
