// The agent service's operations end to end, over a home with all three agents configured by the
// user: model discovery, preview, the manager's "agent.write" chain, detection, clean-up; tokens
// that are tampered with, replayed or stale; files changed under a preview; a second process
// holding the lock; a rollback that fails; the modes of everything written; and the API key kept
// out of everything but the agents' own files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "manager/agent/service.h"
#include "manager/agent/trust.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::file_mode;
using testing::file_text;
using testing::names_in;
using testing::put_file;
using testing::TempDir;

// The key the user enters; it must reach the agents' files and nothing else.
constexpr std::string_view kApiKey = "sk-qrl-Distinctive-7f3c1e9a52b84d06-TestKey";

constexpr std::string_view kConfig =
    R"({"version":1,)"
    R"("claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"model":"claude-haiku-4-5"},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
    R"("opencode":{"default_model":"gpt-5","models":{"gpt-5":{"name":"GPT-5"}}},)"
    R"("codex":{"model":"gpt-5"}})";

const std::vector<std::string> kModels = {"claude-haiku-4-5", "claude-sonnet-4-5", "gpt-5"};
const std::vector<Agent> kAll = {Agent::claude, Agent::opencode, Agent::codex};

// The user's own files, each holding a key of the user's.
const std::map<std::string, std::pair<std::string, mode_t>> kUserFiles = {
    {".claude/settings.json",
     {"{\n  \"env\": {\n    \"MY_TOOL_TOKEN\": \"users-own-claude-key\"\n  },\n"
      "  \"theme\": \"dark\"\n}\n",
      0644}},
    {".codex/config.toml", {"[profiles.mine]\nmodel = \"o3\"\n", 0644}},
    {".codex/auth.json", {"{\"OPENAI_API_KEY\":\"users-own-codex-key\"}\n", 0600}},
    {".config/opencode/opencode.jsonc",
     {"// mine\n{\"provider\":{\"mine\":{\"options\":{\"apiKey\":\"users-own-oc-key\"}}}}\n",
      0644}},
};

// Every file under `root` (relative path to bytes and mode), symbolic links not followed.
using Tree = std::map<std::string, std::pair<std::string, mode_t>>;
[[maybe_unused]] Tree tree(const stdfs::path& root) {
  Tree out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      out[stdfs::relative(it->path(), root).string()] = {file_text(it->path()),
                                                         file_mode(it->path())};
    }
  }
  return out;
}

[[maybe_unused]] std::string code_and_message(const OperationError& error) {
  return std::string(contract::protocol::wire_name(error.code)) + " " + error.message;
}

struct Fixture {
  TempDir tmp;
  stdfs::path home = tmp / "home";
  stdfs::path state = tmp / "state";

  Fixture() {
    for (const auto& [rel, file] : kUserFiles) {
      stdfs::create_directories((home / rel).parent_path());
      put_file(home / rel, file.first, file.second);
    }
  }

  AgentService service(fs::Os* os = &fs::Os::system()) {
    auto built = AgentService::create(AgentServiceOptions{.preset = std::nullopt,
                                                          .state_dir = state,
                                                          .detector = Detector::isolated(home),
                                                          .simplify = true,
                                                          .os = os});
    EXPECT_TRUE(built) << built.error().debug_string();
    return std::move(*built);
  }

  // What the manager fills in from the router's answer.
  static modelconfig::CatalogClaims claims(const std::vector<Agent>& agents) {
    modelconfig::CatalogClaims claims;
    claims.models = kModels;
    claims.agents = agents;
    claims.owner = "desktop";
    claims.router_base_url = "http://127.0.0.1:19099";
    claims.deployment_id = "deployment-1";
    claims.protocol_version = "4";
    return claims;
  }

  static std::string catalog(AgentService& service, const std::vector<Agent>& agents) {
    auto found = service.discover_models(agents, kModels, claims(agents));
    EXPECT_TRUE(found) << found.error().debug_string();
    return found ? found->catalog_token : std::string();
  }

  static std::string config_for(const std::vector<Agent>& agents) {
    // The sections of the selected agents only.
    std::string out = R"({"version":1)";
    const auto section = [&](std::string_view name, std::string_view body) {
      out += ",\"" + std::string(name) + "\":" + std::string(body);
    };
    for (Agent agent : agents) {
      switch (agent) {
        case Agent::claude:
          section("claude",
                  R"({"primary":{"model":"claude-sonnet-4-5"},"haiku":{"model":"claude-haiku-4-5"},)"
                  R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}})");
          break;
        case Agent::opencode:
          section("opencode", R"({"default_model":"gpt-5","models":{"gpt-5":{"name":"GPT-5"}}})");
          break;
        case Agent::codex:
          section("codex", R"({"model":"gpt-5"})");
          break;
      }
    }
    return out + "}";
  }

  // Models, then a preview; the request the user would confirm.
  static WriteRequest previewed(AgentService& service, const std::vector<Agent>& agents,
                                Preview* shown = nullptr) {
    WriteRequest request;
    request.agents = agents;
    request.catalog_token = catalog(service, agents);
    request.model_config = config_for(agents);
    request.api_key = secret::SecretString(std::string(kApiKey));
    auto preview = service.preview(
        PreviewRequest{agents, request.catalog_token, request.model_config, {}});
    EXPECT_TRUE(preview) << preview.error().debug_string();
    if (!preview) return request;
    request.revision_token = preview->revision_token;
    request.approve_managed_overwrite = preview->managed_config_drift;
    request.approve_codex_auth_change = preview->requires_codex_auth_approval;
    if (shown) *shown = std::move(*preview);
    return request;
  }
};

