#pragma once
// Agent detection: where each coding agent's configuration lives and what state it is in. Reads
// files, never changes them, keeps nothing between calls.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "manager/agent/paths.h"
#include "manager/agent/toml.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

class Detector {
 public:
  // No home override; variables and the account database of the process.
  static Detector system_default();
  // The given home; every variable reads as empty, so the process environment is never
  // consulted.
  static Detector isolated(std::filesystem::path home);

  Detector(std::optional<std::filesystem::path> home_override,
           std::shared_ptr<const Environment> environment);

  // One record per agent in the order Claude Code, opencode, Codex; the only failure is
  // "resolve user home directory". The layers above the user's are judged against a write that
  // points the agents at `router_base_url` (`layer_refusal`; empty: not known).
  std::expected<std::vector<State>, std::string> detect(
      std::string_view router_base_url = {}) const;

  // The paths and formats of each agent, resolved as `detect` does, with no file examined beyond
  // the choice of opencode's file.
  std::expected<std::map<Agent, State>, std::string> target_states() const;

 private:
  struct Resolved {
    AgentPaths claude;
    AgentPaths opencode;
    AgentPaths codex;
    bool opencode_env_override = false;
    std::filesystem::path home;
    std::string xdg_config_home;
  };
  // Where else the agent of `state` reads its settings (`reads_of`).
  AgentReads reads(const State& state, const Resolved& resolved) const;
  std::expected<Resolved, std::string> resolve() const;

  std::optional<std::filesystem::path> home_override_;
  std::shared_ptr<const Environment> environment_;
};

// The rule a variable that places an agent's file (CLAUDE_CONFIG_DIR, CODEX_HOME,
// OPENCODE_CONFIG) breaks when its value is not an absolute path ("codex", "./x", "~/x": nothing
// expands "~", and a relative path would be taken from wherever the manager runs), in the error's
// details as "/env/<name>=<value>". The engine's message names the variable; the manager's answer
// says it for any.
inline constexpr std::string_view kAbsoluteVariableRule = "absolute_agent_variable";
inline constexpr std::string_view kRelativeVariableMessage =
    "Agent configuration variable must be an absolute path; nothing was written";

// Refuses the agent whose file a variable set to anything but an absolute path placed:
// CONFIG_INVALID "<name> must be an absolute path; nothing was written" with
// `kAbsoluteVariableRule`. Every path of that agent is then relative, so a write or a render
// names none of its files before this has passed.
std::expected<void, OperationError> absolute_variable(const State& state);

// An opencode provider entry "quorlane" in the form this system writes: its display name, the
// OpenAI-compatible package and a router API address.
bool managed_opencode_provider(const json::Value& entry);

// Codex's provider entry "quorlane" in config.toml in the form this system writes: its display
// name, the responses API, OpenAI authentication and a router API address.
bool managed_codex_provider(const TomlTable& config);

// Codex's config.toml and auth.json exactly in the managed form of earlier releases, which a
// write migrates.
bool exact_historical_codex(const TomlTable& config, const json::Value& auth);

// The Codex model settings of config.toml pass the model configuration's Codex rules, with a
// catalog that holds exactly the configured model.
bool valid_codex_model_settings(const TomlTable& config);

}  // namespace quorlane::agent
