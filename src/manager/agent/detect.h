#pragma once
// Agent detection: where each coding agent's configuration lives and what state it is in. Reads
// files, never changes them, keeps nothing between calls.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
  // "resolve user home directory".
  std::expected<std::vector<State>, std::string> detect() const;

  // The paths and formats of each agent, resolved as `detect` does, with no file examined beyond
  // the choice of opencode's file.
  std::expected<std::map<Agent, State>, std::string> target_states() const;

 private:
  struct Resolved {
    AgentPaths claude;
    AgentPaths opencode;
    AgentPaths codex;
    bool opencode_env_override = false;
  };
  std::expected<Resolved, std::string> resolve() const;

  std::optional<std::filesystem::path> home_override_;
  std::shared_ptr<const Environment> environment_;
};

// An opencode provider entry "quorlane" in the form this system writes: its display name, the
// OpenAI-compatible package and a router API address.
bool managed_opencode_provider(const json::Value& entry);

// Codex's config.toml and auth.json exactly in the managed form of earlier releases, which a
// write migrates.
bool exact_historical_codex(const TomlTable& config, const json::Value& auth);

// The Codex model settings of config.toml pass the model configuration's Codex rules, with a
// catalog that holds exactly the configured model.
bool valid_codex_model_settings(const TomlTable& config);

}  // namespace quorlane::agent
