/*
 * Gives tests of agent writes a temporary home and short calls that run the real write steps
 * against it. `WritePlanHome` keeps the settings as public fields, and its methods read them
 * afresh on each call, so a test changes a field or a file and then calls again. Detection feeds
 * `plan`, which also reads the state kept by earlier writes; `token` signs such a plan for
 * comparison, and `write` carries one through to disk. Until `populate` is called, the home is an
 * empty folder.
 */
#pragma once
// A home with all three agents configured by their user, a state directory beside it, and the
// calls of the write chain over them: plan, preview token, last-applied state update, execution.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_environment.h"
#include "manager/agent/detect.h"
#include "manager/agent/journal.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/plan_write.h"
#include "manager/agent/preview.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/sidecar_plan.h"
#include "signer.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "test_files.h"

namespace quorlane::testing {

// The key of every write here; no preview, plan text or state file may show it.
inline constexpr std::string_view kWriteKey = "hr-distinctive-key-7c1d9e04aa";

// In an `AgentPlan` the mode comes first and the agent second.
inline const agent::AgentPlan kClaudeMerge{agent::ConfigMode::merge, agent::Agent::claude};
inline const agent::AgentPlan kOpenCodeMerge{agent::ConfigMode::merge, agent::Agent::opencode};
inline const agent::AgentPlan kCodexMerge{agent::ConfigMode::merge, agent::Agent::codex};

// A model choice for all three agents. Each model named here is also listed in `test_catalog`, so
// a change to one usually calls for a change to the other.
inline agent::modelconfig::Config all_agents_config() {
  using namespace agent::modelconfig;
  Config config;
  ClaudeConfig claude;
  claude.primary.model = "claude-sonnet-4-5";
  claude.haiku = Model{.model = "claude-haiku-4-5", .name = std::nullopt, .context = false};
  // Sonnet and Opus follow the primary model, while Haiku names its own, so both kinds of choice
  // are present in one configuration.
  claude.sonnet = InheritPrimary{};
  claude.opus = InheritPrimary{};
  config.claude = claude;
  CodexConfig codex;
  codex.model = "gpt-5";
  codex.reasoning_effort = "high";
  config.codex = codex;
  OpenCodeConfig opencode;
  opencode.default_model = "gpt-5";
  // Indexing creates the entry with default settings, which gives `default_model` an entry of its
  // own name in the model table.
  opencode.models["gpt-5"] = {};
  config.opencode = opencode;
  return config;
}

// The claims that plans are built against. The router address is fixed here, so a test that
// changes `WritePlanHome::router` leaves this one on port 19099 unless it changes `catalog` too.
inline agent::modelconfig::CatalogClaims test_catalog() {
  agent::modelconfig::CatalogClaims claims;
  claims.version = 1;
  claims.models = {"claude-haiku-4-5", "claude-sonnet-4-5", "gpt-5"};
  claims.agents = {agent::Agent::claude, agent::Agent::opencode, agent::Agent::codex};
  claims.owner = "desktop";
  claims.router_base_url = "http://127.0.0.1:19099";
  claims.deployment_id = "halverine-production";
  claims.protocol_version = "4";
  claims.canonicalization = std::string(agent::modelconfig::kCanonicalization);
  // The same generation is passed wherever this header reads, extends or executes over the state
  // directory.
  claims.key_generation = std::string(kTestGeneration);
  return claims;
}

class WritePlanHome {
 public:
  // Has to stay declared before `home` and `state_dir`: members are initialised in the order of
  // declaration, and both paths are built from it.
  TempDir tmp;
  std::filesystem::path home = tmp / "home";
  std::filesystem::path state_dir = tmp / "state";
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  agent::modelconfig::TokenSigner signer = test_signer();
  agent::modelconfig::Config config = all_agents_config();
  agent::modelconfig::CatalogClaims catalog = test_catalog();
  bool replace_opencode_model = false;
  // The router the writes point the agents at (a test may move it to another port).
  std::string router = "http://127.0.0.1:19099";

  // Points the fake environment's `HOME` at the temporary folder and creates only that folder. The
  // state directory is not made here; `write` prepares it before execution.
  WritePlanHome() {
    env->variables["HOME"] = home.string();
    std::filesystem::create_directories(home);
  }

