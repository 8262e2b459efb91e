#pragma once
// Agent detection: where each coding agent's configuration lives and what state it is in. Reads
// files, never changes them, keeps nothing between calls.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/agent/paths.h"
#include "manager/agent/types.h"
#include "manager/agent/walk.h"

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
      fs::Os& os, std::string_view router_base_url = {}) const;

  // The paths and formats of each agent, resolved as `detect` does, with no file examined beyond
  // the choice of opencode's file.
  std::expected<std::map<Agent, State>, std::string> target_states() const;

  // This user's home in the account database, which a process started without HOME takes; empty
  // where none is known (the isolated detector's).
  std::string account_home() const;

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

// What `way`, followed from `path`, says stands in the way of the file: links that loop
// (`link_loop_error` naming `path`), or a link that leads to a place that is not there
// (`folder_away_error` naming the link and that place).
std::optional<OperationError> way_refusal(const Way& way, const std::string& path);

// What stands in the way of the agent that `state` describes before any of its files is read,
// the first that holds: a variable that is no absolute path (`absolute_variable`); on the way to
// its configuration file, then to Codex's auth.json, links that loop or a link that leads to
// nothing (`way_refusal`), but on a path `gone` passes (a clean-up's: the file a record names
// there is gone, and the clean-up drops the record). Detection gives it; `standing_refusal`
// (located.h) adds the layers above the user's and the records of the last write.
std::optional<OperationError> own_refusal(
    const State& state, fs::Os& os, const std::function<bool(const std::string&)>& gone = {});

}  // namespace quorlane::agent