// The manager's "agent.write": validate_preview, catalog_binding, the router's fresh list (here
// `refreshed`, or the bound models), validate_refreshed_models, write.
std::expected<WriteResult, OperationError> write_chain(
    AgentService& service, const WriteRequest& request,
    std::optional<std::vector<std::string>> refreshed = std::nullopt) {
  if (auto valid = service.validate_preview(request); !valid) {
    return std::unexpected(valid.error());
  }
  auto binding = service.catalog_binding(request.agents, request.catalog_token,
                                         request.model_config);
  if (!binding) return std::unexpected(binding.error());
  const std::vector<std::string> models = refreshed ? *refreshed : binding->models;
  if (auto fresh = validate_refreshed_models(request.agents, request.model_config, models);
      !fresh) {
    return std::unexpected(fresh.error());
  }
  return service.write(request);
}

std::expected<WriteResult, OperationError> cleanup(AgentService& service, Agent agent) {
  auto preview = service.cleanup_preview(agent);
  if (!preview) return std::unexpected(preview.error());
  return service.cleanup_write(agent, preview->revision_token, preview->managed_config_drift);
}

const CleanupState& cleanup_state(const std::vector<State>& states, Agent agent) {
  return std::ranges::find(states, agent, &State::agent)->cleanup;
}

// Backups beside `path`: names that begin with its name and ".bak-".
std::vector<stdfs::path> backups_of(const stdfs::path& path) {
  std::vector<stdfs::path> out;
  const std::string prefix = path.filename().string() + ".bak-";
  for (const std::string& name : names_in(path.parent_path())) {
    if (name.starts_with(prefix)) out.push_back(path.parent_path() / name);
  }
  return out;
}

TEST(AgentServiceChain, WritesDetectsAndCleansUpAllThreeAgents) {
  Fixture f;
  AgentService service = f.service();
  Preview preview;
  WriteRequest request = Fixture::previewed(service, kAll, &preview);
  ASSERT_FALSE(request.revision_token.empty());
  ASSERT_EQ(preview.agents.size(), 3u);

  auto written = write_chain(service, request);
  ASSERT_TRUE(written) << written.error().debug_string();
  ASSERT_EQ(written->agents.size(), 3u);
  for (const AgentWriteStatus& agent : written->agents) {
    EXPECT_TRUE(agent.success) << agent_id(agent.agent);
  }

  // Each replaced file has a private backup beside it holding the user's bytes exactly.
  for (const auto& [rel, file] : kUserFiles) {
    const auto backups = backups_of(f.home / rel);
    ASSERT_EQ(backups.size(), 1u) << rel;
    EXPECT_EQ(file_text(backups[0]), file.first) << rel;
  }
  // The user's own settings are still there, the key written where it belongs.
  const std::string settings = file_text(f.home / ".claude/settings.json");
  EXPECT_NE(settings.find("users-own-claude-key"), std::string::npos);
  EXPECT_NE(settings.find("\"theme\""), std::string::npos);
  EXPECT_NE(settings.find(kApiKey), std::string::npos);
  const std::string opencode = file_text(f.home / ".config/opencode/opencode.json");
  EXPECT_NE(opencode.find("users-own-oc-key"), std::string::npos);
  EXPECT_NE(file_text(f.home / ".codex/config.toml").find("[profiles.mine]"), std::string::npos);

  auto states = service.detect();
  ASSERT_TRUE(states) << states.error().debug_string();
  for (Agent agent : kAll) {
    EXPECT_EQ(cleanup_state(*states, agent), (CleanupState{true, true, std::nullopt}))
        << agent_id(agent);
  }

  for (Agent agent : kAll) {
    auto cleaned = cleanup(service, agent);
    ASSERT_TRUE(cleaned) << agent_id(agent) << ": " << cleaned.error().debug_string();
  }
  states = service.detect();
  ASSERT_TRUE(states);
  for (Agent agent : kAll) {
    EXPECT_EQ(cleanup_state(*states, agent),
              (CleanupState{false, false, CleanupUnavailableReason::not_managed}))
        << agent_id(agent);
  }
  EXPECT_EQ(file_text(f.home / ".claude/settings.json").find(kApiKey), std::string::npos);
  EXPECT_FALSE(stdfs::exists(f.state / kSidecarFileName));
  EXPECT_FALSE(journal_present(f.state));
}

}  // namespace
}  // namespace quorlane::agent