  std::filesystem::path claude() const { return home / ".claude" / "settings.json"; }
  std::filesystem::path codex() const { return home / ".codex" / "config.toml"; }
  std::filesystem::path codex_auth() const { return home / ".codex" / "auth.json"; }
  std::filesystem::path opencode_dir() const { return home / ".config" / "opencode"; }
  std::filesystem::path opencode() const { return opencode_dir() / "opencode.json"; }
  std::filesystem::path opencode_jsonc() const { return opencode_dir() / "opencode.jsonc"; }
  std::filesystem::path state_file() const { return state_dir / agent::kSidecarFileName; }

  // The user's own files of all three agents; the Claude Code settings readable by others.
  void populate() {
    write_file(claude(), fixture("claude-settings-user.json"));  // 0644
    write_file(codex(), fixture("codex-config.toml"));
    write_file(codex_auth(), fixture("codex-auth-tokens.json"));
    // Only the `.jsonc` file is written, so after this call in a fresh home `opencode()` still
    // names a file that does not exist.
    write_file(opencode_jsonc(), fixture("opencode.jsonc"));
  }

  agent::Detector detector() const { return agent::Detector(std::nullopt, env); }

  // Detects again on each call, so it sees files changed since the last one. A failed detection is
  // recorded as a test failure and gives an empty list, letting the caller run on without reading
  // a missing value.
  std::vector<agent::State> states() const {
    auto states = detector().detect(quorlane::fs::Os::system());
    EXPECT_TRUE(states.has_value());
    return states.value_or(std::vector<agent::State>{});
  }

  agent::RenderInput input(std::string_view key = kWriteKey) const {
    agent::RenderInput in;
    in.config = config;
    in.router_base_url = router;
    in.api_base_url = router + "/v1";
    in.api_key = secret::SecretString(std::string(key));
    in.replace_opencode_model = replace_opencode_model;
    return in;
  }

  std::vector<agent::AgentPlan> merge_all() const {
    return {kClaudeMerge, kOpenCodeMerge, kCodexMerge};
  }

  // Builds a plan from what is on disk now: the stored state is read first, and an error there is
  // returned before any agent is detected. The snapshot is then moved into the plan.
  std::expected<agent::WritePlan, agent::OperationError> plan(
      std::vector<agent::AgentPlan> plans, std::string_view key = kWriteKey) const {
    auto snapshot = agent::read_sidecar(signer, state_dir, kTestGeneration, quorlane::fs::Os::system());
    if (!snapshot) return std::unexpected(snapshot.error());
    return agent::build_plan(signer, states(), std::move(*snapshot), std::move(plans), input(key),
                             catalog, *agent::modelconfig::canonical(config), quorlane::fs::Os::system());
  }

  // A failure at either step comes back as text starting with `error: `, so a comparison that goes
  // wrong shows the message.
  std::string token(std::vector<agent::AgentPlan> plans) const {
    auto p = plan(std::move(plans));
    if (!p) return "error: " + p.error().message;
    auto t = agent::token_for_plan(signer, *p);
    return t ? *t : "error: " + t.error().message;
  }

  // The write as the service carries it out: plan, state update, execution.
  std::expected<agent::WriteResult, agent::OperationError> write(
      std::vector<agent::AgentPlan> plans, fs::Os& os = fs::Os::system()) const {
    // Planned with the default key, the same `kWriteKey` that the two later steps receive. The
    // `os` argument reaches only `execute_plan`; planning and preparation use the real system, so
    // a substitute affects the execution alone.
    auto p = plan(std::move(plans));
    if (!p) return std::unexpected(p.error());
    // Takes the plan over and returns it with the state file's update added; from here on
    // `with_state` is the plan to use, as `p` has been moved from.
    auto with_state =
        agent::append_sidecar_plan(signer, state_dir, kTestGeneration, std::move(*p), kWriteKey, quorlane::fs::Os::system());
    if (!with_state) return std::unexpected(with_state.error());
    // Must come before execution, which works in this directory and is not attempted if preparing
    // it fails.
    if (auto prepared = agent::prepare_state_dir(state_dir, quorlane::fs::Os::system()); !prepared) {
      return std::unexpected(prepared.error());
    }
    return agent::execute_plan(signer, state_dir, kTestGeneration, *with_state, kWriteKey,
                               std::nullopt, os);
  }
};

}  // namespace quorlane::testing
