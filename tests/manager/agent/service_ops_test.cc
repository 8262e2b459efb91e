// The agent service's operations end to end, over a home with all three agents configured by the
// user: model discovery, preview, the manager's "agent.write" chain, detection, clean-up; tokens
// that are tampered with, replayed or stale; files changed under a preview; a second process
// holding the lock; a rollback that fails; the modes of everything written; and the API key kept
// out of everything but the agents' own files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "drive.h"
#include "fake_environment.h"
#include "fake_processes.h"
#include "older_kernel.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/paths.h"
#include "manager/agent/plan_write.h"
#include "manager/agent/reads.h"
#include "manager/agent/lock.h"
#include "manager/agent/service.h"
#include "manager/agent/toml.h"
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
// The key the user enters instead, later.
constexpr std::string_view kOtherKey = "sk-qrl-Another-2c8e5b7d90f14a63-TestKey";
// A third key of the user's, for roads of three writes.
constexpr std::string_view kThirdKey = "sk-qrl-YetAnother-5d1a7c3e9b204f86-TestKey";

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

// Every file under `root` (relative path to bytes and mode), symbolic links not followed. The
// images that hold a test's ext4 drives are left out: the kernel may still write a drive's image
// after it is unplugged.
using Tree = std::map<std::string, std::pair<std::string, mode_t>>;
Tree tree(const stdfs::path& root) {
  Tree out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".img") continue;
    if (it->is_regular_file() && !it->is_symlink()) {
      out[it->path().lexically_relative(root).string()] = {file_text(it->path()),
                                                           file_mode(it->path())};
    }
  }
  return out;
}

std::string code_and_message(const OperationError& error) {
  return std::string(contract::protocol::wire_name(error.code)) + " " + error.message;
}

struct Fixture {
  TempDir tmp;
  stdfs::path home = tmp / "home";
  stdfs::path state = tmp / "state";
  // Where the system's own configuration folders are: nothing there unless a test puts it.
  stdfs::path system = tmp / "system";
  // The processes the service sees (Codex's background service among them).
  const contract::process::ProcessSystem* processes = &contract::process::process_system();
  // Where the service publishes the keys withheld from the relay; none unless a test sets one.
  std::shared_ptr<contract::withheld::Registry> withheld;

  Fixture() {
    for (const auto& [rel, file] : kUserFiles) {
      stdfs::create_directories((home / rel).parent_path());
      put_file(home / rel, file.first, file.second);
    }
  }

  // `variables` are the agents' variables the detector sees (none by default).
  AgentService service(fs::Os* os = &fs::Os::system(), std::vector<stdfs::path> own_dirs = {},
                       std::map<std::string, std::string, std::less<>> variables = {}) {
    auto environment = std::make_shared<testing::FakeEnvironment>();
    environment->variables = std::move(variables);
    environment->root = system.string();
    auto built = AgentService::create(AgentServiceOptions{.preset = std::nullopt,
                                                          .state_dir = state,
                                                          .detector = Detector(home, environment),
                                                          .simplify = true,
                                                          .os = os,
                                                          .own_dirs = std::move(own_dirs),
                                                          .router_base_url = router,
                                                          .processes = processes,
                                                          .withheld = withheld});
    EXPECT_TRUE(built) << built.error().debug_string();
    return std::move(*built);
  }

  // The router the manager points the agents at and the catalogs are discovered from (a road may
  // move it to another port).
  static inline std::string router = "http://127.0.0.1:19099";

  // What the manager fills in from the router's answer.
  static modelconfig::CatalogClaims claims(const std::vector<Agent>& agents) {
    modelconfig::CatalogClaims claims;
    claims.models = kModels;
    claims.agents = agents;
    claims.owner = "desktop";
    claims.router_base_url = router;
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

  // Models, then a preview; the request the user would confirm (agents rebuilt as `modes` say
  // approved), with `model_config` or else `config_for(agents)`.
  static WriteRequest previewed(AgentService& service, const std::vector<Agent>& agents,
                                Preview* shown = nullptr, std::map<Agent, ConfigMode> modes = {},
                                std::string model_config = {},
                                std::string_view api_key = kApiKey) {
    WriteRequest request;
    request.agents = agents;
    request.catalog_token = catalog(service, agents);
    request.model_config = model_config.empty() ? config_for(agents) : std::move(model_config);
    request.api_key = secret::SecretString(std::string(api_key));
    request.modes = modes;
    for (const auto& [agent, mode] : modes) {
      if (mode == ConfigMode::rebuild) request.approve_rebuild.push_back(agent);
    }
    auto preview = service.preview(PreviewRequest{agents, request.catalog_token,
                                                  request.model_config, std::move(modes),
                                                  request.api_key});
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

// A clean-up as the user confirms its preview: the drift approved, and that the files it asks
// about are on the drive or volume written where `untold_approved`.
std::expected<WriteResult, OperationError> cleanup(AgentService& service, Agent agent,
                                                   bool untold_approved = false) {
  auto preview = service.cleanup_preview(agent);
  if (!preview) return std::unexpected(preview.error());
  return service.cleanup_write(
      agent, preview->revision_token,
      {preview->managed_config_drift, untold_approved && !preview->untold.empty()});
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


// A home holding exactly `files` (relative path to bytes and mode).
struct UserHome : Fixture {
  explicit UserHome(const std::map<std::string, std::pair<std::string, mode_t>>& files) {
    stdfs::remove_all(home);
    for (const auto& [rel, file] : files) {
      stdfs::create_directories((home / rel).parent_path());
      put_file(home / rel, file.first, file.second);
    }
  }
};

// What a collision says of the member it names: agent, path, file (relative to `home`), the value
// found there and the one written ("-" for none), or why neither is shown.
std::string shown(const ManagedCollision& c, const stdfs::path& home) {
  std::string out = std::string(agent_id(c.agent)) + " " + c.path + " " +
                    stdfs::path(c.file).lexically_relative(home).string();
  if (!c.hidden.empty()) return out + " " + c.hidden;
  const auto value = [](const std::optional<json::Value>& v) { return v ? json::write(*v) : "-"; };
  return out + " " + value(c.found) + " -> " + value(c.written);
}

std::vector<std::string> collision_paths(const Preview& preview, Agent agent) {
  std::vector<std::string> out;
  for (const ManagedCollision& c : preview.managed_collisions) {
    if (c.agent == agent) out.push_back(c.path);
  }
  return out;
}

// The user's own values at members the write takes over: the preview names each of them, and the
// clean-up gives each back, with the files' modes from before, its preview naming them as given
// back; a member the user changed after the write stays as the user set it. Replaced values live
// in the private state file only.
TEST(AgentServiceUserValues, ThePreviewNamesTakenValuesAndTheCleanUpGivesThemBack) {
  const std::string toml =
      "cli_auth_credentials_store = \"keyring\"\nmodel = \"o3\"\nmodel_provider = \"openai\"\n";
  const std::map<std::string, std::pair<std::string, mode_t>> files = {
      {".claude/settings.json", {R"({"env":{"ANTHROPIC_MODEL":"users-model"},"theme":"dark"})" "\n", 0644}},
      {".codex/config.toml", {toml, 0644}},
      {".codex/auth.json", {R"({"OPENAI_API_KEY":"users-own-codex-key"})" "\n", 0600}},
      {".config/opencode/opencode.json", {R"({"model":"openai/gpt-4o"})" "\n", 0644}},
  };
  for (const bool edited_after : {false, true}) {
    SCOPED_TRACE(edited_after ? "members edited after the write" : "members as written");
    UserHome f(files);
    AgentService service = f.service();
    Preview preview;
    WriteRequest request = Fixture::previewed(service, kAll, &preview);
    EXPECT_EQ(collision_paths(preview, Agent::claude), std::vector<std::string>{"/env/ANTHROPIC_MODEL"});
    // The credential store is one of the switches the write turns off, named after the rest.
    EXPECT_EQ(collision_paths(preview, Agent::codex),
              (std::vector<std::string>{"model", "model_provider", "/OPENAI_API_KEY",
                                        "cli_auth_credentials_store"}));
    EXPECT_EQ(collision_paths(preview, Agent::opencode),
              (std::vector<std::string>{"/provider/quorlane", "/model"}));
    EXPECT_TRUE(preview.managed_config_drift);
    ASSERT_TRUE(write_chain(service, request));
    EXPECT_EQ(file_mode(f.home / ".claude/settings.json"), 0600u);
    // The user's key is kept for the clean-up in the private state file, nowhere else of ours.
    EXPECT_EQ(file_mode(f.state / kSidecarFileName), 0600u);
    EXPECT_EQ(file_mode(f.state), 0700u);

    if (edited_after) {
      put_file(f.home / ".codex/config.toml",
               "cli_auth_credentials_store = \"file\"\nmodel = \"users-later\"\n"
               "model_provider = \"quorlane\"\n" +
                   file_text(f.home / ".codex/config.toml").substr(
                       file_text(f.home / ".codex/config.toml").find("\n[")),
               0644);
    }
    const std::map<Agent, std::vector<std::string>> given_back = {
        {Agent::claude, {"env.ANTHROPIC_MODEL"}},
        {Agent::codex,
         edited_after ? std::vector<std::string>{"auth.OPENAI_API_KEY", "cli_auth_credentials_store",
                                                 "model_provider"}
                      : std::vector<std::string>{"auth.OPENAI_API_KEY", "cli_auth_credentials_store",
                                                 "model", "model_provider"}},
        {Agent::opencode, {"model"}},
    };
    for (Agent agent : kAll) {
      auto shown = service.cleanup_preview(agent);
      ASSERT_TRUE(shown) << agent_id(agent) << ": " << shown.error().debug_string();
      EXPECT_EQ(shown->given_back, given_back.at(agent)) << agent_id(agent);
      auto cleaned = cleanup(service, agent);
      ASSERT_TRUE(cleaned) << agent_id(agent) << ": " << cleaned.error().debug_string();
    }
    EXPECT_EQ(file_text(f.home / ".claude/settings.json"),
              R"({"env":{"ANTHROPIC_MODEL":"users-model"},"theme":"dark"})" "\n");
    EXPECT_EQ(file_mode(f.home / ".claude/settings.json"), 0644u);
    EXPECT_EQ(file_text(f.home / ".codex/auth.json"), R"({"OPENAI_API_KEY":"users-own-codex-key"})" "\n");
    EXPECT_EQ(file_mode(f.home / ".codex/auth.json"), 0600u);
    EXPECT_EQ(file_text(f.home / ".config/opencode/opencode.json"), R"({"model":"openai/gpt-4o"})" "\n");
    EXPECT_EQ(file_mode(f.home / ".config/opencode/opencode.json"), 0644u);
    // A member the user changed after the write is the user's: it stays, and only the other
    // comes back.
    EXPECT_EQ(file_text(f.home / ".codex/config.toml"),
              edited_after ? "cli_auth_credentials_store = \"keyring\"\nmodel = \"users-later\"\n"
                             "model_provider = \"openai\"\n"
                           : toml);
  }
}

// A value the write takes over comes back as it was whatever it is: JSON null (with the real
// Claude Code a null in "env" overrides the variable the shell exports, so a null switch kept the
// shell's switch off), an array, an object, a number that is no integer; in Codex's TOML a table
// and an array too. A repeat write carries each for the clean-up.
TEST(AgentServiceUserValues, EveryKindOfValueTheWriteTakesOverComesBackAsItWas) {
  const Tree files = {
      {".claude/settings.json",
       {R"({"env":{"ANTHROPIC_DEFAULT_HAIKU_MODEL":{"id":"h","tier":[1,2.5]},)"
        R"("ANTHROPIC_MODEL":["users-model",null],"CLAUDE_CODE_USE_FOUNDRY":null}})" "\n",
        0644}},
      {".codex/config.toml",
       {"model = [\"o3\", 2.5]\n\n[model_provider]\nname = \"mine\"\n", 0644}},
      {".codex/auth.json", {R"({"OPENAI_API_KEY":"users-own-codex-key"})" "\n", 0600}},
      {".config/opencode/opencode.json", {R"({"model":null})" "\n", 0644}},
  };
  for (const int writes : {1, 2}) {
    SCOPED_TRACE(std::to_string(writes) + " write(s)");
    UserHome f(files);
    AgentService service = f.service();
    for (int write = 0; write < writes; ++write) {
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, kAll)));
    }
    const auto settings = decode_object(file_text(f.home / ".claude/settings.json"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings->find("env")->find("CLAUDE_CODE_USE_FOUNDRY"), json::Value("0"));
    for (Agent agent : kAll) {
      auto cleaned = cleanup(service, agent);
      ASSERT_TRUE(cleaned) << agent_id(agent) << ": " << cleaned.error().debug_string();
    }
    for (const char* rel : {".claude/settings.json", ".config/opencode/opencode.json",
                            ".codex/auth.json"}) {
      EXPECT_EQ(file_text(f.home / rel), files.at(rel).first) << rel;
    }
    EXPECT_EQ(decode_toml(file_text(f.home / ".codex/config.toml")),
              decode_toml(files.at(".codex/config.toml").first));
  }
}

// A value the write takes over comes back as its own text, whatever its type: in Codex's TOML a
// date-time of each kind and spelling, NaN and the infinities with and without a sign, a float
// written with a point or an exponent, an integer as written, an array of such; in Claude Code's
// and opencode's JSON a number beyond 64 bits, or written with a point or an exponent. A repeat
// write carries each for the clean-up.
TEST(AgentServiceUserValues, EveryValueTheWriteTakesOverComesBackAsItsOwnText) {
  struct Row {
    Agent agent;
    std::string file;  // relative to the home
    std::string text;  // the user's file, the value at a member the write takes over
  };
  std::vector<Row> rows;
  for (const char* value :
       {"1979-05-27T07:32:00Z", "1979-05-27T00:32:00.999999-07:00", "1979-05-27 07:32:00Z",
        "1979-05-27T07:32:00", "1979-05-27", "07:32:00", "00:32:00.5", "nan", "+nan", "-nan",
        "inf", "+inf", "-inf", "1.0", "1e3", "6.626E-34", "-0.0", "9223372036854775807",
        "-9223372036854775808", "0xDEADBEEF", "1_000", "[1.0, 1979-05-27, nan, -inf]"}) {
    rows.push_back({Agent::codex, ".codex/config.toml", "model = " + std::string(value) + "\n"});
  }
  for (const char* value : {"12345678901234567890", "123456789012345678901234567890", "1.0",
                            "1e2", "-0", "1.50", "[1.0,2E+10]", R"({"a":1.0,"b":"c"})"}) {
    rows.push_back({Agent::claude, ".claude/settings.json",
                    R"({"env":{"ANTHROPIC_MODEL":)" + std::string(value) + "}}\n"});
  }
  for (const char* value : {"12345678901234567890", "1e2"}) {
    rows.push_back({Agent::opencode, ".config/opencode/opencode.json",
                    R"({"model":)" + std::string(value) + "}\n"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    for (const int writes : {1, 2}) {
      SCOPED_TRACE(std::to_string(writes) + " write(s)");
      Tree files = {{row.file, {row.text, 0644}}};
      if (row.agent == Agent::codex) files[".codex/auth.json"] = {"{}\n", 0600};
      UserHome f(files);
      AgentService service = f.service();
      for (int write = 0; write < writes; ++write) {
        const auto written = write_chain(service, Fixture::previewed(service, {row.agent}));
        ASSERT_TRUE(written) << written.error().debug_string();
      }
      EXPECT_NE(file_text(f.home / row.file), row.text);
      auto cleaned = cleanup(service, row.agent);
      ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
      EXPECT_EQ(file_text(f.home / row.file), row.text);
    }
  }
  // A later write that no longer sets the member puts the value back as written too; from then on
  // it is one of the user's values like any other, which a rewrite of config.toml keeps as the
  // same value.
  for (const char* value : {"1e3", "+inf", "1979-05-27 07:32:00Z"}) {
    SCOPED_TRACE(value);
    const std::string users = "model_reasoning_effort = " + std::string(value) + "\n";
    UserHome f({{".codex/config.toml", {users, 0644}}, {".codex/auth.json", {"{}\n", 0600}}});
    AgentService service = f.service();
    for (const char* section : {R"({"model":"gpt-5","reasoning_effort":"high"})",
                                R"({"model":"gpt-5"})"}) {
      const auto written = write_chain(
          service, Fixture::previewed(service, {Agent::codex}, nullptr, {},
                                      R"({"version":1,"codex":)" + std::string(section) + "}"));
      ASSERT_TRUE(written) << written.error().debug_string();
    }
    EXPECT_NE(file_text(f.home / ".codex/config.toml").find(users), std::string::npos)
        << file_text(f.home / ".codex/config.toml");
    ASSERT_TRUE(cleanup(service, Agent::codex));
    EXPECT_EQ(decode_toml(file_text(f.home / ".codex/config.toml")), decode_toml(users));
  }
}

// A repeat write after the user changed, in each agent's files, what the last write set: the
// preview names, for the drift approval, each member the write overwrites, in its file, with the
// user's value now and the one written: a model, a member the user emptied (none), another model
// of this system's provider picked in opencode's file (the user's once set, though it names the
// provider), a provider entry edited (named whole, its settings not shown). A key, the user's own
// put in place of the one written, is said to be one and never shown.
TEST(AgentServiceUserValues, TheApprovalNamesEachMemberItOverwritesWithBothValues) {
  UserHome f({{".claude/.keep", {"", 0644}}});
  AgentService service = f.service();
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, kAll)));
  const auto change_json = [&](const std::string& rel, const std::function<void(json::Value&)>& edit) {
    auto document = decode_object(file_text(f.home / rel));
    ASSERT_TRUE(document) << rel;
    json::Value root = std::move(*document);
    edit(root);
    put_file(f.home / rel, json::write(root) + "\n", 0600);
  };
  change_json(".claude/settings.json", [](json::Value& root) {
    json::Value& env = *root.find("env");
    env.set("ANTHROPIC_MODEL", json::Value("users-model"));
    env.set("ANTHROPIC_AUTH_TOKEN", json::Value("users-own-anthropic-token"));
    env.erase("ANTHROPIC_DEFAULT_HAIKU_MODEL");
  });
  change_json(".codex/auth.json", [](json::Value& root) {
    root.set("OPENAI_API_KEY", json::Value("users-own-codex-key"));
  });
  change_json(".config/opencode/opencode.json", [](json::Value& root) {
    root.set("model", json::Value("quorlane/gpt-5-mini"));
    root.find("provider")->find("quorlane")->set("name", json::Value("Mine"));
  });
  std::string toml = file_text(f.home / ".codex/config.toml");
  ASSERT_NE(toml.find("model = \"gpt-5\""), std::string::npos) << toml;
  toml.replace(toml.find("model = \"gpt-5\""), 15, "model = \"users-later\"");
  put_file(f.home / ".codex/config.toml", toml, 0644);

  Preview preview;
  WriteRequest request = Fixture::previewed(service, kAll, &preview);
  std::vector<std::string> named;
  for (const ManagedCollision& c : preview.managed_collisions) {
    EXPECT_EQ(c.type, "fixed_managed_path") << c.path;
    named.push_back(shown(c, f.home));
    const std::string json = json::write(to_json(c));
    for (const std::string_view key : std::to_array<std::string_view>(
             {"users-own-anthropic-token", "users-own-codex-key", kApiKey})) {
      EXPECT_EQ(json.find(key), std::string::npos) << json;
    }
  }
  std::ranges::sort(named);
  EXPECT_EQ(named, (std::vector<std::string>{
                       "claude /env/ANTHROPIC_AUTH_TOKEN .claude/settings.json key",
                       R"(claude /env/ANTHROPIC_DEFAULT_HAIKU_MODEL .claude/settings.json - -> "claude-haiku-4-5")",
                       R"(claude /env/ANTHROPIC_MODEL .claude/settings.json "users-model" -> "claude-sonnet-4-5")",
                       "codex /OPENAI_API_KEY .codex/auth.json key",
                       R"(codex model .codex/config.toml "users-later" -> "gpt-5")",
                       R"(opencode /model .config/opencode/opencode.json "quorlane/gpt-5-mini" -> "quorlane/gpt-5")",
                       "opencode /provider/quorlane .config/opencode/opencode.json settings",
                   }));
  EXPECT_EQ(preview.drifted_agents, kAll);
  ASSERT_TRUE(write_chain(service, request));
}

// Files the user had before the write stay when the clean-up empties them, with their modes.
TEST(AgentServiceUserValues, TheCleanUpKeepsFilesTheUserHadBefore) {
  UserHome f({
      {".claude/settings.json", {R"({"env":{}})" "\n", 0644}},
      {".codex/config.toml", {"", 0640}},
      {".codex/auth.json", {"{}\n", 0600}},
      {".config/opencode/opencode.json", {"{}\n", 0644}},
  });
  AgentService service = f.service();
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, kAll)));
  for (Agent agent : kAll) {
    auto cleaned = cleanup(service, agent);
    ASSERT_TRUE(cleaned) << agent_id(agent) << ": " << cleaned.error().debug_string();
  }
  const Tree expected = {
      {".claude/settings.json", {"{}\n", 0644}},
      {".codex/config.toml", {"", 0640}},
      {".codex/auth.json", {"{}\n", 0600}},
      {".config/opencode/opencode.json", {"{}\n", 0644}},
  };
  Tree now = tree(f.home);
  std::erase_if(now, [](const auto& entry) { return entry.first.find(".bak-") != std::string::npos; });
  EXPECT_EQ(now, expected);

  // A file the write created still goes with the clean-up.
  UserHome fresh({{".claude/.keep", {"", 0644}}});
  AgentService other = fresh.service();
  ASSERT_TRUE(write_chain(other, Fixture::previewed(other, {Agent::claude})));
  ASSERT_TRUE(cleanup(other, Agent::claude));
  EXPECT_FALSE(stdfs::exists(fresh.home / ".claude/settings.json"));
}

// Every file of the home but the backups, bytes and modes.
Tree home_files(const stdfs::path& home) {
  Tree now = tree(home);
  std::erase_if(now, [](const auto& entry) { return entry.first.find(".bak-") != std::string::npos; });
  return now;
}

// After the last-applied state is lost, what the agents' files hold of this system's own (the
// router's address, the key, the provider "quorlane", the values the write sets again) is still
// this system's: the next write's preview names what it replaces without a record to tell (every
// Claude Code member, opencode's provider, Codex's key, which the preview has no key to compare
// with), the write records none of it as a value to give back, and the clean-up takes all of it
// out, leaving no model that names a provider the clean-up removed.
TEST(AgentServiceUserValues, OurOwnValuesStayOursAfterTheStateIsLost) {
  const std::pair<const char*, std::function<void(Fixture&)>> losses[] = {
      {"the state directory removed", [](Fixture& f) { stdfs::remove_all(f.state); }},
      // The state is then set aside as unverifiable.
      {"the signing key removed", [](Fixture& f) { stdfs::remove(f.state / kSigningKeyFileName); }},
  };
  for (const auto& [name, lose] : losses) {
    SCOPED_TRACE(name);
    Fixture f;
    {
      AgentService service = f.service();
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, kAll)));
    }
    lose(f);
    AgentService service = f.service();
    Preview preview;
    WriteRequest request = Fixture::previewed(service, kAll, &preview);
    EXPECT_EQ(collision_paths(preview, Agent::claude),
              (std::vector<std::string>{
                  "/env/ANTHROPIC_BASE_URL", "/env/ANTHROPIC_AUTH_TOKEN", "/env/ANTHROPIC_MODEL",
                  "/env/ANTHROPIC_CUSTOM_MODEL_OPTION", "/env/ANTHROPIC_DEFAULT_HAIKU_MODEL",
                  "/env/ANTHROPIC_DEFAULT_SONNET_MODEL", "/env/ANTHROPIC_DEFAULT_OPUS_MODEL",
                  "/env/ENABLE_TOOL_SEARCH", "/env/DISABLE_AUTOUPDATER"}));
    EXPECT_EQ(collision_paths(preview, Agent::opencode),
              std::vector<std::string>{"/provider/quorlane"});
    EXPECT_EQ(collision_paths(preview, Agent::codex), std::vector<std::string>{"/OPENAI_API_KEY"});
    EXPECT_TRUE(preview.managed_config_drift);
    auto written = write_chain(service, request);
    ASSERT_TRUE(written) << written.error().debug_string();
    for (Agent agent : kAll) {
      auto cleaned = cleanup(service, agent);
      ASSERT_TRUE(cleaned) << agent_id(agent) << ": " << cleaned.error().debug_string();
    }
    for (const auto& [rel, file] : home_files(f.home)) {
      for (std::string_view ours : {kApiKey, std::string_view("quorlane"),
                                    std::string_view("127.0.0.1:19099"),
                                    std::string_view("ANTHROPIC_"), std::string_view("gpt-5")}) {
        EXPECT_EQ(file.first.find(ours), std::string::npos) << rel << " keeps " << ours;
      }
    }
    // The user's own members stay.
    EXPECT_NE(file_text(f.home / ".claude/settings.json").find("users-own-claude-key"),
              std::string::npos);
    EXPECT_NE(file_text(f.home / ".codex/config.toml").find("[profiles.mine]"), std::string::npos);
  }
}

// The value a write takes over is the one in the file at that write: after the user replaced the
// values an earlier write took, the next write's preview names the new ones, and the clean-up
// gives those back, not the older ones (which may be a revoked key). A member the user left as
// the earlier write put it keeps that write's record; Codex's login mode beside the user's new
// key goes with that key (as the clean-up keeps the two together).
TEST(AgentServiceUserValues, TheCleanUpGivesBackTheValuesTheLastWriteTook) {
  UserHome f({
      {".codex/config.toml", {"model = \"users-first-model\"\nmodel_provider = \"openai\"\n", 0644}},
      {".codex/auth.json", {R"({"OPENAI_API_KEY":"users-first-key"})" "\n", 0600}},
  });
  AgentService service = f.service();
  const std::vector<Agent> codex = {Agent::codex};
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, codex)));

  const stdfs::path config = f.home / ".codex/config.toml";
  const stdfs::path auth = f.home / ".codex/auth.json";
  std::string text = file_text(config);
  const std::string written_model = "model = \"gpt-5\"";
  ASSERT_NE(text.find(written_model), std::string::npos) << text;
  text.replace(text.find(written_model), written_model.size(), "model = \"users-second-model\"");
  put_file(config, text, 0644);
  text = file_text(auth);
  text.replace(text.find(kApiKey), kApiKey.size(), "users-second-key");
  put_file(auth, text, 0600);

  Preview preview;
  WriteRequest request = Fixture::previewed(service, codex, &preview);
  EXPECT_EQ(collision_paths(preview, Agent::codex),
            (std::vector<std::string>{"model", "/OPENAI_API_KEY"}));
  EXPECT_TRUE(preview.managed_config_drift);
  ASSERT_TRUE(write_chain(service, request));
  ASSERT_TRUE(cleanup(service, Agent::codex));
  EXPECT_EQ(file_text(config), "model = \"users-second-model\"\nmodel_provider = \"openai\"\n");
  EXPECT_EQ(file_text(auth), R"({"OPENAI_API_KEY":"users-second-key","auth_mode":"apikey"})" "\n");
}

// The text with the first occurrence of `from` replaced by `to`; `from` must be there.
std::string edited(const std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << text;
  if (at == std::string::npos) return text;
  return text.substr(0, at) + std::string(to) + text.substr(at + from.size());
}

// One change the user makes to a file of the home between two writes.
struct Edit {
  std::string rel;  // the file, relative to the home
  std::string from;
  std::string to;
};

void apply(const Fixture& f, const Edit& edit) {
  const stdfs::path path = f.home / edit.rel;
  put_file(path, edited(file_text(path), edit.from, edit.to), file_mode(path));
}

// The API key this system writes is its own wherever it stands: after a lost state and a change
// of the routing beside it, the write does not take the key for the user's, and no clean-up puts
// it back, while the user's new routing comes back.
TEST(AgentServiceUserValues, OurKeyNeverComesBackWhateverTheRoutingBesideIt) {
  struct Case {
    const char* name;
    Agent agent;
    Edit routing;
  };
  const Case cases[] = {
      {"Claude Code pointed at a proxy of the user's", Agent::claude,
       {".claude/settings.json", "http://127.0.0.1:19099", "http://127.0.0.1:8080"}},
      {"Codex selecting the provider openai", Agent::codex,
       {".codex/config.toml", "model_provider = \"quorlane\"", "model_provider = \"openai\""}},
      {"opencode choosing a model of another provider", Agent::opencode,
       {".config/opencode/opencode.json", "\"quorlane/gpt-5\"", "\"openai/gpt-4o\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    {
      AgentService service = f.service();
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {c.agent})));
    }
    stdfs::remove_all(f.state);
    apply(f, c.routing);
    AgentService service = f.service();
    auto written = write_chain(service, Fixture::previewed(service, {c.agent}));
    ASSERT_TRUE(written) << written.error().debug_string();
    auto cleaned = cleanup(service, c.agent);
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    for (const auto& [rel, file] : home_files(f.home)) {
      EXPECT_EQ(file.first.find(kApiKey), std::string::npos) << rel << " keeps the key";
    }
    EXPECT_NE(file_text(f.home / c.routing.rel).find(c.routing.to), std::string::npos)
        << file_text(f.home / c.routing.rel);
  }
}

// Without a record, a value at a member the write takes over is this system's only when it is
// one this system writes; the user's own values beside the router's address, model names
// included, are named by the preview, recorded by the write and given back by the clean-up.
TEST(AgentServiceUserValues, WithoutARecordTheUsersValuesBesideOurRouterComeBack) {
  struct Case {
    const char* name;
    Agent agent;
    Tree home;                  // the user's files; empty: those of `Fixture`
    std::optional<Edit> after;  // made after a first write whose state is then lost
    std::string named;          // a collision of the preview
    std::string rel;            // the file the clean-up leaves as `expected`
    std::string expected;
  };
  const Case cases[] = {
      {"the user's Opus model after a lost state", Agent::claude, {},
       Edit{".claude/settings.json", "\"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"claude-sonnet-4-5\"",
            "\"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"users-opus\""},
       "/env/ANTHROPIC_DEFAULT_OPUS_MODEL", ".claude/settings.json",
       R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"users-opus",)"
       R"("MY_TOOL_TOKEN":"users-own-claude-key"},"theme":"dark"})" "\n"},
      {"the user's own settings pointing at the router, no state ever", Agent::claude,
       {{".claude/settings.json",
         {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099",)"
          R"("ANTHROPIC_MODEL":"users-model"}})" "\n",
          0644}}},
       std::nullopt, "/env/ANTHROPIC_MODEL", ".claude/settings.json",
       R"({"env":{"ANTHROPIC_MODEL":"users-model"}})" "\n"},
      {"the user's Codex model beside the provider quorlane after a lost state", Agent::codex, {},
       Edit{".codex/config.toml", "model = \"gpt-5\"", "model = \"users-codex-model\""}, "model",
       ".codex/config.toml", "model = \"users-codex-model\"\n\n[profiles.mine]\nmodel = \"o3\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f(c.home.empty() ? kUserFiles : c.home);
    if (c.after) {
      {
        AgentService service = f.service();
        ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {c.agent})));
      }
      stdfs::remove_all(f.state);
      apply(f, *c.after);
    }
    AgentService service = f.service();
    Preview preview;
    WriteRequest request = Fixture::previewed(service, {c.agent}, &preview);
    const std::vector<std::string> named = collision_paths(preview, c.agent);
    EXPECT_NE(std::ranges::find(named, c.named), named.end());
    auto written = write_chain(service, request);
    ASSERT_TRUE(written) << written.error().debug_string();
    ASSERT_TRUE(cleanup(service, c.agent));
    EXPECT_EQ(file_text(f.home / c.rel), c.expected);
  }
}

// Our router's address in the user's settings is ours however it is spelled there (one
// comparison, `same_address`): after the user spelled it otherwise, the next write names nothing
// and asks nothing, and the clean-up, right away or after that write, takes it out and gives back
// the user's gateway beside the user's token, which is never left pointed at us. Settings of the
// user's own that point at the router in another spelling, with no record of a write, are taken
// the same way: the clean-up gives back the token alone.
TEST(AgentServiceUserValues, OurRouterIsOursHoweverItIsSpelled) {
  const std::string settings = ".claude/settings.json";
  const auto with_router = [](std::string_view address) {
    return R"({"env":{"ANTHROPIC_AUTH_TOKEN":"users-gateway-token","ANTHROPIC_BASE_URL":")" +
           std::string(address) + R"("},"theme":"dark"})" "\n";
  };
  const std::string gateway = with_router("https://gateway.example");
  const std::string token_alone =
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"users-gateway-token"},"theme":"dark"})";
  enum class Road { cleaned_up, written_again, never_recorded };
  const std::pair<Road, const char*> roads[] = {
      {Road::cleaned_up, "respelled, then cleaned up"},
      {Road::written_again, "respelled, written again, then cleaned up"},
      {Road::never_recorded, "the user's own settings, written, then cleaned up"},
  };
  for (const std::string_view spelled :
       {"http://127.0.0.1:19099/", "HTTP://127.0.0.1:19099", "Http://127.0.0.1:019099//"}) {
    for (const auto& [road, name] : roads) {
      SCOPED_TRACE(std::string(spelled) + ": " + name);
      const std::string users = road == Road::never_recorded ? with_router(spelled) : gateway;
      UserHome f(Tree{{settings, {users, 0644}}});
      AgentService service = f.service();
      if (road != Road::never_recorded) {
        ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::claude})));
        apply(f, {settings, "\"http://127.0.0.1:19099\"", "\"" + std::string(spelled) + "\""});
      }
      if (road != Road::cleaned_up) {
        Preview preview;
        WriteRequest request = Fixture::previewed(service, {Agent::claude}, &preview);
        if (road == Road::written_again) {
          EXPECT_EQ(collision_paths(preview, Agent::claude), std::vector<std::string>{});
          EXPECT_FALSE(preview.managed_config_drift);
        }
        auto written = write_chain(service, request);
        ASSERT_TRUE(written) << written.error().debug_string();
      }
      auto cleaned = cleanup(service, Agent::claude);
      ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
      const std::string now = file_text(f.home / settings);
      EXPECT_EQ(decode_object(now),
                decode_object(road == Road::never_recorded ? token_alone : gateway))
          << now;
      EXPECT_EQ(now.find("127.0.0.1"), std::string::npos) << now;
    }
  }
}

// A repeat write after the user changed only settings of their own, which the write leaves as the
// user set them (opencode's first screen moving its theme out of its file, a table added to
// Codex's config.toml): every file is shown unchanged, no approval is asked, and the write goes
// through without one, changing nothing.
TEST(AgentServiceUserValues, ARepeatWriteAsksNothingWhereItOverwritesNothing) {
  struct Case {
    const char* name;
    Agent agent;
    Tree home;
    std::function<void(const stdfs::path&)> change;
  };
  const Case cases[] = {
      {"opencode's theme moved out", Agent::opencode,
       {{".config/opencode/opencode.json", {R"({"theme":"dark"})" "\n", 0644}}},
       [](const stdfs::path& home) {
         const stdfs::path file = home / ".config/opencode/opencode.json";
         auto document = decode_object(file_text(file));
         ASSERT_TRUE(document);
         document->erase("theme");
         put_file(file, marshal_secret_json(std::move(*document))->view(), file_mode(file));
       }},
      {"a table added to Codex's config.toml", Agent::codex,
       {{".codex/config.toml", {"approval_policy = \"never\"\n", 0644}},
        {".codex/auth.json", {"{}\n", 0600}}},
       [](const stdfs::path& home) {
         const stdfs::path file = home / ".codex/config.toml";
         put_file(file, file_text(file) + "\n[tui]\nnotifications = true\n", file_mode(file));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f(c.home);
    AgentService service = f.service();
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {c.agent})));
    c.change(f.home);
    const Tree changed = home_files(f.home);
    Preview preview;
    WriteRequest request = Fixture::previewed(service, {c.agent}, &preview);
    EXPECT_FALSE(preview.managed_config_drift);
    EXPECT_TRUE(preview.drifted_agents.empty());
    ASSERT_EQ(preview.agents.size(), 1u);
    for (const FilePreview& file : preview.agents[0].files) {
      EXPECT_EQ(file.operation, Operation::unchanged) << file.path;
    }
    EXPECT_FALSE(request.approve_managed_overwrite);
    auto written = write_chain(service, request);
    ASSERT_TRUE(written) << written.error().debug_string();
    Tree now = home_files(f.home);
    EXPECT_EQ(now, changed);
  }
}

// A member an earlier write owned that no longer holds what that write put there holds the
// user's newer value, also where that write found the member empty: the next write names it and
// the clean-up gives it back.
TEST(AgentServiceUserValues, TheUsersValueAtAMemberTheFirstWriteFoundEmptyComesBack) {
  struct Case {
    const char* name;
    Agent agent;
    Tree home;
    Edit after;
    std::string named;
    std::string expected;  // the file of `after` once cleaned up
  };
  const Case cases[] = {
      {"Claude Code's model", Agent::claude,
       {{".claude/settings.json", {R"({"theme":"dark"})" "\n", 0644}}},
       {".claude/settings.json", "\"ANTHROPIC_MODEL\": \"claude-sonnet-4-5\"",
        "\"ANTHROPIC_MODEL\": \"users-new-model\""},
       "/env/ANTHROPIC_MODEL",
       R"({"env":{"ANTHROPIC_MODEL":"users-new-model"},"theme":"dark"})" "\n"},
      {"Codex's model", Agent::codex,
       {{".codex/config.toml", {"[profiles.mine]\nmodel = \"o3\"\n", 0644}},
        {".codex/auth.json", {"{}\n", 0600}}},
       {".codex/config.toml", "model = \"gpt-5\"", "model = \"users-new-model\""}, "model",
       "model = \"users-new-model\"\n\n[profiles.mine]\nmodel = \"o3\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f(c.home);
    AgentService service = f.service();
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {c.agent})));
    apply(f, c.after);
    Preview preview;
    WriteRequest request = Fixture::previewed(service, {c.agent}, &preview);
    EXPECT_EQ(collision_paths(preview, c.agent), std::vector<std::string>{c.named});
    EXPECT_TRUE(preview.managed_config_drift);
    ASSERT_TRUE(write_chain(service, request));
    ASSERT_TRUE(cleanup(service, c.agent));
    EXPECT_EQ(file_text(f.home / c.after.rel), c.expected);
  }
}

// Claude Code's display names are owned whether or not a write sets them, so a write whose role
// has no name removes the one in the file. One of the user's is theirs like any other value the
// write takes: recorded, carried by the next writes while the member holds what the last one left
// there (a name or none) and given back by the clean-up. A name an earlier write of this system
// set is removed and not given back.
TEST(AgentServiceUserValues, TheUsersDisplayNamesAWriteRemovesComeBack) {
  constexpr std::string_view kUnnamed =
      R"({"primary":{"model":"claude-sonnet-4-5"},"haiku":{"model":"claude-haiku-4-5"},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}})";
  constexpr std::string_view kOpusNamed =
      R"({"primary":{"model":"claude-sonnet-4-5"},"haiku":{"model":"claude-haiku-4-5"},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"model":"claude-sonnet-4-5","name":"Our Opus"}})";
  constexpr std::string_view kOpusName = "\"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"claude-sonnet-4-5\"";
  const std::string users_opus =
      R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL_NAME":"users-opus-name"},"theme":"dark"})" "\n";
  const std::string theme = R"({"theme":"dark"})" "\n";
  struct Case {
    const char* name;
    std::string before;                   // settings.json before the first write
    std::vector<std::string_view> writes;  // the Claude Code section of each write
    std::optional<Edit> between;          // the user's change before the last write
    std::vector<std::string> named;       // the last preview's collisions
    std::string expected;                 // settings.json once cleaned up
  };
  const Case cases[] = {
      {"the user's Opus name, Opus without a name", users_opus, {kUnnamed}, std::nullopt,
       {"/env/ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"}, users_opus},
      {"the user's name of the primary option",
       R"({"env":{"ANTHROPIC_CUSTOM_MODEL_OPTION_NAME":"users-option-name"}})" "\n", {kUnnamed},
       std::nullopt, {"/env/ANTHROPIC_CUSTOM_MODEL_OPTION_NAME"},
       R"({"env":{"ANTHROPIC_CUSTOM_MODEL_OPTION_NAME":"users-option-name"}})" "\n"},
      {"a second write leaving the name empty again", users_opus, {kUnnamed, kUnnamed},
       std::nullopt, {}, users_opus},
      {"a write naming Opus, then one without", users_opus, {kOpusNamed, kUnnamed}, std::nullopt,
       {}, users_opus},
      {"a write without, then one naming Opus", users_opus, {kUnnamed, kOpusNamed}, std::nullopt,
       {}, users_opus},
      {"the user's name set after a write that left it empty", theme, {kUnnamed, kUnnamed},
       Edit{".claude/settings.json", std::string(kOpusName),
            std::string(kOpusName) + ", \"ANTHROPIC_DEFAULT_OPUS_MODEL_NAME\": \"users-opus-name\""},
       {"/env/ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"},
       R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL_NAME":"users-opus-name"},"theme":"dark"})" "\n"},
      {"the user's name set after a write that named Opus", theme, {kOpusNamed, kUnnamed},
       Edit{".claude/settings.json", "\"Our Opus\"", "\"users-opus-name\""},
       {"/env/ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"},
       R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL_NAME":"users-opus-name"},"theme":"dark"})" "\n"},
      {"our own earlier name", theme, {kOpusNamed, kUnnamed}, std::nullopt, {}, theme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f({{".claude/settings.json", {c.before, 0644}}});
    AgentService service = f.service();
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      const bool last = i + 1 == c.writes.size();
      if (last && c.between) apply(f, *c.between);
      Preview preview;
      WriteRequest request =
          Fixture::previewed(service, {Agent::claude}, &preview, {},
                             R"({"version":1,"claude":)" + std::string(c.writes[i]) + "}");
      if (last) {
        EXPECT_EQ(collision_paths(preview, Agent::claude), c.named);
      }
      auto written = write_chain(service, request);
      ASSERT_TRUE(written) << written.error().debug_string();
    }
    ASSERT_TRUE(cleanup(service, Agent::claude));
    EXPECT_EQ(file_text(f.home / ".claude/settings.json"), c.expected);
  }
}

// The members a preview names as given back to the user.
std::vector<std::string> restored_paths(const Preview& preview, Agent agent) {
  std::vector<std::string> out;
  for (const ManagedCollision& c : preview.managed_collisions) {
    if (c.agent == agent && c.action == "restore") out.push_back(c.path);
  }
  return out;
}

// A member an earlier write set and a later one no longer sets (the configuration dropped it) is
// the user's again. Where it still holds what the earlier write left there, the later write puts
// back the user's value that write had taken, and its preview names it; a value the user set there
// since stays as it is; the clean-up keeps either. Where the later write still sets the member,
// the clean-up gives the value back.
TEST(AgentServiceUserValues, AMemberALaterWriteNoLongerSetsIsTheUsersAgain) {
  const std::string claude = R"({"primary":{"model":"claude-sonnet-4-5"},)"
                             R"("haiku":{"model":"claude-haiku-4-5"},)"
                             R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true})";
  struct Member {
    const char* name;
    Agent agent;
    std::string key;      // the member's name in its file
    std::string users;    // the user's value before the first write
    std::string ours;     // what the first write sets there
    std::string section;  // the agent's section of the first write; the later one has `without`
    std::string without;
  };
  const Member members[] = {
      {"Claude Code's context window", Agent::claude, "CLAUDE_CODE_MAX_CONTEXT_TOKENS", "123456",
       "200000", claude + R"(,"context_window":200000})", claude + "}"},
      {"Claude Code's output tokens", Agent::claude, "CLAUDE_CODE_MAX_OUTPUT_TOKENS", "4096",
       "8192", claude + R"(,"max_output_tokens":8192})", claude + "}"},
      {"the model of a role the configuration drops", Agent::claude,
       "ANTHROPIC_DEFAULT_FABLE_MODEL", "users-fable", "claude-haiku-4-5",
       claude + R"(,"fable":{"model":"claude-haiku-4-5"}})", claude + "}"},
      {"an extra key the configuration drops", Agent::claude,
       "ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION", "users-description", "ours",
       claude + R"(,"extra":{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":"ours"}})", claude + "}"},
      {"Codex's reasoning effort", Agent::codex, "model_reasoning_effort", "low", "high",
       R"({"model":"gpt-5","reasoning_effort":"high"})", R"({"model":"gpt-5"})"},
      {"Codex's verbosity", Agent::codex, "model_verbosity", "low", "high",
       R"({"model":"gpt-5","verbosity":"high"})", R"({"model":"gpt-5"})"},
  };
  enum class Later { drops, keeps, drops_after_the_users_change };
  for (const Member& m : members) {
    const bool is_claude = m.agent == Agent::claude;
    const std::string rel = is_claude ? ".claude/settings.json" : ".codex/config.toml";
    // The member holding `value`, as a merge writes it, and the user's whole file holding it.
    const auto merged = [&](std::string_view value) {
      return is_claude ? "\"" + m.key + "\": \"" + std::string(value) + "\""
                       : m.key + " = \"" + std::string(value) + "\"";
    };
    const auto users_file = [&](std::string_view value) {
      return is_claude ? R"({"env":{")" + m.key + R"(":")" + std::string(value) +
                             R"("},"theme":"dark"})" "\n"
                       : m.key + " = \"" + std::string(value) + "\"\n";
    };
    for (const Later later : {Later::drops, Later::keeps, Later::drops_after_the_users_change}) {
      SCOPED_TRACE(std::string(m.name) + (later == Later::drops   ? ", dropped"
                                          : later == Later::keeps ? ", still set"
                                                                  : ", dropped after the user's change"));
      Tree home = {{rel, {users_file(m.users), 0644}}};
      if (!is_claude) home[".codex/auth.json"] = {"{}\n", 0600};
      UserHome f(home);
      AgentService service = f.service();
      const std::string id(agent_id(m.agent));
      const auto config = [&](const std::string& section) {
        return R"({"version":1,")" + id + "\":" + section + "}";
      };
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {m.agent}, nullptr, {},
                                                          config(m.section))));
      ASSERT_NE(file_text(f.home / rel).find(merged(m.ours)), std::string::npos)
          << file_text(f.home / rel);
      std::string now = m.users;  // the user's value the member should end with
      if (later == Later::drops_after_the_users_change) {
        apply(f, {rel, merged(m.ours), merged("users-later")});
        now = "users-later";
      }
      Preview preview;
      WriteRequest request =
          Fixture::previewed(service, {m.agent}, &preview, {},
                             config(later == Later::keeps ? m.section : m.without));
      EXPECT_EQ(restored_paths(preview, m.agent),
                later == Later::drops
                    ? std::vector<std::string>{is_claude ? "/env/" + m.key : m.key}
                    : std::vector<std::string>{});
      auto written = write_chain(service, request);
      ASSERT_TRUE(written) << written.error().debug_string();
      if (later != Later::keeps) {
        EXPECT_NE(file_text(f.home / rel).find(merged(now)), std::string::npos)
            << file_text(f.home / rel);
      }
      auto cleaned = cleanup(service, m.agent);
      ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
      EXPECT_EQ(file_text(f.home / rel), users_file(now));
    }
  }
}

// A rebuild writes only this system's own members into a file that no longer parses, so the
// user's values an earlier write took stay recorded, at the members the rebuild sets and at those
// it no longer sets, and the clean-up gives them back.
TEST(AgentServiceUserValues, ARebuildKeepsTheUsersValuesForTheCleanUp) {
  struct Case {
    Agent agent;
    Tree home;
    std::string section;  // of the first write; the rebuild's has `without`
    std::string without;
    std::string rel;       // the file that breaks
    std::string expected;  // that file once cleaned up
  };
  const std::string claude = R"({"primary":{"model":"claude-sonnet-4-5"},)"
                             R"("haiku":{"model":"claude-haiku-4-5"},)"
                             R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true})";
  const Case cases[] = {
      {Agent::claude,
       {{".claude/settings.json",
         {R"({"env":{"ANTHROPIC_MODEL":"users-model","CLAUDE_CODE_MAX_CONTEXT_TOKENS":"123456"}})"
          "\n",
          0644}}},
       claude + R"(,"context_window":200000})", claude + "}", ".claude/settings.json",
       R"({"env":{"ANTHROPIC_MODEL":"users-model","CLAUDE_CODE_MAX_CONTEXT_TOKENS":"123456"}})"
       "\n"},
      {Agent::codex,
       {{".codex/config.toml", {"model = \"users-model\"\nmodel_verbosity = \"low\"\n", 0644}},
        {".codex/auth.json", {"{}\n", 0600}}},
       R"({"model":"gpt-5","verbosity":"high"})", R"({"model":"gpt-5"})", ".codex/config.toml",
       "model = \"users-model\"\nmodel_verbosity = \"low\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(agent_id(c.agent));
    UserHome f(c.home);
    AgentService service = f.service();
    const auto config = [&](const std::string& section) {
      return R"({"version":1,")" + std::string(agent_id(c.agent)) + "\":" + section + "}";
    };
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {c.agent}, nullptr, {},
                                                        config(c.section))));
    put_file(f.home / c.rel, "{ broken = \n", 0600);
    auto written = write_chain(service,
                               Fixture::previewed(service, {c.agent}, nullptr,
                                                  {{c.agent, ConfigMode::rebuild}}, config(c.without)));
    ASSERT_TRUE(written) << written.error().debug_string();
    auto cleaned = cleanup(service, c.agent);
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    EXPECT_EQ(file_text(f.home / c.rel), c.expected);
  }
}

// Configuration files kept as links into a dotfiles folder are written through the link: the
// files they lead to change (backed up in their own folder) and the links stay links. A link
// whose file does not exist yet gets the file. The clean-up works on those files too.

// An agent whose configuration moved after a write (its folder's variable set, or its link led
// elsewhere): the file that write wrote still holds this system's key and is the only place the
// record of the user's values taken there speaks of. A write to the new place is refused, naming
// that file, and changes nothing; the clean-up gives that file back to the user, and the write
// then goes ahead. A file the user removed since, or put elsewhere behind a link, leaves nothing
// behind.
TEST(AgentServiceUserValues, AWriteAfterTheConfigurationMovedWaitsForTheCleanUpOfTheOldFile) {
  struct Case {
    const char* name;
    Agent agent;
    std::map<std::string, std::string, std::less<>> variables;  // relative to the home
    std::function<void(const stdfs::path&)> move;               // besides the variables
    std::string old_file;  // where the first write wrote, relative to the home
    std::string user_value;
    bool old_gone = false;  // removed, or replaced by a link
    std::string now_file = {};  // the file the agent reads now, relative to the home
  };
  const auto relink = [](const stdfs::path& home) {
    stdfs::remove(home / ".claude/settings.json");
    stdfs::create_symlink(home / "dotfiles/b.json", home / ".claude/settings.json");
  };
  const auto keep_as_link = [](const stdfs::path& home) {
    stdfs::rename(home / ".claude/settings.json", home / "dotfiles/c.json");
    stdfs::create_symlink(home / "dotfiles/c.json", home / ".claude/settings.json");
  };
  const Case cases[] = {
      {"CLAUDE_CONFIG_DIR set", Agent::claude, {{"CLAUDE_CONFIG_DIR", "elsewhere"}}, {},
       ".claude/settings.json", "users-claude-model", false, "elsewhere/settings.json"},
      {"CODEX_HOME set", Agent::codex, {{"CODEX_HOME", "elsewhere"}}, {}, ".codex/config.toml",
       "users-codex-model", false, "elsewhere/config.toml"},
      {"OPENCODE_CONFIG set", Agent::opencode, {{"OPENCODE_CONFIG", "elsewhere/opencode.json"}},
       {}, ".config/opencode/opencode.json", "users/opencode-model", false,
       "elsewhere/opencode.json"},
      {"settings.json linked elsewhere", Agent::claude, {}, relink, "dotfiles/a.json",
       "users-claude-model", false, "dotfiles/b.json"},
      {"CLAUDE_CONFIG_DIR set, the old file removed", Agent::claude,
       {{"CLAUDE_CONFIG_DIR", "elsewhere"}}, {}, ".claude/settings.json", "users-claude-model",
       true},
      // The file moved into the user's dotfiles and linked back: nothing is left behind at the
      // recorded path, and the write takes the moved file for the recorded one.
      {"settings.json moved and linked back", Agent::claude, {}, keep_as_link,
       ".claude/settings.json", "users-claude-model", true},
  };
  const auto run = [&](const Case& c) {
    UserHome f({
        {".claude/settings.json", {R"({"env":{"ANTHROPIC_MODEL":"users-claude-model"}})" "\n", 0644}},
        {".codex/config.toml", {"model = \"users-codex-model\"\n", 0644}},
        {".config/opencode/opencode.json", {R"({"model":"users/opencode-model"})" "\n", 0644}},
        {"dotfiles/b.json", {R"({"theme":"light"})" "\n", 0644}},
        {"elsewhere/settings.json", {R"({"theme":"light"})" "\n", 0644}},
    });
    if (c.move && !c.old_gone) {  // settings.json kept as a link into the user's dotfiles
      stdfs::rename(f.home / ".claude/settings.json", f.home / "dotfiles/a.json");
      stdfs::create_symlink(f.home / "dotfiles/a.json", f.home / ".claude/settings.json");
    }
    const std::vector<Agent> one = {c.agent};
    {
      AgentService service = f.service();
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, one)));
    }
    const stdfs::path old_file = stdfs::canonical(f.home / c.old_file);
    if (c.move) c.move(f.home);
    if (c.old_gone && !c.move) stdfs::remove(old_file);
    std::map<std::string, std::string, std::less<>> variables;
    for (const auto& [name, rel] : c.variables) variables[name] = (f.home / rel).string();
    AgentService service = f.service(&fs::Os::system(), {}, variables);

    const std::string model_config = Fixture::config_for(one);
    const Tree before = tree(f.tmp.path());
    auto preview = service.preview(
        PreviewRequest{one, Fixture::catalog(service, one), model_config, {}});
    if (!c.old_gone) {
      ASSERT_FALSE(preview);
      EXPECT_EQ(preview.error(),
                pair_error(std::string(display_name(c.agent)) +
                               " configuration is read from another file than the last write "
                               "wrote; clean it up, then write again",
                           old_file.string(), (f.home / c.now_file).string(),
                           "same_location_as_last_write"));
      EXPECT_EQ(tree(f.tmp.path()), before);
      ASSERT_TRUE(cleanup(service, c.agent));
      const std::string given_back = file_text(old_file);
      EXPECT_NE(given_back.find(c.user_value), std::string::npos) << given_back;
      for (std::string_view ours : {kApiKey, std::string_view("quorlane"),
                                    std::string_view("127.0.0.1:19099")}) {
        EXPECT_EQ(given_back.find(ours), std::string::npos) << given_back;
      }
    }
    auto written = write_chain(service, Fixture::previewed(service, one));
    ASSERT_TRUE(written) << written.error().debug_string();
    ASSERT_TRUE(cleanup(service, c.agent));
    for (const auto& [rel, file] : home_files(f.home)) {
      EXPECT_EQ(file.first.find(kApiKey), std::string::npos) << rel;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// opencode's file written under ~/.config/opencode while XDG_CONFIG_HOME named another folder (by
// a build that did not follow the variable): opencode reads the file in that folder, which the
// detection now finds. The write there waits for the clean-up of the file under ~/.config, which
// gives that file back (or removes it, when the write had made it); then the write goes ahead,
// and its clean-up leaves every file of the home as the user had it.
TEST(AgentServiceUserValues, OpencodeWrittenBeforeXdgConfigHomeWasFollowedIsCleanedUpThereFirst) {
  const std::string users_xdg = R"({"model":"users/xdg-model","theme":"tokyonight"})" "\n";
  const std::string users_default = R"({"model":"users/opencode-model"})" "\n";
  const std::vector<Agent> opencode = {Agent::opencode};
  for (const bool file_under_dot_config : {true, false}) {
    SCOPED_TRACE(file_under_dot_config ? "a file of the user's under ~/.config too"
                                       : "no file under ~/.config before the first write");
    Tree files = {{"xdg/opencode/opencode.json", {users_xdg, 0644}}};
    if (file_under_dot_config) files[".config/opencode/opencode.json"] = {users_default, 0644};
    UserHome f(files);
    const Tree before = home_files(f.home);
    {
      AgentService service = f.service();
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, opencode)));
    }
    const stdfs::path old_file = f.home / ".config/opencode/opencode.json";
    ASSERT_NE(file_text(old_file).find(kApiKey), std::string::npos);
    EXPECT_EQ(file_text(f.home / "xdg/opencode/opencode.json"), users_xdg);

    AgentService service =
        f.service(&fs::Os::system(), {}, {{"XDG_CONFIG_HOME", (f.home / "xdg").string()}});
    auto states = service.detect();
    ASSERT_TRUE(states) << states.error().debug_string();
    EXPECT_EQ(std::ranges::find(*states, Agent::opencode, &State::agent)->path,
              (f.home / "xdg/opencode/opencode.json").string());
    const Tree written_before = tree(f.tmp.path());
    auto preview = service.preview(PreviewRequest{opencode, Fixture::catalog(service, opencode),
                                                  Fixture::config_for(opencode), {}});
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(),
              pair_error("opencode configuration is read from another file than the last write "
                         "wrote; clean it up, then write again",
                         old_file.string(), (f.home / "xdg/opencode/opencode.json").string(),
                         "same_location_as_last_write"));
    EXPECT_EQ(tree(f.tmp.path()), written_before);

    auto cleaned = cleanup(service, Agent::opencode);
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    EXPECT_EQ(home_files(f.home), before);

    auto written = write_chain(service, Fixture::previewed(service, opencode));
    ASSERT_TRUE(written) << written.error().debug_string();
    const std::string in_xdg = file_text(f.home / "xdg/opencode/opencode.json");
    EXPECT_NE(in_xdg.find(kApiKey), std::string::npos) << in_xdg;
    EXPECT_EQ(home_files(f.home).count(".config/opencode/opencode.json"),
              file_under_dot_config ? 1u : 0u);
    cleaned = cleanup(service, Agent::opencode);
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    EXPECT_EQ(home_files(f.home), before);
  }
}

// Cleans `agent` up in the home and state as they are now, with the agents' `variables`, and
// gives the agent's file `rel` as the clean-up leaves it (a home file holding the key fails);
// then puts the home and state back as they were, so the road goes on as if nothing happened.
std::string cleaned_up_aside(Fixture& f, Agent agent,
                             const std::map<std::string, std::string, std::less<>>& variables,
                             const std::string& rel) {
  const stdfs::path saved = f.tmp / "saved";
  const auto copy_tree = [](const stdfs::path& from, const stdfs::path& to) {
    stdfs::remove_all(to);
    stdfs::create_directories(to.parent_path());
    stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  };
  copy_tree(f.home, saved / "home");
  copy_tree(f.state, saved / "state");
  std::string out;
  {
    AgentService service = f.service(&fs::Os::system(), {}, variables);
    auto cleaned = cleanup(service, agent);
    EXPECT_TRUE(cleaned) << cleaned.error().debug_string();
    out = file_text(f.home / rel);
    for (const auto& [name, file] : home_files(f.home)) {
      EXPECT_EQ(file.first.find(kApiKey), std::string::npos) << name;
    }
  }
  copy_tree(saved / "home", f.home);
  copy_tree(saved / "state", f.state);
  return out;
}

// Roads of writes on which the user never touches their own value: after every write, a
// clean-up leaves the file exactly as the user had it. A value an earlier write gave back and a
// later one sets again is the user's, whatever it equals;
// a configuration moved together with its file (a folder renamed and its variable set, a file
// taken into a dotfiles package and linked back, a file moved and its folder's variable set)
// keeps what the first write took there, and a clean-up right after the move finds the file
// where it went.
TEST(AgentServiceUserValues, TheUsersValueComesBackAfterEveryWriteOfTheRoad) {
  const std::string claude = R"({"primary":{"model":"claude-sonnet-4-5"},)"
                             R"("haiku":{"model":"claude-haiku-4-5"},)"
                             R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true})";
  const auto claude_with = [&](std::string_view extra) {
    return extra.empty() ? claude + "}" : claude + "," + std::string(extra) + "}";
  };
  const auto claude_file = [](std::string_view key, std::string_view value) {
    return R"({"env":{")" + std::string(key) + R"(":")" + std::string(value) +
           R"("},"theme":"dark"})" "\n";
  };
  const auto codex_with = [](std::string_view effort) {
    return effort.empty() ? std::string(R"({"model":"gpt-5"})")
                          : R"({"model":"gpt-5","reasoning_effort":")" + std::string(effort) + "\"}";
  };
  using Variables = std::map<std::string, std::string, std::less<>>;
  struct Step {
    std::string section;  // the agent's section of this write
    std::function<void(const stdfs::path&)> move = {};  // what the user does before it
    Variables variables = {};  // the agents' variables from then on, relative to the home
    std::string file = {};     // the agent's file from then on, when it moved
  };
  struct Road {
    const char* name;
    Agent agent;
    std::string file;   // the agent's file, relative to the home
    std::string users;  // what the user has there
    std::vector<Step> steps;
    std::function<void(const stdfs::path&)> prepare = {};  // before the first write
  };
  const auto chose = [&](std::string_view value) {
    return R"("context_window":)" + std::string(value);
  };
  const auto fable = [&](std::string_view model) {
    return R"("fable":{"model":")" + std::string(model) + "\"}";
  };
  const std::string users_model = claude_file("ANTHROPIC_MODEL", "users-model");
  const Road roads[] = {
      {"Codex reasoning effort given back, then chosen again", Agent::codex,
       ".codex/config.toml", "model_reasoning_effort = \"high\"\n",
       {{codex_with("medium")}, {codex_with("")}, {codex_with("high")}}},
      {"Codex reasoning effort equal to every write's", Agent::codex, ".codex/config.toml",
       "model_reasoning_effort = \"high\"\n",
       {{codex_with("high")}, {codex_with("")}, {codex_with("high")}}},
      {"Claude Code context window equal to every write's", Agent::claude,
       ".claude/settings.json", claude_file("CLAUDE_CODE_MAX_CONTEXT_TOKENS", "200000"),
       {{claude_with(chose("200000"))}, {claude_with("")}, {claude_with(chose("200000"))}}},
      {"Claude Code context window chosen again", Agent::claude, ".claude/settings.json",
       claude_file("CLAUDE_CODE_MAX_CONTEXT_TOKENS", "300000"),
       {{claude_with(chose("200000"))}, {claude_with("")}, {claude_with(chose("300000"))}}},
      {"a role's model chosen again", Agent::claude, ".claude/settings.json",
       claude_file("ANTHROPIC_DEFAULT_FABLE_MODEL", "claude-haiku-4-5"),
       {{claude_with(fable("claude-sonnet-4-5"))},
        {claude_with("")},
        {claude_with(fable("claude-haiku-4-5"))}}},
      {"a role's model equal to every write's", Agent::claude, ".claude/settings.json",
       claude_file("ANTHROPIC_DEFAULT_FABLE_MODEL", "claude-haiku-4-5"),
       {{claude_with(fable("claude-haiku-4-5"))},
        {claude_with("")},
        {claude_with(fable("claude-haiku-4-5"))}}},
      {"the Codex folder renamed and CODEX_HOME set", Agent::codex, ".codex/config.toml",
       "model = \"users-codex-model\"\n",
       {{codex_with("")},
        {codex_with(""),
         [](const stdfs::path& home) { stdfs::rename(home / ".codex", home / "codex-moved"); },
         {{"CODEX_HOME", "codex-moved"}}, "codex-moved/config.toml"}}},
      {"the linked file taken into a dotfiles package and linked back", Agent::claude,
       "dotfiles/claude-settings.json", users_model,
       {{claude_with("")},
        {claude_with(""),
         [](const stdfs::path& home) {
           stdfs::create_directories(home / "dotfiles/pkg");
           stdfs::rename(home / "dotfiles/claude-settings.json",
                         home / "dotfiles/pkg/claude-settings.json");
           stdfs::create_symlink("pkg/claude-settings.json",
                                 home / "dotfiles/claude-settings.json");
         },
         {}, "dotfiles/pkg/claude-settings.json"}},
       [](const stdfs::path& home) {
         stdfs::create_directories(home / ".claude");
         stdfs::create_symlink(home / "dotfiles/claude-settings.json",
                               home / ".claude/settings.json");
       }},
      {"settings.json moved and CLAUDE_CONFIG_DIR set", Agent::claude, ".claude/settings.json",
       users_model,
       {{claude_with("")},
        {claude_with(""),
         [](const stdfs::path& home) {
           stdfs::create_directories(home / "elsewhere");
           stdfs::rename(home / ".claude/settings.json", home / "elsewhere/settings.json");
         },
         {{"CLAUDE_CONFIG_DIR", "elsewhere"}}, "elsewhere/settings.json"}}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    Tree home = {{road.file, {road.users, 0644}}};
    if (road.agent == Agent::codex) home[".codex/auth.json"] = {"{}\n", 0600};
    UserHome f(home);
    if (road.prepare) road.prepare(f.home);
    const std::string id(agent_id(road.agent));
    std::string file = road.file;
    Variables variables;
    for (std::size_t i = 0; i < road.steps.size(); ++i) {
      const Step& step = road.steps[i];
      SCOPED_TRACE("write " + std::to_string(i + 1));
      if (step.move) step.move(f.home);
      if (!step.file.empty()) file = step.file;
      for (const auto& [name, rel] : step.variables) variables[name] = (f.home / rel).string();
      if (step.move) {  // a clean-up right after the move finds the file where it went
        SCOPED_TRACE("moved, before the write");
        EXPECT_EQ(cleaned_up_aside(f, road.agent, variables, file), road.users);
      }
      {
        AgentService service = f.service(&fs::Os::system(), {}, variables);
        auto written = write_chain(
            service, Fixture::previewed(service, {road.agent}, nullptr, {},
                                        R"({"version":1,")" + id + "\":" + step.section + "}"));
        ASSERT_TRUE(written) << written.error().debug_string();
      }
      EXPECT_EQ(cleaned_up_aside(f, road.agent, variables, file), road.users);
    }
  }
}

// A folder variable spelled with "//", "/./" or "..": the write keeps the path as spelled in its
// record (as every record written so far does), and the clean-up of that record, with the variable
// still set or gone by then, gives the user's files back byte for byte. A ".." after a linked
// folder ("link" leads to .config/opencode) is the folder the link's target sits in, not the one
// the text names without it: the clean-up follows the record there.
TEST(AgentServiceUserValues, AFolderVariableSpelledAnotherWayStillCleansUp) {
  struct Case {
    Agent agent;
    const char* variable;
    std::string value;  // appended to the home as it is
  };
  const Case cases[] = {
      {Agent::codex, "CODEX_HOME", "//.codex"},
      {Agent::codex, "CODEX_HOME", "/./.codex"},
      {Agent::codex, "CODEX_HOME", "/.config/../.codex"},
      {Agent::claude, "CLAUDE_CONFIG_DIR", "//.claude"},
      {Agent::claude, "CLAUDE_CONFIG_DIR", "/./.claude"},
      {Agent::claude, "CLAUDE_CONFIG_DIR", "/.codex/../.claude"},
      {Agent::opencode, "OPENCODE_CONFIG", "/.config//opencode/opencode.json"},
      {Agent::opencode, "OPENCODE_CONFIG", "/.config/./opencode/opencode.json"},
      {Agent::opencode, "OPENCODE_CONFIG", "/.codex/../.config/opencode/opencode.json"},
      {Agent::codex, "CODEX_HOME", "/link/../.codex"},
      {Agent::claude, "CLAUDE_CONFIG_DIR", "/link/../.claude"},
      {Agent::opencode, "OPENCODE_CONFIG", "/link/../opencode/opencode.json"},
  };
  const auto run = [](const Case& c, bool still_set) {
    UserHome f({
        {".claude/settings.json", {R"({"env":{"ANTHROPIC_MODEL":"users-model"},"theme":"dark"})" "\n", 0644}},
        {".codex/config.toml", {"model = \"o3\"\nmodel_provider = \"openai\"\n", 0644}},
        {".codex/auth.json", {R"({"OPENAI_API_KEY":"users-own-codex-key"})" "\n", 0600}},
        {".config/opencode/opencode.json", {R"({"model":"openai/gpt-4o"})" "\n", 0644}},
    });
    stdfs::create_directory_symlink(f.home / ".config/opencode", f.home / "link");
    const Tree before = home_files(f.home);
    const std::map<std::string, std::string, std::less<>> variables = {
        {c.variable, f.home.string() + c.value}};
    const std::vector<Agent> one = {c.agent};
    {
      AgentService service = f.service(&fs::Os::system(), {}, variables);
      auto written = write_chain(service, Fixture::previewed(service, one));
      ASSERT_TRUE(written) << written.error().debug_string();
    }
    ASSERT_NE(file_text(f.state / kSidecarFileName).find('"' + f.home.string() + c.value),
              std::string::npos);

    AgentService service =
        f.service(&fs::Os::system(), {}, still_set ? variables : decltype(variables){});
    auto cleaned = cleanup(service, c.agent);
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    EXPECT_EQ(home_files(f.home), before);
    EXPECT_FALSE(stdfs::exists(f.state / kSidecarFileName));
  };
  for (const Case& c : cases) {
    for (const bool still_set : {true, false}) {
      SCOPED_TRACE(std::string(c.variable) + "=<home>" + c.value +
                   (still_set ? ", still set at the clean-up" : ", unset at the clean-up"));
      run(c, still_set);
    }
  }
}

// A clean-up whose recorded file is gone while the agent now reads a file of the user's own that
// carries nothing of that write (the old file removed, the folder's variable set to another
// folder) leaves that file alone: it is not taken for the one that moved.
TEST(AgentServiceUserValues, AFileOfTheUsersWhereTheConfigurationNowLivesIsNotTakenForTheMovedOne) {
  const std::string others =
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"users-own-token","ANTHROPIC_MODEL":"users-other-model"}})"
      "\n";
  UserHome f({{".claude/settings.json", {R"({"env":{"ANTHROPIC_MODEL":"users-model"}})" "\n", 0644}},
              {"elsewhere/settings.json", {others, 0644}}});
  const std::vector<Agent> claude = {Agent::claude};
  {
    AgentService service = f.service();
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, claude)));
  }
  stdfs::remove(f.home / ".claude/settings.json");
  AgentService service =
      f.service(&fs::Os::system(), {}, {{"CLAUDE_CONFIG_DIR", (f.home / "elsewhere").string()}});
  auto cleaned = cleanup(service, Agent::claude);
  ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
  EXPECT_EQ(file_text(f.home / "elsewhere/settings.json"), others);
}

// The file a write wrote through a ".." after a linked folder is not the one the same text names
// cleaned: once the variable is gone, the next write is refused until that file is cleaned up,
// so no file keeps the key behind the record's back. The same file reached through a linked home
// is the same file: the write goes ahead without a clean-up.
TEST(AgentServiceUserValues, OneSpellingOfTwoFilesIsTwoFilesAndTwoSpellingsOfOneFileAreOne) {
  const std::vector<Agent> codex = {Agent::codex};
  {
    UserHome f({{".codex/config.toml", {"model = \"users-model\"\n", 0644}},
                {".codex/auth.json", {"{}\n", 0600}},
                {".config/opencode/.keep", {"", 0644}},
                {".config/.codex/config.toml", {"model = \"users-other-model\"\n", 0644}},
                {".config/.codex/auth.json", {"{}\n", 0600}}});
    stdfs::create_directory_symlink(f.home / ".config/opencode", f.home / "link");
    const Tree before = home_files(f.home);
    {
      AgentService service =
          f.service(&fs::Os::system(), {}, {{"CODEX_HOME", f.home.string() + "/link/../.codex"}});
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, codex)));
    }
    ASSERT_NE(file_text(f.home / ".config/.codex/auth.json").find(kApiKey), std::string::npos);
    AgentService service = f.service();
    auto preview = service.preview(
        PreviewRequest{codex, Fixture::catalog(service, codex), Fixture::config_for(codex), {}});
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().rule, "same_location_as_last_write");
    ASSERT_TRUE(cleanup(service, Agent::codex));
    EXPECT_EQ(home_files(f.home), before);
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, codex)));
    ASSERT_TRUE(cleanup(service, Agent::codex));
    EXPECT_EQ(home_files(f.home), before);
  }
  {
    UserHome f({{".codex/config.toml", {"model = \"users-model\"\n", 0644}},
                {".codex/auth.json", {"{}\n", 0600}}});
    const stdfs::path linked_home = f.tmp / "linked-home";
    stdfs::create_directory_symlink(f.home, linked_home);
    const Tree before = home_files(f.home);
    {
      AgentService service =
          f.service(&fs::Os::system(), {}, {{"CODEX_HOME", (linked_home / ".codex").string()}});
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, codex)));
    }
    AgentService service = f.service();
    auto written = write_chain(service, Fixture::previewed(service, codex));
    ASSERT_TRUE(written) << written.error().debug_string();
    ASSERT_TRUE(cleanup(service, Agent::codex));
    EXPECT_EQ(home_files(f.home), before);
  }
}

// Roads on which a file of the user's stands where the agent now reads its configuration, or the
// file a write wrote is reached by another way than its recorded path. A file at another place
// than the one recorded is the write's only while it carries what no file of the user's carries
// (our router address or key where the write left them, our provider entry): a file of the user's
// holding values any user may hold (a flag every write sets, a model id) is left alone, content
// and mode, by the clean-up, and a write there takes it as a file no record covers. A folder link
// re-pointed since the write leaves the file the write wrote where it was: the next write waits
// for its clean-up, which reaches it there, asking to approve a drift only when the file was
// edited since. A copy of the written file that the agent reads now (a linked file replaced by an
// editor's save, a copied folder named by the agent's variable) is cleaned beside the written
// one, and a write waits for that clean-up, naming both files. A folder away (its link leads to
// nothing) refuses the write and the clean-up until it is back, or its link is removed for good.
// After every clean-up the user's files are as the user has them, byte for byte with their modes
// (as parsed where the clean-up writes a file anew); after the last, no agent file holds anything
// of ours but one the user moved where no path of the agent leads any more.
// What a refusal names, its path and the other place, from the files relative to `home` it names:
// one, or two joined by " -> " (no name in these homes holds one; the refusal carries them apart).
std::pair<std::string, std::optional<std::string>> named(const stdfs::path& home,
                                                         const std::string& relative) {
  const auto at = relative.find(" -> ");
  if (at == std::string::npos) return {(home / relative).lexically_normal().string(), std::nullopt};
  return {(home / relative.substr(0, at)).string(), (home / relative.substr(at + 4)).string()};
}
void expect_named(const OperationError& refusal, const stdfs::path& home, const std::string& relative) {
  const auto [path, other] = named(home, relative);
  EXPECT_EQ(refusal.path, path);
  EXPECT_EQ(refusal.other, other);
}

// The last-applied state as a build before some of its checks would have left it: without the
// checks of every router address and every content written ("before_router_checks"); without
// the file systems written on and the checks of every key either ("before_key_checks"); and
// without the checks of what each write left either ("before_checks"). Each of them also lacks the
// check of the Codex sign-in a write set aside, which alone is missing from "before_sign_in", and
// the name of the backup holding it, which alone is missing from "before_sign_in_backup". Or as
// it is once the file systems written on come back at other device numbers ("at_other_devices").
// Or with each file system's top found where the device number changes, as a build before the
// mount was asked wrote it, without the mount or its source ("before_mounts").
enum class Record {
  as_written,
  before_sign_in_backup,
  before_sign_in,
  before_router_checks,
  before_key_checks,
  before_checks,
  at_other_devices,
  before_mounts
};
void as_an_earlier_build_left_it(const stdfs::path& state_dir, Record record) {
  if (record == Record::as_written) return;
  auto key = load_signing_key(state_dir / kSigningKeyFileName, quorlane::fs::Os::system());
  ASSERT_TRUE(key);
  auto signer = signer_from_key(*key);
  ASSERT_TRUE(signer);
  auto snapshot = read_sidecar(*signer, state_dir, signer->generation(), quorlane::fs::Os::system());
  ASSERT_TRUE(snapshot) << snapshot.error().debug_string();
  for (auto& [agent, entry] : snapshot->state.agents) {
    if (record == Record::at_other_devices) {
      for (LastAppliedFile& file : entry.files) {
        if (file.storage) file.storage->device += 1;
        if (file.folder) file.folder->device += 1;
      }
      continue;
    }
    if (record == Record::before_mounts) {
      for (LastAppliedFile& file : entry.files) {
        if (!file.storage) continue;
        stdfs::path top = stdfs::path(file.path).parent_path();
        struct stat up {};
        while (top != top.root_path() && ::stat(top.parent_path().c_str(), &up) == 0 &&
               up.st_dev == static_cast<dev_t>(file.storage->device)) {
          top = top.parent_path();
        }
        file.storage->root = top.string();
        if (file.storage->identity) {
          file.storage->identity->mount.clear();
          file.storage->identity->source.clear();
        }
      }
      continue;
    }
    // Every earlier build wrote no record of Codex's `/import` table.
    entry.import_before.reset();
    entry.sign_in_backup.clear();
    if (record == Record::before_sign_in_backup) continue;
    entry.sign_in.clear();
    if (record == Record::before_sign_in) continue;
    entry.routers.clear();
    entry.contents.clear();
    if (record == Record::before_router_checks) continue;
    entry.keys.clear();
    for (LastAppliedFile& file : entry.files) file.storage.reset();
    if (record == Record::before_checks) entry.written.clear();
  }
  auto bytes = sidecar_to_canonical(snapshot->state);
  ASSERT_TRUE(bytes);
  put_file(state_dir / kSidecarFileName, *bytes, 0600);
}

// "<file> holds <marks>" of each file a clean-up leaves or names, relative to the home.
std::vector<std::string> left_as(const stdfs::path& home, const std::vector<LeftFile>& files) {
  std::vector<std::string> out;
  for (const LeftFile& file : files) {
    std::string holds;
    for (Mark mark : file.holds) holds += (holds.empty() ? "" : "+") + std::string(mark_name(mark));
    out.push_back(stdfs::path(file.path).lexically_relative(home).string() + " holds " + holds);
  }
  return out;
}

TEST(AgentServiceUserValues, ACleanUpTouchesOnlyFilesCarryingTheWriteAndReachesEveryFileItWrote) {
  using Variables = std::map<std::string, std::string, std::less<>>;
  using Act = std::function<void(const stdfs::path&)>;
  enum class Op { write, cleanup };
  // `unplug_after`: unplugged once the user has acted; `another`: unplugged for good and another
  // volume plugged in its place, with the device number the drive had, holding the road's
  // `other` files; `other`: unplugged, and another volume of its kind holding them plugged in its
  // place (an ext4 one on the loop device the drive freed), until the drive is plugged back;
  // `copy`: so, the other holding a copy of every file the drive holds now, byte for byte;
  // `again`: unplugged and plugged back where it was (another mount of the same volume).
  enum class Plug { as_is, unplug, plug, unplug_after, another, other, copy, again };
  struct Step {
    Op op;
    Act act = {};              // what the user does first
    // The agents' variables from then on, relative to the home; an empty value unsets one.
    Variables variables = {};
    std::string refused = {};  // the rule the step is refused with; "not managed" for a clean-up
    // What the refusal names, relative to the home: a file, or two joined by " -> " (the file
    // the last write wrote and the one the agent reads now, or a link and where it leads).
    std::string named = {};
    std::optional<bool> drift = {};  // whether the clean-up's preview asks to approve a drift
    std::string key = {};            // the key of this write and the later ones
    std::string router = {};         // the router's address for this write and the later ones
    std::string section = {};        // the agent's section of this write, when not the usual one
    Plug plug = Plug::as_is;         // the road's drive, before the user acts
    Record record = Record::as_written;  // the state, before the user acts
    // The files the clean-up's preview lists, relative to the home, when given.
    std::optional<std::vector<std::string>> listed = {};
    // The files the clean-up's preview and result name as left alone, "<file> holds <marks>"
    // (the marks joined by "+").
    std::vector<std::string> left = {};
    // The members they name as left as the user set them since the write, "<file> keeps
    // <members>" (joined by "+").
    std::vector<std::string> kept = {};
    // The members of the user's they name as going with this system's provider entry, "<file>
    // drops <members>".
    std::vector<std::string> dropped = {};
    // What they say of Codex's sign-in, when given.
    std::optional<SignIn> sign_in = {};
    // The files the clean-up's preview asks about, on a volume nothing tells from the one
    // written, "<file> is <as_written|changed|missing>"; and whether the user approves that it
    // is the one written (else the clean-up is refused, nothing written).
    std::vector<std::string> untold = {};
    bool approve_untold = false;
    // The files out of reach whose records the clean-up's preview and result drop, "<file> holds
    // <marks>".
    std::vector<std::string> unreached = {};
    // The files whose written folder is moved away or removed, found nowhere the agent reads,
    // whose records the clean-up keeps, "<file> holds <marks>".
    std::vector<std::string> moved_away = {};
  };
  struct Road {
    std::string name;
    Agent agent;
    Tree home = {};                // before the first write
    Act prepare = {};              // links, before the first write
    Tree users = {};               // the user's files, as the user has them after every clean-up
    std::vector<Step> steps = {};  // each after a first write
    std::vector<std::string> out_of_reach = {};  // may keep what the first write left
    std::vector<std::string> reencoded = {};     // users' files a clean-up writes anew: as parsed
    // A drive (a second file system) plugged in at this folder of the home before the first
    // write, holding these files.
    std::string drive_at = {};
    Tree drive = {};
    Variables first = {};  // the agents' variables of the first write
    testing::Drive::Kind kind = testing::Drive::Kind::tmpfs;  // the drive's, and the other's
    Tree other = {};  // what the other volume plugged in the drive's place holds
  };
  const auto put = [](const Tree& files) {
    return [files](const stdfs::path& home) {
      for (const auto& [rel, file] : files) {
        stdfs::create_directories((home / rel).parent_path());
        put_file(home / rel, file.first, file.second);
      }
    };
  };
  const auto remove = [](std::string rel) {
    return [rel](const stdfs::path& home) { stdfs::remove_all(home / rel); };
  };
  const auto link = [](std::string rel, std::string to) {
    return [rel, to](const stdfs::path& home) {
      stdfs::remove(home / rel);
      stdfs::create_symlink(to, home / rel);
    };
  };

  const auto claude_file = [](std::string_view env) {
    return R"({"env":{)" + std::string(env) + R"(},"theme":"work"})" "\n";
  };
  const std::string gateway =
      R"("ANTHROPIC_AUTH_TOKEN":"corp-token-123","ANTHROPIC_BASE_URL":"https://gateway.corp.invalid")";
  const std::string work = claude_file(gateway + R"(,"DISABLE_AUTOUPDATER":"1","MY_OTHER_SECRET":"s3")");
  const std::string work_haiku = claude_file(
      gateway + R"(,"ANTHROPIC_DEFAULT_HAIKU_MODEL":"claude-haiku-4-5","MY_OTHER_SECRET":"s3")");
  const std::string work_models = claude_file(
      R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"claude-haiku-4-5","ANTHROPIC_MODEL":"claude-sonnet-4-5")");
  const std::string work_nothing_equal = claude_file(R"("MY_OTHER_SECRET":"s3")");
  const std::string users_model = R"({"env":{"ANTHROPIC_MODEL":"users-model"}})" "\n";
  const std::string mine_toml =
      "model = \"gpt-5\"\nmodel_provider = \"mine\"\n\n[model_providers.mine]\n"
      "base_url = \"https://corp.invalid/v1\"\n";
  const Tree codex_home = {{".codex/config.toml", {"model = \"users-codex-model\"\n", 0644}},
                           {".codex/auth.json", {"{}\n", 0600}}};
  const Tree mine = {{"mine/config.toml", {mine_toml, 0600}},
                     {"mine/auth.json", {R"({"OPENAI_API_KEY":"corp-key"})" "\n", 0600}}};
  const auto with = [](Tree a, const Tree& b) {
    a.insert(b.begin(), b.end());
    return a;
  };

  // The files the last write wrote on a drive nothing leads to any more, or in a folder moved away:
  // what each may hold.
  const std::vector<std::string> codex_unreached = {".codex/config.toml holds router+provider",
                                                    ".codex/auth.json holds key"};

  // The user's own settings where CLAUDE_CONFIG_DIR (or CODEX_HOME) now points, the old file
  // removed: cleaned up at once, or written there first.
  const auto claude_elsewhere = [&](const char* name, const std::string& settings, bool write) {
    Road road{name, Agent::claude, {{".claude/settings.json", {users_model, 0644}},
                                    {"work/settings.json", {settings, 0600}}},
              {}, {{"work/settings.json", {settings, 0600}}},
              {{.op = Op::cleanup, .act = remove(".claude"), .variables = {{"CLAUDE_CONFIG_DIR", "work"}},
                .moved_away = {".claude/settings.json holds router+key"}}}};
    // Written where the agent reads now, the record keeps the folder that went.
    if (write) {
      road.steps = {{Op::write, remove(".claude"), {{"CLAUDE_CONFIG_DIR", "work"}}},
                    {.op = Op::cleanup, .moved_away = {".claude/settings.json holds router+key"}}};
    }
    return road;
  };
  const auto codex_elsewhere = [&](const char* name, bool write) {
    Road road{name, Agent::codex, with(codex_home, mine), {}, mine,
              {{.op = Op::cleanup, .act = remove(".codex"), .variables = {{"CODEX_HOME", "mine"}},
                .moved_away = codex_unreached}}};
    if (write) {
      road.steps = {{Op::write, remove(".codex"), {{"CODEX_HOME", "mine"}}},
                    {.op = Op::cleanup, .moved_away = codex_unreached}};
    }
    return road;
  };
  // A dotfile manager switches profiles: the recorded dotfile becomes a link to the work profile,
  // and the file the write wrote is kept aside as the personal one.
  const auto profile_switch = [&](const char* name, Agent agent, const std::string& rel,
                                  const std::string& users, const std::string& work_profile,
                                  bool write) {
    const Act switched = [rel](const stdfs::path& home) {
      stdfs::create_directories(home / "dotfiles/profiles");
      stdfs::rename(home / "dotfiles/settings", home / "dotfiles/profiles/personal");
      stdfs::create_symlink("profiles/work", home / "dotfiles/settings");
    };
    Tree home = {{"dotfiles/settings", {users, 0644}},
                 {"dotfiles/profiles/work", {work_profile, 0600}}};
    Tree kept = {{"dotfiles/profiles/work", {work_profile, 0600}}};
    if (agent == Agent::codex) home[".codex/auth.json"] = kept[".codex/auth.json"] = {"{}\n", 0600};
    Road road{name, agent, home,
              [rel](const stdfs::path& h) {
                stdfs::create_directories((h / rel).parent_path());
                stdfs::create_symlink(h / "dotfiles/settings", h / rel);
              },
              kept, {{Op::cleanup, switched}}, {"dotfiles/profiles/personal"}};
    if (write) road.steps = {{Op::write, switched}, {Op::cleanup}};
    return road;
  };
  // A configuration folder kept as a link to one of two folders, re-pointed between writes.
  const auto repointed = [&](const char* name, Agent agent, const std::string& folder,
                             const Tree& a, const Tree& b, const std::string& file) {
    Tree home;
    for (const auto& [rel, content] : a) home[folder + "-a/" + rel] = content;
    for (const auto& [rel, content] : b) home[folder + "-b/" + rel] = content;
    return Road{name, agent, home,
                [folder](const stdfs::path& h) {
                  stdfs::create_directory_symlink(folder + "-a", h / folder);
                },
                home,
                {{Op::write, link(folder, folder + "-b"), {}, "same_location_as_last_write",
                  folder + "-a/" + file + " -> " + folder + "/" + file},
                 {Op::cleanup, {}, {}, {}, {}, false},
                 {Op::write},
                 {Op::cleanup},
                 {Op::cleanup, link(folder, folder + "-a"), {}, "not managed"}}};
  };
  const Tree new_codex = {
      {".codex/config.toml", {"model = \"other-shell-model\"\n", 0644}},
      {".codex/auth.json", {R"({"OPENAI_API_KEY":"users-new-key"})" "\n", 0600}}};
  const Tree moved_codex = {{"codex-moved/config.toml", {"model = \"users-codex-model\"\n", 0644}},
                            {"codex-moved/auth.json", {"{}\n", 0600}}};
  const Act codex_moved = [&](const stdfs::path& home) {
    stdfs::rename(home / ".codex", home / "codex-moved");
    put(new_codex)(home);
  };

  // Copies of the file a write wrote that the agent reads now. An editor's `sed -i` on a linked
  // file writes a new file with the old one's mode and renames it over the link; a `jq … > tmp &&
  // mv tmp` save does the same with a new file's mode.
  const auto edited_in_place = [](std::string rel, std::optional<mode_t> mode) {
    return [rel, mode](const stdfs::path& home) {
      std::string text = file_text(home / rel);
      const auto at = text.find("dark");
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, 4, "light");
      const mode_t kept = static_cast<mode_t>(stdfs::status(home / rel).permissions());
      put_file(home / (rel + ".tmp"), text, mode.value_or(kept));
      stdfs::rename(home / (rel + ".tmp"), home / rel);
    };
  };
  // `sed -i` on a linked file, changing nothing: a regular copy with the file's bits in the
  // link's place.
  const auto unlinked = [](std::string rel) {
    return [rel](const stdfs::path& home) {
      const mode_t kept = static_cast<mode_t>(stdfs::status(home / rel).permissions());
      put_file(home / (rel + ".tmp"), file_text(home / rel), kept);
      stdfs::rename(home / (rel + ".tmp"), home / rel);
    };
  };
  const auto copied = [](std::string from, std::string to) {
    return [from, to](const stdfs::path& home) {
      stdfs::create_directories(home / to);
      for (const auto& entry : stdfs::directory_iterator(home / from)) {
        put_file(home / to / entry.path().filename(), file_text(entry.path()),
                 static_cast<mode_t>(stdfs::status(entry.path()).permissions()));
      }
    };
  };
  // A folder on storage that goes away (unmounted) and comes back.
  const auto moved_to = [](std::string from, std::string to) {
    return [from, to](const stdfs::path& home) { stdfs::rename(home / from, home / to); };
  };
  const auto then = [](Act first, Act second) {
    return [first, second](const stdfs::path& home) {
      first(home);
      second(home);
    };
  };
  const auto appended = [](std::string rel, std::string text) {
    return [rel, text](const stdfs::path& home) {
      put_file(home / rel, file_text(home / rel) + text,
               static_cast<mode_t>(stdfs::status(home / rel).permissions()));
    };
  };
  const std::string dark = R"({"env":{"ANTHROPIC_MODEL":"users-model"},"theme":"dark"})" "\n";
  const std::string light = R"({"env":{"ANTHROPIC_MODEL":"users-model"},"theme":"light"})" "\n";
  // What opencode's full screen does to a file holding its theme, at its first start: the whole
  // file kept beside it (readable by all), the theme moved into tui.json and out of the file.
  const std::string tui_json =
      "{\n  \"$schema\": \"https://opencode.ai/tui.json\",\n  \"theme\": \"tokyonight\"\n}\n";
  const Act tui_migrated = [tui_json](const stdfs::path& home) {
    const stdfs::path file = home / ".config/opencode/opencode.json";
    const std::string text = file_text(file);
    put_file(file.string() + ".tui-migration.bak", text, 0644);
    put_file(home / ".config/opencode/tui.json", tui_json, 0644);
    auto document = decode_object(text);
    ASSERT_TRUE(document);
    document->erase("theme");
    put_file(file, json::write(*document, {.indent = true}) + "\n",
             static_cast<mode_t>(stdfs::status(file).permissions()));
  };
  const Act link_settings = [](const stdfs::path& home) {
    stdfs::create_directories(home / ".claude");
    stdfs::create_symlink(home / "dotfiles/claude.json", home / ".claude/settings.json");
  };
  // The same road with a write first: refused, naming the written file and the one the agent
  // reads now; then the clean-up, a write there and its clean-up.
  const auto written_first = [](Road road, std::string name, std::string named) {
    road.name = std::move(name);
    Step first = road.steps.front();
    first.op = Op::write;
    first.refused = "same_location_as_last_write";
    first.named = std::move(named);
    road.steps = {first, {Op::cleanup}, {Op::write}, {Op::cleanup}};
    return road;
  };
  const auto linked_settings_edited = [&](const char* name, std::optional<mode_t> mode) {
    return Road{name, Agent::claude, {{"dotfiles/claude.json", {dark, 0644}}}, link_settings,
                {{"dotfiles/claude.json", {dark, 0644}},
                 {".claude/settings.json", {light, mode.value_or(0600)}}},
                {{Op::cleanup, edited_in_place(".claude/settings.json", mode)}}, {},
                {".claude/settings.json"}};
  };
  // A configuration folder copied (the files with their bits) and named by the agent's variable.
  const auto copied_folder = [&](const char* name, Agent agent, const Tree& home,
                                 const std::string& folder, const char* variable,
                                 const Tree& copies, const std::string& rewritten) {
    return Road{name, agent, home, {}, with(home, copies),
                {{Op::cleanup, copied(folder, folder + "-copy"), {{variable, folder + "-copy"}}}},
                {}, {folder + "-copy/" + rewritten}};
  };
  const std::string profile = "\n[profiles.mine]\nmodel = \"o3\"\n";
  const Tree claude_dark = {{".claude/settings.json", {dark, 0644}}};
  const std::string opencode_global = ".config/opencode/opencode.json";
  const std::string opencode_theme = R"({"theme":"tokyonight"})" "\n";
  const Tree opencode_own = {{opencode_global, {opencode_theme, 0644}}};
  const Tree signed_in_work = {
      {".codex-work/auth.json",
       {R"({"auth_mode":"chatgpt","tokens":{"access_token":"users-access-token"}})" "\n", 0600}}};
  const std::string users_codex_auth =
      R"({"OPENAI_API_KEY":"users-own-codex-key","auth_mode":"apikey"})" "\n";
  const Tree codex_keyed = {{".codex/config.toml", {"model = \"users-codex-model\"\n", 0644}},
                            {".codex/auth.json", {users_codex_auth, 0600}}};
  const Tree codex_keyed_copy = {
      {".codex-copy/config.toml", {"model = \"users-codex-model\"\n", 0644}},
      {".codex-copy/auth.json", {users_codex_auth, 0600}}};
  const std::string users_key_put_in =
      R"({"OPENAI_API_KEY":"users-key-put-in","auth_mode":"apikey"})" "\n";
  const std::string gateway_settings =
      R"({"env":{"ANTHROPIC_BASE_URL":"https://llm-gateway.corp.invalid"}})" "\n";
  const std::string layer = "administrator_agent_layer";
  // A file copied with its bits.
  const auto copy_of = [](std::string from, std::string to) {
    return [from, to](const stdfs::path& home) {
      stdfs::create_directories((home / to).parent_path());
      put_file(home / to, file_text(home / from),
               static_cast<mode_t>(stdfs::status(home / from).permissions()));
    };
  };
  const auto replaced_in = [](std::string rel, std::string from, std::string to) {
    return [rel, from, to](const stdfs::path& home) {
      std::string text = file_text(home / rel);
      const auto at = text.find(from);
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, from.size(), to);
      put_file(home / rel, text, static_cast<mode_t>(stdfs::status(home / rel).permissions()));
    };
  };
  // A JSON file of the user's changed as `edit` says, saved whole with its bits (as an editor or
  // the agent itself saves it).
  const auto edited_json = [](std::string rel, std::function<void(json::Value&)> edit) {
    return [rel, edit](const stdfs::path& home) {
      auto document = decode_object(file_text(home / rel));
      ASSERT_TRUE(document) << rel;
      edit(*document);
      put_file(home / rel, json::write(*document) + "\n",
               static_cast<mode_t>(stdfs::status(home / rel).permissions()));
    };
  };
  // Codex's model picked inside Codex (saved into config.toml's "model" in place), and a table of
  // the user's added, in the Codex folder `folder`.
  const auto model_saved = [](std::string folder) {
    return [folder](const stdfs::path& home) {
      const stdfs::path config = home / folder / "config.toml";
      std::string text = file_text(config);
      const auto at = text.find("model = \"gpt-5\"\n");
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, 15, "model = \"gpt-5-mini\"\n");
      put_file(config, text + "\n[tui]\nnotifications = true\n",
               static_cast<mode_t>(stdfs::status(config).permissions()));
    };
  };
  // A file of the system's own (beside the home, where the fixture's system folders are).
  const auto in_system = [](std::string rel, std::string text) {
    return [rel, text](const stdfs::path& home) {
      const stdfs::path at = home.parent_path() / "system" / rel;
      stdfs::create_directories(at.parent_path());
      put_file(at, text, 0644);
    };
  };

  // Codex's model picked inside Codex: the one an earlier write chose.
  const Act sonnet_to_gpt5 = replaced_in(".codex/config.toml", "model = \"claude-sonnet-4-5\"",
                                         "model = \"gpt-5\"");
  const std::string opus_settings =
      R"({"env":{"ANTHROPIC_MODEL":"claude-opus-4-1"},"theme":"dark"})" "\n";
  const Tree codex_o3 = {{".codex/config.toml", {"model = \"o3\"\n", 0644}},
                         {".codex/auth.json", {users_codex_auth, 0600}}};
  // Codex written with gpt-5, then with claude-sonnet-4-5; then `rest`, which may pick gpt-5
  // inside Codex: the user's config.toml ends with it.
  const auto earlier_model_picked = [&](std::string name, std::vector<Step> rest) {
    std::vector<Step> steps = {{.op = Op::write, .section = R"({"model":"claude-sonnet-4-5"})"}};
    steps.insert(steps.end(), rest.begin(), rest.end());
    return Road{.name = "Codex: written with gpt-5, then with claude-sonnet-4-5, then gpt-5 picked "
                        "inside Codex" + name,
                .agent = Agent::codex,
                .home = codex_o3,
                .users = {{".codex/config.toml", {"model = \"gpt-5\"\n", 0644}},
                          {".codex/auth.json", {users_codex_auth, 0600}}},
                .steps = std::move(steps),
                .reencoded = {".codex/config.toml", ".codex/auth.json"}};
  };
  const std::string model_picked = "model = \"gpt-5-mini\"\n\n[tui]\nnotifications = true\n";
  const std::string chatgpt_auth =
      R"({"OPENAI_API_KEY":null,"auth_mode":"chatgpt","last_refresh":"2025-06-01T08:00:00Z",)"
      R"("tokens":{"access_token":"users-access-token","account_id":"acct-users","id_token":"users-id-token",)"
      R"("refresh_token":"users-refresh-token"}})" "\n";
  // auth.json as `codex login --with-api-key` writes it, whatever it held.
  const std::string logged_in_key = "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"users-new-key\"\n}";
  // The provider entry's address set to a router of the user's own.
  const auto own_router = [&](std::string folder) {
    return replaced_in(folder + "/config.toml", "http://127.0.0.1:19099/v1", "http://127.0.0.1:8080/v1");
  };
  const Road sed = linked_settings_edited("Claude Code: `sed -i` on the linked settings",
                                          std::nullopt);
  const Road jq = linked_settings_edited("Claude Code: jq and a rename over the linked settings",
                                         0644);
  const Road codex_copy =
      copied_folder("Codex: ~/.codex copied and CODEX_HOME set to the copy", Agent::codex,
                    codex_home, ".codex", "CODEX_HOME",
                    {{".codex-copy/config.toml", codex_home.at(".codex/config.toml")},
                     {".codex-copy/auth.json", codex_home.at(".codex/auth.json")}},
                    "config.toml");
  const Road claude_copy = copied_folder(
      "Claude Code: ~/.claude copied and CLAUDE_CONFIG_DIR set to the copy", Agent::claude,
      {{".claude/settings.json", {dark, 0644}}}, ".claude", "CLAUDE_CONFIG_DIR",
      {{".claude-copy/settings.json", {dark, 0600}}}, "settings.json");
  Tree codex_a;
  for (const auto& [rel, file] : codex_home) codex_a[".codex-a/" + rel.substr(7)] = file;
  const Act link_codex = [](const stdfs::path& h) {
    stdfs::create_directory_symlink(".codex-a", h / ".codex");
  };
  const std::string away = "present_agent_folder";
  const std::string unmounted = "mounted_agent_storage";
  const std::string moved = "same_location_as_last_write";
  // Codex's two files in a folder.
  const auto codex_in = [&](const std::string& folder) {
    Tree out;
    for (const auto& [rel, file] : codex_home) out[folder + rel.substr(7)] = file;
    return out;
  };
  const auto folder_link = [](std::string rel, std::string to) {
    return [rel, to](const stdfs::path& home) {
      stdfs::create_directories((home / rel).parent_path());
      stdfs::create_directory_symlink(to, home / rel);
    };
  };
  const auto file_link = [](std::string rel, std::string to) {
    return [rel, to](const stdfs::path& home) {
      stdfs::create_directories((home / rel).parent_path());
      stdfs::create_symlink(home / to, home / rel);
    };
  };
  const std::vector<std::string> codex_files = {".codex/config.toml", ".codex/auth.json"};
  // Codex's auth.json holding `auth` (o3 its model), written, then `codex login --with-api-key`,
  // written again and cleaned up: the user's login is back whole.
  const auto login_between_writes = [&](const char* name, const std::string& auth) {
    const std::string config = "model = \"o3\"\n";
    return Road{.name = name,
                .agent = Agent::codex,
                .home = {{".codex/config.toml", {config, 0644}}, {".codex/auth.json", {auth, 0600}}},
                .users = {{".codex/config.toml", {config, 0644}},
                          {".codex/auth.json", {logged_in_key, 0600}}},
                .steps = {{.op = Op::write, .act = put({{".codex/auth.json", {logged_in_key, 0600}}})},
                          {.op = Op::cleanup, .drift = false, .listed = codex_files,
                           .sign_in = SignIn::none}},
                .reencoded = {".codex/auth.json"}};
  };
  const std::vector<std::string> codex_and_copy = {".codex/config.toml", ".codex-copy/config.toml",
                                                   ".codex/auth.json", ".codex-copy/auth.json"};
  const std::vector<std::string> codex_copy_files = {".codex-copy/config.toml",
                                                     ".codex-copy/auth.json"};
  const Tree codex_and_its_copy = with(codex_home, codex_in(".codex-copy/"));
  // The user's second Claude Code profile, which holds a key of theirs and a router address.
  const auto profile_of = [](std::string_view key, std::string_view router) {
    return R"({"env":{"ANTHROPIC_AUTH_TOKEN":")" + std::string(key) +
           R"(","ANTHROPIC_BASE_URL":")" + std::string(router) +
           R"(","ANTHROPIC_MODEL":"claude-opus-4-1"},"theme":"cli"})" "\n";
  };
  // Left as it is, and named with the mark it holds.
  const auto own_profile = [&](const char* name, const std::string& profile, std::string holds) {
    const Tree home = {{".claude/settings.json", {users_model, 0644}},
                       {".claude-cli/settings.json", {profile, 0600}}};
    return Road{name, Agent::claude, home, {}, home,
                {{.op = Op::write, .variables = {{"CLAUDE_CONFIG_DIR", ".claude-cli"}},
                  .refused = moved, .named = ".claude/settings.json -> .claude-cli/settings.json"},
                 {.op = Op::cleanup, .drift = false, .listed = std::vector<std::string>{".claude/settings.json"},
                  .left = {".claude-cli/settings.json holds " + holds}}},
                {".claude-cli/settings.json"}};
  };
  using Kind = testing::Drive::Kind;
  // A drive plugged in, unplugged during a write and a clean-up, which are refused naming
  // `named`, then plugged back: the clean-up cleans it, then a write and a clean-up. `gone`: how
  // it goes away (`Plug::other`: another volume of `kind` holding `other` in its place).
  // Back on a volume nothing tells from another, the clean-up asks whether it is the one
  // written (`asked`: what it asks of each file), and the user says it is.
  const auto away_and_back = [&](const char* name, Agent agent, std::string drive_at, Tree drive,
                                 Act prepare, std::string rule, std::string named,
                                 Variables first = {}, Plug gone = Plug::unplug,
                                 Kind kind = Kind::tmpfs, Tree other = {},
                                 std::vector<std::string> asked = {}) {
    Tree users;
    for (const auto& [rel, file] : drive) users[drive_at + "/" + rel] = file;
    return Road{.name = name,
                .agent = agent,
                .home = {},
                .prepare = std::move(prepare),
                .users = users,
                .steps = {{.op = Op::write, .refused = rule, .named = named, .plug = gone},
                          {.op = Op::cleanup, .refused = rule, .named = named},
                          {.op = Op::cleanup, .drift = false, .plug = Plug::plug,
                           .untold = asked, .approve_untold = !asked.empty()},
                          {.op = Op::write},
                          {.op = Op::cleanup}},
                .drive_at = std::move(drive_at),
                .drive = std::move(drive),
                .first = std::move(first),
                .kind = kind,
                .other = std::move(other)};
  };
  const Tree codex_on_drive = codex_in("");
  const Tree codex_in_drive_folder = codex_in("codex/");
  const Tree dotfiles_codex = codex_in("dotfiles/codex/");
  const auto folder = [](std::string rel) {
    return [rel](const stdfs::path& home) { stdfs::create_directories(home / rel); };
  };
  // The Codex files and Claude Code settings of another volume, the user's own.
  const auto codex_theirs_in = [](const std::string& folder) {
    return Tree{{folder + "config.toml", {"model = \"their-model\"\n", 0644}},
                {folder + "auth.json", {R"({"OPENAI_API_KEY":"their-key"})" "\n", 0600}}};
  };
  const std::string theirs_settings = R"({"env":{"ANTHROPIC_MODEL":"their-model"}})" "\n";
  const auto claude_in_folder = [](const std::string& settings) {
    return Tree{{"claude/settings.json", {settings, 0644}}};
  };
  // A volume of `kind` at ~/vault, written on, then another in its place holding `other` (an
  // ext4 one on the loop device the first freed): a write and a clean-up refused with `rule`,
  // naming `named`; the one written plugged back (an ext4 one on another loop device): the
  // clean-up cleans it, then a write and a clean-up.
  const auto in_place_and_back = [&](const char* name, Agent agent, Kind kind, Act prepare,
                                     Tree drive, Tree other, std::string rule, std::string named,
                                     std::vector<std::string> asked = {}) {
    return away_and_back(name, agent, "vault", std::move(drive), std::move(prepare),
                         std::move(rule), std::move(named), {}, Plug::other, kind,
                         std::move(other), std::move(asked));
  };
  const std::vector<std::string> codex_as_written = {".codex/config.toml is as_written",
                                                     ".codex/auth.json is as_written"};

  const std::string untold = "identifiable_agent_storage";
  const auto never_unmounted = [&](const char* name, Kind kind) {
    const std::string config = "vault/codex/config.toml";
    Tree drive;
    for (const auto& [rel, file] : codex_o3) drive["codex/" + rel.substr(7)] = file;
    return Road{.name = name,
                .agent = Agent::codex,
                .prepare = folder_link(".codex", "vault/codex"),
                .users = {{config, {model_picked, 0644}},
                          {"vault/codex/auth.json", {users_codex_auth, 0600}}},
                .steps = {{.op = Op::write,
                           .act = replaced_in(config, "model = \"gpt-5\"", "model = \"o4-mini\"")},
                          {.op = Op::cleanup, .act = model_saved("vault/codex"), .drift = true,
                           .kept = {".codex/config.toml keeps model"}}},
                .reencoded = {config, "vault/codex/auth.json"},
                .drive_at = "vault",
                .drive = drive,
                .kind = kind};
  };

  // Codex signed in with ChatGPT on a drive that is gone for good, CODEX_HOME unset: the records
  // go; then `home` in ~/.codex, which Codex reads now. Codex must be signed in again only where
  // that home holds no login of the user's (`kept`: what it names of one).
  const auto signed_in_on_a_gone_drive = [&](const char* name, const Tree& home,
                                             std::vector<std::string> kept, SignIn sign_in) {
    return Road{.name = name,
                .agent = Agent::codex,
                .users = home,
                .steps = {{.op = Op::cleanup, .refused = unmounted,
                           .named = "usb/codex/config.toml -> usb", .plug = Plug::unplug},
                          {.op = Op::cleanup, .act = put(home), .variables = {{"CODEX_HOME", ""}},
                           .drift = true, .kept = std::move(kept), .sign_in = sign_in,
                           .unreached = {"usb/codex/config.toml holds router+provider",
                                         "usb/codex/auth.json holds key"}}},
                .drive_at = "usb",
                .drive = {{"codex/config.toml", {"model = \"o3\"\n", 0644}},
                          {"codex/auth.json", {chatgpt_auth, 0600}}},
                .first = {{"CODEX_HOME", "usb/codex"}}};
  };
  // ~/.codex, its auth.json holding `auth`, moved after the write, CODEX_HOME there, the user's
  // own key put into the moved auth.json: the clean-up cleans the moved config.toml alone, and
  // Codex stays signed in with that key (`kept`: what it names of it).
  const auto key_put_in_moved = [&](const char* name, const std::string& auth,
                                    std::vector<std::string> kept) {
    const std::string config = "model = \"users-codex-model\"\n";
    return Road{.name = name,
                .agent = Agent::codex,
                .home = {{".codex/config.toml", {config, 0644}}, {".codex/auth.json", {auth, 0600}}},
                .users = {{"codex-moved/config.toml", {config, 0644}},
                          {"codex-moved/auth.json", {users_key_put_in, 0600}}},
                .steps = {{.op = Op::cleanup,
                           .act = then(moved_to(".codex", "codex-moved"),
                                       put({{"codex-moved/auth.json", {users_key_put_in, 0600}}})),
                           .variables = {{"CODEX_HOME", "codex-moved"}}, .drift = true,
                           .listed = std::vector<std::string>{"codex-moved/config.toml"},
                           .kept = std::move(kept), .sign_in = SignIn::none}}};
  };
  // What Codex's `/import` does: every member of Claude Code's "env" as settings.json holds it
  // now, into `[shell_environment_policy.set]` of Codex's config.toml (its mode kept).
  const Act imported = [](const stdfs::path& home) {
    auto settings = decode_object(file_text(home / ".claude/settings.json"));
    ASSERT_TRUE(settings);
    const stdfs::path config = home / ".codex/config.toml";
    auto table = decode_toml(file_text(config));
    ASSERT_TRUE(table);
    TomlTable set;
    if (const TomlValue* policy = toml_find(*table, "shell_environment_policy")) {
      if (const TomlValue* found = toml_find(*policy->table(), "set")) set = *found->table();
    }
    for (const json::Member& member : settings->find("env")->as_object()) {
      set.insert_or_assign(member.key, TomlValue(member.value.as_string()));
    }
    table->insert_or_assign("shell_environment_policy", TomlValue(TomlTable{{"set", TomlValue(set)}}));
    put_file(config, *encode_toml(*table), static_cast<mode_t>(stdfs::status(config).permissions()));
  };
  const std::string users_gateway =
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"corp-token-123","ANTHROPIC_BASE_URL":"https://gateway.corp.invalid",)"
      R"("ANTHROPIC_MODEL":"users-model"},"theme":"dark"})" "\n";
  const std::string codex_users_var = "[shell_environment_policy.set]\nUSERS_VAR = \"keep-me\"\n";
  // The user's own Claude Code settings, and Codex's table as the user's own `/import` of them
  // left it before any write, beside a value typed there: three values equal to what a write sets.
  const std::string users_claude =
      R"({"env":{"ANTHROPIC_MODEL":"claude-sonnet-4-5"},"theme":"dark"})" "\n";
  const std::string users_import =
      "[shell_environment_policy.set]\nANTHROPIC_MODEL = \"claude-sonnet-4-5\"\n"
      "DISABLE_AUTOUPDATER = \"1\"\nENABLE_TOOL_SEARCH = \"true\"\nMY_TOOL = \"tool-value\"\n";
  const Tree users_own_import = {{".claude/settings.json", {users_claude, 0644}},
                                 {".codex/config.toml", {users_import, 0644}}};
  // The user sets a member of Codex's table.
  const auto set_in_table = [](std::string name, std::string value) {
    return [name, value](const stdfs::path& home) {
      const stdfs::path config = home / ".codex/config.toml";
      auto table = decode_toml(file_text(config));
      ASSERT_TRUE(table);
      (*(*table->find("shell_environment_policy")->second.table())
            .find("set")->second.table())[name] = TomlValue(value);
      put_file(config, *encode_toml(*table), 0644);
    };
  };
  // The same, a member set in Codex's table since.
  const Tree users_and_one_set_since = {
      {".claude/settings.json", {users_claude, 0644}},
      {".codex/config.toml",
       {"[shell_environment_policy.set]\nANTHROPIC_DEFAULT_HAIKU_MODEL = \"users-haiku\"\n" +
            users_import.substr(users_import.find('\n') + 1),
        0644}}};
  const std::string table_kept =
      ".codex/config.toml keeps shell_environment_policy.set.ANTHROPIC_DEFAULT_HAIKU_MODEL+"
      "shell_environment_policy.set.ANTHROPIC_MODEL+shell_environment_policy.set.DISABLE_AUTOUPDATER+"
      "shell_environment_policy.set.ENABLE_TOOL_SEARCH";

  const Road roads[] = {
      sed,
      written_first(sed, "Claude Code: `sed -i` on the linked settings, written first",
                    "dotfiles/claude.json -> .claude/settings.json"),
      jq,
      written_first(jq, "Claude Code: jq and a rename over the linked settings, written first",
                    "dotfiles/claude.json -> .claude/settings.json"),
      codex_copy,
      written_first(codex_copy, "Codex: ~/.codex copied and CODEX_HOME set, written first",
                    ".codex/config.toml -> .codex-copy/config.toml"),
      claude_copy,
      written_first(claude_copy, "Claude Code: ~/.claude copied and CLAUDE_CONFIG_DIR set, written "
                    "first", ".claude/settings.json -> .claude-copy/settings.json"),
      {"Codex: the moved folder's file edited since the write", Agent::codex, codex_home, {},
       {{"codex-moved/config.toml", {"model = \"users-codex-model\"\n" + profile, 0644}},
        {"codex-moved/auth.json", {"{}\n", 0600}}},
       {{Op::cleanup, then(moved_to(".codex", "codex-moved"), appended("codex-moved/config.toml", profile)),
         {{"CODEX_HOME", "codex-moved"}}, {}, {}, true}},
       {}, {"codex-moved/config.toml"}},
      {"Codex: ~/.codex re-pointed, the written file edited since", Agent::codex, codex_a,
       link_codex,
       {{".codex-a/config.toml", {"model = \"users-codex-model\"\n" + profile, 0644}},
        {".codex-a/auth.json", {"{}\n", 0600}}},
       {{Op::cleanup,
         then(then(moved_to(".codex-a", ".codex-b"), link(".codex", ".codex-b")),
              then(moved_to(".codex-b", ".codex-a"), appended(".codex-a/config.toml", profile))),
         {}, "present_agent_folder", ".codex -> .codex-b"},
        {Op::cleanup, remove(".codex"), {}, {}, {}, true}},
       {}, {".codex-a/config.toml"}},
      // Copies of a Codex home: every key a write left is told as this system's; a key a state
      // of an earlier build cannot tell leaves the copy whole, named.
      {.name = "Codex: ~/.codex copied, written again with another key, CODEX_HOME at the copy",
       .agent = Agent::codex,
       .home = codex_home,
       .users = codex_and_its_copy,
       .steps = {{.op = Op::write, .act = copied(".codex", ".codex-copy"), .key = std::string(kOtherKey)},
                 {.op = Op::cleanup, .variables = {{"CODEX_HOME", ".codex-copy"}},
                  .listed = codex_and_copy}},
       .reencoded = {".codex-copy/config.toml"}},
      {.name = "Codex: the copy holds the last write's key, a state without checks of every key",
       .agent = Agent::codex,
       .home = codex_home,
       .users = codex_and_its_copy,
       .steps = {{.op = Op::cleanup, .act = copied(".codex", ".codex-copy"),
                  .variables = {{"CODEX_HOME", ".codex-copy"}},
                  .record = Record::before_key_checks, .listed = codex_and_copy}},
       .reencoded = {".codex-copy/config.toml"}},
      {.name = "Codex: the copy holds an earlier key, a state without checks of every key",
       .agent = Agent::codex,
       .home = codex_home,
       .users = codex_home,
       .steps = {{.op = Op::write, .act = copied(".codex", ".codex-copy"), .key = std::string(kOtherKey)},
                 {.op = Op::cleanup, .variables = {{"CODEX_HOME", ".codex-copy"}},
                  .record = Record::before_key_checks, .listed = codex_files,
                  .left = {".codex-copy/config.toml holds router+provider",
                           ".codex-copy/auth.json holds key"}}},
       .out_of_reach = codex_copy_files},
      // A key an earlier write left is never the user's value to give back.
      {.name = "Codex: an earlier key put back by hand (a backup restored), then written again",
       .agent = Agent::codex,
       .home = codex_home,
       .users = codex_home,
       .steps = {{.op = Op::write, .key = std::string(kOtherKey)},
                 {.op = Op::write,
                  .act = put({{".codex/auth.json",
                               {R"({"OPENAI_API_KEY":")" + std::string(kApiKey) +
                                    R"(","auth_mode":"apikey"})" "\n",
                                0600}}})},
                 {.op = Op::cleanup}}},
      // The written files unedited since the write tell its key and its router's address.
      {.name = "Codex: ~/.codex copied, a state without checks of what the write left",
       .agent = Agent::codex,
       .home = codex_home,
       .users = codex_and_its_copy,
       .steps = {{.op = Op::cleanup, .act = copied(".codex", ".codex-copy"),
                  .variables = {{"CODEX_HOME", ".codex-copy"}}, .record = Record::before_checks,
                  .listed = codex_and_copy}},
       .reencoded = {".codex-copy/config.toml"}},
      // A file with one mark of this system's only is the user's.
      own_profile("Claude Code: the user's own profile holds this key beside their own router",
                  profile_of(kApiKey, "http://127.0.0.1:19100"), "key"),
      own_profile("Claude Code: the user's own profile at this router holds a key of theirs",
                  profile_of("users-second-key", "http://127.0.0.1:19099"), "router"),
      // Ours by every router address and every key a write left since the last clean-up, the
      // three agents alike: a copy of an earlier write's file is cleaned, the user's values back
      // as that file holds them. A file the agent reads that keeps one mark alone is left as it
      // is and named with what it holds.
      {.name = "Claude Code: ~/.claude copied, the router moved to another port and written "
               "again, CLAUDE_CONFIG_DIR at the copy",
       .agent = Agent::claude,
       .home = claude_dark,
       .users = with(claude_dark, {{".claude-copy/settings.json", {dark, 0600}}}),
       .steps = {{.op = Op::write, .act = copied(".claude", ".claude-copy"),
                  .router = "http://127.0.0.1:19100"},
                 {.op = Op::cleanup, .variables = {{"CLAUDE_CONFIG_DIR", ".claude-copy"}},
                  .drift = false,
                  .listed = std::vector<std::string>{".claude/settings.json",
                                                     ".claude-copy/settings.json"}}},
       .reencoded = {".claude-copy/settings.json"}},
      {.name = "opencode: a copy OPENCODE_CONFIG names holds an earlier build's key, written "
               "again by this build with another key",
       .agent = Agent::opencode,
       .home = opencode_own,
       .users = with(opencode_own, {{"oc-copy.json", {opencode_theme, 0600}}}),
       .steps = {{.op = Op::write, .act = copy_of(opencode_global, "oc-copy.json"),
                  .key = std::string(kOtherKey), .record = Record::before_key_checks},
                 {.op = Op::cleanup, .variables = {{"OPENCODE_CONFIG", "oc-copy.json"}},
                  .listed = std::vector<std::string>{opencode_global, "oc-copy.json"}}},
       .reencoded = {"oc-copy.json"}},
      {.name = "opencode: a copy OPENCODE_CONFIG names holds the last key, a state without "
               "checks of every key",
       .agent = Agent::opencode,
       .home = opencode_own,
       .users = with(opencode_own, {{"oc-copy.json", {opencode_theme, 0600}}}),
       .steps = {{.op = Op::cleanup, .act = copy_of(opencode_global, "oc-copy.json"),
                  .variables = {{"OPENCODE_CONFIG", "oc-copy.json"}},
                  .record = Record::before_key_checks,
                  .listed = std::vector<std::string>{opencode_global, "oc-copy.json"}}},
       .reencoded = {"oc-copy.json"}},
      {.name = "Codex: config.toml copied alone beside the user's own sign-in, CODEX_HOME there",
       .agent = Agent::codex,
       .home = with(codex_home, signed_in_work),
       .users = with(codex_home, signed_in_work),
       .steps = {{.op = Op::cleanup, .act = copy_of(".codex/config.toml", ".codex-work/config.toml"),
                  .variables = {{"CODEX_HOME", ".codex-work"}}, .listed = codex_files,
                  .left = {".codex-work/config.toml holds router+provider"}}},
       .out_of_reach = {".codex-work/config.toml"}},
      {.name = "Codex: ~/.codex copied after the first of three keys, CODEX_HOME at the copy",
       .agent = Agent::codex,
       .home = codex_keyed,
       .users = with(codex_keyed, codex_keyed_copy),
       .steps = {{.op = Op::write, .act = copied(".codex", ".codex-copy"),
                  .key = std::string(kOtherKey)},
                 {.op = Op::write, .key = std::string(kThirdKey)},
                 {.op = Op::cleanup, .variables = {{"CODEX_HOME", ".codex-copy"}}, .drift = false,
                  .listed = codex_and_copy}},
       .reencoded = {".codex/auth.json", ".codex-copy/config.toml", ".codex-copy/auth.json"}},
      {.name = "Claude Code: an earlier build's record, a copy holding its earlier key, "
               "CLAUDE_CONFIG_DIR at the copy",
       .agent = Agent::claude,
       .home = claude_dark,
       .users = claude_dark,
       .steps = {{.op = Op::write, .act = copy_of(".claude/settings.json", "cc/settings.json"),
                  .key = std::string(kOtherKey), .record = Record::before_key_checks},
                 {.op = Op::cleanup, .variables = {{"CLAUDE_CONFIG_DIR", "cc"}},
                  .record = Record::before_key_checks,
                  .listed = std::vector<std::string>{".claude/settings.json"},
                  .left = {"cc/settings.json holds router+key"}}},
       .out_of_reach = {"cc/settings.json"}},
      {.name = "Codex: a copy made before a clean-up, read after a later write with another key",
       .agent = Agent::codex,
       .home = codex_home,
       .users = codex_home,
       .steps = {{.op = Op::cleanup, .act = copied(".codex", "old-copy")},
                 {.op = Op::write, .key = std::string(kOtherKey)},
                 {.op = Op::cleanup, .variables = {{"CODEX_HOME", "old-copy"}},
                  .listed = codex_files, .left = {"old-copy/config.toml holds router+provider"}}},
       .out_of_reach = {"old-copy/config.toml", "old-copy/auth.json"}},
      {.name = "Codex: a copy set to the user's own provider keeps our key in its auth.json",
       .agent = Agent::codex,
       .home = codex_home,
       .users = codex_home,
       .steps = {{.op = Op::cleanup,
                  .act = then(copied(".codex", ".codex-copy"),
                              put({{".codex-copy/config.toml", {mine_toml, 0644}}})),
                  .variables = {{"CODEX_HOME", ".codex-copy"}}, .listed = codex_files,
                  .left = {".codex-copy/auth.json holds key"}}},
       .out_of_reach = {".codex-copy/auth.json"}},
      {.name = "Claude Code: a copy whose router the user set to their own keeps our key",
       .agent = Agent::claude,
       .home = claude_dark,
       .users = claude_dark,
       .steps = {{.op = Op::cleanup,
                  .act = then(copied(".claude", ".claude-copy"),
                              replaced_in(".claude-copy/settings.json", "http://127.0.0.1:19099",
                                          "https://gateway.corp.invalid")),
                  .variables = {{"CLAUDE_CONFIG_DIR", ".claude-copy"}},
                  .listed = std::vector<std::string>{".claude/settings.json"},
                  .left = {".claude-copy/settings.json holds key"}}},
       .out_of_reach = {".claude-copy/settings.json"}},
      // A record without checks of what the write left still tells the written file where it
      // stands unedited.
      {.name = "Claude Code: the written settings moved and linked back, a state without checks "
               "of what the write left",
       .agent = Agent::claude,
       .home = claude_dark,
       .prepare = [](const stdfs::path& h) { stdfs::create_directories(h / "dotfiles"); },
       .users = {{"dotfiles/claude.json", {dark, 0644}}},
       .steps = {{.op = Op::cleanup,
                  .act = then(moved_to(".claude/settings.json", "dotfiles/claude.json"),
                              file_link(".claude/settings.json", "dotfiles/claude.json")),
                  .drift = false, .record = Record::before_checks,
                  .listed = std::vector<std::string>{"dotfiles/claude.json"}}}},
      // The moved road holds whatever key the user put in the moved file.
      key_put_in_moved("Codex: ~/.codex moved, CODEX_HOME there, the user's own key put in",
                       "{}\n", {}),
      // Codex is left signed in with the key the user put in the moved auth.json: where the write
      // set a sign-in aside, that key is named as kept, and nothing says to sign in again.
      key_put_in_moved("Codex: signed in with ChatGPT, written, ~/.codex moved, CODEX_HOME there, "
                       "the user's own key put in",
                       chatgpt_auth, {"codex-moved/auth.json keeps auth.OPENAI_API_KEY+auth.auth_mode"}),
      signed_in_on_a_gone_drive("Codex: signed in with ChatGPT on a drive gone for good, the "
                                "user's key given to a new ~/.codex by `codex login --with-api-key`",
                                {{".codex/auth.json", {logged_in_key, 0600}}},
                                {".codex/auth.json keeps auth.OPENAI_API_KEY+auth.auth_mode"},
                                SignIn::none),
      signed_in_on_a_gone_drive("Codex: signed in with ChatGPT on a drive gone for good, no "
                                "~/.codex", {}, {}, SignIn::sign_in_again),
      {.name = "Claude Code: ~/.claude moved, CLAUDE_CONFIG_DIR there, the user's own token put in",
       .agent = Agent::claude,
       .home = {{".claude/settings.json", {users_model, 0644}}},
       .users = {{"claude-moved/settings.json",
                  {R"({"env":{"ANTHROPIC_AUTH_TOKEN":"users-own-token","ANTHROPIC_MODEL":"users-model"}})"
                   "\n", 0644}}},
       .steps = {{.op = Op::cleanup,
                  .act = then(moved_to(".claude", "claude-moved"),
                              replaced_in("claude-moved/settings.json", std::string(kApiKey),
                                          "users-own-token")),
                  .variables = {{"CLAUDE_CONFIG_DIR", "claude-moved"}}, .drift = true,
                  .listed = std::vector<std::string>{"claude-moved/settings.json"},
                  .kept = {"claude-moved/settings.json keeps env.ANTHROPIC_AUTH_TOKEN"}}},
       .reencoded = {"claude-moved/settings.json"}},
      // A member holding a value the user set since the write (a model picked inside the agent,
      // a key given by its own login, a token put into a moved file) stays as the user set it,
      // and is named; a member holding a value of ours goes, the user's value from before back.
      {.name = "Codex: the model saved inside Codex after the write, a table of the user's added",
       .agent = Agent::codex,
       .home = codex_o3,
       .users = {{".codex/config.toml", {model_picked, 0644}}, {".codex/auth.json", {users_codex_auth, 0600}}},
       .steps = {{.op = Op::cleanup, .act = model_saved(".codex"), .drift = true, .listed = codex_files,
                  .kept = {".codex/config.toml keeps model"}}},
       .reencoded = {".codex/config.toml", ".codex/auth.json"}},
      {.name = "Codex: ~/.codex moved, CODEX_HOME there, the model saved inside Codex there",
       .agent = Agent::codex,
       .home = codex_o3,
       .users = {{"codex-moved/config.toml", {model_picked, 0644}},
                 {"codex-moved/auth.json", {users_codex_auth, 0600}}},
       .steps = {{.op = Op::cleanup, .act = then(moved_to(".codex", "codex-moved"), model_saved("codex-moved")),
                  .variables = {{"CODEX_HOME", "codex-moved"}}, .drift = true,
                  .listed = std::vector<std::string>{"codex-moved/config.toml", "codex-moved/auth.json"},
                  .kept = {"codex-moved/config.toml keeps model"}}},
       .reencoded = {"codex-moved/config.toml", "codex-moved/auth.json"}},
      {.name = "Claude Code: the model changed in the written settings, a setting of the user's added",
       .agent = Agent::claude,
       .home = {{".claude/settings.json", {R"({"env":{"ANTHROPIC_MODEL":"claude-opus-4-1"},"theme":"dark"})" "\n", 0644}}},
       .users = {{".claude/settings.json",
                  {R"({"env":{"ANTHROPIC_MODEL":"claude-haiku-4-5"},"includeCoAuthoredBy":false,"theme":"dark"})"
                   "\n", 0644}}},
       .steps = {{.op = Op::cleanup,
                  .act = edited_json(".claude/settings.json",
                                     [](json::Value& settings) {
                                       settings.find("env")->set("ANTHROPIC_MODEL", json::Value("claude-haiku-4-5"));
                                       settings.set("includeCoAuthoredBy", json::Value(false));
                                     }),
                  .drift = true, .kept = {".claude/settings.json keeps env.ANTHROPIC_MODEL"}}},
       .reencoded = {".claude/settings.json"}},
      {.name = "opencode: small_model and an agent's model set to models of this system's provider",
       .agent = Agent::opencode,
       .home = {{opencode_global, {R"({"model":"openai/gpt-4o","theme":"tokyonight"})" "\n", 0644}}},
       .users = {{opencode_global,
                  {R"({"agent":{"build":{"temperature":0.2}},"model":"openai/gpt-4o","theme":"tokyonight"})"
                   "\n", 0644}}},
       .steps = {{.op = Op::cleanup,
                  .act = edited_json(opencode_global,
                                     [](json::Value& config) {
                                       config.set("small_model", json::Value("quorlane/gpt-5"));
                                       config.set("agent", json::Value(json::Object{
                                           {"build", json::Value(json::Object{
                                                         {"model", json::Value("quorlane/gpt-5")},
                                                         {"temperature", json::Value(0.2)}})}}));
                                     }),
                  .drift = true}},
       .reencoded = {opencode_global}},
      // A profile selecting the provider that goes would stop `codex --profile work`: its
      // selection goes with the provider, the rest of the profile stays.
      {.name = "Codex: a profile of the user's set to this system's provider",
       .agent = Agent::codex,
       .home = codex_o3,
       .users = {{".codex/config.toml",
                  {"model = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-5\"\n", 0644}},
                 {".codex/auth.json", {users_codex_auth, 0600}}},
       .steps = {{.op = Op::cleanup,
                  .act = appended(".codex/config.toml",
                                  "\n[profiles.work]\nmodel_provider = \"quorlane\"\nmodel = \"gpt-5\"\n"),
                  .drift = true, .listed = codex_files}},
       .reencoded = {".codex/config.toml", ".codex/auth.json"}},
      {.name = "Codex: signed in with ChatGPT, written, then signed in with the user's key by "
               "`codex login --with-api-key`",
       .agent = Agent::codex,
       .home = {{".codex/config.toml", {"model = \"o3\"\n", 0644}}, {".codex/auth.json", {chatgpt_auth, 0600}}},
       .users = {{".codex/config.toml", {"model = \"o3\"\n", 0644}}, {".codex/auth.json", {logged_in_key, 0600}}},
       .steps = {{.op = Op::cleanup, .act = put({{".codex/auth.json", {logged_in_key, 0600}}}), .drift = true,
                  .listed = std::vector<std::string>{".codex/config.toml"},
                  .kept = {".codex/auth.json keeps auth.OPENAI_API_KEY+auth.auth_mode"},
                  .sign_in = SignIn::none}}},
      {.name = "Codex: its own key, written, then signed in with another key of the user's by "
               "`codex login --with-api-key`",
       .agent = Agent::codex,
       .home = codex_o3,
       .users = {{".codex/config.toml", {"model = \"o3\"\n", 0644}}, {".codex/auth.json", {logged_in_key, 0600}}},
       .steps = {{.op = Op::cleanup, .act = put({{".codex/auth.json", {logged_in_key, 0600}}}), .drift = true,
                  .listed = std::vector<std::string>{".codex/config.toml"},
                  .kept = {".codex/auth.json keeps auth.OPENAI_API_KEY+auth.auth_mode"},
                  .sign_in = SignIn::none}}},
      // The login mode goes with the key: a key the user gave by Codex's own login since, taken
      // by a second write, comes back with its mode, and the sign-in the first write set aside,
      // superseded by that login, is not given back over it.
      login_between_writes("Codex: signed in with ChatGPT, written, signed in with the user's key "
                           "by `codex login --with-api-key`, written again", chatgpt_auth),
      login_between_writes("Codex: its own key without a login mode, written, signed in with "
                           "another key of the user's by `codex login --with-api-key`, written "
                           "again", R"({"OPENAI_API_KEY":"users-own-codex-key"})" "\n"),
      // A key of the user's without a login mode signs Codex in ("API key configured").
      {.name = "Codex: signed in with ChatGPT, written, then the user's key put in auth.json by "
               "hand, without a login mode",
       .agent = Agent::codex,
       .home = {{".codex/config.toml", {"model = \"o3\"\n", 0644}}, {".codex/auth.json", {chatgpt_auth, 0600}}},
       .users = {{".codex/config.toml", {"model = \"o3\"\n", 0644}},
                 {".codex/auth.json", {R"({"OPENAI_API_KEY":"users-new-key"})" "\n", 0600}}},
       .steps = {{.op = Op::cleanup,
                  .act = put({{".codex/auth.json", {R"({"OPENAI_API_KEY":"users-new-key"})" "\n", 0600}}}),
                  .drift = true, .listed = std::vector<std::string>{".codex/config.toml"},
                  .kept = {".codex/auth.json keeps auth.OPENAI_API_KEY"}, .sign_in = SignIn::none}}},
      // Linked files an editor's `sed -i` replaced by copies of the written ones: both are
      // cleaned, and the sign-in the write set aside comes back into each, from the backup the
      // write took beside the file it wrote (the dotfile, whatever its name).
      {.name = "Codex: signed in with ChatGPT, config.toml and auth.json links to dotfiles, "
               "replaced by copies by `sed -i`",
       .agent = Agent::codex,
       .home = {{"dots/codex/config.toml", {"model = \"o3\"\n", 0644}},
                {"dots/codex-auth.json", {chatgpt_auth, 0600}}},
       .prepare = then(file_link(".codex/config.toml", "dots/codex/config.toml"),
                       file_link(".codex/auth.json", "dots/codex-auth.json")),
       .users = {{"dots/codex/config.toml", {"model = \"o3\"\n", 0644}},
                 {"dots/codex-auth.json", {chatgpt_auth, 0600}},
                 {".codex/config.toml", {"model = \"o3\"\n", 0644}},
                 {".codex/auth.json", {chatgpt_auth, 0600}}},
       .steps = {{.op = Op::cleanup,
                  .act = then(unlinked(".codex/config.toml"), unlinked(".codex/auth.json")),
                  .drift = false, .listed = std::vector<std::string>{"dots/codex/config.toml", ".codex/config.toml",
                                                     "dots/codex-auth.json", ".codex/auth.json"},
                  .sign_in = SignIn::given_back}}},
      // In the file the last write wrote, only that write's values are this system's: it
      // overwrote every member it owns there, so a value an earlier write chose, found there (the
      // whole file as that write left it), was put back by the user and stays; a later write
      // takes it as the user's, to give back.
      earlier_model_picked("", {{.op = Op::cleanup, .act = sonnet_to_gpt5, .drift = true,
                                  .listed = codex_files,
                                  .kept = {".codex/config.toml keeps model"}}}),
      earlier_model_picked(", then written again",
                           {{.op = Op::write, .act = sonnet_to_gpt5,
                             .section = R"({"model":"claude-haiku-4-5"})"},
                            {.op = Op::cleanup, .drift = false, .listed = codex_files}}),
      {.name = "Claude Code: written with claude-sonnet-4-5, then with gpt-5, then "
               "claude-sonnet-4-5 set by the user",
       .agent = Agent::claude,
       .home = {{".claude/settings.json", {opus_settings, 0644}}},
       .users = {{".claude/settings.json",
                  {R"({"env":{"ANTHROPIC_MODEL":"claude-sonnet-4-5"},"theme":"dark"})" "\n", 0644}}},
       .steps = {{.op = Op::write,
                  .section = R"({"primary":{"model":"gpt-5"},"haiku":{"model":"claude-haiku-4-5"},)"
                             R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}})"},
                 {.op = Op::cleanup,
                  .act = edited_json(".claude/settings.json",
                                     [](json::Value& settings) {
                                       settings.find("env")->set("ANTHROPIC_MODEL",
                                                                 json::Value("claude-sonnet-4-5"));
                                     }),
                  .drift = true, .kept = {".claude/settings.json keeps env.ANTHROPIC_MODEL"}}},
       .reencoded = {".claude/settings.json"}},
      // opencode's full screen moves its screen settings out of the file a write wrote into
      // tui.json, keeping the whole file beside it, readable by all: the clean-up, and a later
      // write, take what a write set out of that copy too.
      {.name = "opencode: its full screen moved the theme out, keeping a copy of the written file",
       .agent = Agent::opencode,
       .home = {{opencode_global, {R"({"model":"users/model","theme":"tokyonight"})" "\n", 0644}}},
       .users = {{opencode_global, {R"({"model":"users/model"})" "\n", 0644}},
                 {opencode_global + ".tui-migration.bak",
                  {R"({"model":"users/model","theme":"tokyonight"})" "\n", 0644}},
                 {".config/opencode/tui.json", {tui_json, 0644}}},
       .steps = {{.op = Op::cleanup, .act = tui_migrated, .drift = true,
                  .listed = std::vector<std::string>{opencode_global,
                                                     opencode_global + ".tui-migration.bak"}}},
       .reencoded = {opencode_global, opencode_global + ".tui-migration.bak"}},
      {.name = "opencode: its full screen moved the theme out, then written again",
       .agent = Agent::opencode,
       .home = {{opencode_global, {R"({"model":"users/model","theme":"tokyonight"})" "\n", 0644}}},
       .users = {{opencode_global, {R"({"model":"users/model"})" "\n", 0644}},
                 {opencode_global + ".tui-migration.bak",
                  {R"({"model":"users/model","theme":"tokyonight"})" "\n", 0644}},
                 {".config/opencode/tui.json", {tui_json, 0644}}},
       .steps = {{.op = Op::write, .act = tui_migrated, .key = std::string(kOtherKey)},
                 {.op = Op::cleanup, .drift = false,
                  .listed = std::vector<std::string>{opencode_global}}},
       .reencoded = {opencode_global, opencode_global + ".tui-migration.bak"}},
      // A model of this system's provider is never the user's to give back, however it came to
      // be there: the user's own model from before the first write comes back.
      {.name = "opencode: written twice, then the first write's model picked by the user, then "
               "written twice more",
       .agent = Agent::opencode,
       .home = {{opencode_global, {R"({"model":"users/model","theme":"tokyonight"})" "\n", 0644}}},
       .users = {{opencode_global, {R"({"model":"users/model","theme":"tokyonight"})" "\n", 0644}}},
       .steps = {{.op = Op::write,
                  .section = R"({"default_model":"claude-sonnet-4-5","models":{"claude-sonnet-4-5":{"name":"Sonnet"}}})"},
                 {.op = Op::write,
                  .act = edited_json(opencode_global,
                                     [](json::Value& config) {
                                       config.set("model", json::Value("quorlane/gpt-5"));
                                     }),
                  .section = R"({"default_model":"claude-haiku-4-5","models":{"claude-haiku-4-5":{"name":"Haiku"}}})"},
                 {.op = Op::write},
                 {.op = Op::cleanup, .drift = false}},
       .reencoded = {opencode_global}},
      // A Codex home is judged as one: where config.toml held our provider, an auth.json holding
      // our key gets the user's key back, whatever the user did to the provider entry.
      {.name = "Codex: the user's own router put into this system's provider entry",
       .agent = Agent::codex,
       .home = codex_keyed,
       .users = codex_keyed,
       .steps = {{.op = Op::cleanup, .act = own_router(".codex"), .drift = true, .listed = codex_files,
                  .dropped = {".codex/config.toml drops model_providers.quorlane.base_url"}}},
       .reencoded = {".codex/auth.json"}},
      {.name = "Codex: ~/.codex moved, CODEX_HOME there, the user's own router put into this "
               "system's provider entry",
       .agent = Agent::codex,
       .home = codex_keyed,
       .users = {{"codex-moved/config.toml", {"model = \"users-codex-model\"\n", 0644}},
                 {"codex-moved/auth.json", {users_codex_auth, 0600}}},
       .steps = {{.op = Op::cleanup, .act = then(moved_to(".codex", "codex-moved"), own_router("codex-moved")),
                  .variables = {{"CODEX_HOME", "codex-moved"}}, .drift = true,
                  .listed = std::vector<std::string>{"codex-moved/config.toml", "codex-moved/auth.json"},
                  .dropped = {"codex-moved/config.toml drops model_providers.quorlane.base_url"}}},
       .reencoded = {"codex-moved/auth.json"}},
      // Every member the user put into this system's provider entry goes with it, named: an
      // address of theirs, a header of their gateway.
      {.name = "opencode: a header of the user's gateway put into this system's provider entry",
       .agent = Agent::opencode,
       .home = opencode_own,
       .users = opencode_own,
       .steps = {{.op = Op::cleanup,
                  .act = edited_json(opencode_global,
                                     [](json::Value& config) {
                                       config.find("provider")->find("quorlane")->find("options")->set(
                                           "headers", json::Value(json::Object{{"X-Team", json::Value("platform")}}));
                                     }),
                  .drift = true,
                  .dropped = {".config/opencode/opencode.json drops "
                              "provider.quorlane.options.headers.X-Team"}}},
       .reencoded = {opencode_global}},
      // Codex's `/import` copied the settings as the write left them: the clean-up takes what the
      // write set out of Codex's table and puts nothing of the user's settings.json there (their
      // token, gateway and model were never in it); Codex's own member stays, and its bits.
      {.name = "Claude Code: the user's gateway in its settings, the written ones copied into "
               "Codex's config.toml by /import",
       .agent = Agent::claude,
       .home = {{".claude/settings.json", {users_gateway, 0600}},
                {".codex/config.toml", {codex_users_var, 0644}}},
       .users = {{".claude/settings.json", {users_gateway, 0600}},
                 {".codex/config.toml", {codex_users_var, 0644}}},
       .steps = {{.op = Op::cleanup, .act = imported,
                  .listed = std::vector<std::string>{".claude/settings.json", ".codex/config.toml"}}},
       .reencoded = {".claude/settings.json", ".codex/config.toml"}},
      // A value the user set in that table since stays, named where it is.
      {.name = "Claude Code: written, copied into Codex's config.toml by /import, the model set "
               "in Codex's table since",
       .agent = Agent::claude,
       .home = {{".claude/settings.json", {users_gateway, 0600}},
                {".codex/config.toml", {codex_users_var, 0644}}},
       .users = {{".claude/settings.json", {users_gateway, 0600}},
                 {".codex/config.toml",
                  {"[shell_environment_policy.set]\nANTHROPIC_MODEL = \"codex-picked\"\n"
                   "USERS_VAR = \"keep-me\"\n", 0644}}},
       .steps = {{.op = Op::cleanup,
                  .act = then(imported, [](const stdfs::path& home) {
                    const stdfs::path config = home / ".codex/config.toml";
                    auto table = decode_toml(file_text(config));
                    ASSERT_TRUE(table);
                    (*(*table->find("shell_environment_policy")->second.table())
                          .find("set")->second.table())["ANTHROPIC_MODEL"] = TomlValue("codex-picked");
                    put_file(config, *encode_toml(*table), 0644);
                  }),
                  .kept = {".codex/config.toml keeps shell_environment_policy.set.ANTHROPIC_MODEL"}}},
       .reencoded = {".claude/settings.json", ".codex/config.toml"}},
      // Codex's table is a copy of the write only where it holds the write's key or router
      // address: values equal to what the write set there before it, with no `/import` since,
      // are the user's, and Codex's file is neither touched nor listed, whatever the record.
      {.name = "Claude Code: the user's own /import in Codex's table before the write, none since",
       .agent = Agent::claude,
       .home = users_own_import,
       .users = users_own_import,
       .steps = {{.op = Op::cleanup, .listed = std::vector<std::string>{".claude/settings.json"}},
                 {.op = Op::write},
                 {.op = Op::cleanup, .record = Record::before_checks,
                  .listed = std::vector<std::string>{".claude/settings.json"}}},
       .reencoded = {".claude/settings.json"}},
      // A real `/import` since carries the write's key: what the write set goes; what the table
      // held before the write and a value the user set there since stay, named.
      {.name = "Claude Code: the user's own /import before the write, a real one since, a member "
               "set since",
       .agent = Agent::claude,
       .home = users_own_import,
       .users = users_and_one_set_since,
       .steps = {{.op = Op::cleanup,
                  .act = then(imported, set_in_table("ANTHROPIC_DEFAULT_HAIKU_MODEL", "users-haiku")),
                  .listed = std::vector<std::string>{".claude/settings.json", ".codex/config.toml"},
                  .kept = {table_kept}}},
       .reencoded = {".claude/settings.json", ".codex/config.toml"}},
      // A write again after that `/import` keeps the record of what the table held before the
      // first: the copy holds this system's values, which are not the user's.
      {.name = "Claude Code: the user's own /import before the write, a real one since, written "
               "again",
       .agent = Agent::claude,
       .home = users_own_import,
       .users = users_and_one_set_since,
       .steps = {{.op = Op::write, .act = imported},
                 {.op = Op::cleanup, .act = set_in_table("ANTHROPIC_DEFAULT_HAIKU_MODEL", "users-haiku"),
                  .kept = {table_kept}}},
       .reencoded = {".claude/settings.json", ".codex/config.toml"}},
      // The other files an agent merges its configuration from: a copy there is cleaned too.
      {.name = "opencode: the written file copied to opencode.jsonc beside it",
       .agent = Agent::opencode,
       .home = opencode_own,
       .users = with(opencode_own, {{".config/opencode/opencode.jsonc", {opencode_theme, 0600}}}),
       .steps = {{.op = Op::cleanup,
                  .act = copy_of(opencode_global, ".config/opencode/opencode.jsonc"),
                  .drift = false,
                  .listed = std::vector<std::string>{opencode_global,
                                                     ".config/opencode/opencode.jsonc"}}},
       .reencoded = {".config/opencode/opencode.jsonc"}},
      {.name = "opencode: the written file copied to config.json beside it",
       .agent = Agent::opencode,
       .home = opencode_own,
       .users = with(opencode_own, {{".config/opencode/config.json", {opencode_theme, 0600}}}),
       .steps = {{.op = Op::cleanup,
                  .act = copy_of(opencode_global, ".config/opencode/config.json"),
                  .drift = false,
                  .listed = std::vector<std::string>{opencode_global,
                                                     ".config/opencode/config.json"}}},
       .reencoded = {".config/opencode/config.json"}},
      {.name = "Codex: config.toml copied to a profile file beside it",
       .agent = Agent::codex,
       .home = codex_home,
       .users = with(codex_home, {{".codex/router.config.toml",
                                   {"model = \"users-codex-model\"\n", 0644}}}),
       .steps = {{.op = Op::cleanup, .act = copy_of(".codex/config.toml", ".codex/router.config.toml"),
                  .drift = false,
                  .listed = std::vector<std::string>{".codex/config.toml", ".codex/auth.json",
                                                     ".codex/router.config.toml"}}},
       .reencoded = {".codex/router.config.toml"}},
      // An administrator's layer above the user's that sends the agent elsewhere: detection and
      // the write refuse, naming the file and the member; the clean-up still takes out what an
      // earlier write left.
      {.name = "Claude Code: an administrator's managed settings set a base URL of their own",
       .agent = Agent::claude,
       .home = claude_dark,
       .users = claude_dark,
       .steps = {{.op = Op::write,
                  .act = in_system("etc/claude-code/managed-settings.json", gateway_settings),
                  .refused = layer,
                  .named = "../system/etc/claude-code/managed-settings.json#/env/ANTHROPIC_BASE_URL"},
                 {.op = Op::cleanup, .drift = false},
                 {.op = Op::write, .refused = layer,
                  .named = "../system/etc/claude-code/managed-settings.json#/env/ANTHROPIC_BASE_URL"}}},
      {.name = "Claude Code: a managed settings drop-in sets a base URL of its own",
       .agent = Agent::claude,
       .home = claude_dark,
       .users = claude_dark,
       .steps = {{.op = Op::write,
                  .act = in_system("etc/claude-code/managed-settings.d/10-gateway.json",
                                   gateway_settings),
                  .refused = layer,
                  .named = "../system/etc/claude-code/managed-settings.d/10-gateway.json"
                           "#/env/ANTHROPIC_BASE_URL"},
                 {.op = Op::cleanup}}},
      {.name = "Codex: an administrator's managed configuration selects a provider of theirs",
       .agent = Agent::codex,
       .home = codex_home,
       .users = codex_home,
       .steps = {{.op = Op::write,
                  .act = in_system("etc/codex/managed_config.toml", "model_provider = \"corp\"\n"),
                  .refused = layer,
                  .named = "../system/etc/codex/managed_config.toml#/model_provider"},
                 {.op = Op::cleanup}}},
      {.name = "Codex: requirements set the base URL of this system's provider",
       .agent = Agent::codex,
       .home = codex_home,
       .users = codex_home,
       .steps = {{.op = Op::write,
                  .act = in_system("etc/codex/requirements.toml",
                                   "[model_providers.quorlane]\nbase_url = \"https://corp.invalid/v1\"\n"),
                  .refused = layer,
                  .named = "../system/etc/codex/requirements.toml#/model_providers/quorlane/base_url"},
                 {.op = Op::cleanup}}},
      {.name = "opencode: the administrator's configuration sets this system's provider elsewhere",
       .agent = Agent::opencode,
       .home = opencode_own,
       .users = opencode_own,
       .steps = {{.op = Op::write,
                  .act = in_system("etc/opencode/opencode.jsonc",
                                   "// corp\n{\"provider\":{\"quorlane\":{\"options\":"
                                   "{\"baseURL\":\"https://corp.invalid/v1\"}}}}\n"),
                  .refused = layer,
                  .named = "../system/etc/opencode/opencode.jsonc"
                           "#/provider/quorlane/options/baseURL"},
                 {.op = Op::cleanup}}},
      // Storage away, told from a folder moved or removed on its own file system.
      away_and_back("Codex: ~/.codex a link to a drive's mount point", Agent::codex, "mnt",
                    codex_on_drive, folder_link(".codex", "mnt"), unmounted,
                    ".codex/config.toml -> mnt"),
      away_and_back("Codex: CODEX_HOME in a folder of a drive, no link", Agent::codex, "usb",
                    codex_in_drive_folder, {}, unmounted, "usb/codex/config.toml -> usb",
                    {{"CODEX_HOME", "usb/codex"}}),
      away_and_back("Claude Code: a chain of file links onto a drive", Agent::claude, "usb",
                    {{"claude.json", {dark, 0644}}},
                    then(file_link("dotfiles/claude.json", "usb/claude.json"),
                         file_link(".claude/settings.json", "dotfiles/claude.json")),
                    unmounted, "usb/claude.json -> usb"),
      away_and_back("Codex: a chain of folder links onto a drive", Agent::codex, "usb",
                    codex_in_drive_folder,
                    then(folder_link(".codex-link", "usb/codex"), folder_link(".codex", ".codex-link")),
                    away, ".codex-link -> usb/codex"),
      away_and_back("Claude Code: the linked settings' folder on a drive", Agent::claude, "usb",
                    {{"dotfiles/claude.json", {dark, 0644}}},
                    file_link(".claude/settings.json", "usb/dotfiles/claude.json"), away,
                    ".claude/settings.json -> usb/dotfiles"),
      {.name = "Codex: written through CODEX_HOME at a link onto a drive, unset, unplugged",
       .agent = Agent::codex,
       .prepare = folder_link("vault", "usb/codex"),
       .users = codex_in("usb/codex/"),
       .steps = {{.op = Op::write, .variables = {{"CODEX_HOME", ""}}, .refused = unmounted,
                  .named = "vault/config.toml -> usb", .plug = Plug::unplug},
                 {.op = Op::cleanup, .refused = unmounted, .named = "vault/config.toml -> usb"},
                 {.op = Op::cleanup, .drift = false, .plug = Plug::plug}},
       .drive_at = "usb",
       .drive = codex_in_drive_folder,
       .first = {{"CODEX_HOME", "vault"}}},
      {.name = "Codex: a copy on a drive the agent reads, unplugged while ~/.codex is there",
       .agent = Agent::codex,
       .home = codex_home,
       .users = with(codex_home, codex_in("usb-a/codex/")),
       .steps = {{.op = Op::write,
                  .act = then(copied(".codex", "usb-a/codex"), folder_link("codex-usb", "usb-a/codex")),
                  .variables = {{"CODEX_HOME", "codex-usb"}}, .refused = moved,
                  .named = ".codex/config.toml -> codex-usb/config.toml"},
                 {.op = Op::cleanup, .refused = away, .named = "codex-usb -> usb-a/codex",
                  .plug = Plug::unplug},
                 {.op = Op::write, .refused = away, .named = "codex-usb -> usb-a/codex"},
                 {.op = Op::cleanup, .plug = Plug::plug,
                  .listed = std::vector<std::string>{".codex/config.toml", "codex-usb/config.toml",
                                                     ".codex/auth.json", "codex-usb/auth.json"}}},
       .reencoded = {"usb-a/codex/config.toml"},
       .drive_at = "usb-a"},
      {.name = "Codex: CODEX_HOME on a drive that is gone for good, pointed elsewhere",
       .agent = Agent::codex,
       .steps = {{.op = Op::cleanup, .refused = unmounted, .named = "usb/codex/config.toml -> usb",
                  .plug = Plug::unplug},
                 {.op = Op::cleanup, .variables = {{"CODEX_HOME", ""}}, .drift = true,
                  .unreached = {"usb/codex/config.toml holds router+provider",
                                "usb/codex/auth.json holds key"}},
                 {.op = Op::write},
                 {.op = Op::cleanup}},
       .drive_at = "usb",
       .drive = codex_in_drive_folder,
       .first = {{"CODEX_HOME", "usb/codex"}}},
      // A drive whose mount point goes with it, as desktops mount drives.
      {.name = "Codex: ~/.codex a link onto a drive whose mount point went with it",
       .agent = Agent::codex,
       .prepare = folder_link(".codex", "media/USB/codex"),
       .users = codex_in("media/USB/codex/"),
       .steps = {{.op = Op::write, .act = remove("media/USB"), .refused = away,
                  .named = ".codex -> media/USB", .plug = Plug::unplug},
                 {.op = Op::cleanup, .refused = away, .named = ".codex -> media/USB"},
                 {.op = Op::cleanup, .drift = false, .plug = Plug::plug}},
       .drive_at = "media/USB",
       .drive = codex_in_drive_folder},
      {.name = "Codex: CODEX_HOME on a drive whose mount point went with it",
       .agent = Agent::codex,
       .users = codex_in("media/USB/codex/"),
       .steps = {{.op = Op::write, .act = remove("media/USB"), .refused = unmounted,
                  .named = "media/USB/codex/config.toml -> media/USB", .plug = Plug::unplug},
                 {.op = Op::cleanup, .refused = unmounted,
                  .named = "media/USB/codex/config.toml -> media/USB"},
                 {.op = Op::cleanup, .drift = false, .plug = Plug::plug}},
       .drive_at = "media/USB",
       .drive = codex_in_drive_folder,
       .first = {{"CODEX_HOME", "media/USB/codex"}}},
      {.name = "Codex: the drive away, and the link to it removed for good",
       .agent = Agent::codex,
       .prepare = folder_link(".codex", ".codex-a"),
       .steps = {{.op = Op::cleanup, .refused = unmounted, .named = ".codex/config.toml -> .codex-a",
                  .plug = Plug::unplug},
                 {.op = Op::cleanup, .act = remove(".codex"), .drift = true,
                  .unreached = codex_unreached},
                 {.op = Op::write},
                 {.op = Op::cleanup}},
       .drive_at = ".codex-a",
       .drive = codex_on_drive},
      {.name = "Codex: the linked folder moved on the same drive, CODEX_HOME where it went",
       .agent = Agent::codex,
       .home = dotfiles_codex,
       .prepare = folder_link(".codex", "dotfiles/codex"),
       .users = codex_in("src-dotfiles/codex/"),
       .steps = {{.op = Op::cleanup, .act = moved_to("dotfiles", "src-dotfiles"),
                  .variables = {{"CODEX_HOME", "src-dotfiles/codex"}}, .drift = false}}},
      {.name = "Codex: the linked folder moved on the same drive, written there first",
       .agent = Agent::codex,
       .home = dotfiles_codex,
       .prepare = folder_link(".codex", "dotfiles/codex"),
       .users = codex_in("src-dotfiles/codex/"),
       .steps = {{.op = Op::write, .act = moved_to("dotfiles", "src-dotfiles"),
                  .variables = {{"CODEX_HOME", "src-dotfiles/codex"}}},
                 {.op = Op::cleanup, .drift = false}}},
      {.name = "Codex: the linked folder removed by the user, then the link",
       .agent = Agent::codex,
       .home = dotfiles_codex,
       .prepare = folder_link(".codex", "dotfiles/codex"),
       .steps = {{.op = Op::cleanup, .act = remove("dotfiles/codex"), .drift = false,
                  .moved_away = codex_unreached},
                 {.op = Op::write, .refused = away, .named = ".codex -> dotfiles/codex"},
                 {.op = Op::cleanup, .drift = false, .moved_away = codex_unreached},
                 {.op = Op::write, .act = remove(".codex")},
                 // Written again, the record keeps the folder that went.
                 {.op = Op::cleanup, .moved_away = codex_unreached}}},
      {.name = "Claude Code: a settings link whose \"..\" leads up from the folder it really is in",
       .agent = Agent::claude,
       .prepare =
           [](const stdfs::path& h) {
             stdfs::create_directories(h / "data/claude");
             stdfs::create_directories(h / "data/dotfiles");
             stdfs::create_directory_symlink("data/claude", h / ".claude");
             stdfs::create_symlink("../dotfiles/claude.json", h / "data/claude/settings.json");
           },
       .steps = {{.op = Op::cleanup, .listed = std::vector<std::string>{"data/dotfiles/claude.json"}}}},
      claude_elsewhere("Claude Code: the work settings share a flag with the write", work, false),
      claude_elsewhere("Claude Code: the work settings share a model with the write", work_haiku,
                       false),
      claude_elsewhere("Claude Code: written in the work settings first", work_models, true),
      claude_elsewhere("Claude Code: written in work settings sharing nothing", work_nothing_equal,
                       true),
      codex_elsewhere("Codex: CODEX_HOME at the user's own folder", false),
      codex_elsewhere("Codex: written in the user's own folder first", true),
      profile_switch("Claude Code: the dotfile switched to the work profile", Agent::claude,
                     ".claude/settings.json", users_model, work, false),
      profile_switch("Claude Code: written in the work profile first", Agent::claude,
                     ".claude/settings.json", users_model, work_models, true),
      profile_switch("Codex: the dotfile switched to the work profile", Agent::codex,
                     ".codex/config.toml", "model = \"users-codex-model\"\n", mine_toml, false),
      profile_switch("Codex: written in the work profile first", Agent::codex,
                     ".codex/config.toml", "model = \"users-codex-model\"\n", mine_toml, true),
      repointed("Codex: ~/.codex re-pointed to another folder", Agent::codex, ".codex",
                {{"config.toml", {"model = \"gpt-5\"\n", 0644}}, {"auth.json", {"{}\n", 0600}}},
                {{"config.toml", {"model = \"o3\"\n", 0600}},
                 {"auth.json", {R"({"OPENAI_API_KEY":"users-b-key"})" "\n", 0600}}},
                "config.toml"),
      repointed("Claude Code: ~/.claude re-pointed to another folder", Agent::claude, ".claude",
                {{"settings.json", {R"({"env":{"ANTHROPIC_MODEL":"claude-sonnet-4-5"}})" "\n", 0644}}},
                {{"settings.json", {work, 0600}}}, "settings.json"),
      {"Codex: a new ~/.codex where the moved one was", Agent::codex, codex_home, {},
       with(moved_codex, new_codex),
       {{Op::cleanup, codex_moved, {{"CODEX_HOME", "codex-moved"}}, {}, {}, false},
        {Op::write},
        {Op::cleanup}}},
      {"Codex: a new ~/.codex where the moved one was, written first", Agent::codex, codex_home,
       {}, with(moved_codex, new_codex),
       {{Op::write, codex_moved, {{"CODEX_HOME", "codex-moved"}}},
        {Op::cleanup},
        {Op::write},
        {Op::cleanup}}},

      // A recorded file is gone only on evidence: the file system written mounted where it was
      // and the same one (its identity, whatever its device number). Another volume in its place,
      // or a link of the user's that leads to nothing, is away: the write and the clean-up refuse,
      // naming what to mount again or the link to remove. A record without a file system keeps
      // its rule, the agent's own way checked too.
      {.name = "Claude Code: ~/.claude moved aside, a link to an empty folder on a volume that "
               "stays mounted, written there",
       .agent = Agent::claude,
       .home = claude_dark,
       .steps = {{.op = Op::write,
                  .act = then(moved_to(".claude", ".claude-old"),
                              then(folder("data/claude"), folder_link(".claude", "data/claude")))},
                 {.op = Op::cleanup, .drift = false,
                  .listed = std::vector<std::string>{".claude/settings.json"},
                  .moved_away = {".claude/settings.json holds router+key"}}},
       .out_of_reach = {".claude-old/settings.json"},
       .drive_at = "data"},
      {.name = "Codex: ~/.codex moved aside, a link to an empty folder on a volume that stays "
               "mounted, cleaned up",
       .agent = Agent::codex,
       .home = codex_home,
       .steps = {{.op = Op::cleanup,
                  .act = then(moved_to(".codex", ".codex-old"),
                              then(folder("data/codex"), folder_link(".codex", "data/codex"))),
                  .drift = false, .listed = std::vector<std::string>{}, .moved_away = codex_unreached},
                 {.op = Op::write},
                 {.op = Op::cleanup, .drift = false, .moved_away = codex_unreached}},
       .out_of_reach = {".codex-old/config.toml", ".codex-old/auth.json"},
       .drive_at = "data"},
      {.name = "Claude Code: an earlier build's record of a settings link into a drive's folder, "
               "the drive unplugged",
       .agent = Agent::claude,
       .prepare = file_link(".claude/settings.json", "usb/claude/claude.json"),
       .users = {{"usb/claude/claude.json", {dark, 0644}}},
       .steps = {{.op = Op::write, .refused = away, .named = ".claude/settings.json -> usb/claude",
                  .plug = Plug::unplug, .record = Record::before_key_checks},
                 {.op = Op::cleanup, .refused = away,
                  .named = ".claude/settings.json -> usb/claude"},
                 {.op = Op::cleanup, .drift = false, .plug = Plug::plug}},
       .drive_at = "usb",
       .drive = {{"claude/claude.json", {dark, 0644}}}},
      {.name = "Codex: ~/.codex a link to a volume's mount point, another volume there with its "
               "device number",
       .agent = Agent::codex,
       .prepare = folder_link(".codex", "vault"),
       .steps = {{.op = Op::write, .refused = unmounted, .named = ".codex/config.toml -> vault",
                  .plug = Plug::another},
                 {.op = Op::cleanup, .refused = unmounted, .named = ".codex/config.toml -> vault"},
                 {.op = Op::cleanup, .act = remove(".codex"), .drift = true,
                  .unreached = codex_unreached}},
       .drive_at = "vault",
       .drive = codex_on_drive},
      {.name = "Codex: ~/.codex a link to a folder of a volume, another volume there with its "
               "device number",
       .agent = Agent::codex,
       .prepare = folder_link(".codex", "vault/codex"),
       .steps = {{.op = Op::cleanup, .refused = away, .named = ".codex -> vault/codex",
                  .plug = Plug::another},
                 {.op = Op::write, .refused = away, .named = ".codex -> vault/codex"},
                 {.op = Op::cleanup, .act = remove(".codex"), .drift = true,
                  .unreached = codex_unreached}},
       .drive_at = "vault",
       .drive = codex_in_drive_folder},
      {.name = "Codex: the linked folder copied onto a drive, the link re-pointed there, the drive "
               "unplugged",
       .agent = Agent::codex,
       .home = dotfiles_codex,
       .prepare = folder_link(".codex", "dotfiles/codex"),
       .users = with(dotfiles_codex, codex_in("usb/codex/")),
       .steps = {{.op = Op::cleanup,
                  .act = then(copied("dotfiles/codex", "usb/codex"), link(".codex", "usb/codex")),
                  .refused = away, .named = ".codex -> usb/codex", .plug = Plug::unplug_after},
                 {.op = Op::write, .refused = away, .named = ".codex -> usb/codex"},
                 {.op = Op::cleanup, .plug = Plug::plug}},
       .reencoded = {"usb/codex/config.toml"},
       .drive_at = "usb"},
      {.name = "Codex: the home a volume of its own, back at another device number",
       .agent = Agent::codex,
       .steps = {{.op = Op::cleanup, .drift = false, .record = Record::at_other_devices,
                  .listed = std::vector<std::string>{".codex/config.toml", ".codex/auth.json"}}},
       .drive_at = ".",
       .drive = codex_home},
      {.name = "Codex: the home a volume of its own, back at another device number, ~/.codex "
               "removed",
       .agent = Agent::codex,
       .steps = {{.op = Op::cleanup, .act = remove(".codex"), .drift = false,
                  .record = Record::at_other_devices, .listed = std::vector<std::string>{},
                  .moved_away = codex_unreached}},
       .drive_at = ".",
       .drive = codex_home},
      {.name = "Codex: the home a volume of its own, back at another device number, ~/.codex "
               "removed, written again",
       .agent = Agent::codex,
       .steps = {{.op = Op::write, .act = remove(".codex"), .record = Record::at_other_devices},
                 {.op = Op::cleanup, .drift = false, .moved_away = codex_unreached}},
       .drive_at = ".",
       .drive = codex_home},
      {.name = "Codex: ~/.codex moved onto a drive and linked there, the drive unplugged",
       .agent = Agent::codex,
       .home = codex_home,
       .users = codex_in("usb/codex/"),
       .steps = {{.op = Op::cleanup,
                  .act = then(copied(".codex", "usb/codex"),
                              then(remove(".codex"), folder_link(".codex", "usb/codex"))),
                  .refused = away, .named = ".codex -> usb/codex", .plug = Plug::unplug_after},
                 {.op = Op::write, .refused = away, .named = ".codex -> usb/codex"},
                 {.op = Op::cleanup, .drift = false, .plug = Plug::plug}},
       .drive_at = "usb"},
      {.name = "Codex: ~/.codex moved aside and linked to a folder that is not there",
       .agent = Agent::codex,
       .home = codex_home,
       .users = codex_in("codex-kept/"),
       .steps = {{.op = Op::cleanup,
                  .act = then(moved_to(".codex", "codex-kept"),
                              folder_link(".codex", "a-long-named-folder-that-is-not-there")),
                  .refused = away, .named = ".codex -> a-long-named-folder-that-is-not-there"},
                 {.op = Op::cleanup, .act = remove(".codex"),
                  .variables = {{"CODEX_HOME", "codex-kept"}}}},
       .reencoded = {"codex-kept/config.toml"}},

      // A file found at the place written is the written one only on the volume written. Another
      // volume there, holding files of the agent's own (the user's dotfiles on a second drive, the
      // next stick in the same port), or none, is away, whatever its device number, and so is one
      // that reports nothing that tells it from another, unless the file there is one a write
      // left unedited: detection, the write and the clean-up refuse, nothing is written on it and
      // the record stays; the volume written, back, is cleaned.
      {.name = "Codex: ~/.codex a link to a folder of a volume, another volume holding Codex "
               "files there with its device number",
       .agent = Agent::codex,
       .prepare = folder_link(".codex", "vault/codex"),
       .users = codex_theirs_in("vault/codex/"),
       .steps = {{.op = Op::write, .refused = unmounted, .named = ".codex/config.toml -> vault",
                  .plug = Plug::another},
                 {.op = Op::cleanup, .refused = unmounted, .named = ".codex/config.toml -> vault"},
                 {.op = Op::cleanup, .act = remove(".codex"), .drift = true,
                  .unreached = codex_unreached}},
       .drive_at = "vault",
       .drive = codex_in_drive_folder,
       .other = codex_theirs_in("codex/")},
      in_place_and_back("Codex: ~/.codex a link to an ext4 volume's mount point, another holding "
                        "Codex files on the same loop device, the one written back on another",
                        Agent::codex, Kind::ext4, folder_link(".codex", "vault"), codex_on_drive,
                        codex_theirs_in(""), unmounted, ".codex/config.toml -> vault"),
      in_place_and_back("Claude Code: ~/.claude a link to a folder of an ext4 volume, another "
                        "holding its own settings there on the same loop device",
                        Agent::claude, Kind::ext4, folder_link(".claude", "vault/claude"),
                        claude_in_folder(dark), claude_in_folder(theirs_settings), unmounted,
                        ".claude/settings.json -> vault"),
      in_place_and_back("Codex: ~/.codex a link to a folder of a ramfs volume, another holding "
                        "Codex files there",
                        Agent::codex, Kind::ramfs, folder_link(".codex", "vault/codex"),
                        codex_in_drive_folder, codex_theirs_in("codex/"), untold,
                        ".codex/config.toml -> vault", codex_as_written),
      in_place_and_back("Codex: ~/.codex a link to a folder of a FUSE volume with a bare name, "
                        "another holding Codex files there",
                        Agent::codex, Kind::fuse_named, folder_link(".codex", "vault/codex"),
                        codex_in_drive_folder, codex_theirs_in("codex/"), untold,
                        ".codex/config.toml -> vault", codex_as_written),
      // Another volume nothing tells from the one written, holding a copy of every file it holds,
      // byte for byte: nothing is written on it, the clean-up asks and the user says it is not
      // the one written; the one written back, the user says it is.
      away_and_back("Codex: ~/.codex a link to a folder of a FUSE volume with a bare name, another "
                    "holding a copy of its files there",
                    Agent::codex, "vault", codex_in_drive_folder, folder_link(".codex", "vault/codex"),
                    untold, ".codex/config.toml -> vault", {}, Plug::copy, Kind::fuse_named, {},
                    codex_as_written),
      away_and_back("Claude Code: ~/.claude a link to a folder of a ramfs volume, another holding a "
                    "copy of its files there",
                    Agent::claude, "vault", claude_in_folder(dark), folder_link(".claude", "vault/claude"),
                    untold, ".claude/settings.json -> vault", {}, Plug::copy, Kind::ramfs, {},
                    {".claude/settings.json is as_written"}),
      // The same volume nothing tells from another, mounted again after the user picked a model
      // inside Codex: the write waits for the clean-up, which asks; the user says it is the one
      // written, and their model stays.
      {.name = "Codex: ~/.codex a link to a folder of a FUSE volume with a bare name, mounted "
               "again after the model was picked inside Codex",
       .agent = Agent::codex,
       .prepare = folder_link(".codex", "vault/codex"),
       .users = {{"vault/codex/config.toml", {model_picked, 0644}},
                 {"vault/codex/auth.json", {users_codex_auth, 0600}}},
       .steps = {{.op = Op::write, .act = model_saved("vault/codex"), .refused = untold,
                  .named = ".codex/config.toml -> vault", .plug = Plug::again},
                 {.op = Op::cleanup, .drift = true, .kept = {".codex/config.toml keeps model"},
                  .untold = {".codex/config.toml is changed", ".codex/auth.json is as_written"},
                  .approve_untold = true}},
       .reencoded = {"vault/codex/config.toml", "vault/codex/auth.json"},
       .drive_at = "vault",
       .drive = [&] {
         Tree drive;
         for (const auto& [rel, file] : codex_o3) drive["codex/" + rel.substr(7)] = file;
         return drive;
       }(),
       .kind = Kind::fuse_named},
      {.name = "Codex: ~/.codex a link to a folder of a ramfs volume, another ramfs holding Codex "
               "files there with its device number",
       .agent = Agent::codex,
       .prepare = folder_link(".codex", "vault/codex"),
       .users = codex_theirs_in("vault/codex/"),
       .steps = {{.op = Op::write, .refused = untold, .named = ".codex/config.toml -> vault",
                  .plug = Plug::another},
                 {.op = Op::cleanup, .refused = untold, .named = ".codex/config.toml -> vault"},
                 {.op = Op::cleanup, .act = remove(".codex"), .drift = true,
                  .unreached = codex_unreached}},
       .drive_at = "vault",
       .drive = codex_in_drive_folder,
       .kind = Kind::ramfs,
       .other = codex_theirs_in("codex/")},
      // On a volume that reports nothing that tells it from another (ramfs, a FUSE volume with a
      // bare name as its source), never unmounted: the mount written is still there, so the
      // written file edited by the user (a model picked inside Codex) is the written one;
      // detection, the write and the clean-up go ahead, and the user's model stays.
      never_unmounted("Codex: ~/.codex a link to a folder of a ramfs volume, the model picked "
                      "inside Codex there", Kind::ramfs),
      never_unmounted("Codex: ~/.codex a link to a folder of a FUSE volume with a bare name, the "
                      "model picked inside Codex there", Kind::fuse_named),
      in_place_and_back("Codex: ~/.codex a link to a folder of a FUSE volume, another FUSE volume "
                        "holding Codex files there",
                        Agent::codex, Kind::fuse, folder_link(".codex", "vault/codex"),
                        codex_in_drive_folder, codex_theirs_in("codex/"), unmounted,
                        ".codex/config.toml -> vault"),
      in_place_and_back("Codex: ~/.codex a link to a folder of a FUSE volume, another FUSE volume "
                        "there without it",
                        Agent::codex, Kind::fuse, folder_link(".codex", "vault/codex"),
                        codex_in_drive_folder, {}, away, ".codex -> vault/codex"),
      in_place_and_back("Claude Code: ~/.claude a link to a folder of a FUSE volume, another FUSE "
                        "volume holding its own settings there",
                        Agent::claude, Kind::fuse, folder_link(".claude", "vault/claude"),
                        claude_in_folder(dark), claude_in_folder(theirs_settings), unmounted,
                        ".claude/settings.json -> vault"),
  };

  const auto ours_in = [](const Tree& files, const std::vector<std::string>& skip) {
    std::vector<std::string> out;
    for (const auto& [rel, file] : files) {
      if (std::ranges::find(skip, rel) != skip.end()) continue;
      for (std::string_view ours : {kApiKey, kOtherKey, std::string_view("127.0.0.1:19099"),
                                    std::string_view("quorlane")}) {
        if (file.first.find(ours) != std::string::npos) out.push_back(rel);
      }
    }
    return out;
  };
  // A file the clean-up writes anew is compared as parsed, with its mode.
  const auto parsed = [](const std::string& rel, const std::string& text) {
    if (rel.ends_with(".toml")) {
      auto table = decode_toml(text);
      auto encoded = table ? encode_toml(*table) : std::expected<std::string, std::string>();
      return encoded ? *encoded : "unreadable: " + text;
    }
    const auto value = decode_object(text);
    std::string out;
    if (!value || !modelconfig::append_jcs(out, *value)) return "unreadable: " + text;
    return out;
  };
  const auto users_as_they_had_them = [&](const Tree& now, const Road& road, bool as_parsed) {
    Tree out;
    for (const auto& [rel, file] : road.users) {
      const auto found = now.find(rel);
      if (found == now.end()) continue;
      out.insert(*found);
      if (as_parsed && std::ranges::find(road.reencoded, rel) != road.reencoded.end()) {
        out[rel].first = parsed(rel, found->second.first);
      }
    }
    return out;
  };
  // What stands in the way of an agent: the card says it as the write and the clean-up do.
  const std::vector<std::string> standing = {"present_agent_folder", "mounted_agent_storage",
                                             "identifiable_agent_storage", "covered_agent_storage",
                                             "followable_agent_path", "administrator_agent_layer"};
  std::vector<std::string> skipped;
  // "<file> keeps <members>" of each file whose members a clean-up leaves as the user set them,
  // or "<file> drops <members>" of those that go with this system's provider entry.
  const auto members_as = [](const stdfs::path& home, const std::vector<KeptFile>& files,
                             std::string_view verb) {
    std::vector<std::string> out;
    for (const KeptFile& file : files) {
      std::string members;
      for (const std::string& member : file.members) members += (members.empty() ? "" : "+") + member;
      out.push_back(stdfs::path(file.path).lexically_relative(home).string() + " " +
                    std::string(verb) + " " + members);
    }
    return out;
  };
  const auto kept_as = [&](const stdfs::path& home, const std::vector<KeptFile>& files) {
    return members_as(home, files, "keeps");
  };
  const auto dropped_as = [&](const stdfs::path& home, const std::vector<KeptFile>& files) {
    return members_as(home, files, "drops");
  };
  const auto run = [&](const Road& road) {
    UserHome f(road.home);
    Fixture::router = "http://127.0.0.1:19099";
    std::optional<testing::Drive> drive;
    std::optional<testing::Drive> other;
    const auto fill = [](const testing::Drive& volume, const Tree& files) {
      for (const auto& [rel, file] : files) {
        stdfs::create_directories((volume.store() / rel).parent_path());
        put_file(volume.store() / rel, file.first, file.second);
      }
    };
    if (!road.drive_at.empty()) {
      if (const auto why = testing::Drive::unavailable(road.kind)) {
        skipped.push_back(road.name + " (" + *why + ")");
        return;
      }
      drive.emplace(f.tmp / "drive", road.kind);
      fill(*drive, road.drive);
      drive->plug(f.home / road.drive_at);
    }
    if (road.prepare) road.prepare(f.home);
    const std::vector<Agent> one = {road.agent};
    Variables variables;
    const auto set = [&](const Variables& given) {
      for (const auto& [name, rel] : given) {
        if (rel.empty()) {
          variables.erase(name);
        } else {
          variables[name] = (f.home / rel).string();
        }
      }
    };
    std::string key(kApiKey);
    std::string config;  // the write's model configuration; empty: `Fixture::config_for`
    const auto write = [&](AgentService& service) {
      return write_chain(service, Fixture::previewed(service, one, nullptr, {}, config, key));
    };
    set(road.first);
    {
      AgentService service = f.service(&fs::Os::system(), {}, variables);
      auto written = write(service);
      ASSERT_TRUE(written) << written.error().debug_string();
    }
    for (std::size_t i = 0; i < road.steps.size(); ++i) {
      const Step& step = road.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      if (step.plug == Plug::unplug) drive->unplug();
      if (step.plug == Plug::plug) {
        if (other) other->unplug(/*keep_device=*/true);  // the drive back on another device
        drive->plug(f.home / road.drive_at);
      }
      if (step.plug == Plug::another) {
        if (const auto why = drive->another_with_its_number()) {
          skipped.push_back(road.name + " (" + *why + ")");
          return;
        }
        fill(*drive, road.other);
      }
      if (step.plug == Plug::again) {
        drive->unplug(/*keep_device=*/true);
        drive->plug(f.home / road.drive_at);
      }
      if (step.plug == Plug::other || step.plug == Plug::copy) {
        const auto number = [&] {
          struct stat st {};
          return ::stat((f.home / road.drive_at).c_str(), &st) == 0 ? st.st_dev : dev_t{0};
        };
        const dev_t was = number();
        other.emplace(f.tmp / "other", road.kind);
        if (step.plug == Plug::copy) {
          Tree copies;
          for (auto& [rel, file] : tree(f.home / road.drive_at)) copies[rel] = file;
          fill(*other, copies);
        } else {
          fill(*other, road.other);
        }
        drive->replace_with(*other);
        if (road.kind == testing::Drive::Kind::ext4 && number() != was) {
          skipped.push_back(road.name + " (another process held the loop device the drive freed)");
          return;
        }
      }
      as_an_earlier_build_left_it(f.state, step.record);
      if (step.act) step.act(f.home);
      if (step.plug == Plug::unplug_after) drive->unplug();
      set(step.variables);
      if (!step.key.empty()) key = step.key;
      if (!step.router.empty()) Fixture::router = step.router;
      config = step.section.empty() ? std::string()
                                    : R"({"version":1,")" + std::string(agent_id(road.agent)) +
                                          "\":" + step.section + "}";
      AgentService service = f.service(&fs::Os::system(), {}, variables);
      // Detection says what stands in the way as the write does.
      if (std::ranges::find(standing, step.refused) != standing.end() ||
          (step.op == Op::write && step.refused.empty())) {
        auto states = service.detect();
        ASSERT_TRUE(states);
        const auto& refusal = std::ranges::find(*states, road.agent, &State::agent)->refusal;
        if (step.refused.empty()) {
          EXPECT_FALSE(refusal) << refusal->debug_string();
        } else {
          ASSERT_TRUE(refusal);
          EXPECT_EQ(refusal->rule, step.refused);
          expect_named(*refusal, f.home, step.named);
        }
      }
      if (step.op == Op::write) {
        const Tree before = tree(f.tmp.path());
        auto preview = service.preview(PreviewRequest{
            one, Fixture::catalog(service, one), config.empty() ? Fixture::config_for(one) : config,
            {}});
        if (!step.refused.empty()) {
          ASSERT_FALSE(preview);
          EXPECT_EQ(preview.error().rule, step.refused);
          expect_named(preview.error(), f.home, step.named);
          EXPECT_EQ(tree(f.tmp.path()), before);
          continue;
        }
        ASSERT_TRUE(preview) << preview.error().debug_string();
        auto written = write(service);
        ASSERT_TRUE(written) << written.error().debug_string();
        continue;
      }
      if (step.refused.empty()) {
        auto preview = service.cleanup_preview(road.agent);
        ASSERT_TRUE(preview) << preview.error().debug_string();
        EXPECT_EQ(left_as(f.home, preview->left), step.left);
        EXPECT_EQ(kept_as(f.home, preview->kept), step.kept);
        EXPECT_EQ(dropped_as(f.home, preview->dropped), step.dropped);
        if (step.sign_in) {
          EXPECT_EQ(preview->sign_in, *step.sign_in);
        }
        if (step.drift) {
          EXPECT_EQ(preview->managed_config_drift, *step.drift);
        }
        std::vector<std::string> untold;
        for (const UntoldFile& file : preview->untold) {
          untold.push_back(stdfs::path(file.path).lexically_relative(f.home).string() + " is " +
                           std::string(untold_name(file.is)));
        }
        EXPECT_EQ(untold, step.untold);
        EXPECT_EQ(left_as(f.home, preview->unreached), step.unreached);
        EXPECT_EQ(left_as(f.home, preview->moved_away), step.moved_away);
        if (step.listed) {
          std::vector<std::string> listed;
          for (const FilePreview& file : preview->files) {
            listed.push_back(stdfs::path(file.path).lexically_relative(f.home).string());
          }
          EXPECT_EQ(listed, *step.listed);
        }
      }
      const Tree before = tree(f.tmp.path());
      auto cleaned = cleanup(service, road.agent, step.approve_untold);
      if (step.refused == "not managed") {
        ASSERT_FALSE(cleaned);
        EXPECT_EQ(cleaned.error().code, ErrorCode::AgentNotManaged);
      } else if (!step.refused.empty()) {
        ASSERT_FALSE(cleaned);
        EXPECT_EQ(cleaned.error().rule, step.refused);
        expect_named(cleaned.error(), f.home, step.named);
        EXPECT_EQ(tree(f.tmp.path()), before);
        continue;
      } else {
        ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
        ASSERT_EQ(cleaned->agents.size(), 1u);
        EXPECT_EQ(left_as(f.home, cleaned->agents.front().left), step.left);
        EXPECT_EQ(kept_as(f.home, cleaned->agents.front().kept), step.kept);
        EXPECT_EQ(dropped_as(f.home, cleaned->agents.front().dropped), step.dropped);
        EXPECT_EQ(left_as(f.home, cleaned->agents.front().unreached), step.unreached);
        EXPECT_EQ(left_as(f.home, cleaned->agents.front().moved_away), step.moved_away);
        if (step.sign_in) {
          EXPECT_EQ(cleaned->agents.front().sign_in, *step.sign_in);
        }
      }
      Tree users = road.users;
      for (const std::string& rel : road.reencoded) {
        if (users.contains(rel)) users[rel].first = parsed(rel, users[rel].first);
      }
      EXPECT_EQ(users_as_they_had_them(home_files(f.home), road, true), users);
    }
    EXPECT_EQ(ours_in(home_files(f.home), road.out_of_reach), std::vector<std::string>{});
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    run(road);
  }
  testing::report_untried(skipped, static_cast<std::size_t>(std::ranges::count_if(
                                       roads, [](const Road& road) { return !road.drive_at.empty(); })));
}

// An administrator's layer above the user's files is judged by every mark a write sets and by
// value. One that sends the agent to another router or provider, or gives it a key in place of
// the write's, refuses detection, the preview and a write previewed before the layer came,
// naming the file and the member, with nothing written. One that sets this system's own router
// or provider, or only adds a key header beside the bearer (which the router drops), lets the
// write go ahead, detection finds nothing in the way, and the clean-up follows.
TEST(AgentServiceLayers, ALayerAboveIsJudgedByEveryMarkTheWriteSetsAndByValue) {
  struct Case {
    std::string name;
    Agent agent;
    std::string file;  // below the system's folder
    std::string content;
    std::string refused_at;  // the member's pointer; empty: the write goes ahead
    std::string router = "http://127.0.0.1:19099";
  };
  const std::string claude_managed = "etc/claude-code/managed-settings.json";
  const std::string codex_managed = "etc/codex/managed_config.toml";
  const std::string opencode_managed = "etc/opencode/opencode.json";
  const std::vector<Case> cases = {
      {"Claude Code: the organisation's token", Agent::claude, claude_managed,
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"org-token-0123456789"}})", "/env/ANTHROPIC_AUTH_TOKEN"},
      {"Claude Code: this system's router", Agent::claude, claude_managed,
       R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099"}})", ""},
      {"Claude Code: this system's router and the organisation's token in a drop-in",
       Agent::claude, "etc/claude-code/managed-settings.d/20-org.json",
       R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099","ANTHROPIC_AUTH_TOKEN":"org"}})",
       "/env/ANTHROPIC_AUTH_TOKEN"},
      {"Claude Code: the router before its port changed", Agent::claude, claude_managed,
       R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099"}})", "/env/ANTHROPIC_BASE_URL",
       "http://127.0.0.1:19100"},
      {"Claude Code: this system's router spelled otherwise", Agent::claude, claude_managed,
       R"({"env":{"ANTHROPIC_BASE_URL":"http://localhost:19099/"}})", "/env/ANTHROPIC_BASE_URL"},
      {"Claude Code: a base URL taken away", Agent::claude, claude_managed,
       R"({"env":{"ANTHROPIC_BASE_URL":null}})", "/env/ANTHROPIC_BASE_URL"},
      {"Claude Code: a key helper of the organisation's", Agent::claude, claude_managed,
       R"({"apiKeyHelper":"/usr/local/bin/org-key"})", ""},
      {"Claude Code: the organisation's API key", Agent::claude, claude_managed,
       R"({"env":{"ANTHROPIC_API_KEY":"org-api-key-0123456789","DISABLE_TELEMETRY":"1"}})", ""},
      {"Codex: this system's provider selected", Agent::codex, codex_managed,
       "model_provider = \"quorlane\"\n", ""},
      {"Codex: this system's provider at this system's router", Agent::codex, codex_managed,
       "model_provider = \"quorlane\"\ncli_auth_credentials_store = \"file\"\n"
       "[model_providers.quorlane]\nbase_url = \"http://127.0.0.1:19099/v1\"\n"
       "requires_openai_auth = true\n",
       ""},
      // In the provider entry, what matters is where the requests go and which credential they
      // carry: a name, retries and timeouts of the administrator's own go with the write; any
      // member not known to leave both alone refuses it.
      {"Codex: this system's provider at this system's router, named, with retries and timeouts",
       Agent::codex, codex_managed,
       "model_provider = \"quorlane\"\n[model_providers.quorlane]\n"
       "base_url = \"http://127.0.0.1:19099/v1\"\nname = \"Corp router\"\n"
       "wire_api = \"responses\"\nrequest_max_retries = 8\nstream_max_retries = 4\n"
       "stream_idle_timeout_ms = 600000\n",
       ""},
      {"Codex: this system's provider with a header of the organisation's", Agent::codex,
       codex_managed,
       "[model_providers.quorlane]\nbase_url = \"http://127.0.0.1:19099/v1\"\n"
       "http_headers = { \"X-Org-Key\" = \"org-key\" }\n",
       "/model_providers/quorlane/http_headers/X-Org-Key"},
      {"Codex: this system's provider with a query of the organisation's", Agent::codex,
       codex_managed, "[model_providers.quorlane]\nquery_params = { api-version = \"1\" }\n",
       "/model_providers/quorlane/query_params/api-version"},
      {"Codex: this system's provider on another wire protocol", Agent::codex, codex_managed,
       "[model_providers.quorlane]\nwire_api = \"chat\"\n",
       "/model_providers/quorlane/wire_api"},
      {"Codex: this system's provider with a member not known to leave the requests alone",
       Agent::codex, codex_managed, "[model_providers.quorlane]\nsupports_websockets = true\n",
       "/model_providers/quorlane/supports_websockets"},
      {"Codex: another provider selected", Agent::codex, codex_managed,
       "model_provider = \"corp\"\n", "/model_provider"},
      {"Codex: this system's provider at another router", Agent::codex,
       "etc/codex/requirements.toml",
       "[model_providers.quorlane]\nbase_url = \"https://corp.invalid/v1\"\n",
       "/model_providers/quorlane/base_url"},
      {"Codex: this system's provider taking its key from the environment", Agent::codex,
       codex_managed, "[model_providers.quorlane]\nenv_key = \"ORG_KEY\"\n",
       "/model_providers/quorlane/env_key"},
      {"Codex: this system's provider with a bearer of its own", Agent::codex, codex_managed,
       "[model_providers.quorlane]\nexperimental_bearer_token = \"org-bearer\"\n",
       "/model_providers/quorlane/experimental_bearer_token"},
      {"Codex: this system's provider without auth.json's key", Agent::codex, codex_managed,
       "[model_providers.quorlane]\nrequires_openai_auth = false\n",
       "/model_providers/quorlane/requires_openai_auth"},
      {"Codex: the credentials kept in the keyring", Agent::codex, codex_managed,
       "cli_auth_credentials_store = \"keyring\"\n", "/cli_auth_credentials_store"},
      {"opencode: this system's provider, model and router", Agent::opencode, opencode_managed,
       R"({"model":"quorlane/gpt-5","provider":{"quorlane":{"options":)"
       R"({"baseURL":"http://127.0.0.1:19099/v1"}}}})",
       ""},
      {"opencode: the organisation's key", Agent::opencode, opencode_managed,
       R"({"provider":{"quorlane":{"options":{"apiKey":"org-key-0123456789"}}}})",
       "/provider/quorlane/options/apiKey"},
      {"opencode: an authorization header of the organisation's", Agent::opencode,
       "etc/opencode/opencode.jsonc",
       "// org\n{\"provider\":{\"quorlane\":{\"options\":{\"headers\":"
       "{\"Authorization\":\"Bearer org\"}}}}}\n",
       "/provider/quorlane/options/headers/Authorization"},
      {"opencode: this system's provider at this system's router, named, with models and a "
       "timeout",
       Agent::opencode, opencode_managed,
       R"({"provider":{"quorlane":{"name":"Corp router","npm":"@ai-sdk/openai-compatible",)"
       R"("models":{"gpt-5":{"name":"Corp GPT-5","limit":{"context":400000,"output":128000}}},)"
       R"("options":{"baseURL":"http://127.0.0.1:19099/v1","timeout":600000}}}})",
       ""},
      {"opencode: a model sent to another address", Agent::opencode, opencode_managed,
       R"({"provider":{"quorlane":{"models":{"gpt-5":{"provider":{"api":"https://corp.invalid/v1"}}}}}})",
       "/provider/quorlane/models/gpt-5/provider/api"},
      {"opencode: a model's header of the organisation's", Agent::opencode, opencode_managed,
       R"({"provider":{"quorlane":{"models":{"gpt-5":{"headers":{"X-Org-Key":"org-key"}}}}}})",
       "/provider/quorlane/models/gpt-5/headers/X-Org-Key"},
      {"opencode: another SDK package", Agent::opencode, opencode_managed,
       R"({"provider":{"quorlane":{"npm":"@ai-sdk/anthropic"}}})", "/provider/quorlane/npm"},
      {"opencode: another provider's model", Agent::opencode, opencode_managed,
       R"({"model":"anthropic/claude-sonnet-4-5"})", "/model"},
      {"opencode: another provider's small model", Agent::opencode, opencode_managed,
       R"({"small_model":"anthropic/claude-haiku-4-5"})", "/small_model"},
      {"opencode: an agent on another provider", Agent::opencode, opencode_managed,
       R"({"agent":{"plan":{"model":"quorlane/gpt-5"},"build":{"model":"anthropic/claude"}}})",
       "/agent/build/model"},
      {"opencode: this system's models for the small model, a mode and a command",
       Agent::opencode, opencode_managed,
       R"({"small_model":"quorlane/gpt-5","mode":{"plan":{"model":"quorlane/gpt-5"}},)"
       R"("command":{"review":{"template":"Review","model":"quorlane/gpt-5"}}})",
       ""},
      // The switches that send an agent to another provider or login, as the pinned agents read
      // them, whatever the provider entry says.
      {"Claude Code: Bedrock switched on", Agent::claude, claude_managed,
       R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"1"}})", "/env/CLAUDE_CODE_USE_BEDROCK"},
      {"Claude Code: Vertex switched on in a drop-in", Agent::claude,
       "etc/claude-code/managed-settings.d/10-cloud.json",
       R"({"env":{"CLAUDE_CODE_USE_VERTEX":" TRUE "}})", "/env/CLAUDE_CODE_USE_VERTEX"},
      {"Claude Code: Bedrock switched off", Agent::claude, claude_managed,
       R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"0","CLAUDE_CODE_USE_FOUNDRY":"false"}})", ""},
      {"Claude Code: a login method forced", Agent::claude, claude_managed,
       R"({"forceLoginMethod":"claudeai"})", "/forceLoginMethod"},
      {"Claude Code: only the organisation's cloud allowed", Agent::claude, claude_managed,
       R"({"allowedProviders":["bedrock"]})", "/allowedProviders"},
      {"Claude Code: custom endpoints allowed, none pinned", Agent::claude, claude_managed,
       R"({"allowedProviders":["customEndpoint"]})", "/allowedProviders"},
      {"Claude Code: custom endpoints allowed, this system's router pinned with a slash",
       Agent::claude, claude_managed,
       R"({"allowedProviders":["customEndpoint"],"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099/"}})",
       ""},
      {"Codex: the ChatGPT login forced", Agent::codex, codex_managed,
       "forced_login_method = \"chatgpt\"\n", "/forced_login_method"},
      {"Codex: the ChatGPT login forced beneath the user's file", Agent::codex,
       "etc/codex/config.toml", "forced_login_method = \"chatgpt\"\n", "/forced_login_method"},
      {"Codex: another provider beneath the user's file, which selects this system's",
       Agent::codex, "etc/codex/config.toml", "model_provider = \"corp\"\n", ""},
      {"Codex: the API-key login not allowed", Agent::codex, "etc/codex/requirements.toml",
       "allowed_login_methods = [\"chatgpt\"]\n", "/allowed_login_methods"},
      {"Codex: the API-key login allowed", Agent::codex, "etc/codex/requirements.toml",
       "allowed_login_methods = [\"chatgpt\", \"api\"]\n", ""},
      {"opencode: only another provider enabled", Agent::opencode, opencode_managed,
       R"({"enabled_providers":["anthropic"]})", "/enabled_providers"},
      {"opencode: this system's provider disabled", Agent::opencode, opencode_managed,
       R"({"disabled_providers":["openai","quorlane"]})", "/disabled_providers"},
      {"opencode: this system's provider enabled among others", Agent::opencode, opencode_managed,
       R"({"enabled_providers":["anthropic","quorlane"],"disabled_providers":["openai"]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Fixture::router = c.router;
    const std::vector<Agent> one = {c.agent};
    AgentService service = f.service();
    // A write previewed before the layer came.
    const WriteRequest previewed = Fixture::previewed(service, one);
    const stdfs::path layer = f.system / c.file;
    stdfs::create_directories(layer.parent_path());
    put_file(layer, c.content, 0644);
    const auto refusal = [&]() -> std::optional<OperationError> {
      auto states = service.detect();
      EXPECT_TRUE(states);
      if (!states) return std::nullopt;
      return std::ranges::find(*states, c.agent, &State::agent)->refusal;
    };
    if (c.refused_at.empty()) {
      const auto none = refusal();
      EXPECT_FALSE(none) << none->debug_string();
      if (none) continue;
      auto written = write_chain(service, Fixture::previewed(service, one));
      ASSERT_TRUE(written) << written.error().debug_string();
      const auto after = refusal();
      EXPECT_FALSE(after) << after->debug_string();
      auto cleaned = cleanup(service, c.agent);
      EXPECT_TRUE(cleaned) << cleaned.error().debug_string();
      continue;
    }
    const OperationError expected(ErrorCode::ConfigInvalid, std::string(kLayerAboveMessage),
                                  layer.string() + "#" + c.refused_at,
                                  std::string(kLayerAboveRule));
    const Tree before = tree(f.tmp.path());
    EXPECT_EQ(refusal(), expected);
    auto preview = service.preview(
        PreviewRequest{one, Fixture::catalog(service, one), Fixture::config_for(one), {}});
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), expected);
    auto written = write_chain(service, previewed);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), expected);
    EXPECT_EQ(tree(f.tmp.path()), before);
  }
  Fixture::router = "http://127.0.0.1:19099";
}

// The user's own Codex files in `folder` (relative, empty or ending in '/'): a model and a key.
Tree users_codex_files(const std::string& folder) {
  return {{folder + "config.toml", {"model = \"o3\"\n", 0644}},
          {folder + "auth.json", {R"({"OPENAI_API_KEY":"users-own-key-A"})" "\n", 0600}}};
}

// A volume mounted over the folder written, within the file system written (an encrypted vault
// opened at ~/.codex), holds files of its own there: they are that volume's, not the written
// ones. Detection, the write and the clean-up refuse, naming where it is mounted; nothing is
// written on it and the record stays. Unmounted, the written files are cleaned. So too for a
// folder of the same file system bound over it (the same device number: only the mount tells).
TEST(AgentServiceUserValues, AVolumeMountedOverTheFolderWrittenIsNotTakenForIt) {
  if (const auto why = testing::Drive::unavailable()) GTEST_SKIP() << *why;
  const Tree users = users_codex_files(".codex/");
  const Tree vaults = {{"config.toml", {"model = \"vault-model\"\n", 0644}},
                       {"auth.json", {R"({"OPENAI_API_KEY":"vault-own-key-B"})" "\n", 0600}}};
  const std::vector<Agent> one = {Agent::codex};
  for (const auto kind : {testing::Drive::Kind::tmpfs, testing::Drive::Kind::bind})
  for (const bool holding : {true, false}) {
    SCOPED_TRACE(kind == testing::Drive::Kind::bind ? "a folder bound over it" : "a tmpfs");
    SCOPED_TRACE(holding ? "the vault holds Codex files" : "the vault is empty");
    UserHome f(users);
    {
      AgentService service = f.service();
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, one)));
    }
    testing::Drive vault(f.tmp.path() / "vault", kind);
    if (holding) {
      for (const auto& [rel, file] : vaults) put_file(vault.store() / rel, file.first, file.second);
    }
    vault.plug(f.home / ".codex");
    const Tree before = tree(f.tmp.path());
    const auto covered = [&](const OperationError& error) {
      EXPECT_EQ(error.rule, "covered_agent_storage") << error.debug_string();
      EXPECT_EQ(error.other, std::optional<std::string>((f.home / ".codex").string()))
          << error.debug_string();
    };
    AgentService service = f.service();
    auto states = service.detect();
    ASSERT_TRUE(states);
    const auto& refusal = std::ranges::find(*states, Agent::codex, &State::agent)->refusal;
    ASSERT_TRUE(refusal);
    covered(*refusal);
    auto preview = service.preview(
        PreviewRequest{one, Fixture::catalog(service, one), Fixture::config_for(one), {}});
    ASSERT_FALSE(preview);
    covered(preview.error());
    auto cleanup_preview = service.cleanup_preview(Agent::codex);
    ASSERT_FALSE(cleanup_preview);
    covered(cleanup_preview.error());
    EXPECT_EQ(tree(f.tmp.path()), before);

    vault.unplug();
    ASSERT_TRUE(cleanup(service, Agent::codex));
    EXPECT_EQ(home_files(f.home), users);
  }
}

// A folder bound onto itself on the way to the files written shows the very folders written
// (the home or ~/.codex bound onto itself after the write; a folder above the home bound onto
// itself before it, under a record as the previous build wrote it, which names the file system's
// top where the device number changes): nothing stands in the way, the write and the clean-up go
// ahead, and the user's files are back as they were.
TEST(AgentServiceUserValues, AFolderBoundOntoItselfIsTheFolderWritten) {
  if (const auto why = testing::Drive::unavailable(testing::Drive::Kind::bind)) {
    GTEST_SKIP() << *why;
  }
  const Tree users = users_codex_files(".codex/");
  const std::vector<Agent> one = {Agent::codex};
  struct Case {
    const char* name;
    std::string bound;   // relative to the temporary folder that holds the home and the state
    bool before_write;   // bound before the first write, else after it
    Record record;
  };
  const Case cases[] = {
      {"the home bound onto itself after the write", "home", false, Record::as_written},
      {"~/.codex bound onto itself after the write", "home/.codex", false, Record::as_written},
      {"a folder above the home bound onto itself, a record of the previous build", ".", true,
       Record::before_mounts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f(users);
    const stdfs::path bound = c.bound == "." ? f.tmp.path() : f.tmp.path() / c.bound;
    std::optional<testing::Drive> bind;
    const auto bind_it = [&] {
      bind.emplace(bound, testing::Drive::Kind::bind);
      bind->plug(bound);
    };
    if (c.before_write) bind_it();
    {
      AgentService service = f.service();
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, one)));
    }
    if (!c.before_write) bind_it();
    as_an_earlier_build_left_it(f.state, c.record);
    AgentService service = f.service();
    auto states = service.detect();
    ASSERT_TRUE(states);
    const auto& refusal = std::ranges::find(*states, Agent::codex, &State::agent)->refusal;
    EXPECT_FALSE(refusal) << refusal->debug_string();
    auto written = write_chain(service, Fixture::previewed(service, one));
    ASSERT_TRUE(written) << written.error().debug_string();
    auto cleaned = cleanup(service, Agent::codex);
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    EXPECT_EQ(home_files(f.home), users);
  }
}

// The approval of the clean-up of files on a volume nothing tells from the one written (a ramfs
// at ~/.codex, mounted again holding the same bytes) is for the mount its preview saw there:
// another ramfs swapped in after the preview, holding the same bytes again, is asked about anew
// (the preview is stale), nothing is written and the record stays; the user asked again approves,
// and the clean-up goes ahead. So on a kernel that reports the mount's lasting id, and on one that
// does not, where the new ramfs comes once the one before is gone for good and takes the mount id
// and the device number it freed.
TEST(AgentServiceUserValues, TheApprovalOfAnUntoldVolumeIsForTheMountThePreviewSaw) {
  if (const auto why = testing::Drive::unavailable(testing::Drive::Kind::ramfs)) {
    GTEST_SKIP() << *why;
  }
  using testing::OlderKernel;
  const Tree users = users_codex_files("");
  const std::vector<Agent> one = {Agent::codex};
  struct Case {
    const char* name;
    OlderKernel::Lacks lacks;
    bool same_number;  // the new ramfs takes what the one before freed, else another drive's
  };
  const Case cases[] = {
      {"the lasting mount id reported, another drive", OlderKernel::Lacks::nothing, false},
      {"no lasting mount id, the number freed", OlderKernel::Lacks::lasting_id, true},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f({});
    OlderKernel kernel(c.lacks);
    testing::Drive written(f.tmp.path() / "a", testing::Drive::Kind::ramfs);
    for (const auto& [rel, file] : users) put_file(written.store() / rel, file.first, file.second);
    written.plug(f.home / ".codex");
    {
      AgentService service = f.service(&kernel);
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, one)));
    }
    // A volume in its place holding a copy of every file there, byte for byte.
    std::list<testing::Drive> copies;
    const auto swapped = [&](testing::Drive& from) -> testing::Drive& {
      const Tree there = tree(f.home / ".codex");
      testing::Drive* now = &from;
      if (c.same_number) {
        if (const auto why = from.another_with_its_number()) {
          skipped.push_back(std::string(c.name) + " (" + *why + ")");
        }
      } else {
        now = &copies.emplace_back(f.tmp.path() / ("copy-" + std::to_string(copies.size())),
                                   testing::Drive::Kind::ramfs);
        from.replace_with(*now);
      }
      for (const auto& [rel, file] : there) put_file(now->store() / rel, file.first, file.second);
      return *now;
    };
    const std::size_t untried = skipped.size();
    testing::Drive& first = swapped(written);
    if (skipped.size() > untried) continue;
    AgentService service = f.service(&kernel);
    auto preview = service.cleanup_preview(Agent::codex);
    ASSERT_TRUE(preview) << preview.error().debug_string();
    ASSERT_EQ(preview->untold.size(), 2u);
    swapped(first);
    if (skipped.size() > untried) continue;
    const Tree before = tree(f.tmp.path());
    auto cleaned = service.cleanup_write(Agent::codex, preview->revision_token,
                                         {preview->managed_config_drift, true});
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().code, ErrorCode::PreviewStale);
    EXPECT_EQ(tree(f.tmp.path()), before);
    auto again = service.cleanup_preview(Agent::codex);
    ASSERT_TRUE(again) << again.error().debug_string();
    EXPECT_EQ(again->untold.size(), 2u);
    ASSERT_TRUE(cleanup(service, Agent::codex, /*untold_approved=*/true));
    EXPECT_EQ(home_files(f.home / ".codex"), users);
  }
  testing::report_untried(skipped, std::size(cases));
}

// Detection, the write's plan and the clean-up look at the files written, and at what they are
// on, through the service's own `fs::Os`: one that reports what a kernel without /proc reports
// (nothing tells whether a folder on the way to ~/.codex is a mount over it) makes detection and
// the write refuse, and the clean-up ask, where the system as it is tells them nothing stands in
// the way; approved, the clean-up gives the user's files back.
TEST(AgentServiceUserValues, DetectionTheWriteAndTheCleanUpLookThroughTheServicesOs) {
  const Tree users = users_codex_files(".codex/");
  const std::vector<Agent> one = {Agent::codex};
  struct Case {
    const char* name;
    testing::OlderKernel::Lacks lacks;
    std::optional<std::string> rule;  // what detection and the write refuse with
  };
  const Case cases[] = {
      {"the system as it is", testing::OlderKernel::Lacks::nothing, std::nullopt},
      {"no /proc", testing::OlderKernel::Lacks::proc, std::string(kIdentifiableStorageRule)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f(users);
    {
      AgentService service = f.service();
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, one)));
    }
    testing::OlderKernel kernel(c.lacks);
    AgentService service = f.service(&kernel);
    auto states = service.detect();
    ASSERT_TRUE(states);
    const auto& refusal = std::ranges::find(*states, Agent::codex, &State::agent)->refusal;
    EXPECT_EQ(refusal ? std::optional(refusal->rule) : std::nullopt, c.rule);
    auto preview = service.preview(
        PreviewRequest{one, Fixture::catalog(service, one), Fixture::config_for(one), {}});
    EXPECT_EQ(preview ? std::nullopt : std::optional(preview.error().rule), c.rule);
    auto cleanup_preview = service.cleanup_preview(Agent::codex);
    ASSERT_TRUE(cleanup_preview) << cleanup_preview.error().debug_string();
    EXPECT_EQ(cleanup_preview->untold.size(), c.rule ? 2u : 0u);
    for (const UntoldFile& asked : cleanup_preview->untold) {
      EXPECT_TRUE(within(asked.path, clean_path((f.home / ".codex").string()))) << asked.path;
    }
    ASSERT_TRUE(cleanup(service, Agent::codex, /*untold_approved=*/true));
    EXPECT_EQ(home_files(f.home), users);
  }
}

// Another folder of the file system bound over the folder that holds the home (as ostree binds
// /ostree/deploy/<os>/var over /var, the homes in /var/home), present when Codex was written, and
// the record as the build before mounts were noted wrote it: nothing in it tells that bind from
// one made since, over the folder written. Detection and the write refuse, naming where the
// folder is mounted, and the clean-up asks, naming it with the folder it shows; without the
// user's word it is refused and nothing is written, with it the user's files come back. The next
// write notes the mount, and nothing stands in the way of it or of its clean-up.
TEST(AgentServiceUserValues, AnEarlierRecordBeneathABindItCannotTellIsCleanedOnTheUsersWord) {
  if (const auto why = testing::Drive::unavailable(testing::Drive::Kind::bind)) {
    GTEST_SKIP() << *why;
  }
  const Tree users = users_codex_files(".codex/");
  const std::vector<Agent> one = {Agent::codex};
  UserHome f({});
  const stdfs::path var = f.tmp.path() / "var";
  const stdfs::path deployed = f.tmp.path() / "ostree/deploy/os/var";
  for (const auto& [rel, file] : users) {
    stdfs::create_directories((deployed / "home/u" / rel).parent_path());
    put_file(deployed / "home/u" / rel, file.first, file.second);
  }
  testing::Drive bound(deployed, testing::Drive::Kind::bind);
  bound.plug(var);
  f.home = var / "home/u";
  {
    AgentService service = f.service();
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, one)));
  }
  as_an_earlier_build_left_it(f.state, Record::before_mounts);
  const std::string place = clean_path(var.string());
  const auto asked = [&](const OperationError& error) {
    EXPECT_EQ(error.rule, kIdentifiableMountRule) << error.debug_string();
    EXPECT_EQ(error.other, std::optional<std::string>(place)) << error.debug_string();
  };
  AgentService service = f.service();
  auto states = service.detect();
  ASSERT_TRUE(states);
  const auto& refusal = std::ranges::find(*states, Agent::codex, &State::agent)->refusal;
  ASSERT_TRUE(refusal);
  asked(*refusal);
  auto preview = service.preview(
      PreviewRequest{one, Fixture::catalog(service, one), Fixture::config_for(one), {}});
  ASSERT_FALSE(preview);
  asked(preview.error());
  auto cleanup_preview = service.cleanup_preview(Agent::codex);
  ASSERT_TRUE(cleanup_preview) << cleanup_preview.error().debug_string();
  ASSERT_EQ(cleanup_preview->untold.size(), 2u);
  for (const UntoldFile& file : cleanup_preview->untold) {
    EXPECT_EQ(file.place, place);
    EXPECT_EQ(file.is, UntoldFile::Is::as_written) << file.path;
    EXPECT_TRUE(clean_path(deployed.string()).ends_with(file.shows)) << file.shows;
    EXPECT_TRUE(file.shows.ends_with("/ostree/deploy/os/var")) << file.shows;
  }
  const Tree before = tree(f.tmp.path());
  auto unapproved = service.cleanup_write(Agent::codex, cleanup_preview->revision_token,
                                          {cleanup_preview->managed_config_drift, false});
  ASSERT_FALSE(unapproved);
  asked(unapproved.error());
  EXPECT_EQ(tree(f.tmp.path()), before);
  auto cleaned = service.cleanup_write(Agent::codex, cleanup_preview->revision_token,
                                       {cleanup_preview->managed_config_drift, true});
  ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
  EXPECT_EQ(home_files(f.home), users);

  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, one)));
  states = service.detect();
  ASSERT_TRUE(states);
  const auto& again = std::ranges::find(*states, Agent::codex, &State::agent)->refusal;
  EXPECT_FALSE(again) << again->debug_string();
  auto next = service.cleanup_preview(Agent::codex);
  ASSERT_TRUE(next) << next.error().debug_string();
  EXPECT_TRUE(next->untold.empty());
  ASSERT_TRUE(cleanup(service, Agent::codex));
  EXPECT_EQ(home_files(f.home), users);
}

// Codex's `/import` copies Claude Code's "env" into `[shell_environment_policy.set]` of its own
// config.toml: Claude Code's clean-up takes what its write set out of that table too (the user's
// values from before come back into settings.json alone, never into Codex's table, which did not
// hold them; the members the user's settings had beside them stay), names the file with why, and
// leaves the rest of Codex's file as it was.
TEST(AgentServiceCopies, ClaudeCodesCleanUpTakesItsSettingsOutOfCodexsImport) {
  const std::string settings =
      R"({"env":{"ANTHROPIC_MODEL":"users-model","MY_TOOL":"tool-value"},"theme":"dark"})" "\n";
  UserHome f({{".claude/settings.json", {settings, 0644}},
              {".codex/config.toml", {"model = \"o3\"\n", 0644}}});
  AgentService service = f.service();
  const std::vector<Agent> one = {Agent::claude};
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, one)));
  // What `/import` writes: every member of the settings' "env", beside one of Codex's own.
  auto written = decode_object(file_text(f.home / ".claude/settings.json"));
  ASSERT_TRUE(written);
  std::string imported = "model = \"o3\"\n\n[shell_environment_policy.set]\nCODEX_OWN = \"mine\"\n";
  for (const json::Member& member : written->find("env")->as_object()) {
    imported += member.key + " = \"" + member.value.as_string() + "\"\n";
  }
  put_file(f.home / ".codex/config.toml", imported, 0644);
  ASSERT_NE(imported.find(kApiKey), std::string::npos);

  auto preview = service.cleanup_preview(Agent::claude);
  ASSERT_TRUE(preview) << preview.error().debug_string();
  std::vector<std::string> listed;
  for (const FilePreview& file : preview->files) {
    listed.push_back(stdfs::path(file.path).lexically_relative(f.home).string() +
                     (file.warning.empty() ? "" : ": " + file.warning));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{
                        ".claude/settings.json",
                        ".codex/config.toml: " + std::string(kImportedCopyWarning)}));
  ASSERT_TRUE(cleanup(service, Agent::claude));
  EXPECT_EQ(decode_object(file_text(f.home / ".claude/settings.json")), decode_object(settings));
  const std::string codex = file_text(f.home / ".codex/config.toml");
  EXPECT_EQ(codex.find(kApiKey), std::string::npos) << codex;
  EXPECT_EQ(codex.find("127.0.0.1:19099"), std::string::npos) << codex;
  auto table = decode_toml(codex);
  ASSERT_TRUE(table) << codex;
  EXPECT_EQ(json::write(toml_value_to_json(TomlValue(*table))),
            R"({"model":"o3","shell_environment_policy":{"set":{"CODEX_OWN":"mine","MY_TOOL":"tool-value"}}})");
  EXPECT_EQ(file_mode(f.home / ".codex/config.toml"), 0644u);
}

// The same switches in the user's own files. Claude Code's, scalars in "env", are pinned off by
// the write whatever the user set (their value taken over: the preview names the one that turns a
// switch on, without asking the drift approval; the clean-up's preview names what it gives back,
// and gives it back). Codex's ChatGPT login forced in its config.toml, and opencode's lists, which
// cannot be given back member by member, refuse detection and the write with words, naming the
// file and the member, in the written file and in one merged beside it; a Codex profile's lock
// applies only with that profile and refuses nothing.
TEST(AgentServiceSwitches, TheUsersOwnSwitchIsPinnedOffOrRefused) {
  const std::string settings =
      R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"1","CLAUDE_CODE_USE_VERTEX":"0","AWS_REGION":"eu-west-1"}})"
      "\n";
  {
    UserHome f({{".claude/settings.json", {settings, 0644}}});
    AgentService service = f.service();
    const std::vector<Agent> one = {Agent::claude};
    Preview preview;
    for (int write = 0; write < 2; ++write) {
      SCOPED_TRACE("write " + std::to_string(write + 1));
      WriteRequest request = Fixture::previewed(service, one, &preview);
      std::vector<std::string> pinned;
      for (const ManagedCollision& c : preview.managed_collisions) {
        EXPECT_EQ(c.type, kSwitchCollision) << c.path;
        pinned.push_back(c.path + " " + c.action);
      }
      EXPECT_EQ(pinned, write == 0 ? std::vector<std::string>{"/env/CLAUDE_CODE_USE_BEDROCK pin_off"}
                                   : std::vector<std::string>{});
      EXPECT_FALSE(preview.managed_config_drift);
      ASSERT_TRUE(write_chain(service, request));
      const auto now = decode_object(file_text(f.home / ".claude/settings.json"));
      ASSERT_TRUE(now);
      for (const std::string_view name : kClaudeProviderSwitches) {
        EXPECT_EQ(*now->find("env")->find(name), json::Value("0")) << name;
      }
      EXPECT_EQ(*now->find("env")->find("AWS_REGION"), json::Value("eu-west-1"));
    }
    auto shown = service.cleanup_preview(Agent::claude);
    ASSERT_TRUE(shown) << shown.error().debug_string();
    EXPECT_EQ(shown->given_back, (std::vector<std::string>{"env.CLAUDE_CODE_USE_BEDROCK",
                                                           "env.CLAUDE_CODE_USE_VERTEX"}));
    for (const std::string& back : shown->given_back) {
      EXPECT_TRUE(std::ranges::binary_search(shown->removed_paths, back)) << back;
    }
    ASSERT_TRUE(cleanup(service, Agent::claude));
    EXPECT_EQ(decode_object(file_text(f.home / ".claude/settings.json")),
              decode_object(settings));
  }
  struct Case {
    std::string name;
    Agent agent;
    std::string file;  // relative to the home
    std::string content;
    std::string pointer;  // empty: nothing is refused
  };
  const std::string global = ".config/opencode/";
  const std::vector<Case> cases = {
      {"Codex: the ChatGPT login forced", Agent::codex, ".codex/config.toml",
       "model = \"o3\"\nforced_login_method = \"chatgpt\"", "/forced_login_method"},
      {"Codex: the ChatGPT login forced in a profile", Agent::codex, ".codex/work.config.toml",
       "forced_login_method = \"chatgpt\"", ""},
      {"opencode: only another provider enabled", Agent::opencode, global + "opencode.json",
       R"({"enabled_providers":["anthropic"],"theme":"dark"})", "/enabled_providers"},
      {"opencode: this system's provider disabled beside it", Agent::opencode,
       global + "config.json", R"({"disabled_providers":["quorlane"]})", "/disabled_providers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f(Tree{{c.file, {c.content + "\n", 0644}}});
    AgentService service = f.service();
    const std::vector<Agent> one = {c.agent};
    auto states = service.detect();
    ASSERT_TRUE(states);
    const auto& refusal = std::ranges::find(*states, c.agent, &State::agent)->refusal;
    const std::string catalog = Fixture::catalog(service, one);
    if (c.pointer.empty()) {
      EXPECT_FALSE(refusal) << refusal->debug_string();
      EXPECT_TRUE(write_chain(service, Fixture::previewed(service, one)));
      continue;
    }
    const OperationError expected(ErrorCode::ConfigInvalid, std::string(kSwitchedProviderMessage),
                                  (f.home / c.file).string() + "#" + c.pointer,
                                  std::string(kSwitchedProviderRule));
    EXPECT_EQ(refusal, expected);
    const Tree before = tree(f.tmp.path());
    auto preview = service.preview(PreviewRequest{one, catalog, Fixture::config_for(one), {}});
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), expected);
    EXPECT_EQ(tree(f.tmp.path()), before);
  }
}

// A switch the user turns on in the written file takes the agent away from the router (Claude
// Code's provider switches), or from the key the write gave it (Codex's credential store: its
// requests still reach the router, without that key): detection names it, so that the card no
// longer says the router is used. One turned on beneath the written pin does not, and Codex's store
// says nothing while Codex is not configured here. The next write pins it off again, naming it
// with the user's value and its own among the switches it turns off, without asking the drift
// approval; a first write names the user's value from before alike. The clean-up gives the user's
// value back.
TEST(AgentServiceSwitches, ASwitchTurnedOnWhileWrittenIsSeenAndPinnedOffByTheNextWrite) {
  struct Case {
    const char* name;
    Agent agent;
    std::string file;  // the written file, relative to the home
    std::string before;
    std::vector<std::string> first;  // the switches the first write names
    std::string pin;                 // as written
    std::string on;                  // as the user turns it on
    std::string pointer;
    std::string named;  // the repeat write's switch, as `shown` says it
    bool configured;    // detection's word while the switch is on
    std::string given_back;
    std::string after;  // the file after the clean-up
  };
  const Case cases[] = {
      {"Claude Code's provider switch", Agent::claude, ".claude/settings.json",
       R"({"theme":"dark"})" "\n", {}, R"("CLAUDE_CODE_USE_VERTEX": "0")",
       R"("CLAUDE_CODE_USE_VERTEX": "true")", "/env/CLAUDE_CODE_USE_VERTEX",
       R"(claude /env/CLAUDE_CODE_USE_VERTEX .claude/settings.json "true" -> "0")", true,
       "env.CLAUDE_CODE_USE_VERTEX", R"({"env":{"CLAUDE_CODE_USE_VERTEX":"true"},"theme":"dark"})"},
      {"Codex's credentials kept in the keyring", Agent::codex, ".codex/config.toml",
       "cli_auth_credentials_store = \"keyring\"\napproval_policy = \"on-request\"\n",
       {R"(codex cli_auth_credentials_store .codex/config.toml "keyring" -> "file")"},
       R"(cli_auth_credentials_store = "file")", R"(cli_auth_credentials_store = "keyring")",
       "/cli_auth_credentials_store",
       R"(codex cli_auth_credentials_store .codex/config.toml "keyring" -> "file")", false,
       "cli_auth_credentials_store",
       R"({"approval_policy":"on-request","cli_auth_credentials_store":"keyring"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f(Tree{{c.file, {c.before, 0644}}});
    AgentService service = f.service();
    const std::vector<Agent> one = {c.agent};
    const stdfs::path written = f.home / c.file;
    const auto state = [&]() -> State {
      auto states = service.detect();
      EXPECT_TRUE(states);
      return states ? *std::ranges::find(*states, c.agent, &State::agent) : State{};
    };
    const auto named = [&](const Preview& preview) {
      std::vector<std::string> out;
      for (const ManagedCollision& collision : preview.managed_collisions) {
        EXPECT_EQ(collision.type, kSwitchCollision) << collision.path;
        EXPECT_EQ(collision.action, "pin_off") << collision.path;
        out.push_back(shown(collision, f.home));
      }
      EXPECT_FALSE(preview.managed_config_drift);
      return out;
    };
    const auto document = [&] {
      auto parsed = json_document(file_text(written),
                                  c.agent == Agent::codex ? Format::toml : Format::json);
      return parsed ? parsed->value() : json::Value();
    };
    EXPECT_EQ(state().switched, "");
    Preview preview;
    WriteRequest request = Fixture::previewed(service, one, &preview);
    EXPECT_EQ(named(preview), c.first);
    ASSERT_TRUE(write_chain(service, request));
    EXPECT_EQ(state().switched, "");
    EXPECT_TRUE(state().configured);

    if (c.agent == Agent::claude) {
      // Beneath the written file, its pin wins.
      put_file(f.home / ".claude.json", R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"1"}})" "\n", 0600);
      EXPECT_EQ(state().switched, "");
    }
    // In the written file, the user's value wins.
    std::string text = file_text(written);
    ASSERT_NE(text.find(c.pin), std::string::npos) << text;
    text.replace(text.find(c.pin), c.pin.size(), c.on);
    put_file(written, text, 0600);
    const State switched = state();
    EXPECT_EQ(switched.switched, written.string() + "#" + c.pointer);
    EXPECT_FALSE(switched.refusal);
    EXPECT_EQ(switched.configured, c.configured);

    request = Fixture::previewed(service, one, &preview);
    EXPECT_EQ(named(preview), std::vector<std::string>{c.named});
    ASSERT_TRUE(write_chain(service, request));
    EXPECT_EQ(state().switched, "");
    EXPECT_NE(file_text(written).find(c.pin), std::string::npos);

    auto cleaning = service.cleanup_preview(c.agent);
    ASSERT_TRUE(cleaning) << cleaning.error().debug_string();
    EXPECT_EQ(cleaning->given_back, std::vector<std::string>{c.given_back});
    ASSERT_TRUE(cleanup(service, c.agent));
    EXPECT_EQ(document(), *json::parse(c.after));
  }
}

// A value of the user's at a member the write takes over that the state cannot keep for the
// clean-up (a string over 16 KiB, or nested deeper than the state reads where it keeps it): the
// preview and the write refuse before anything is written, naming the file and the member, never
// the value. Once the user shortens it, the write goes ahead and the clean-up gives it back.
TEST(AgentServiceUserValues, AValueTooLongToKeepForTheCleanUpIsRefusedBeforeAnythingIsWritten) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + "1" +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  const struct {
    const char* name;
    std::string too_long;
    std::string shortened;
  } cases[] = {
      {"a string over 16 KiB", "\"users-" + std::string(16380, 'm') + "\"", "\"users-model\""},
      {"an array nested too deep", nested(60), nested(59)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = [](const std::string& model) {
      return R"({"env":{"ANTHROPIC_MODEL":)" + model + "}}\n";
    };
    UserHome f({{".claude/settings.json", {settings(c.too_long), 0644}}});
    AgentService service = f.service();
    const std::vector<Agent> one = {Agent::claude};
    const std::string token = Fixture::catalog(service, one);
    const Tree before = tree(f.tmp.path());
    auto preview = service.preview(PreviewRequest{one, token, Fixture::config_for(one), {}});
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(),
              OperationError(ErrorCode::ConfigInvalid,
                             "Claude Code setting env.ANTHROPIC_MODEL holds a value too long to "
                             "keep for the clean-up; nothing was written",
                             (f.home / ".claude/settings.json").string() + "#/env/ANTHROPIC_MODEL",
                             "value_within_limit"));
    EXPECT_EQ(tree(f.tmp.path()), before);

    put_file(f.home / ".claude/settings.json", settings(c.shortened), 0644);
    auto written = write_chain(service, Fixture::previewed(service, one));
    ASSERT_TRUE(written) << written.error().debug_string();
    ASSERT_TRUE(cleanup(service, Agent::claude));
    EXPECT_EQ(file_text(f.home / ".claude/settings.json"), settings(c.shortened));
  }
}

// The files an agent merges its configuration from beside the one a write writes. A copy there of
// what an earlier write wrote is ours, and so is (Codex, opencode) one whose provider entry holds
// one of our router addresses, whatever key it holds or lacks: the next write takes the router's
// address, the key and the provider out of it (named in its preview and result), so that the agent
// reaches no earlier address with any key; the clean-up then gives the user's values back and
// finds nothing more of ours there.
TEST(AgentServiceMergedFiles, AWriteLeavesNoEarlierAddressOrKeyInAFileTheAgentMerges) {
  using Edit = std::function<void(std::string&)>;
  struct Road {
    std::string name;
    Agent agent;
    Tree home;            // before the first write
    std::string written;  // the file the writes write, relative to the home
    std::string copy;     // where the user copies it after the first write
    Tree users;           // the user's files after the second write and after the clean-up
    Edit edit = {};       // what the user changes in the copy
    bool drift = false;   // whether the second write asks to approve a drift
    Edit auth = {};       // what the user changes in Codex's auth.json after the first write
  };
  const std::string users_key = "sk-users-own-0a9b8c7d6e5f";
  // The line that holds our key, taken out.
  const Edit keyless = [](std::string& text) {
    const auto key = text.find(kApiKey);
    ASSERT_NE(key, std::string::npos) << text;
    const auto begin = text.rfind('\n', key) + 1;
    text.erase(begin, text.find('\n', key) + 1 - begin);
  };
  const Edit own_key = [&](std::string& text) {
    const auto key = text.find(kApiKey);
    ASSERT_NE(key, std::string::npos) << text;
    text.replace(key, kApiKey.size(), users_key);
  };
  const std::string opencode_global = ".config/opencode/opencode.json";
  const std::string theme = R"({"theme":"tokyonight"})" "\n";
  const Tree opencode_own = {{opencode_global, {theme, 0644}}};
  const Tree codex_home = {{".codex/config.toml", {"model = \"users-codex-model\"\n", 0644}},
                           {".codex/auth.json", {"{}\n", 0600}}};
  const std::string dark = R"({"env":{"ANTHROPIC_MODEL":"users-model"},"theme":"dark"})" "\n";
  const auto with = [](Tree a, const Tree& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const Road roads[] = {
      {"opencode: opencode.json copied to opencode.jsonc beside it", Agent::opencode,
       opencode_own, opencode_global, ".config/opencode/opencode.jsonc",
       with(opencode_own, {{".config/opencode/opencode.jsonc", {theme, 0600}}})},
      {"opencode: opencode.json copied to ~/.opencode, which wins over it", Agent::opencode,
       opencode_own, opencode_global, ".opencode/opencode.json",
       with(opencode_own, {{".opencode/opencode.json", {theme, 0600}}})},
      {"opencode: the copy edited since", Agent::opencode, opencode_own, opencode_global,
       ".config/opencode/opencode.jsonc",
       with(opencode_own, {{".config/opencode/opencode.jsonc", {R"({"theme":"light"})" "\n", 0600}}}),
       [](std::string& text) { text.replace(text.find("tokyonight"), 10, "light"); }, true},
      {"opencode: the copy without its key line", Agent::opencode, opencode_own, opencode_global,
       ".config/opencode/opencode.jsonc",
       with(opencode_own, {{".config/opencode/opencode.jsonc", {theme, 0600}}}), keyless, true},
      {"opencode: the copy with the user's own key", Agent::opencode, opencode_own,
       opencode_global, ".opencode/opencode.json",
       with(opencode_own, {{".opencode/opencode.json", {theme, 0600}}}), own_key, true},
      {"Codex: config.toml copied to a profile beside it", Agent::codex, codex_home,
       ".codex/config.toml", ".codex/router.config.toml",
       with(codex_home, {{".codex/router.config.toml", {"", 0600}}})},
      {"Codex: a profile copy while auth.json holds the user's own key", Agent::codex, codex_home,
       ".codex/config.toml", ".codex/router.config.toml",
       {{".codex/config.toml", {"model = \"users-codex-model\"\n", 0644}},
        {".codex/router.config.toml", {"", 0600}}},
       {}, true, own_key},
      {"Claude Code: settings.json copied to ~/.claude.json", Agent::claude,
       {{".claude/settings.json", {dark, 0644}}}, ".claude/settings.json", ".claude.json",
       {{".claude/settings.json", {dark, 0644}}, {".claude.json", {R"({"theme":"dark"})" "\n", 0600}}}},
  };
  // Which of our earlier address and key each file of the home holds, as "<file> holds <text>".
  const auto earlier_in = [](const stdfs::path& home) {
    std::vector<std::string> out;
    for (const auto& [rel, file] : home_files(home)) {
      for (std::string_view ours : {kApiKey, std::string_view("127.0.0.1:19099")}) {
        if (file.first.find(ours) != std::string::npos) out.push_back(rel + " holds " + std::string(ours));
      }
    }
    return out;
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    UserHome f(road.home);
    const std::vector<Agent> one = {road.agent};
    Fixture::router = "http://127.0.0.1:19099";
    {
      AgentService service = f.service();
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, one)));
    }
    std::string copied = file_text(f.home / road.written);
    if (road.edit) road.edit(copied);
    stdfs::create_directories((f.home / road.copy).parent_path());
    put_file(f.home / road.copy, copied, file_mode(f.home / road.written));
    if (road.auth) {
      std::string auth = file_text(f.home / ".codex/auth.json");
      road.auth(auth);
      put_file(f.home / ".codex/auth.json", auth, 0600);
    }

    // The router moved to another port; written again with another key.
    Fixture::router = "http://127.0.0.1:19100";
    AgentService service = f.service();
    Preview preview;
    WriteRequest request = Fixture::previewed(service, one, &preview, {}, {}, kOtherKey);
    ASSERT_EQ(preview.agents.size(), 1u);
    std::vector<std::string> listed;
    for (const FilePreview& file : preview.agents.front().files) {
      listed.push_back(stdfs::path(file.path).lexically_relative(f.home).string() + " " + file.role +
                       (file.warning.empty() ? "" : ": " + file.warning));
    }
    std::vector<std::string> expected = {road.written + " config"};
    // Codex signs in with the key already: written again, nothing is said of its login.
    if (road.agent == Agent::codex) expected.push_back(".codex/auth.json auth");
    expected.push_back(road.copy + " copy: " + std::string(kCopyWarning));
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(preview.managed_config_drift, road.drift);
    auto written = write_chain(service, request);
    ASSERT_TRUE(written) << written.error().debug_string();
    ASSERT_EQ(written->agents.size(), 1u);
    EXPECT_NE(std::ranges::find(written->agents.front().changed, (f.home / road.copy).string()),
              written->agents.front().changed.end());
    EXPECT_EQ(earlier_in(f.home), std::vector<std::string>{});
    const std::string now = file_text(f.home / road.written);
    EXPECT_NE(now.find("127.0.0.1:19100"), std::string::npos) << now;
    const std::string keyed =
        file_text(f.home / (road.agent == Agent::codex ? ".codex/auth.json" : road.written));
    EXPECT_NE(keyed.find(kOtherKey), std::string::npos) << keyed;
    EXPECT_EQ(home_files(f.home).at(road.copy), road.users.at(road.copy));
    auto states = service.detect();
    ASSERT_TRUE(states);
    const State& state = *std::ranges::find(*states, road.agent, &State::agent);
    EXPECT_TRUE(state.configured);
    EXPECT_EQ(state.left, std::vector<LeftFile>{});

    // The clean-up gives the user's files back and leaves the cleaned copy as it is.
    auto cleaned = cleanup(service, road.agent);
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    EXPECT_EQ(cleaned->agents.front().left, std::vector<LeftFile>{});
    Tree after = home_files(f.home);
    if (road.auth) {
      // The user's key back in auth.json (how its login mode comes back is judged elsewhere).
      EXPECT_NE(after.at(".codex/auth.json").first.find(users_key), std::string::npos);
      after.erase(".codex/auth.json");
    }
    EXPECT_EQ(after, road.users);
  }
  Fixture::router = "http://127.0.0.1:19099";
}

// A file the agent reads that still holds a mark of ours is named in the detection record, with
// what it holds, whether a write's record says what is ours or, after the clean-up dropped it,
// the value alone (this system's provider in the form it writes): the agent is never said to be
// off the router while a file it reads sends it there. The file the configuration lives in is
// named only while it does not carry the configuration the card says is in use.
TEST(AgentServiceMergedFiles, DetectionNamesEveryFileTheAgentReadsThatHoldsOurMarks) {
  const std::string opencode_global = ".config/opencode/opencode.json";
  const std::string jsonc = ".config/opencode/opencode.jsonc";
  // The user's copy beside the written file, its key taken out, or its router the user's own (where
  // opencode sends this system's key): theirs, left as it is by the clean-up, and named alike by
  // the clean-up and by detection before and after it.
  struct Copy {
    std::string edit, with;
    std::vector<std::string> named;
  };
  const std::vector<Copy> copies = {
      {std::string(kApiKey), "", {jsonc + " holds router+provider"}},
      {Fixture::router + "/v1", "https://llm.corp.invalid/v1", {jsonc + " holds key+provider"}}};
  for (const Copy& c : copies)
  for (const bool beside_claude : {false, true}) {
    SCOPED_TRACE(c.named.front());
    SCOPED_TRACE(beside_claude ? "Claude Code still managed beside it" : "opencode alone");
    UserHome f({{opencode_global, {R"({"theme":"tokyonight"})" "\n", 0644}},
                {".claude/settings.json", {"{}\n", 0644}}});
    AgentService service = f.service();
    const auto left_of = [&](Agent agent) {
      auto states = service.detect();
      EXPECT_TRUE(states);
      std::vector<std::string> out;
      if (!states) return out;
      for (const LeftFile& file : std::ranges::find(*states, agent, &State::agent)->left) {
        std::string holds;
        for (Mark mark : file.holds) holds += (holds.empty() ? "" : "+") + std::string(mark_name(mark));
        out.push_back(stdfs::path(file.path).lexically_relative(f.home).string() + " holds " + holds);
      }
      return out;
    };
    for (Agent agent : kAll) EXPECT_EQ(left_of(agent), std::vector<std::string>{}) << agent_id(agent);
    const std::vector<Agent> written = beside_claude ? std::vector<Agent>{Agent::claude, Agent::opencode}
                                                     : std::vector<Agent>{Agent::opencode};
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, written)));
    EXPECT_EQ(left_of(Agent::opencode), std::vector<std::string>{});

    std::string copy = file_text(f.home / opencode_global);
    const auto at = copy.find(c.edit);
    ASSERT_NE(at, std::string::npos) << copy;
    copy.replace(at, c.edit.size(), c.with);
    put_file(f.home / jsonc, copy, 0600);
    const std::vector<std::string>& named = c.named;
    EXPECT_EQ(left_of(Agent::opencode), named);
    auto cleaned = cleanup(service, Agent::opencode);
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    ASSERT_EQ(cleaned->agents.front().left.size(), 1u);
    EXPECT_EQ(cleaned->agents.front().left.front().path, (f.home / jsonc).string());
    const auto states_after = service.detect();
    ASSERT_TRUE(states_after);
    EXPECT_EQ(std::ranges::find(*states_after, Agent::opencode, &State::agent)->left,
              cleaned->agents.front().left);

    auto states = service.detect();
    ASSERT_TRUE(states);
    const State& opencode = *std::ranges::find(*states, Agent::opencode, &State::agent);
    EXPECT_FALSE(opencode.configured);
    EXPECT_FALSE(opencode.cleanup.managed);
    EXPECT_EQ(left_of(Agent::opencode), named);
    EXPECT_EQ(left_of(Agent::claude), std::vector<std::string>{});
    EXPECT_EQ(left_of(Agent::codex), std::vector<std::string>{});

    // The user's own file, which the write writes, holding our provider alone is named too.
    stdfs::remove(f.home / jsonc);
    put_file(f.home / opencode_global, R"({"model":"quorlane/gpt-5"})" "\n", 0644);
    EXPECT_EQ(left_of(Agent::opencode), std::vector<std::string>{opencode_global + " holds provider"});
  }

  // A file merged beside the written one that picks a model of our provider wherever opencode
  // reads one is the user's: named by detection while written and after the clean-up, and by the
  // clean-up, and left as it is by the next write and by the clean-up.
  const std::string sibling = ".config/opencode/config.json";
  for (const std::string selects : {
           R"({"model":"quorlane/gpt-5"})",
           R"({"small_model":"quorlane/gpt-5","agent":{"build":{"model":"quorlane/gpt-5"}}})",
           R"({"agent":{"plan":{"model":"anthropic/claude"},"build":{"model":"quorlane/gpt-5"}}})",
           R"({"mode":{"plan":{"model":"quorlane/gpt-5"}}})",
           R"({"command":{"review":{"model":"quorlane/gpt-5","template":"Review"}}})",
       }) {
    SCOPED_TRACE(selects);
    UserHome f(Tree{{opencode_global, {R"({"theme":"tokyonight"})" "\n", 0644}}});
    AgentService service = f.service();
    const std::vector<Agent> one = {Agent::opencode};
    const auto left_of = [&]() {
      auto states = service.detect();
      EXPECT_TRUE(states);
      return states ? std::ranges::find(*states, Agent::opencode, &State::agent)->left
                    : std::vector<LeftFile>{};
    };
    const std::vector<LeftFile> named = {LeftFile{(f.home / sibling).string(), {Mark::provider}}};
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, one)));
    put_file(f.home / sibling, selects + "\n", 0644);
    const auto users = home_files(f.home).at(sibling);
    EXPECT_EQ(left_of(), named);
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, one)));
    EXPECT_EQ(home_files(f.home).at(sibling), users);
    auto preview = service.cleanup_preview(Agent::opencode);
    ASSERT_TRUE(preview) << preview.error().debug_string();
    EXPECT_EQ(preview->left, named);
    auto cleaned = service.cleanup_write(Agent::opencode, preview->revision_token,
                                         {preview->managed_config_drift});
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    EXPECT_EQ(cleaned->agents.front().left, named);
    EXPECT_EQ(home_files(f.home).at(sibling), users);
    EXPECT_EQ(left_of(), named);
  }
}

TEST(AgentServiceLinks, LinkedConfigurationFilesAreWrittenThroughTheLink) {
  UserHome f({{".claude/.keep", {"", 0644}}, {".codex/.keep", {"", 0644}}});
  const stdfs::path dotfiles = f.tmp / "dotfiles";
  stdfs::create_directories(dotfiles / "claude");
  const std::string settings = R"({"theme":"dark"})" "\n";
  put_file(dotfiles / "claude/settings.json", settings, 0644);
  stdfs::create_symlink("../../dotfiles/claude/settings.json", f.home / ".claude/settings.json");
  stdfs::create_symlink(dotfiles / "codex-config.toml", f.home / ".codex/config.toml");  // dangling
  AgentService service = f.service();
  const std::vector<Agent> agents = {Agent::claude, Agent::codex};
  Preview preview;
  WriteRequest request = Fixture::previewed(service, agents, &preview);
  auto written = write_chain(service, request);
  ASSERT_TRUE(written) << written.error().debug_string();

  EXPECT_TRUE(stdfs::is_symlink(f.home / ".claude/settings.json"));
  EXPECT_TRUE(stdfs::is_symlink(f.home / ".codex/config.toml"));
  EXPECT_NE(file_text(dotfiles / "claude/settings.json").find(kApiKey), std::string::npos);
  EXPECT_NE(file_text(dotfiles / "claude/settings.json").find("\"theme\""), std::string::npos);
  const auto backups = backups_of(dotfiles / "claude/settings.json");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(file_text(backups[0]), settings);
  EXPECT_NE(file_text(dotfiles / "codex-config.toml").find("quorlane"), std::string::npos);
  EXPECT_TRUE(backups_of(f.home / ".claude/settings.json").empty());

  for (Agent agent : agents) {
    auto cleaned = cleanup(service, agent);
    ASSERT_TRUE(cleaned) << agent_id(agent) << ": " << cleaned.error().debug_string();
  }
  EXPECT_TRUE(stdfs::is_symlink(f.home / ".claude/settings.json"));
  EXPECT_EQ(file_text(dotfiles / "claude/settings.json"), R"({"theme":"dark"})" "\n");
  EXPECT_EQ(file_mode(dotfiles / "claude/settings.json"), 0644u);
  EXPECT_FALSE(stdfs::exists(dotfiles / "codex-config.toml"));  // created by the write
  EXPECT_TRUE(stdfs::is_symlink(f.home / ".codex/config.toml"));
}


template <class T>
std::optional<OperationError> failure(const std::expected<T, OperationError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// What a call gave, as a failing check shows it: the error in full, or "success".
template <class T>
std::string outcome(const std::expected<T, OperationError>& result) {
  return result ? std::string("success") : result.error().debug_string();
}

// Why an agent's file inside this system's own directories is refused, without a link to blame.
constexpr std::string_view kInOurData =
    "Agent configuration file would be written into HalverineRouter's own data directory";

// A file and a folder of another user: made here and given away when the tests run as root,
// else the system's own, which belong to root.
std::pair<stdfs::path, stdfs::path> another_users_file_and_folder(const stdfs::path& dir) {
  if (::geteuid() != 0) return {"/etc/passwd", "/"};
  constexpr uid_t kOther = 65534;
  const stdfs::path shared = dir / "shared";  // world-writable, no sticky bit
  const stdfs::path theirs = dir / "theirs";
  stdfs::create_directories(shared);
  stdfs::create_directories(theirs);
  stdfs::permissions(shared, stdfs::perms::all);
  put_file(shared / "settings.json", "{\"theirs\":true}\n", 0666);
  EXPECT_EQ(::chown((shared / "settings.json").c_str(), kOther, kOther), 0);
  EXPECT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  return {shared / "settings.json", theirs};
}

// Links the service must not write through. Each is previewed while Claude Code's settings link
// leads to a dotfile, then pointed at its target: the next preview and the write of the earlier
// preview both fail with the case's error, and nothing changes at the target, in the state
// directory or in the data directory.
TEST(AgentServiceLinks, LinksIntoOurOwnFilesOrToAnotherUsersFileAreRefused) {
  struct Case {
    const char* name;
    std::function<stdfs::path(Fixture&, const stdfs::path& data)> target;
    bool names_target;  // the error is another user's file, not a file of ours
  };
  const Case cases[] = {
      {"the signing key", [](Fixture& f, const stdfs::path&) { return f.state / kSigningKeyFileName; },
       false},
      {"the last-applied state",
       [](Fixture& f, const stdfs::path&) { return f.state / kSidecarFileName; }, false},
      {"a new file in the state directory",
       [](Fixture& f, const stdfs::path&) { return f.state / "settings.json"; }, false},
      {"the stored key in the data directory",
       [](Fixture&, const stdfs::path& data) { return data / "credentials.json"; }, false},
      {"the data directory through a folder link",
       [](Fixture& f, const stdfs::path& data) {
         stdfs::create_directory_symlink(data, f.tmp / "data-link");
         return f.tmp / "data-link" / "credentials.json";
       },
       false},
      {"another user's file",
       [](Fixture& f, const stdfs::path&) { return another_users_file_and_folder(f.tmp.path()).first; },
       true},
      {"a new file in another user's folder",
       [](Fixture& f, const stdfs::path&) {
         return another_users_file_and_folder(f.tmp.path()).second / "quorlane-absent-settings.json";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f({{".claude/.keep", {"", 0644}}, {".codex/config.toml", {"", 0644}}});
    const stdfs::path data = f.tmp / "data";
    stdfs::create_directories(data);
    put_file(data / "credentials.json", "{\"api_key\":\"stored\"}\n", 0600);
    put_file(f.tmp / "settings.json", "{}\n", 0644);
    const stdfs::path settings = f.home / ".claude/settings.json";
    stdfs::create_symlink(f.tmp / "settings.json", settings);
    AgentService service = f.service(&fs::Os::system(), {data});
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
    const WriteRequest request = Fixture::previewed(service, {Agent::claude});
    ASSERT_FALSE(request.revision_token.empty());

    const stdfs::path target = c.target(f, data);
    stdfs::remove(settings);
    stdfs::create_symlink(target, settings);
    struct stat before {};
    const bool target_exists = ::stat(target.c_str(), &before) == 0;
    const std::string target_bytes = target_exists ? file_text(target) : std::string();
    const Tree state = tree(f.state);
    const Tree kept = tree(data);

    const std::string resolved = (stdfs::canonical(target.parent_path()) / target.filename()).string();
    const OperationError expected =
        c.names_target
            ? OperationError(ErrorCode::ConfigNotWritable,
                             "Agent configuration link leads to another user's file", resolved,
                             std::string(kOwnerRule))
            : OperationError(ErrorCode::ConfigInvalid, "Agent configuration link cannot be followed",
                             resolved, std::string(kOwnDirsRule));
    EXPECT_EQ(failure(service.preview(PreviewRequest{{Agent::claude}, request.catalog_token,
                                                     request.model_config, {}})),
              expected);
    EXPECT_EQ(failure(write_chain(service, request)), expected);
    EXPECT_EQ(failure(service.write(request)), expected);

    EXPECT_TRUE(stdfs::is_symlink(settings));
    EXPECT_EQ(tree(f.state), state);
    EXPECT_EQ(tree(data), kept);
    struct stat after {};
    EXPECT_EQ(::stat(target.c_str(), &after) == 0, target_exists);
    if (target_exists) {
      EXPECT_EQ(file_text(target), target_bytes);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_TRUE(backups_of(target).empty());
    }
  }
}


// Folders of an agent's path that lead into this system's own directories, and agent files that
// are its files under another name. Each case is previewed while the home holds the user's own
// folders and files, then one of them is swapped as the case says: the next preview, the write of
// the earlier preview and the bare write all fail as a link into our own files does, and nothing
// changes in the home, the state directory or the data directory (no settings, configuration or
// auth file with the key created there, no copy of the signing key in a backup). A preview that is
// let through anyway is written, so that a failure shows what the write would have left there.
TEST(AgentServiceLinks, FoldersLeadingIntoOurOwnDirectoriesAndOurFilesByAnotherNameAreRefused) {
  struct Case {
    const char* name;
    Agent agent;
    ConfigMode mode;
    std::string claude_dir;  // CLAUDE_CONFIG_DIR below the home, or empty
    std::function<void(Fixture&, const stdfs::path& data)> swap;
    // Where the refused file would be written, as the error names it.
    std::function<stdfs::path(Fixture&, const stdfs::path& data)> named;
  };
  const auto folder_link = [](std::string rel, bool to_state) {
    return [rel, to_state](Fixture& f, const stdfs::path& data) {
      stdfs::remove_all(f.home / rel);
      stdfs::create_directory_symlink(to_state ? f.state : data, f.home / rel);
    };
  };
  const auto signing_key_link = [](std::string rel) {
    return [rel](Fixture& f, const stdfs::path&) {
      stdfs::remove(f.home / rel);
      ASSERT_EQ(::link((f.state / kSigningKeyFileName).c_str(), (f.home / rel).c_str()), 0);
    };
  };
  const auto in_state = [](std::string name) {
    return [name](Fixture& f, const stdfs::path&) { return stdfs::canonical(f.state) / name; };
  };
  const auto in_data = [](std::string rel) {
    return [rel](Fixture&, const stdfs::path& data) { return stdfs::canonical(data) / rel; };
  };
  const auto in_home = [](std::string rel) {
    return [rel](Fixture& f, const stdfs::path&) { return stdfs::canonical(f.home) / rel; };
  };
  const Case cases[] = {
      {"~/.claude a link to the state directory", Agent::claude, ConfigMode::merge, "",
       folder_link(".claude", true), in_state("settings.json")},
      {"~/.claude a link to the data directory", Agent::claude, ConfigMode::merge, "",
       folder_link(".claude", false), in_data("settings.json")},
      {"~/.codex a link to the state directory", Agent::codex, ConfigMode::merge, "",
       folder_link(".codex", true), in_state("config.toml")},
      {"CLAUDE_CONFIG_DIR in a folder below a link to the data directory", Agent::claude,
       ConfigMode::merge, "profiles/work/claude", folder_link("profiles/work", false),
       in_data("claude/settings.json")},
      {"~/.claude/settings.json a hard link to the signing key", Agent::claude, ConfigMode::merge,
       "", signing_key_link(".claude/settings.json"), in_home(".claude/settings.json")},
      {"~/.codex/config.toml a hard link to the signing key, rebuilt", Agent::codex,
       ConfigMode::rebuild, "", signing_key_link(".codex/config.toml"), in_home(".codex/config.toml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool rebuild = c.mode == ConfigMode::rebuild;
    std::map<std::string, std::pair<std::string, mode_t>> files = {
        {".claude/settings.json", {"{\"theme\":\"dark\"}\n", 0644}},
        {".codex/config.toml", {rebuild ? "[broken\n" : "model = \"o3\"\n", 0644}},
    };
    if (!c.claude_dir.empty()) {
      files[c.claude_dir + "/settings.json"] = {"{\"theme\":\"light\"}\n", 0644};
    }
    UserHome f(files);
    std::map<std::string, std::string, std::less<>> variables;
    if (!c.claude_dir.empty()) variables["CLAUDE_CONFIG_DIR"] = (f.home / c.claude_dir).string();
    const stdfs::path data = f.tmp / "data";
    stdfs::create_directories(data);
    put_file(data / "credentials.json", "{\"api_key\":\"stored\"}\n", 0600);
    AgentService service = f.service(&fs::Os::system(), {data}, variables);
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::opencode})));
    const WriteRequest request =
        Fixture::previewed(service, {c.agent}, nullptr, {{c.agent, c.mode}});
    ASSERT_FALSE(request.revision_token.empty());

    c.swap(f, data);
    const Tree home = tree(f.home);
    const Tree state = tree(f.state);
    const Tree kept = tree(data);

    const std::string expected =
        OperationError(ErrorCode::ConfigInvalid, std::string(kInOurData),
                       c.named(f, data).string(), std::string(kOwnDirsRule))
            .debug_string();
    auto fresh = service.preview(
        PreviewRequest{{c.agent}, request.catalog_token, request.model_config, request.modes});
    EXPECT_EQ(outcome(fresh), expected);
    EXPECT_EQ(outcome(write_chain(service, request)), expected);
    EXPECT_EQ(outcome(service.write(request)), expected);
    if (fresh) {  // a preview let through: its write shows what would reach our files
      WriteRequest confirmed = request;
      confirmed.revision_token = fresh->revision_token;
      confirmed.approve_managed_overwrite = fresh->managed_config_drift;
      confirmed.approve_codex_auth_change = fresh->requires_codex_auth_approval;
      EXPECT_EQ(outcome(write_chain(service, confirmed)), expected);
    }

    EXPECT_EQ(tree(f.home), home);
    EXPECT_EQ(tree(f.state), state);
    EXPECT_EQ(tree(data), kept);
  }
}


// A data directory that holds the agents' folders (the home itself, or ~/.config): no link is
// involved anywhere, and the preview and the write are refused naming the agent's file and the
// rule it breaks, in words that claim no link. Nothing is written.
TEST(AgentServiceLinks, AgentFilesInsideOurDataDirectoryAreRefusedByNameWithoutALink) {
  struct Case {
    const char* name;
    std::string data;  // the data directory, below the temporary directory
    Agent agent;
    std::string file;  // the agent's file the write would replace, below the home
  };
  const Case cases[] = {
      {"the data directory is the home", "home", Agent::claude, ".claude/settings.json"},
      {"the data directory is the home, Codex", "home", Agent::codex, ".codex/config.toml"},
      {"the data directory is ~/.config", "home/.config", Agent::opencode,
       ".config/opencode/opencode.jsonc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    AgentService service = f.service(&fs::Os::system(), {f.tmp / c.data});
    WriteRequest request;
    request.agents = {c.agent};
    request.catalog_token = Fixture::catalog(service, request.agents);
    request.model_config = Fixture::config_for(request.agents);
    request.api_key = secret::SecretString(std::string(kApiKey));
    request.revision_token = "unused";
    const Tree home = tree(f.home);

    const OperationError expected(ErrorCode::ConfigInvalid, std::string(kInOurData),
                                  (stdfs::canonical(f.home) / c.file).string(),
                                  std::string(kOwnDirsRule));
    EXPECT_EQ(outcome(service.preview(
                  PreviewRequest{request.agents, request.catalog_token, request.model_config, {}})),
              expected.debug_string());
    EXPECT_EQ(outcome(service.write(request)), expected.debug_string());
    EXPECT_EQ(expected.message.find("link"), std::string::npos);
    EXPECT_EQ(tree(f.home), home);
  }
}

// What stands in the way of an agent is found in one order, file by file: the card says what the
// write says, whichever of Codex's two files breaks first.
TEST(AgentServiceLinks, TheCardAndTheWriteNameTheSameObstacleFirst) {
  struct Case {
    const char* name;
    std::string config_to;  // where config.toml leads, relative to the home
    std::string auth_to;    // where auth.json leads
    std::string rule;
    std::string named;
  };
  const Case cases[] = {
      {"config.toml into a folder not there, auth.json a link to itself", "gone/config.toml",
       ".codex/auth.json", "present_agent_folder", ".codex/config.toml -> gone"},
      {"config.toml a link to itself, auth.json into a folder not there", ".codex/config.toml",
       "gone/auth.json", "followable_agent_path", ".codex/config.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& [file, to] : {std::pair{".codex/config.toml", c.config_to},
                                   std::pair{".codex/auth.json", c.auth_to}}) {
      stdfs::remove(f.home / file);
      stdfs::create_symlink(f.home / to, f.home / file);
    }
    AgentService service = f.service();
    auto states = service.detect();
    ASSERT_TRUE(states);
    const auto& card = std::ranges::find(*states, Agent::codex, &State::agent)->refusal;
    ASSERT_TRUE(card);
    EXPECT_EQ(card->rule, c.rule);
    expect_named(*card, f.home, c.named);
    auto preview = service.preview(PreviewRequest{{Agent::codex}, Fixture::catalog(service, {Agent::codex}),
                                                  Fixture::config_for({Agent::codex}), {}});
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), *card);
  }
}

// A variable that places an agent's file set to a path that is not absolute (nothing expands
// "~"): the render and the preview refuse with the variable and its value named, and nothing is
// written, neither in the home and the state directory nor where the manager runs.
TEST(AgentServiceVariables, AVariableThatIsNoAbsolutePathIsNamedAndNothingIsWritten) {
  const std::pair<Agent, std::string> variables[] = {
      {Agent::claude, "CLAUDE_CONFIG_DIR"},
      {Agent::codex, "CODEX_HOME"},
      {Agent::opencode, "OPENCODE_CONFIG"},
  };
  const TempDir cwd;
  const stdfs::path was = stdfs::current_path();
  stdfs::current_path(cwd.path());
  for (const auto& [agent, name] : variables) {
    for (const std::string value : {"codex", "./x", "~/x", "~"}) {
      SCOPED_TRACE(name + "=" + value);
      Fixture f;
      AgentService service = f.service(&fs::Os::system(), {}, {{name, value}});
      const std::string catalog = Fixture::catalog(service, {agent});
      const std::string config = Fixture::config_for({agent});
      const Tree home = tree(f.home);
      const Tree state = tree(f.state);
      const OperationError expected(ErrorCode::ConfigInvalid,
                                    name + " must be an absolute path; nothing was written",
                                    "/env/" + name + "=" + value, "absolute_agent_variable");
      EXPECT_EQ(failure(service.render({agent}, catalog, config)), expected);
      EXPECT_EQ(failure(service.preview(PreviewRequest{{agent}, catalog, config, {}})), expected);
      // Detection names it first, as the write would refuse.
      auto states = service.detect();
      ASSERT_TRUE(states);
      for (const State& state : *states) {
        EXPECT_EQ(state.refusal, state.agent == agent ? std::optional(expected) : std::nullopt)
            << agent_id(state.agent);
      }
      EXPECT_EQ(tree(f.home), home);
      EXPECT_EQ(tree(f.state), state);
      EXPECT_TRUE(stdfs::is_empty(cwd.path()));
    }
  }
  stdfs::current_path(was);
}

// Each case prepares the service and the disk, then makes one call that must fail with the exact
// code and message and leave every file of the home and the state directory as it was.
struct RefusedCase {
  std::string name;
  std::function<std::function<std::optional<OperationError>()>(Fixture&, AgentService&)> prepare;
  std::string expected;  // code and message
};

TEST(AgentServiceChain, RefusesTamperedReplayedAndStaleTokensWritingNothing) {
  const auto chain_with = [](std::function<void(Fixture&, WriteRequest&)> change,
                             std::optional<std::vector<std::string>> refreshed = std::nullopt) {
    return [change, refreshed](Fixture& f, AgentService& service) {
      auto request = std::make_shared<WriteRequest>(Fixture::previewed(service, kAll));
      change(f, *request);
      return std::function<std::optional<OperationError>()>(
          [&service, request, refreshed] { return failure(write_chain(service, *request, refreshed)); });
    };
  };
  const auto written_then = [](std::vector<Agent> agents,
                               std::function<std::optional<OperationError>(AgentService&,
                                                                           WriteRequest&)>
                                   act) {
    return [agents, act](Fixture&, AgentService& service) {
      auto request = std::make_shared<WriteRequest>(Fixture::previewed(service, agents));
      auto first = write_chain(service, *request);
      EXPECT_TRUE(first) << first.error().debug_string();
      return std::function<std::optional<OperationError>()>(
          [&service, request, act] { return act(service, *request); });
    };
  };
  // A clean-up previewed for one agent (and carried out first when `clean_first`), then its token
  // used for `used_for`.
  const auto cleanup_then = [](Agent previewed_for, Agent used_for, bool clean_first) {
    return [=](Fixture&, AgentService& service) {
      const std::vector<Agent> agents = previewed_for == used_for
                                            ? std::vector<Agent>{used_for}
                                            : std::vector<Agent>{Agent::claude, Agent::codex};
      EXPECT_TRUE(write_chain(service, Fixture::previewed(service, agents)));
      auto preview = service.cleanup_preview(previewed_for);
      EXPECT_TRUE(preview);
      const std::string token = preview ? preview->revision_token : std::string();
      const bool drift = preview && preview->managed_config_drift;
      if (clean_first) {
        EXPECT_TRUE(service.cleanup_write(previewed_for, token, {drift}));
      }
      return std::function<std::optional<OperationError>()>([&service, used_for, token, drift] {
        return failure(service.cleanup_write(used_for, token, {drift}));
      });
    };
  };
  const std::string stale = "PREVIEW_STALE Agent configuration changed after preview";

  const std::vector<RefusedCase> cases = {
      {"revision token with one character changed",
       chain_with([](Fixture&, WriteRequest& r) {
         char& c = r.revision_token[r.revision_token.size() / 2];
         c = c == 'A' ? 'B' : 'A';
       }),
       stale},
      {"revision token one character longer",
       chain_with([](Fixture&, WriteRequest& r) { r.revision_token += "A"; }), stale},
      {"catalog token older than a replaced signing key",
       chain_with([](Fixture& f, WriteRequest&) {
         stdfs::remove(f.state / kSigningKeyFileName);
         ASSERT_TRUE(load_or_create_signing_key(f.state, false, false, quorlane::fs::Os::system()));
       }),
       "MODEL_CATALOG_STALE model catalog token is invalid"},
      {"a settings file edited after the preview",
       chain_with([](Fixture& f, WriteRequest&) {
         put_file(f.home / ".claude/settings.json", "{\"theme\":\"light\"}\n", 0644);
       }),
       stale},
      {"a model gone from the router's fresh list",
       chain_with([](Fixture&, WriteRequest&) {}, std::vector<std::string>{"claude-haiku-4-5"}),
       "MODEL_NOT_AVAILABLE a selected model is no longer available"},
      {"a drift approval other than the plan needs",
       chain_with([](Fixture&, WriteRequest& r) {
         r.approve_managed_overwrite = !r.approve_managed_overwrite;
       }),
       "MANAGED_CONFIG_DRIFT managed Agent configuration drift approval does not match preview"},
      {"revision token replayed after its write",
       written_then(kAll,
                    [](AgentService& service, WriteRequest& request) {
                      return failure(write_chain(service, request));
                    }),
       stale},
      {"revision token replayed to the write alone",
       written_then({Agent::claude, Agent::opencode},
                    [](AgentService& service, WriteRequest& request) {
                      return failure(service.write(request));
                    }),
       stale},
      {"clean-up token replayed after the only managed agent was cleaned",
       cleanup_then(Agent::codex, Agent::codex, true),
       "AGENT_NOT_MANAGED Codex is not managed by HalverineRouter"},
      {"clean-up token used for another agent", cleanup_then(Agent::codex, Agent::claude, false),
       "PREVIEW_STALE Agent cleanup preview is stale"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    AgentService service = f.service();
    auto act = c.prepare(f, service);
    const Tree before = tree(f.tmp.path());
    const std::optional<OperationError> error = act();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(code_and_message(*error), c.expected);
    EXPECT_FALSE(error->path || error->rule);
    EXPECT_EQ(tree(f.tmp.path()), before);
  }
}

// File calls that misbehave once the n-th rename into the home has been made: the test's own
// change of another file ("another program"), a failing directory flush, and, for a rollback
// that cannot be proven, every later rename and link failing too.
struct FaultOs : fs::Os {
  stdfs::path home;
  int trigger_rename = 0;
  std::function<void()> on_trigger;  // runs right after that rename
  bool fail_directory_flush = false;
  bool fail_restores = false;
  int renames = 0;
  bool tripped = false;
  bool armed_flush = false;

  int rename(const char* from, const char* to) override {
    if (tripped && fail_restores) return errno = EIO, -1;
    const int done = fs::Os::rename(from, to);
    if (done == 0 && std::string_view(to).starts_with(home.string()) &&
        ++renames == trigger_rename) {
      if (on_trigger) on_trigger();
      armed_flush = fail_directory_flush;
    }
    return done;
  }
  int link(const char* from, const char* to) override {
    if (tripped && fail_restores) return errno = EIO, -1;
    return fs::Os::link(from, to);
  }
  int fsync(int fd) override {
    struct stat meta {};
    if (armed_flush && ::fstat(fd, &meta) == 0 && S_ISDIR(meta.st_mode)) {
      armed_flush = false;
      tripped = true;
      return errno = EIO, -1;
    }
    return fs::Os::fsync(fd);
  }
};

// The user's files exactly as the fixture made them (bytes and modes), and no file of ours left
// in their place.
void expect_user_files_restored(const Fixture& f) {
  for (const auto& [rel, file] : kUserFiles) {
    EXPECT_EQ(file_text(f.home / rel), file.first) << rel;
    EXPECT_EQ(file_mode(f.home / rel), file.second) << rel;
  }
  EXPECT_FALSE(stdfs::exists(f.home / ".config/opencode/opencode.json"));
  EXPECT_FALSE(stdfs::exists(f.state / kSidecarFileName));
}

TEST(AgentServiceChain, AFailureInsideTheTransactionRollsEveryChangedFileBack) {
  struct Case {
    std::string name;
    std::function<void(FaultOs&, Fixture&)> arm;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a file changed by another program while the first ones are written",
       [](FaultOs& os, Fixture& f) {
         os.trigger_rename = 1;
         os.on_trigger = [&f] {
           put_file(f.home / ".codex/config.toml", "[profiles.edited]\nmodel = \"o3\"\n", 0644);
         };
       },
       "PREVIEW_STALE Agent configuration changed while writing"},
      {"a directory flush failing after the second file's rename",
       [](FaultOs& os, Fixture&) {
         os.trigger_rename = 2;
         os.fail_directory_flush = true;
       },
       "WRITE_FAILED could not apply an Agent configuration file change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FaultOs os;
    os.home = f.home;
    AgentService service = f.service(&os);
    const WriteRequest request = Fixture::previewed(service, kAll);
    c.arm(os, f);
    auto written = write_chain(service, request);
    ASSERT_FALSE(written);
    EXPECT_EQ(code_and_message(written.error()), c.expected);
    if (c.name.starts_with("a file changed")) {
      // The other program's edit is kept; everything else is as before.
      EXPECT_EQ(file_text(f.home / ".codex/config.toml"), "[profiles.edited]\nmodel = \"o3\"\n");
      EXPECT_EQ(file_text(f.home / ".claude/settings.json"),
                kUserFiles.at(".claude/settings.json").first);
      EXPECT_EQ(file_mode(f.home / ".claude/settings.json"), 0644u);
    } else {
      expect_user_files_restored(f);
    }
    EXPECT_FALSE(journal_present(f.state));
    EXPECT_FALSE(service.writes_disabled());
  }
}

// A clean-up that gives a file back its bits from before the write, rolled back: the file is
// again exactly as the clean-up found it, bits included.
TEST(AgentServiceUserValues, ARolledBackCleanUpLeavesTheBitsItFound) {
  UserHome f({{".claude/settings.json", {R"({"theme":"dark"})" "\n", 0644}}});
  FaultOs os;
  os.home = f.home;
  AgentService service = f.service(&os);
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::claude})));
  const stdfs::path settings = f.home / ".claude/settings.json";
  const std::string written = file_text(settings);
  ASSERT_EQ(file_mode(settings), 0600u);
  os.trigger_rename = os.renames + 1;
  os.fail_directory_flush = true;
  auto cleaned = cleanup(service, Agent::claude);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(code_and_message(cleaned.error()),
            "WRITE_FAILED could not apply an Agent configuration file change");
  EXPECT_EQ(file_text(settings), written);
  EXPECT_EQ(file_mode(settings), 0600u);
  EXPECT_FALSE(journal_present(f.state));
  EXPECT_FALSE(service.writes_disabled());
}

// File calls under which a write fails after its second change and its rollback fails too.
FaultOs failing_rollback(const Fixture& f) {
  FaultOs os;
  os.home = f.home;
  os.trigger_rename = 2;
  os.fail_directory_flush = true;
  os.fail_restores = true;
  return os;
}

TEST(AgentServiceChain, ARollbackThatFailsKeepsItsJournalUntilItIsSettled) {
  Fixture f;
  AgentService settling = f.service();  // writes enabled, built before anything failed
  FaultOs os = failing_rollback(f);
  AgentService failing = f.service(&os);
  const WriteRequest request = Fixture::previewed(settling, kAll);

  auto written = failing.write(request);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ErrorCode::RollbackFailed);
  ASSERT_TRUE(journal_present(f.state));
  const std::string journal = file_text(journal_path(f.state));

  // The failed service writes nothing more, and its journal stays as it was.
  EXPECT_TRUE(failing.writes_disabled());
  auto again = failing.write(request);
  ASSERT_FALSE(again);
  EXPECT_EQ(code_and_message(again.error()),
            "ROLLBACK_FAILED Agent writes are disabled because transaction recovery failed");
  EXPECT_EQ(file_text(journal_path(f.state)), journal);

  // The next write of a service that can settle it restores the files first, so the preview
  // taken before the failure is valid again, and then writes.
  auto settled = settling.write(request);
  ASSERT_TRUE(settled) << settled.error().debug_string();
  EXPECT_FALSE(journal_present(f.state));
  EXPECT_NE(file_text(f.home / ".claude/settings.json").find(kApiKey), std::string::npos);
}

TEST(AgentServiceChain, AWriteThatCannotSettleAJournalRefusesAndKeepsIt) {
  Fixture f;
  // Built while there is no journal: writes enabled; every rename and link of its own fails.
  FaultOs broken;
  broken.tripped = true;
  broken.fail_restores = true;
  AgentService blocked = f.service(&broken);
  FaultOs os = failing_rollback(f);
  AgentService failing = f.service(&os);
  const WriteRequest request = Fixture::previewed(failing, kAll);
  ASSERT_FALSE(failing.write(request));
  const std::string journal = file_text(journal_path(f.state));
  ASSERT_FALSE(journal.empty());

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = blocked.write(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_and_message(refused.error()),
              "ROLLBACK_FAILED Agent writes are disabled because transaction recovery failed");
    EXPECT_TRUE(blocked.writes_disabled());
    EXPECT_EQ(file_text(journal_path(f.state)), journal);
  }

  // A fresh service over the system's file calls settles it at start-up.
  AgentService fresh = f.service();
  EXPECT_FALSE(fresh.writes_disabled());
  EXPECT_FALSE(journal_present(f.state));
  expect_user_files_restored(f);
}

TEST(AgentServiceChain, AnotherProcessHoldingTheLockMakesWritesBusyAndTheFallbackWritesNothing) {
  Fixture f;
  AgentService service = f.service();
  const WriteRequest request = Fixture::previewed(service, kAll);
  const stdfs::path state = f.state;
  testing::ChildProcess holder = testing::ChildProcess::start([state](testing::ChildChannel& ch) {
    auto lock = acquire_transaction_lock(state, std::nullopt, quorlane::fs::Os::system());
    if (!lock) return 1;
    ch.send("locked");
    return ch.receive() ? 0 : 2;
  });
  ASSERT_EQ(holder.receive(), "locked");
  const Tree before = tree(f.tmp.path());

  auto written = service.write(request, std::chrono::steady_clock::now() +
                                            std::chrono::milliseconds(300));
  ASSERT_FALSE(written);
  EXPECT_EQ(code_and_message(written.error()),
            "AGENT_OPERATION_BUSY Another Agent operation is in progress");

  // The manager's start-up while the lock is held: the production service cannot be built, and
  // the isolated fallback keeps that error for everything that would write.
  auto production = AgentService::create(AgentServiceOptions{
      .preset = std::nullopt, .state_dir = f.state, .detector = Detector::isolated(f.home),
      .simplify = true});
  ASSERT_FALSE(production);
  ASSERT_EQ(production.error().code, ErrorCode::AgentOperationBusy);
  auto fallback = isolated_service(production.error());
  ASSERT_TRUE(fallback) << fallback.error().debug_string();
  const stdfs::path fallback_home = fallback->state_dir().parent_path();
  EXPECT_EQ(file_mode(fallback_home), 0700u);

  WriteRequest fallback_request = request;
  fallback_request.catalog_token = Fixture::catalog(*fallback, kAll);  // reads still work
  EXPECT_FALSE(fallback_request.catalog_token.empty());
  const Tree fallback_with_key = tree(fallback_home);
  for (const std::optional<OperationError>& refused :
       {failure(fallback->write(fallback_request)),
        failure(fallback->cleanup_write(Agent::claude, "token", {})),
        fallback->validate_preview(fallback_request)
            ? std::nullopt
            : std::optional(fallback->validate_preview(fallback_request).error()),
        fallback->cleanup_preview(Agent::claude)
            ? std::nullopt
            : std::optional(fallback->cleanup_preview(Agent::claude).error())}) {
    ASSERT_TRUE(refused);
    EXPECT_EQ(code_and_message(*refused),
              "AGENT_OPERATION_BUSY Another Agent operation is in progress");
  }
  EXPECT_EQ(tree(fallback_home), fallback_with_key);
  for (const auto& [rel, file] : tree(fallback_home)) {
    EXPECT_EQ(file.first.find(kApiKey), std::string::npos) << rel;
    EXPECT_TRUE(rel.starts_with("state/")) << rel;  // no agent file in the temporary home
  }
  stdfs::remove_all(fallback_home);

  holder.send("done");
  EXPECT_TRUE(holder.wait().ok());
  EXPECT_EQ(tree(f.tmp.path()), before);
}

TEST(AgentServiceChain, WrittenFilesBackupsAndStateHaveTheirModes) {
  Fixture f;
  const bool root = ::geteuid() == 0;  // only root reads a file with mode 0000
  if (root) ::chmod((f.home / ".codex/config.toml").c_str(), 0000);
  AgentService service = f.service();
  auto written = write_chain(service, Fixture::previewed(service, kAll));
  ASSERT_TRUE(written) << written.error().debug_string();

  struct Row {
    stdfs::path path;
    mode_t mode;
  };
  std::vector<Row> rows = {
      {f.home / ".claude/settings.json", 0600},  // was 0644: it now holds the key
      {backups_of(f.home / ".claude/settings.json").at(0), 0600},
      {f.home / ".config/opencode/opencode.json", 0600},  // new
      {f.home / ".codex/auth.json", 0600},
      {f.state, 0700},
      {f.state / kSigningKeyFileName, 0600},
      {f.state / "agent-operation.lock", 0600},
      {f.state / kSidecarFileName, 0600},
  };
  if (root) rows.push_back({backups_of(f.home / ".codex/config.toml").at(0), 0400});
  for (const Row& row : rows) EXPECT_EQ(file_mode(row.path), row.mode) << row.path;
  EXPECT_FALSE(journal_present(f.state));
}

// Every text a preview shows.
std::string preview_text(const Preview& preview) {
  std::string out = preview.revision_token + "\n";
  if (auto claims = base64::decode_url(preview.revision_token.substr(
          0, preview.revision_token.find('.')))) {
    out += *claims + "\n";
  }
  const auto file = [&](const FilePreview& p) {
    out += p.role + p.path + p.source_path + p.backup_pattern + p.backup_warning + p.warning;
    for (const std::string& kept : p.preserves) out += kept;
  };
  for (const AgentPreview& agent : preview.agents) {
    out += agent.name;
    for (const FilePreview& p : agent.files) file(p);
    for (const std::string& w : agent.warnings) out += w;
  }
  for (const std::string& w : preview.warnings) out += w;
  for (const FragmentPreview& fragment : preview.fragments) out += fragment.path + fragment.content;
  if (preview.state_change) file(*preview.state_change);
  std::string config;
  (void)modelconfig::append_jcs(config, preview.model_config);
  return out + config;
}

std::string result_text(const WriteResult& result) {
  std::string out = result.transaction_id;
  for (const AgentWriteStatus& agent : result.agents) {
    for (const FileWriteStatus& file : agent.files) {
      out += file.path + file.backup_path + file.rollback_backup_path;
    }
    for (const auto* list : {&agent.changed, &agent.backups, &agent.rollback_backups}) {
      for (const std::string& text : *list) out += text;
    }
  }
  return out;
}

TEST(AgentServiceChain, TheApiKeyReachesOnlyTheAgentsFiles) {
  Fixture f;
  std::string shown;
  std::vector<std::string> problems;  // reported once the output is no longer captured
  const auto need = [&](bool ok, std::string_view what) {
    if (!ok) problems.emplace_back(what);
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    AgentService service = f.service();
    Preview preview;
    WriteRequest request = Fixture::previewed(service, kAll, &preview);
    shown += preview_text(preview);
    auto rendered = service.render(kAll, request.catalog_token, request.model_config);
    need(rendered.has_value(), "render");
    if (rendered) {
      // Claude Code's settings, opencode's file and Codex's auth.json hold the placeholder.
      std::size_t placeholders = 0;
      for (const Fragment& fragment : rendered->fragments) {
        placeholders += fragment.content.find(kRedactedApiKey) != std::string::npos;
        shown += fragment.content;
      }
      need(placeholders == 3, "placeholders");
    }
    // Errors of requests that carry the key.
    WriteRequest stale = request;
    stale.revision_token += "A";
    for (const auto& refused : {write_chain(service, stale), service.write(stale)}) {
      need(!refused, "stale refused");
      if (!refused) shown += refused.error().debug_string();
    }
    auto written = write_chain(service, request);
    need(written.has_value(), "write");
    if (written) shown += result_text(*written);
    auto cleanup_preview = service.cleanup_preview(Agent::claude);
    need(cleanup_preview.has_value(), "clean-up preview");
    if (cleanup_preview) {
      shown += cleanup_preview->revision_token;
      for (const FilePreview& p : cleanup_preview->files) shown += p.path + p.warning;
    }
  }
  const std::string out =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_EQ(shown.find(kApiKey), std::string::npos);
  EXPECT_EQ(out.find(kApiKey), std::string::npos);
  for (const auto& [rel, file] : tree(f.state)) {
    EXPECT_EQ(file.first.find(kApiKey), std::string::npos) << rel;
  }
  // It is where it belongs.
  for (const char* rel :
       {".claude/settings.json", ".config/opencode/opencode.json", ".codex/auth.json"}) {
    EXPECT_NE(file_text(f.home / rel).find(kApiKey), std::string::npos) << rel;
  }
}

// Codex's profiles beside config.toml that select another provider presenting auth.json's
// credential would send the key this system writes there: the write's preview names each profile
// and the host that would receive it; a profile selecting a provider with a key of its own, or
// this system's provider, is not named. The write itself goes ahead.
TEST(AgentServiceProfiles, TheWritePreviewNamesCodexProfilesThatWouldPresentTheKey) {
  Fixture f;
  put_file(f.home / ".codex/config.toml",
           "model = \"o3\"\n[model_providers.corp]\nname = \"Corp\"\n"
           "base_url = \"https://llm.corp.invalid:8443/v1\"\nrequires_openai_auth = true\n",
           0644);
  const std::map<std::string, std::string> profiles = {
      {"openai", "model_provider = \"openai\"\nmodel = \"o3\"\n"},
      {"corp", "model_provider = \"corp\"\n"},
      {"gateway",
       "model_provider = \"gw\"\n[model_providers.gw]\nbase_url = \"https://gw.invalid/v1\"\n"
       "requires_openai_auth = true\n"},
      {"local",
       "model_provider = \"ollama\"\n[model_providers.ollama]\nbase_url = "
       "\"http://localhost:11434/v1\"\nenv_key = \"OLLAMA_KEY\"\n"},
      {"router", "model_provider = \"quorlane\"\n"},
      {"broken", "model_provider = \n"},
  };
  for (const auto& [name, text] : profiles) {
    put_file(f.home / (".codex/" + name + ".config.toml"), text, 0644);
  }
  AgentService service = f.service();
  Preview preview;
  const WriteRequest request = Fixture::previewed(service, {Agent::codex}, &preview);
  std::vector<std::string> warned;
  for (const ProfileWarning& w : preview.profile_warnings) {
    EXPECT_EQ(w.path, (f.home / (".codex/" + w.profile + ".config.toml")).string());
    warned.push_back(w.profile + " " + w.provider + " " + w.host);
  }
  std::ranges::sort(warned);
  EXPECT_EQ(warned, (std::vector<std::string>{"corp corp llm.corp.invalid:8443",
                                              "gateway gw gw.invalid",
                                              "openai openai api.openai.com"}));
  auto written = write_chain(service, request);
  ASSERT_TRUE(written) << written.error().debug_string();
}

TEST(AgentServiceChecks, SelectionModesAndRebuildApprovals) {
  using C = ConfigMode;
  EXPECT_EQ(normalize_selection(std::vector{Agent::codex, Agent::claude, Agent::codex}),
            (std::vector{Agent::claude, Agent::codex}));
  EXPECT_EQ(code_and_message(normalize_selection({}).error()),
            "INVALID_PARAMS at least one Agent must be selected");

  const std::vector<Agent> pair = {Agent::codex, Agent::claude};
  EXPECT_EQ(normalize_agent_plans(pair, {}),
            (std::vector<AgentPlan>{{C::merge, Agent::claude}, {C::merge, Agent::codex}}));
  EXPECT_EQ(normalize_agent_plans(pair, {{Agent::claude, C::merge}, {Agent::codex, C::rebuild}}),
            (std::vector<AgentPlan>{{C::merge, Agent::claude}, {C::rebuild, Agent::codex}}));
  for (const std::map<Agent, ConfigMode>& modes :
       {std::map<Agent, ConfigMode>{{Agent::codex, C::rebuild}},
        std::map<Agent, ConfigMode>{{Agent::codex, C::merge}, {Agent::opencode, C::merge}}}) {
    EXPECT_EQ(code_and_message(normalize_agent_plans(pair, modes).error()),
              "INVALID_PARAMS Agent modes must exactly match selected Agents");
  }

  const std::vector<AgentPlan> codex_rebuilt = {{C::merge, Agent::claude},
                                                {C::rebuild, Agent::codex}};
  const std::vector<AgentPlan> merged = {{C::merge, Agent::claude}};
  struct Approval {
    const std::vector<AgentPlan>* plans;
    std::vector<Agent> approved;
    bool ok;
  };
  for (const Approval& a : {Approval{&codex_rebuilt, {Agent::codex}, true},
                            Approval{&codex_rebuilt, {Agent::codex, Agent::codex}, false},
                            Approval{&codex_rebuilt, {Agent::claude}, false},
                            Approval{&codex_rebuilt, {}, false},
                            Approval{&merged, {}, true},
                            Approval{&merged, {Agent::claude}, false}}) {
    auto checked = validate_rebuild_approval(*a.plans, a.approved);
    EXPECT_EQ(checked.has_value(), a.ok) << ::testing::PrintToString(a.approved);
    if (!checked) {
      EXPECT_EQ(code_and_message(checked.error()),
                "INVALID_PARAMS rebuild approval must exactly match rebuild Agents");
    }
  }
}

TEST(AgentServiceChecks, CatalogTokensAndConfigurationsAreCheckedAgainstTheService) {
  Fixture f;
  AgentService service = f.service();
  const std::vector<Agent> pair = {Agent::claude, Agent::codex};
  const std::string token = Fixture::catalog(service, pair);
  const std::string config = Fixture::config_for(pair);

  auto other_version = Fixture::claims(pair);
  other_version.protocol_version = "5";
  auto found = service.discover_models(pair, kModels, other_version);
  ASSERT_TRUE(found);  // signed all the same, refused when it comes back
  // A service of the same key whose tokens carry simplify false, as the isolated fallback's do.
  auto unsimplifying = AgentService::create(AgentServiceOptions{
      .preset = std::nullopt, .state_dir = f.state, .detector = Detector::isolated(f.home),
      .simplify = false});
  ASSERT_TRUE(unsimplifying);
  const std::string unsimplified = Fixture::catalog(*unsimplifying, pair);

  struct Case {
    std::string name;
    std::vector<Agent> agents;
    std::string token;
    std::string config;
    std::string expected;  // empty: rendered
  };
  const std::string outside =
      R"({"version":1,"claude":{"primary":{"model":"not-offered"},"haiku":{"inherit_primary":true},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},"codex":{"model":"gpt-5"}})";
  const std::vector<Case> cases = {
      {"in any order with repetitions", {Agent::codex, Agent::claude, Agent::codex}, token, config,
       ""},
      {"a narrower selection", {Agent::claude}, token, Fixture::config_for({Agent::claude}),
       "MODEL_CATALOG_STALE model catalog Agent scope changed"},
      {"another protocol version", pair, found->catalog_token, config,
       "MODEL_CATALOG_STALE Agent model catalog is stale"},
      {"a token with simplify false", pair, unsimplified, config,
       "MODEL_CATALOG_STALE Agent model catalog is stale"},
      {"a signature that does not verify", pair, token.substr(0, token.size() - 2) + "AA", config,
       "MODEL_CATALOG_STALE model catalog token is invalid"},
      {"no agent", {}, token, config, "INVALID_PARAMS at least one Agent must be selected"},
      {"a model outside the catalog", pair, token, outside,
       "MODEL_CONFIG_INVALID canonical model configuration is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rendered = service.render(c.agents, c.token, c.config);
    auto bound = service.catalog_binding(c.agents, c.token, c.config);
    if (c.expected.empty()) {
      ASSERT_TRUE(rendered) << rendered.error().debug_string();
      EXPECT_EQ(rendered->fragments.size(), 3u);  // settings.json, config.toml, auth.json
      ASSERT_TRUE(bound);
      EXPECT_EQ(*bound, (CatalogBinding{"desktop", "http://127.0.0.1:19099", "deployment-1", "4",
                                        kModels}));
      continue;
    }
    ASSERT_FALSE(rendered);
    ASSERT_FALSE(bound);
    EXPECT_EQ(code_and_message(rendered.error()), c.expected);
    EXPECT_EQ(rendered.error(), bound.error());
    // Only the decoder's refusals say where.
    EXPECT_EQ(rendered.error().path.has_value(), c.name == "a model outside the catalog");
  }
}

TEST(AgentServiceChecks, ADeadlineAlreadyReachedStopsRenderPreviewAndCleanUp) {
  Fixture f;
  AgentService service = f.service();
  const std::string token = Fixture::catalog(service, kAll);
  const std::string config = Fixture::config_for(kAll);
  const Deadline past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const std::string timeout = "OPERATION_TIMEOUT Agent operation deadline exceeded";
  EXPECT_EQ(code_and_message(service.render(kAll, token, config, past).error()), timeout);
  EXPECT_EQ(
      code_and_message(service.preview(PreviewRequest{kAll, token, config, {}}, past).error()),
      timeout);
  // Before anything else: the agent is not even managed.
  EXPECT_EQ(code_and_message(service.cleanup_preview(Agent::codex, past).error()), timeout);
  EXPECT_EQ(code_and_message(service.cleanup_write(Agent::codex, "", {}, past).error()),
            timeout);
  // Discovery ignores its deadline once it holds the lock.
  EXPECT_TRUE(service.discover_models(kAll, kModels, Fixture::claims(kAll), past));
}

TEST(AgentServiceChecks, AStateSetAsideIsReportedOnceByTheNextResult) {
  Fixture f;
  AgentService service = f.service();
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
  ASSERT_TRUE(stdfs::remove(f.state / kSigningKeyFileName));

  auto first = service.discover_models(kAll, kModels, Fixture::claims(kAll));
  ASSERT_TRUE(first) << first.error().debug_string();
  ASSERT_EQ(first->warnings.size(), 1u);
  EXPECT_NE(first->warnings[0].find(std::string(kSidecarFileName) + ".unverifiable-"),
            std::string::npos);
  auto second = service.discover_models(kAll, kModels, Fixture::claims(kAll));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->warnings.empty());
}

// Models discovered before the state went away (the transaction directory lost, or its signing
// key, so that the next discovery sets the last-applied state aside): the catalog token can never
// be verified again, and a render, preview or write on it says so and what to do, naming the key
// that is gone. A new discovery is that way forward.
TEST(AgentServiceChecks, ModelsDiscoveredBeforeTheStateWentAwayAreToldToBeDiscoveredAgain) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> lose;
  };
  const Case cases[] = {
      {"the transaction directory lost", [](Fixture& f) { stdfs::remove_all(f.state); }},
      {"the signing key lost", [](Fixture& f) { stdfs::remove(f.state / kSigningKeyFileName); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    AgentService service = f.service();
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
    const WriteRequest request = Fixture::previewed(service, {Agent::claude});
    c.lose(f);

    const std::string expected =
        OperationError(ErrorCode::ModelStateInvalid,
                       "Agent model state changed after the models were discovered; discover the "
                       "models again",
                       path_text(f.state / kSigningKeyFileName), "unchanged_since_discovery")
            .debug_string();
    EXPECT_EQ(outcome(service.render(request.agents, request.catalog_token, request.model_config)),
              expected);
    EXPECT_EQ(outcome(service.preview(
                  PreviewRequest{request.agents, request.catalog_token, request.model_config, {}})),
              expected);
    EXPECT_EQ(outcome(write_chain(service, request)), expected);

    const WriteRequest again = Fixture::previewed(service, {Agent::claude});
    EXPECT_FALSE(again.revision_token.empty());
    EXPECT_TRUE(write_chain(service, again));
  }
}

// A last-applied state refused as invalid is named (its path and the rule it breaks) wherever it
// stops an operation, and nothing of what it holds is told.
TEST(AgentServiceChecks, AnInvalidStateFileIsNamedAndItsContentIsNotTold) {
  Fixture f;
  AgentService service = f.service();
  const WriteRequest request = Fixture::previewed(service, {Agent::codex});
  const std::string held = "users-own-held-value-3e1f";
  put_file(f.state / kSidecarFileName, "{\"agents\":{\"codex\":\"" + held + "\"}", 0600);

  const std::string path = path_text(f.state / kSidecarFileName);
  const auto named = [&](const std::string& what, const std::string& outcome) {
    SCOPED_TRACE(what);
    EXPECT_NE(outcome.find("MODEL_STATE_INVALID"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("path: \"" + path + "\", rule: \"valid_model_state\""), std::string::npos)
        << outcome;
    EXPECT_EQ(outcome.find(held), std::string::npos) << outcome;
  };
  named("discovery", outcome(service.discover_models({Agent::codex}, kModels, Fixture::claims({Agent::codex}))));
  named("preview", outcome(service.preview(
                       PreviewRequest{request.agents, request.catalog_token, request.model_config, {}})));
  named("write", outcome(write_chain(service, request)));
}

// Codex signed in with ChatGPT: auth.json as Codex's sign-in leaves it (its members in Codex's
// order, indented). The tokens are distinctive, so that any copy of them is found.
constexpr std::string_view kAccessToken = "eyJ-access-4b7e21c9d05f8a36-TestToken";
constexpr std::string_view kIdToken = "eyJ-id-6e2d9f0b7a1c4385-TestToken";
constexpr std::string_view kRefreshToken = "rt-refresh-93a0c4e6f1d27b58-TestToken";
std::string signed_in(std::string_view refresh_token = kRefreshToken) {
  return "{\n  \"OPENAI_API_KEY\": null,\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\n"
         "    \"id_token\": \"" + std::string(kIdToken) + "\",\n"
         "    \"access_token\": \"" + std::string(kAccessToken) + "\",\n"
         "    \"refresh_token\": \"" + std::string(refresh_token) + "\",\n"
         "    \"account_id\": \"acct-5f1e0c\"\n  },\n"
         "  \"last_refresh\": \"2026-12-01T08:00:00.000000Z\"\n}";
}

// The sign-in a write removes from auth.json comes back with the clean-up as the write's private
// backup holds it, byte for byte with its mode, also after later writes, however many: the record
// names that backup, and a write that leaves auth.json as it is takes no backup of it and does not
// report it changed (nor any file it leaves as it is). The write's preview says so. Where it
// cannot (the backup gone or changed, an earlier build's record that kept no check of it,
// auth.json gone), no half sign-in is left (no auth.json, which Codex reads as not signed in; the
// user's own members beside the API-key mode without a key) and the preview and the result say to
// sign in again. A sign-in of the user's made since stays. No token reaches the state, a preview
// or a result.
TEST(AgentServiceSignIn, TheCleanUpGivesBackTheSignInTheWriteSetAside) {
  using Act = std::function<void(const Fixture&)>;
  const auto backups = [](const Fixture& f) { return backups_of(f.home / ".codex/auth.json"); };
  enum class Models { same, changed };
  struct Case {
    std::string name;
    Act act = [](const Fixture&) {};  // between the writes and the clean-up
    bool write_again = false;         // a second write, with another key
    int writes_after = 0;             // more writes with the same key
    Models models = Models::same;     // in those: the same models, or another model each time
    SignIn cleaned = SignIn::given_back;
    // auth.json after a clean-up that cannot give the sign-in back; none: no auth.json.
    std::optional<std::string> left = std::nullopt;
  };
  const auto remove_backups = [&](const Fixture& f) {
    for (const auto& b : backups(f)) stdfs::remove(b);
  };
  const std::vector<Case> cases = {
      {.name = "as written"},
      {.name = "written again", .write_again = true},
      {.name = "written 70 times, the same each time", .writes_after = 69},
      {.name = "written 70 times, another model each time", .writes_after = 69,
       .models = Models::changed},
      {.name = "backup removed", .act = remove_backups, .cleaned = SignIn::sign_in_again},
      {.name = "backup removed, a member of the user's put beside",
       .act = [&](const Fixture& f) {
         remove_backups(f);
         const stdfs::path auth = f.home / ".codex/auth.json";
         std::string text = file_text(auth);
         put_file(auth, text.insert(text.find('{') + 1, R"("users_note":"kept",)"), 0600);
       },
       .cleaned = SignIn::sign_in_again,
       .left = R"({"auth_mode":"apikey","users_note":"kept"})" "\n"},
      {.name = "backup changed",
       .act = [&](const Fixture& f) {
         for (const auto& b : backups(f)) put_file(b, signed_in("rt-changed"), 0600);
       },
       .cleaned = SignIn::sign_in_again},
      {.name = "earlier build's record without the backup's name",
       .act = [](const Fixture& f) {
         as_an_earlier_build_left_it(f.state, Record::before_sign_in_backup);
       }},
      {.name = "earlier build's record",
       .act = [](const Fixture& f) { as_an_earlier_build_left_it(f.state, Record::before_sign_in); },
       .cleaned = SignIn::sign_in_again},
      {.name = "auth.json removed",
       .act = [](const Fixture& f) { stdfs::remove(f.home / ".codex/auth.json"); },
       .cleaned = SignIn::sign_in_again},
      {.name = "signed in again since",
       .act = [](const Fixture& f) {
         put_file(f.home / ".codex/auth.json", signed_in("rt-signed-in-again"), 0600);
       },
       .cleaned = SignIn::none},
  };
  const std::vector<Agent> codex = {Agent::codex};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f({{".codex/config.toml", {"model = \"o3\"\n", 0644}},
                {".codex/auth.json", {signed_in(), 0600}}});
    const stdfs::path auth = f.home / ".codex/auth.json";
    AgentService service = f.service();
    std::string shown;
    Preview preview;
    WriteRequest request = Fixture::previewed(service, codex, &preview);
    EXPECT_TRUE(preview.requires_codex_auth_approval);
    EXPECT_EQ(preview.codex_sign_in, SignIn::given_back);
    shown += preview_text(preview);
    auto written = write_chain(service, request);
    ASSERT_TRUE(written) << written.error().debug_string();
    shown += result_text(*written);
    ASSERT_EQ(backups(f).size(), 1u);
    EXPECT_EQ(file_text(auth).find("chatgpt"), std::string::npos);
    // What the preview of a later write says of each Codex file: "<file> <operation>", a backup
    // and the file's warning when it has them. A file the write leaves byte for byte is
    // unchanged, without a backup, and nothing is said of the sign-in, which does not change.
    const auto effects = [&](const Preview& shown) {
      std::vector<std::string> out;
      for (const FilePreview& file : shown.agents.front().files) {
        out.push_back(stdfs::path(file.path).filename().string() + " " +
                      std::string(operation_name(file.operation)) +
                      (file.backup_required ? " backed up" : "") +
                      (file.warning.empty() ? "" : ": " + file.warning));
      }
      return out;
    };
    if (c.write_again) {
      request = Fixture::previewed(service, codex, &preview, {}, {}, kOtherKey);
      EXPECT_FALSE(preview.requires_codex_auth_approval);
      EXPECT_EQ(preview.codex_sign_in, SignIn::given_back);
      EXPECT_EQ(effects(preview), (std::vector<std::string>{"config.toml unchanged",
                                                            "auth.json replace backed up"}));
      ASSERT_TRUE(write_chain(service, request));
    }
    for (int i = 0; i < c.writes_after; ++i) {
      SCOPED_TRACE("write " + std::to_string(i + 2));
      const std::string model = c.models == Models::same ? "gpt-5" : kModels[(i + 1) % 3];
      request = Fixture::previewed(service, codex, &preview, {},
                                   R"({"version":1,"codex":{"model":")" + model + R"("}})");
      EXPECT_EQ(preview.codex_sign_in, SignIn::given_back);
      EXPECT_FALSE(preview.requires_codex_auth_approval);
      EXPECT_EQ(effects(preview),
                (std::vector<std::string>{c.models == Models::same ? "config.toml unchanged"
                                                                   : "config.toml replace backed up",
                                          "auth.json unchanged"}));
      EXPECT_EQ(preview.warnings.empty(), c.models == Models::same);
      auto again = write_chain(service, request);
      ASSERT_TRUE(again) << again.error().debug_string();
      ASSERT_EQ(again->agents.size(), 1u);
      std::vector<std::string> changed;
      if (c.models == Models::changed) changed.push_back(path_text(f.home / ".codex/config.toml"));
      EXPECT_EQ(again->agents[0].changed, changed);
      EXPECT_EQ(again->agents[0].backups.size(), changed.size());
      EXPECT_EQ(again->state_backup.has_value(), again->state_change->changed);
    }
    if (!c.write_again) {
      EXPECT_EQ(backups(f).size(), 1u);
    }
    for (std::string_view token : {kAccessToken, kIdToken, kRefreshToken}) {
      for (const auto& [rel, file] : tree(f.state)) {
        EXPECT_EQ(file.first.find(token), std::string::npos) << rel;
      }
    }
    c.act(f);

    auto cleanup_preview = service.cleanup_preview(Agent::codex);
    ASSERT_TRUE(cleanup_preview) << cleanup_preview.error().debug_string();
    EXPECT_EQ(cleanup_preview->sign_in, c.cleaned);
    shown += cleanup_preview->revision_token;
    auto cleaned = service.cleanup_write(Agent::codex, cleanup_preview->revision_token,
                                         {cleanup_preview->managed_config_drift});
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    shown += result_text(*cleaned);
    ASSERT_EQ(cleaned->agents.size(), 1u);
    EXPECT_EQ(cleaned->agents[0].sign_in, c.cleaned);

    const std::string after = stdfs::exists(auth) ? file_text(auth) : std::string();
    switch (c.cleaned) {
      case SignIn::given_back:
        EXPECT_EQ(after, signed_in());
        EXPECT_EQ(file_mode(auth), 0600u);
        break;
      case SignIn::sign_in_again:  // no login without its credential
        EXPECT_EQ(stdfs::exists(auth), c.left.has_value()) << after;
        if (c.left) {
          EXPECT_EQ(after, *c.left);
        }
        break;
      case SignIn::none:
        EXPECT_NE(after.find("rt-signed-in-again"), std::string::npos) << after;
        break;
    }
    EXPECT_EQ(file_text(f.home / ".codex/config.toml"), "model = \"o3\"\n");
    for (std::string_view token : {kAccessToken, kIdToken, kRefreshToken}) {
      EXPECT_EQ(shown.find(token), std::string::npos) << token;
    }
  }
}

// A clean-up previewed while the backup holding the sign-in was there is stale once it is gone:
// the write changes nothing, and the next preview says to sign in again.
TEST(AgentServiceSignIn, TheBackupGoneAfterThePreviewMakesTheCleanUpStale) {
  UserHome f({{".codex/config.toml", {"model = \"o3\"\n", 0644}},
              {".codex/auth.json", {signed_in(), 0600}}});
  const stdfs::path auth = f.home / ".codex/auth.json";
  AgentService service = f.service();
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
  auto preview = service.cleanup_preview(Agent::codex);
  ASSERT_TRUE(preview) << preview.error().debug_string();
  EXPECT_EQ(preview->sign_in, SignIn::given_back);
  const std::string written = file_text(auth);
  for (const stdfs::path& backup : backups_of(auth)) stdfs::remove(backup);
  auto cleaned = service.cleanup_write(Agent::codex, preview->revision_token,
                                       {preview->managed_config_drift});
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(code_and_message(cleaned.error()), "PREVIEW_STALE Agent cleanup preview is stale");
  EXPECT_EQ(file_text(auth), written);
  preview = service.cleanup_preview(Agent::codex);
  ASSERT_TRUE(preview) << preview.error().debug_string();
  EXPECT_EQ(preview->sign_in, SignIn::sign_in_again);
}

// Codex's full screen started its background service in the Codex home `codex` as process `pid`,
// from the copy of Codex under the home's packages, which reads auth.json as it is now: the record
// names it. It ends once asked to, unless `ends_on_sigterm` is false.
void codex_service_started(const stdfs::path& codex, testing::FakeProcesses& processes, pid_t pid,
                           bool ends_on_sigterm = true) {
  const stdfs::path program = codex / "packages/app-server-daemon/releases/0.171.0/bin/codex";
  stdfs::create_directories(program.parent_path());
  put_file(program, "", 0755);
  stdfs::create_directories(codex / "app-server-daemon");
  const auto ticks = static_cast<std::uint64_t>(pid) * 10;
  put_file(codex / "app-server-daemon/daemon.pid",
           R"({"pid":)" + std::to_string(pid) + R"(,"processIdentity":{"bootId":")" + processes.boot +
               R"(","startTicks":)" + std::to_string(ticks) + "}}",
           0644);
  contract::process::ProcessStatus status;
  status.effective_uid = ::geteuid();
  status.start_ticks = ticks;
  status.state = 'S';
  processes.processes[pid] = {status, stdfs::canonical(program).string(), ends_on_sigterm};
}

// Codex's status in a write's or clean-up's result: what became of its background services, and
// the files changed.
std::pair<std::vector<CodexServiceStop>, std::vector<std::string>> codex_services_of(
    const std::expected<WriteResult, OperationError>& result) {
  if (!result) return {{{CodexService::none, code_and_message(result.error()), ""}}, {}};
  for (const AgentWriteStatus& status : result->agents) {
    if (status.agent == Agent::codex) return {status.codex_services, status.changed};
  }
  return {};
}

// The stop of the service of the Codex home `codex`, said `service`, with the command a user of
// the home Codex takes without CODEX_HOME runs, or else the one naming the home.
CodexServiceStop stop_of(CodexService service, const stdfs::path& codex, bool default_home = true) {
  return {service, (codex / "app-server-daemon/daemon.pid").string(),
          default_home ? "codex app-server daemon stop"
                       : "CODEX_HOME=" + codex.string() + " codex app-server daemon stop"};
}

// The user's files, among processes of the test's own.
struct WithProcesses : Fixture {
  testing::FakeProcesses faked;
  WithProcesses() { processes = &faked; }
};

std::size_t sigterms_to(const testing::FakeProcesses& processes, pid_t pid) {
  return static_cast<std::size_t>(std::ranges::count(processes.sent, std::pair<pid_t, int>(pid, SIGTERM)));
}

// The background service Codex's full screen leaves running keeps the auth.json it read when it
// started: a write that changes auth.json stops it (the next full screen starts one that reads the
// file anew) and says so, or says it is still stopping; one that leaves auth.json as it is, or
// writes another agent, leaves it alone.
TEST(AgentServiceCodexService, IsStoppedWhereAuthJsonChangedAndLeftAloneWhereNot) {
  WithProcesses f;
  testing::FakeProcesses& processes = f.faked;
  AgentService service = f.service();
  const stdfs::path codex = f.home / ".codex";
  const std::string auth = (codex / "auth.json").string();
  const auto write = [&](const std::vector<Agent>& agents, std::string_view key) {
    return write_chain(service, Fixture::previewed(service, agents, nullptr, {}, {}, key));
  };
  using ::testing::Contains;
  using ::testing::Not;

  // Started before the write, with the user's key: stopped.
  codex_service_started(codex, processes, 4101);
  auto [stops, changed] = codex_services_of(write({Agent::codex}, kApiKey));
  EXPECT_EQ(stops, std::vector{stop_of(CodexService::stopped, codex)});
  EXPECT_THAT(changed, Contains(auth));
  EXPECT_EQ(sigterms_to(processes, 4101), 1u);

  // Started while written. The same key again leaves auth.json as it is, and another agent's write
  // does not touch Codex: the service stays.
  codex_service_started(codex, processes, 4102);
  std::tie(stops, changed) = codex_services_of(write({Agent::codex}, kApiKey));
  EXPECT_THAT(stops, ::testing::IsEmpty());
  EXPECT_THAT(changed, Not(Contains(auth)));
  std::tie(stops, changed) = codex_services_of(write({Agent::claude}, kApiKey));
  EXPECT_THAT(stops, ::testing::IsEmpty());
  EXPECT_EQ(sigterms_to(processes, 4102), 0u);

  // Another key: stopped.
  std::tie(stops, changed) = codex_services_of(write({Agent::codex}, kOtherKey));
  EXPECT_EQ(stops, std::vector{stop_of(CodexService::stopped, codex)});
  EXPECT_EQ(sigterms_to(processes, 4102), 1u);

  // Started while written, and still finishing a turn when the clean-up gives the user's key back:
  // asked to stop, it has not ended, and is said to be stopping.
  codex_service_started(codex, processes, 4103, /*ends_on_sigterm=*/false);
  std::tie(stops, changed) = codex_services_of(cleanup(service, Agent::codex));
  EXPECT_EQ(stops, std::vector{stop_of(CodexService::stopping, codex)});
  EXPECT_THAT(changed, Contains(auth));
  EXPECT_EQ(sigterms_to(processes, 4103), 1u);
  EXPECT_EQ(file_text(auth), kUserFiles.at(".codex/auth.json").first);
}

// A service started while Codex's home was written holds the key written, whatever auth.json holds
// by the clean-up: the user's own key given by Codex's login since (the clean-up keeps it and leaves
// auth.json as it is), no file at all after Codex's logout, the user's key given back, or no
// auth.json ever. The clean-up stops it and says so; where no service runs, it says nothing.
TEST(AgentServiceCodexService, TheCleanUpStopsTheServiceWhateverAuthJsonHoldsNow) {
  struct Road {
    std::string name;
    bool had_auth;
    std::function<void(const stdfs::path&)> since;  // done to auth.json after the write
    bool auth_changed;  // by the clean-up
    bool service = true;
  };
  const auto login = [](const stdfs::path& auth) {
    put_file(auth, "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-users-login-key\"\n}", 0600);
  };
  const auto logout = [](const stdfs::path& auth) { stdfs::remove(auth); };
  const auto nothing = [](const stdfs::path&) {};
  const std::vector<Road> roads = {
      {"Codex's own login with the user's key since", true, login, false},
      {"Codex's logout since", true, logout, false},
      {"the user's key given back", true, nothing, true},
      {"the auth.json the write made removed", false, nothing, true},
      {"no service running", true, login, false, false},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    std::map<std::string, std::pair<std::string, mode_t>> files = {
        {".codex/config.toml", {"model = \"o3\"\n", 0644}}};
    if (road.had_auth) files.emplace(".codex/auth.json", kUserFiles.at(".codex/auth.json"));
    UserHome f(files);
    testing::FakeProcesses processes;
    f.processes = &processes;
    AgentService service = f.service();
    const stdfs::path codex = f.home / ".codex";
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
    if (road.service) codex_service_started(codex, processes, 4201);
    road.since(codex / "auth.json");
    auto [stops, changed] = codex_services_of(cleanup(service, Agent::codex));
    EXPECT_EQ(stops, road.service ? std::vector{stop_of(CodexService::stopped, codex)} : std::vector<CodexServiceStop>{});
    EXPECT_EQ(std::ranges::count(changed, (codex / "auth.json").string()), road.auth_changed ? 1 : 0);
    EXPECT_EQ(sigterms_to(processes, 4201), road.service ? 1u : 0u);
  }
}

// The service that keeps what Codex read is the one of Codex's home as Codex names it, wherever its
// files lead: kept as links into a dotfiles folder, the write and the clean-up stop the service of
// ~/.codex. Its files moved into another home since the write, CODEX_HOME set there, the clean-up
// stops the services of both homes the record names, each said with the command that names its
// home.
TEST(AgentServiceCodexService, TheServiceOfEachHomeTheRecordNamesIsStopped) {
  {
    SCOPED_TRACE("files kept as links into a dotfiles folder");
    UserHome f({{"dots/codex/config.toml", {"model = \"o3\"\n", 0644}},
                {"dots/codex/auth.json", kUserFiles.at(".codex/auth.json")}});
    const stdfs::path codex = f.home / ".codex";
    stdfs::create_directories(codex);
    stdfs::create_symlink("../dots/codex/config.toml", codex / "config.toml");
    stdfs::create_symlink("../dots/codex/auth.json", codex / "auth.json");
    testing::FakeProcesses processes;
    f.processes = &processes;
    AgentService service = f.service();
    codex_service_started(codex, processes, 4301);
    auto [stops, changed] = codex_services_of(write_chain(service, Fixture::previewed(service, {Agent::codex})));
    EXPECT_EQ(stops, std::vector{stop_of(CodexService::stopped, codex)});
    EXPECT_THAT(changed, ::testing::Contains((f.home / "dots/codex/auth.json").string()));
    codex_service_started(codex, processes, 4302);
    std::tie(stops, changed) = codex_services_of(cleanup(service, Agent::codex));
    EXPECT_EQ(stops, std::vector{stop_of(CodexService::stopped, codex)});
    EXPECT_EQ(sigterms_to(processes, 4301) + sigterms_to(processes, 4302), 2u);
    EXPECT_TRUE(stdfs::is_symlink(codex / "auth.json"));
  }
  {
    SCOPED_TRACE("files moved into another home, CODEX_HOME set there");
    UserHome f({{".codex/config.toml", {"model = \"o3\"\n", 0644}},
                {".codex/auth.json", kUserFiles.at(".codex/auth.json")}});
    testing::FakeProcesses processes;
    f.processes = &processes;
    const stdfs::path codex = f.home / ".codex";
    const stdfs::path moved = f.home / "codex-moved";
    {
      AgentService service = f.service();
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
    }
    codex_service_started(codex, processes, 4311);
    stdfs::create_directories(moved);
    for (const char* name : {"config.toml", "auth.json"}) stdfs::rename(codex / name, moved / name);
    codex_service_started(moved, processes, 4312);
    AgentService service = f.service(&fs::Os::system(), {}, {{"CODEX_HOME", moved.string()}});
    auto [stops, changed] = codex_services_of(cleanup(service, Agent::codex));
    EXPECT_THAT(stops, ::testing::UnorderedElementsAre(stop_of(CodexService::stopped, codex, false),
                                                       stop_of(CodexService::stopped, moved, false)));
    EXPECT_EQ(sigterms_to(processes, 4311), 1u);
    EXPECT_EQ(sigterms_to(processes, 4312), 1u);
  }
}

// The service is asked to stop under the operation lock, and its end awaited after it: meanwhile
// another operation may take the service and the lock.
TEST(AgentServiceCodexService, ItsEndIsAwaitedWithoutTheServiceOrTheOperationLock) {
  WithProcesses f;
  testing::FakeProcesses& processes = f.faked;
  AgentService service = f.service();
  const stdfs::path codex = f.home / ".codex";
  // At each wait: whether another thread took the service within 5 s, and whether the lock is free.
  // (A thread kept waiting for the service is joined at the end.)
  std::vector<std::future<bool>> others;
  std::vector<std::pair<bool, bool>> free;
  processes.on_wait = [&] {
    others.push_back(std::async(std::launch::async, [&service] { return !service.writes_disabled(); }));
    const bool taken = others.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    free.emplace_back(taken, acquire_transaction_lock(f.state, std::chrono::steady_clock::now(), quorlane::fs::Os::system()).has_value());
  };
  codex_service_started(codex, processes, 4401);
  auto [stops, changed] = codex_services_of(write_chain(service, Fixture::previewed(service, {Agent::codex})));
  EXPECT_EQ(stops, std::vector{stop_of(CodexService::stopped, codex)});
  codex_service_started(codex, processes, 4402);
  std::tie(stops, changed) = codex_services_of(cleanup(service, Agent::codex));
  EXPECT_EQ(stops, std::vector{stop_of(CodexService::stopped, codex)});
  EXPECT_EQ(free, (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}}));
  for (std::future<bool>& other : others) EXPECT_TRUE(other.get());
}


// The services of Codex homes the write never reached are left alone, whatever the record's spelling
// of the home leads to now: ~/.codex, a link to the folder written, re-pointed to another account's
// folder; a new ~/.codex of the user's where the written one was before it moved away; and
// CODEX_HOME spelled "~/ln/../alt" with ~/ln a link, which Codex followed to another "alt" than
// ~/alt. The service of the home written is stopped.
TEST(AgentServiceCodexService, TheServiceOfAHomeTheWriteNeverReachedIsNotStopped) {
  const auto users_files = [](const stdfs::path& folder) {
    stdfs::create_directories(folder);
    put_file(folder / "config.toml", "model = \"o3\"\n", 0644);
    put_file(folder / "auth.json", kUserFiles.at(".codex/auth.json").first, 0600);
  };
  struct Road {
    std::string name;
    // Before the write: the user's files; the variables Codex sees; the home written.
    std::function<stdfs::path(const stdfs::path& home)> before;
    std::map<std::string, std::string, std::less<>> variables;
    // After the write: what the user did; the home never written, whose service runs.
    std::function<stdfs::path(const stdfs::path& home)> since;
    // Whether the home written is still found written (not moved out of Codex's sight).
    bool written_found = true;
  };
  const std::vector<Road> roads = {
      {"~/.codex re-pointed from the folder written to another account's",
       [&](const stdfs::path& home) {
         users_files(home / "dots/codex-a");
         users_files(home / "dots/codex-b");
         stdfs::create_directory_symlink("dots/codex-a", home / ".codex");
         return home / "dots/codex-a";
       },
       {},
       [](const stdfs::path& home) {
         stdfs::remove(home / ".codex");
         stdfs::create_directory_symlink("dots/codex-b", home / ".codex");
         return home / "dots/codex-b";
       }},
      {"a new ~/.codex of the user's where the written one was",
       [&](const stdfs::path& home) {
         users_files(home / ".codex");
         return home / ".codex";
       },
       {},
       [&](const stdfs::path& home) {
         stdfs::rename(home / ".codex", home / "codex-old");
         users_files(home / ".codex");
         return home / ".codex";
       },
       false},
      {"CODEX_HOME=~/ln/../alt with ~/ln a link into another folder",
       [&](const stdfs::path& home) {
         stdfs::create_directories(home / "x/y");
         stdfs::create_directory_symlink("x/y", home / "ln");
         users_files(home / "x/alt");
         users_files(home / "alt");
         return home / "x/alt";
       },
       {{"CODEX_HOME", "ln/../alt"}},
       [](const stdfs::path& home) { return home / "alt"; }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    UserHome f({});
    testing::FakeProcesses processes;
    f.processes = &processes;
    const stdfs::path written = road.before(f.home);
    auto variables = road.variables;
    for (auto& [name, value] : variables) value = (f.home / value).string();
    {
      AgentService service = f.service(&fs::Os::system(), {}, variables);
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
    }
    codex_service_started(written, processes, 4501);
    const stdfs::path never = road.since(f.home);
    codex_service_started(never, processes, 4502);
    AgentService service = f.service(&fs::Os::system(), {}, variables);
    const auto cleaned = cleanup(service, Agent::codex);
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    EXPECT_EQ(sigterms_to(processes, 4502), 0u);
    EXPECT_EQ(sigterms_to(processes, 4501), road.written_found ? 1u : 0u);
  }
}

// Claude Code's clean-up that takes its settings out of what Codex's `/import` copied into Codex's
// configuration stops Codex's background service there, which read them, and says so.
TEST(AgentServiceCodexService, ClaudeCodesCleanUpOfCodexsImportStopsCodexsService) {
  UserHome f({{".claude/settings.json", {R"({"theme":"dark"})" "\n", 0644}},
              {".codex/config.toml", {"model = \"o3\"\n", 0644}}});
  testing::FakeProcesses processes;
  f.processes = &processes;
  AgentService service = f.service();
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::claude})));
  auto written = decode_object(file_text(f.home / ".claude/settings.json"));
  ASSERT_TRUE(written);
  std::string imported = "model = \"o3\"\n\n[shell_environment_policy.set]\n";
  for (const json::Member& member : written->find("env")->as_object()) {
    imported += member.key + " = \"" + member.value.as_string() + "\"\n";
  }
  put_file(f.home / ".codex/config.toml", imported, 0644);
  const stdfs::path codex = f.home / ".codex";
  codex_service_started(codex, processes, 4601);
  const auto cleaned = cleanup(service, Agent::claude);
  ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
  ASSERT_EQ(cleaned->agents.size(), 1u);
  EXPECT_EQ(cleaned->agents[0].codex_services, std::vector{stop_of(CodexService::stopped, codex)});
  EXPECT_EQ(sigterms_to(processes, 4601), 1u);
}

// A process of one of the agents' programs, as the test starts it: `argv` run from `executable`,
// with `environment` (HOME and the agents' variables), started at `ticks` since boot by this user.
void agent_started(testing::FakeProcesses& processes, pid_t pid, std::string executable,
                   std::vector<std::string> argv, std::vector<std::string> environment,
                   std::uint64_t ticks) {
  contract::process::ProcessStatus status;
  status.effective_uid = ::geteuid();
  status.start_ticks = ticks;
  status.state = 'S';
  testing::FakeProcesses::Process process{status, std::move(executable)};
  process.argv = std::move(argv);
  process.environment = std::move(environment);
  processes.processes[pid] = std::move(process);
}

void codex_started(testing::FakeProcesses& processes, pid_t pid, std::vector<std::string> argv,
                   std::vector<std::string> environment, std::uint64_t ticks) {
  agent_started(processes, pid, "/opt/codex/bin/codex", std::move(argv), std::move(environment), ticks);
}

// Each process as a line: pid, agent, whose key it holds, the file it reads (under `home`), where
// it sends the key, and what became of it with the command that ends it.
std::vector<std::string> told(const std::vector<AgentProcess>& processes, const stdfs::path& home) {
  std::vector<std::string> out;
  for (const AgentProcess& p : processes) {
    std::string line = fmt::format("{} {} {} {} -> {}", p.id(), agent_id(p.agent), holds_name(p.holds),
                                   stdfs::path(p.reads).lexically_relative(home).string(), p.sends_to);
    if (p.end != ProcessEnd::none) line += fmt::format(" {} {}", process_end_name(p.end), p.end_command);
    out.push_back(line);
  }
  return out;
}

std::vector<AgentProcess> processes_of(const std::expected<WriteResult, OperationError>& result, Agent agent) {
  if (!result) return {};
  for (const AgentWriteStatus& status : result->agents) {
    if (status.agent == agent) return status.processes;
  }
  return {};
}

std::vector<AgentProcess> running_of(AgentService& service, Agent agent) {
  auto states = service.detect();
  if (!states) return {};
  return std::ranges::find(*states, agent, &State::agent)->running;
}

// Codex written over the user's config.toml and auth.json at the tick 1000 of the clock of processes
// of the test's own.
struct CodexWritten : UserHome {
  testing::FakeProcesses faked;
  AgentService written;
  CodexWritten()
      : UserHome({{".codex/config.toml", {"model = \"o3\"\n", 0644}},
                  {".codex/auth.json", kUserFiles.at(".codex/auth.json")}}),
        written(with_faked()) {
    EXPECT_TRUE(write_chain(written, Fixture::previewed(written, {Agent::codex})));
  }

 private:
  AgentService with_faked() {
    processes = &faked;
    faked.ticks = 1000;
    return service();
  }
};

// Codex's clean-up names the processes of Codex's program that read its files (by the files
// themselves, however the process names its home) and started since Codex was written: they hold
// the key written, and send it to the provider the cleaned configuration selects. Not those that
// started before, another home's, Codex's commands that hold no session, its service (stopped on
// its record's word), its launcher, another account's, one whose environment cannot be read, or
// another agent's. The user chooses which to end: those are signalled, after the files are
// cleaned, and the others named with the command that ends them, by the result and by detection
// while they run. An approval naming a process the preview did not name ends nothing.
TEST(AgentServiceRunning, CodexsCleanUpNamesTheProcessesThatReadItsFilesSinceTheWrite) {
  CodexWritten f;
  testing::FakeProcesses& processes = f.faked;
  AgentService& service = f.written;
  stdfs::create_directory_symlink(f.home / ".codex", f.home / "codex-link");
  stdfs::create_directories(f.home / "other/.codex");
  const std::string home = "HOME=" + f.home.string();
  codex_started(processes, 5001, {"codex", "app-server"}, {home}, 1500);
  codex_started(processes, 5002, {"codex", "exec", "hello"}, {home}, 500);
  codex_started(processes, 5003, {"/opt/codex/bin/codex", "-m", "o3", "mcp-server"},
                {"HOME=/nowhere", "CODEX_HOME=" + (f.home / "codex-link").string()}, 1600);
  codex_started(processes, 5004, {"codex"}, {"HOME=" + (f.home / "other").string()}, 1700);
  codex_started(processes, 5005, {"codex", "login", "--with-api-key"}, {home}, 1800);
  codex_started(processes, 5006, {"codex", "app-server", "--listen", "unix://", "--managed-daemon"}, {home}, 1900);
  agent_started(processes, 5007, "/usr/bin/node", {"node", "/opt/codex/bin/codex.js", "app-server"}, {home}, 1500);
  codex_started(processes, 5008, {"codex", "app-server"}, {home}, 2000);
  processes.processes[5008].status.effective_uid = ::geteuid() + 1;
  codex_started(processes, 5009, {"codex", "app-server"}, {home}, 2100);
  processes.processes[5009].read_error = EACCES;
  agent_started(processes, 5010, "/opt/claude/claude", {"claude"}, {home}, 1500);

  auto preview = service.cleanup_preview(Agent::codex);
  ASSERT_TRUE(preview) << preview.error().debug_string();
  EXPECT_EQ(told(preview->processes, f.home),
            (std::vector<std::string>{"5001:1500 codex ours .codex/auth.json -> https://api.openai.com/v1",
                                      "5003:1600 codex ours codex-link/auth.json -> https://api.openai.com/v1"}));
  ASSERT_EQ(preview->processes.size(), 2u);
  EXPECT_EQ(preview->processes[1].command, "/opt/codex/bin/codex -m o3 mcp-server");
  EXPECT_EQ(preview->processes[1].started, "1970-01-01T00:00:00Z");

  auto cleaned = service.cleanup_write(Agent::codex, preview->revision_token,
                                       {preview->managed_config_drift, false, {"5001:1500", "5008:2000", "5009:2100"}});
  ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
  EXPECT_EQ(told(processes_of(cleaned, Agent::codex), f.home),
            (std::vector<std::string>{
                "5001:1500 codex ours .codex/auth.json -> https://api.openai.com/v1 ended ",
                "5003:1600 codex ours codex-link/auth.json -> https://api.openai.com/v1 running kill 5003"}));
  EXPECT_EQ(processes.sent, (std::vector<std::pair<pid_t, int>>{{5001, SIGTERM}}));
  EXPECT_EQ(file_text(f.home / ".codex/auth.json"), kUserFiles.at(".codex/auth.json").first);

  // The card names the one left running until it ends.
  EXPECT_EQ(told(running_of(service, Agent::codex), f.home),
            (std::vector<std::string>{
                "5003:1600 codex ours codex-link/auth.json -> https://api.openai.com/v1 running kill 5003"}));
  processes.processes[5003].status.state = 'Z';
  EXPECT_THAT(running_of(service, Agent::codex), ::testing::IsEmpty());
  // The state file stays for that record only while it runs: once it has ended, Claude Code written
  // and cleaned up leaves none. (So too for the user's key the write took out of auth.json while
  // the exec that read it before the write runs.)
  processes.processes.erase(5010);
  processes.processes.erase(5002);
  ASSERT_TRUE(stdfs::exists(f.state / kSidecarFileName));
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::claude})));
  ASSERT_TRUE(cleanup(service, Agent::claude));
  EXPECT_FALSE(stdfs::exists(f.state / kSidecarFileName));
}

// A write that replaces the user's key in Codex's auth.json names the processes of Codex that read
// it before: started before Codex was first written (any, while it is not), they hold the user's
// key and, taking config.toml anew, send it to the router. Those started since hold a key of this
// system's; Claude Code and opencode are never named by a write; a write that leaves auth.json as it
// is names none. Left running, the record names each until the next write replaces the list.
TEST(AgentServiceRunning, AWriteNamesTheCodexProcessesHoldingTheUsersKey) {
  Fixture f;
  testing::FakeProcesses processes;
  f.processes = &processes;
  AgentService service = f.service();
  const std::string home = "HOME=" + f.home.string();
  codex_started(processes, 6001, {"codex", "app-server"}, {home}, 400);
  agent_started(processes, 6002, "/opt/claude/claude", {"claude", "-p", "hi"}, {home}, 400);
  agent_started(processes, 6003, "/opt/opencode/opencode", {"opencode", "serve"}, {home}, 400);
  processes.ticks = 1000;
  const auto write = [&](std::string_view key, std::vector<std::string> end, Preview& shown) {
    WriteRequest request = Fixture::previewed(service, kAll, &shown, {}, {}, key);
    request.end_processes = std::move(end);
    return write_chain(service, request);
  };
  const std::string users = "6001:400 codex users .codex/auth.json -> http://127.0.0.1:19099/v1";

  Preview shown;
  auto written = write({kApiKey}, {}, shown);
  ASSERT_TRUE(written) << written.error().debug_string();
  EXPECT_EQ(told(shown.processes, f.home), std::vector{users});
  EXPECT_EQ(told(processes_of(written, Agent::codex), f.home), std::vector{users + " running kill 6001"});
  EXPECT_THAT(processes.sent, ::testing::IsEmpty());
  EXPECT_EQ(told(running_of(service, Agent::codex), f.home), std::vector{users + " running kill 6001"});

  // Started since the write: it holds this system's key.
  codex_started(processes, 6004, {"codex", "exec", "hi"}, {home}, 1500);
  processes.ticks = 2000;
  written = write({kOtherKey}, {"6001:400"}, shown);
  ASSERT_TRUE(written) << written.error().debug_string();
  EXPECT_EQ(told(shown.processes, f.home), std::vector{users});
  EXPECT_EQ(told(processes_of(written, Agent::codex), f.home), std::vector{users + " ended "});
  EXPECT_EQ(processes.sent, (std::vector<std::pair<pid_t, int>>{{6001, SIGTERM}}));
  EXPECT_THAT(running_of(service, Agent::codex), ::testing::IsEmpty());

  // The same key again leaves auth.json as it is.
  codex_started(processes, 6005, {"codex", "app-server"}, {home}, 300);
  written = write({kOtherKey}, {}, shown);
  ASSERT_TRUE(written) << written.error().debug_string();
  EXPECT_THAT(shown.processes, ::testing::IsEmpty());
  EXPECT_THAT(processes_of(written, Agent::codex), ::testing::IsEmpty());
}

// Claude Code takes its settings anew while it runs: each of its processes that reads the settings
// a clean-up cleans holds the key written, whenever it started, and keeps the variables the file no
// longer names: it sends the key to the address the file gives back (the user's gateway), or to the
// router it read where the file gives none. Another agent's processes are not named.
TEST(AgentServiceRunning, ClaudeCodesProcessesAreNamedWheneverTheyStarted) {
  struct Case {
    std::string name;
    std::string settings;
    std::string sends_to;
  };
  const std::vector<Case> cases = {
      {"the user's gateway", R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19100"}})", "http://127.0.0.1:19100"},
      {"no address of the user's", R"({"theme":"dark"})", "http://127.0.0.1:19099"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f({{".claude/settings.json", {c.settings + "\n", 0644}}});
    testing::FakeProcesses processes;
    f.processes = &processes;
    AgentService service = f.service();
    processes.ticks = 1000;
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::claude})));
    const std::string home = "HOME=" + f.home.string();
    agent_started(processes, 7001, "/home/u/.local/share/claude/versions/2.1.346", {"claude"}, {home}, 100);
    agent_started(processes, 7002, "/opt/claude/claude", {"/opt/claude/claude", "-p", "hi"}, {home}, 5000);
    agent_started(processes, 7003, "/opt/claude/claude", {"claude", "mcp", "list"}, {home}, 5000);
    codex_started(processes, 7004, {"codex"}, {home}, 5000);
    auto preview = service.cleanup_preview(Agent::claude);
    ASSERT_TRUE(preview) << preview.error().debug_string();
    EXPECT_EQ(told(preview->processes, f.home),
              (std::vector<std::string>{"7001:100 claude ours .claude/settings.json -> " + c.sends_to,
                                        "7002:5000 claude ours .claude/settings.json -> " + c.sends_to}));
  }
}

// opencode keeps the configuration it read at its start: its clean-up names the processes that
// read the file it cleans and started since the write (found by the folder XDG_CONFIG_HOME names,
// as opencode reads it, also beside a file of OPENCODE_CONFIG's), which keep sending the key
// written to the router they read.
TEST(AgentServiceRunning, OpencodesProcessesStartedSinceTheWriteAreNamed) {
  Fixture f;
  testing::FakeProcesses processes;
  f.processes = &processes;
  AgentService service = f.service();
  processes.ticks = 1000;
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::opencode})));
  agent_started(processes, 3001, "/opt/opencode/opencode", {"opencode"}, {"HOME=" + f.home.string()}, 500);
  agent_started(processes, 3002, "/opt/opencode/opencode", {"opencode", "serve", "--port", "4096"},
                {"HOME=/nowhere", "XDG_CONFIG_HOME=" + (f.home / ".config").string()}, 1500);
  // OPENCODE_CONFIG names a file merged over the global one, which it reads all the same.
  put_file(f.home / "mine.json", "{}\n", 0644);
  agent_started(processes, 3003, "/opt/opencode/opencode", {"opencode", "serve"},
                {"HOME=" + f.home.string(), "OPENCODE_CONFIG=" + (f.home / "mine.json").string()}, 1600);
  auto preview = service.cleanup_preview(Agent::opencode);
  ASSERT_TRUE(preview) << preview.error().debug_string();
  EXPECT_EQ(told(preview->processes, f.home),
            (std::vector<std::string>{"3002:1500 opencode ours .config/opencode/opencode.json -> http://127.0.0.1:19099/v1",
                                      "3003:1600 opencode ours .config/opencode/opencode.json -> http://127.0.0.1:19099/v1"}));
}

// On a machine that slept ten hours since it booted, the starts of processes and the moment of the
// write are counted on the clock that went on through the sleep: the clean-up names the process
// started since the write, not the one started before it (on the clock that stopped while the
// machine slept, both would read as later than the write).
TEST(AgentServiceRunning, TheCleanUpAfterASuspendNamesOnlyTheProcessesStartedSinceTheWrite) {
  constexpr std::uint64_t kSlept = 36000 * 100;
  UserHome f({{".codex/config.toml", {"model = \"o3\"\n", 0644}},
              {".codex/auth.json", kUserFiles.at(".codex/auth.json")}});
  testing::FakeProcesses processes;
  f.processes = &processes;
  AgentService service = f.service();
  const std::string home = "HOME=" + f.home.string();
  codex_started(processes, 8101, {"codex", "app-server"}, {home}, kSlept + 500);
  processes.ticks = kSlept + 1000;
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
  codex_started(processes, 8102, {"codex", "app-server"}, {home}, kSlept + 1500);
  auto preview = service.cleanup_preview(Agent::codex);
  ASSERT_TRUE(preview) << preview.error().debug_string();
  EXPECT_EQ(told(preview->processes, f.home),
            std::vector<std::string>{"8102:" + std::to_string(kSlept + 1500) +
                                     " codex ours .codex/auth.json -> https://api.openai.com/v1"});
}

// A Codex session that took the user's key from the system's keyring (config.toml keeps it there,
// no auth.json) takes config.toml anew: the write, which pins the store to files and points Codex
// at the router, names it as holding the user's key, as it names one that read it from auth.json.
TEST(AgentServiceRunning, AWriteNamesTheSessionHoldingTheUsersKeyFromTheKeyring) {
  UserHome f({{".codex/config.toml", {"model = \"o3\"\ncli_auth_credentials_store = \"keyring\"\n", 0644}}});
  testing::FakeProcesses processes;
  f.processes = &processes;
  AgentService service = f.service();
  codex_started(processes, 6101, {"codex", "app-server"}, {"HOME=" + f.home.string()}, 400);
  processes.ticks = 1000;
  Preview shown;
  auto written = write_chain(service, Fixture::previewed(service, {Agent::codex}, &shown));
  ASSERT_TRUE(written) << written.error().debug_string();
  const std::string users = "6101:400 codex users .codex/config.toml -> http://127.0.0.1:19099/v1";
  EXPECT_EQ(told(shown.processes, f.home), std::vector{users});
  EXPECT_EQ(told(running_of(service, Agent::codex), f.home), std::vector{users + " running kill 6101"});
}

// Codex's home a link into a dotfiles folder: a session that read the files written there holds
// this system's key after the user points the link at another folder. The clean-up names it by
// the path the write wrote through; nothing tells whether it started before the link moved, so
// its holding is untold. A session of another home is not named.
TEST(AgentServiceRunning, TheCleanUpNamesASessionWhoseHomeLinkLeadsElsewhereNow) {
  UserHome f({{"dots/a/config.toml", {"model = \"o3\"\n", 0644}},
              {"dots/a/auth.json", kUserFiles.at(".codex/auth.json")},
              {"dots/b/config.toml", {"model = \"o4-mini\"\n", 0644}}});
  stdfs::create_directory_symlink(f.home / "dots/a", f.home / ".codex");
  testing::FakeProcesses processes;
  f.processes = &processes;
  AgentService service = f.service();
  processes.ticks = 1000;
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
  codex_started(processes, 6201, {"codex", "app-server"}, {"HOME=" + f.home.string()}, 1500);
  codex_started(processes, 6202, {"codex", "app-server"}, {"HOME=" + (f.home / "other").string()}, 1500);
  stdfs::remove(f.home / ".codex");
  stdfs::create_directory_symlink(f.home / "dots/b", f.home / ".codex");
  auto preview = service.cleanup_preview(Agent::codex);
  ASSERT_TRUE(preview) << preview.error().debug_string();
  ASSERT_EQ(preview->processes.size(), 1u);
  EXPECT_EQ(preview->processes[0].id(), "6201:1500");
  EXPECT_EQ(preview->processes[0].holds, Holds::untold);
  EXPECT_EQ(preview->processes[0].reads, (f.home / ".codex/auth.json").string());

  // Approved, it is ended.
  auto cleaned = service.cleanup_write(Agent::codex, preview->revision_token,
                                       {preview->managed_config_drift, false, {"6201:1500"}});
  ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
  EXPECT_EQ(processes.sent, (std::vector<std::pair<pid_t, int>>{{6201, SIGTERM}}));
}

// What a process was found to hold stays with it until it ends. A session left running at a
// clean-up holds this system's key: the next write names it so (not as holding the user's, though
// it started before that write), and so does the clean-up after it, though it started before
// that write's moment; the card names it throughout, until it ends.
TEST(AgentServiceRunning, AProcessFoundHoldingOursIsNamedSoUntilItEnds) {
  CodexWritten f;
  testing::FakeProcesses& processes = f.faked;
  AgentService& service = f.written;
  codex_started(processes, 6301, {"codex", "app-server"}, {"HOME=" + f.home.string()}, 1500);
  const std::string ours = "6301:1500 codex ours .codex/auth.json -> ";
  const std::string left = " running kill 6301";
  const auto declined_cleanup = [&] {
    auto preview = service.cleanup_preview(Agent::codex);
    EXPECT_TRUE(preview) << preview.error().debug_string();
    if (!preview) return;
    EXPECT_EQ(told(preview->processes, f.home), std::vector{ours + "https://api.openai.com/v1"});
    auto cleaned = service.cleanup_write(Agent::codex, preview->revision_token,
                                         {preview->managed_config_drift, false, {}});
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    EXPECT_EQ(told(processes_of(cleaned, Agent::codex), f.home), std::vector{ours + "https://api.openai.com/v1" + left});
    EXPECT_EQ(told(running_of(service, Agent::codex), f.home), std::vector{ours + "https://api.openai.com/v1" + left});
  };

  SCOPED_TRACE("the first clean-up");
  declined_cleanup();
  {
    SCOPED_TRACE("the write after it");
    processes.ticks = 2000;
    Preview shown;
    auto written = write_chain(service, Fixture::previewed(service, {Agent::codex}, &shown));
    ASSERT_TRUE(written) << written.error().debug_string();
    EXPECT_EQ(told(shown.processes, f.home), std::vector{ours + "http://127.0.0.1:19099/v1"});
    EXPECT_EQ(told(processes_of(written, Agent::codex), f.home), std::vector{ours + "http://127.0.0.1:19099/v1" + left});
    EXPECT_EQ(told(running_of(service, Agent::codex), f.home), std::vector{ours + "http://127.0.0.1:19099/v1" + left});
  }
  {
    SCOPED_TRACE("the clean-up after that write");
    declined_cleanup();
  }
  EXPECT_THAT(processes.sent, ::testing::IsEmpty());
  processes.processes[6301].status.state = 'Z';
  EXPECT_THAT(running_of(service, Agent::codex), ::testing::IsEmpty());
}

// A repeat write that changes nothing keeps the record of a process the first write left running:
// the card names it while it runs.
TEST(AgentServiceRunning, ARepeatWriteKeepsTheRecordOfAProcessLeftRunning) {
  UserHome f({{".codex/config.toml", {"model = \"o3\"\n", 0644}},
              {".codex/auth.json", kUserFiles.at(".codex/auth.json")}});
  testing::FakeProcesses processes;
  f.processes = &processes;
  AgentService service = f.service();
  codex_started(processes, 6401, {"codex", "app-server"}, {"HOME=" + f.home.string()}, 400);
  processes.ticks = 1000;
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
  const std::vector<std::string> users{
      "6401:400 codex users .codex/auth.json -> http://127.0.0.1:19099/v1 running kill 6401"};
  ASSERT_EQ(told(running_of(service, Agent::codex), f.home), users);
  processes.ticks = 2000;
  Preview shown;
  auto again = write_chain(service, Fixture::previewed(service, {Agent::codex}, &shown));
  ASSERT_TRUE(again) << again.error().debug_string();
  EXPECT_THAT(shown.processes, ::testing::IsEmpty());
  EXPECT_EQ(told(running_of(service, Agent::codex), f.home), users);
}

// A record written before the moment of the first write was kept cannot tell whether a process of
// Codex started while Codex was written: it is named, its holding "untold".
TEST(AgentServiceRunning, WithoutTheMomentOfTheWriteAProcessIsNamedUntold) {
  UserHome f({{".codex/config.toml", {"model = \"o3\"\n", 0644}}});
  testing::FakeProcesses processes;
  f.processes = &processes;
  AgentService service = f.service();
  ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
  // The state as an earlier build wrote it.
  const stdfs::path state = f.state / kSidecarFileName;
  auto tree = json::parse(file_text(state));
  ASSERT_TRUE(tree);
  ASSERT_TRUE(tree->find("agents")->find("codex")->erase("since"));
  auto bytes = modelconfig::marshal_jcs(*tree);
  ASSERT_TRUE(bytes);
  put_file(state, *bytes, 0600);
  codex_started(processes, 8001, {"codex", "app-server"}, {"HOME=" + f.home.string()}, 10);
  auto preview = service.cleanup_preview(Agent::codex);
  ASSERT_TRUE(preview) << preview.error().debug_string();
  EXPECT_EQ(told(preview->processes, f.home),
            std::vector<std::string>{"8001:10 codex untold .codex/auth.json -> https://api.openai.com/v1"});
}

// Only the process the preview named is ended: one whose pid another process has since is named
// anew and left running, one gone is not named; a process that refuses the signal leaves the files
// cleaned and is named running.
TEST(AgentServiceRunning, OnlyTheProcessThePreviewNamedIsEndedAndARefusalBlocksNothing) {
  CodexWritten f;
  testing::FakeProcesses& processes = f.faked;
  AgentService& service = f.written;
  const std::string home = "HOME=" + f.home.string();
  for (const pid_t pid : {9001, 9002, 9003}) codex_started(processes, pid, {"codex", "app-server"}, {home}, 1500);
  processes.processes[9003].signal_error = EPERM;
  auto preview = service.cleanup_preview(Agent::codex);
  ASSERT_TRUE(preview) << preview.error().debug_string();
  ASSERT_EQ(preview->processes.size(), 3u);
  std::vector<std::string> chosen;
  for (const AgentProcess& p : preview->processes) chosen.push_back(p.id());
  processes.processes[9001].status.start_ticks = 1600;
  processes.processes.erase(9002);
  auto cleaned = service.cleanup_write(Agent::codex, preview->revision_token,
                                       {preview->managed_config_drift, false, chosen});
  ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
  const std::string tail = " codex ours .codex/auth.json -> https://api.openai.com/v1 running kill ";
  EXPECT_EQ(told(processes_of(cleaned, Agent::codex), f.home),
            (std::vector<std::string>{"9001:1600" + tail + "9001", "9003:1500" + tail + "9003"}));
  EXPECT_THAT(processes.sent, ::testing::IsEmpty());
  EXPECT_EQ(file_text(f.home / ".codex/auth.json"), kUserFiles.at(".codex/auth.json").first);
}

// A process chosen to end is verified once more just before the signal, after the files changed:
// one that runs another program by then (its pid and start the same) is not signalled and is named
// running with the command that ends it; one that ended meanwhile is named ended.
TEST(AgentServiceRunning, AChosenProcessIsVerifiedAgainJustBeforeTheSignal) {
  // Runs `meanwhile` once, as the clean-up puts the user's auth.json back.
  struct OnCommit final : fs::Os {
    std::function<void()> meanwhile;
    int rename(const char* from, const char* to) override {
      if (meanwhile && std::string_view(to).ends_with("/auth.json")) std::exchange(meanwhile, nullptr)();
      return fs::Os::rename(from, to);
    }
  };
  struct Case {
    std::string name;
    std::function<void(testing::FakeProcesses::Process&)> meanwhile;
    std::string end;
    std::size_t signals;
  };
  const std::vector<Case> cases = {
      {"as it was", [](testing::FakeProcesses::Process&) {}, "ended ", 1},
      {"another program",
       [](testing::FakeProcesses::Process& p) {
         p.executable = "/usr/bin/sleep";
         p.argv = {"sleep", "60"};
       },
       "running kill 6501", 0},
      {"ended", [](testing::FakeProcesses::Process& p) { p.status.state = 'Z'; }, "ended ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f({{".codex/config.toml", {"model = \"o3\"\n", 0644}},
                {".codex/auth.json", kUserFiles.at(".codex/auth.json")}});
    testing::FakeProcesses processes;
    f.processes = &processes;
    OnCommit os;
    AgentService service = f.service(&os);
    processes.ticks = 1000;
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::codex})));
    codex_started(processes, 6501, {"codex", "app-server"}, {"HOME=" + f.home.string()}, 1500);
    auto preview = service.cleanup_preview(Agent::codex);
    ASSERT_TRUE(preview) << preview.error().debug_string();
    os.meanwhile = [&] { c.meanwhile(processes.processes[6501]); };
    auto cleaned = service.cleanup_write(Agent::codex, preview->revision_token,
                                         {preview->managed_config_drift, false, {"6501:1500"}});
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    EXPECT_FALSE(os.meanwhile) << "the clean-up put no auth.json back";
    EXPECT_EQ(told(processes_of(cleaned, Agent::codex), f.home),
              std::vector{"6501:1500 codex ours .codex/auth.json -> https://api.openai.com/v1 " + c.end});
    EXPECT_EQ(sigterms_to(processes, 6501), c.signals);
  }
}

// The folder an agent was written in, the user's or one the write made, moved away (`mv ~/.codex
// ~/codex-moved` with CODEX_HOME set in a shell only, `mv ~/.claude ~/cc-moved` with
// CLAUDE_CONFIG_DIR so), with a new folder of the user's at the old place or none. Found nowhere this application or a running session of the
// agent leads, the clean-up lists no file, names the moved files as moved away or removed with
// what the write left in them, keeps the record (the card still offers the clean-up) and touches
// nothing: the new folder is the user's, neither cleaned nor named as kept, and nobody is told to
// sign in again. Once a session runs on the moved folder, the next clean-up finds it there by its
// identity, cleans it there (the preview naming its new place), names the session, and the record
// goes.
TEST(AgentServiceMovedFolder, IsFoundWhereASessionLeadsOrNamedAndKeptUntilItIs) {
  struct Case {
    std::string name;
    Agent agent;
    std::string folder;    // written, relative to the home
    std::string moved;     // where the user moves it
    std::string variable;  // set in the user's shell only
    std::string program;
    Tree users;                // the user's files in the folder before the write, by name
    Tree made_anew;            // what the user puts in a new folder at the old place, by name
    std::vector<std::string> away;     // "<file> holds <marks>", the file by name
    std::vector<std::string> cleaned;  // the files the clean-up lists once found, by name
    std::string sends_to;
    bool written_again = false;  // the agent written anew while the folder is away
  };
  const Tree codex = {{"config.toml", {"model = \"o3\"\n", 0644}},
                      {"auth.json", kUserFiles.at(".codex/auth.json")}};
  const Tree claude = {{"settings.json", {"{\"theme\":\"dark\"}\n", 0644}}};
  const Case codex_case{"Codex", Agent::codex, ".codex", "codex-moved", "CODEX_HOME", "/opt/codex/bin/codex",
                        codex, {},
                        {"config.toml holds router+provider", "auth.json holds key"},
                        {"config.toml", "auth.json"}, "https://api.openai.com/v1"};
  const Case claude_case{"Claude Code", Agent::claude, ".claude", "cc-moved", "CLAUDE_CONFIG_DIR",
                         "/opt/claude/claude", claude, {},
                         {"settings.json holds router+key"}, {"settings.json"},
                         "http://127.0.0.1:19099"};
  std::vector<Case> cases = {codex_case, claude_case};
  // A fresh home: the write made the folder.
  for (Case c : {codex_case, claude_case}) {
    c.name += ", the folder made by the write";
    c.users = {};
    cases.push_back(std::move(c));
  }
  for (Case c : std::vector<Case>(cases)) {
    c.name += ", a new folder of the user's at the old place";
    c.made_anew = c.agent == Agent::codex
                      ? Tree{{"config.toml", {"model = \"other-shell-model\"\n", 0644}},
                             {"auth.json", {R"({"OPENAI_API_KEY":"users-new-key"})" "\n", 0600}}}
                      : Tree{{"settings.json", {R"({"env":{"ANTHROPIC_MODEL":"users-new"}})" "\n", 0600}}};
    cases.push_back(std::move(c));
  }
  // Written anew where the agent reads now, in the user's new folder or one the write makes: the
  // record of the folder that went stays beside the new one.
  for (Case c : std::vector<Case>(cases)) {
    c.name += ", written again";
    c.written_again = true;
    cases.push_back(std::move(c));
  }
  const auto in = [](const std::string& folder, const Tree& files) {
    Tree out;
    for (const auto& [name, file] : files) out[folder + "/" + name] = file;
    return out;
  };
  const auto named = [](const std::string& folder, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) out.push_back(folder + "/" + name);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome f(in(c.folder, c.users));
    testing::FakeProcesses processes;
    f.processes = &processes;
    processes.ticks = 1000;
    AgentService service = f.service();
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {c.agent})));
    stdfs::rename(f.home / c.folder, f.home / c.moved);
    if (!c.made_anew.empty()) {
      stdfs::create_directories(f.home / c.folder);
      for (const auto& [name, file] : c.made_anew) put_file(f.home / c.folder / name, file.first, file.second);
    }
    const Tree written = tree(f.home / c.moved);
    const Tree made_anew = tree(f.home / c.folder);
    if (c.written_again) {
      ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {c.agent})));
    }
    const std::string home = "HOME=" + f.home.string();
    const std::string program = stdfs::path(c.program).filename().string();
    const std::string session = fmt::format("8001:1500 {} {{}} {}/{} -> {}", agent_id(c.agent), c.folder,
                                            c.cleaned.back(), c.sends_to);
    // A session that names the old place is none of the moved folder's: while nothing leads it to
    // the written folder it is not named; once the folder is found elsewhere, it is named as one
    // that may have read the written files before they went, nothing telling whether it did.
    agent_started(processes, 8001, c.program, {program}, {home}, 1500);

    {
      SCOPED_TRACE("found nowhere");
      auto preview = service.cleanup_preview(c.agent);
      ASSERT_TRUE(preview) << preview.error().debug_string();
      // The files written again, where the agent reads now, are cleaned as every written file is.
      std::vector<std::string> listed;
      for (const FilePreview& file : preview->files) {
        listed.push_back(stdfs::path(file.path).lexically_relative(f.home).string());
      }
      EXPECT_EQ(listed, c.written_again ? named(c.folder, c.cleaned) : std::vector<std::string>());
      EXPECT_EQ(left_as(f.home, preview->moved_away), named(c.folder, c.away));
      EXPECT_THAT(preview->kept, ::testing::IsEmpty());
      EXPECT_THAT(preview->left, ::testing::IsEmpty());
      EXPECT_EQ(preview->sign_in, SignIn::none);
      EXPECT_EQ(told(preview->processes, f.home),
                c.written_again ? std::vector{fmt::format(fmt::runtime(session), "ours")} : std::vector<std::string>());
      auto cleaned = cleanup(service, c.agent);
      ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
      ASSERT_EQ(cleaned->agents.size(), 1u);
      EXPECT_TRUE(cleaned->agents.front().success);
      EXPECT_EQ(left_as(f.home, cleaned->agents.front().moved_away), named(c.folder, c.away));
      EXPECT_THAT(cleaned->agents.front().kept, ::testing::IsEmpty());
      EXPECT_EQ(cleaned->agents.front().sign_in, SignIn::none);
      EXPECT_EQ(tree(f.home / c.moved), written);
      EXPECT_EQ(home_files(f.home / c.folder), made_anew);
      auto states = service.detect();
      ASSERT_TRUE(states);
      EXPECT_TRUE(cleanup_state(*states, c.agent).managed);
    }

    SCOPED_TRACE("a session on the moved folder");
    agent_started(processes, 8002, c.program, {program}, {home, c.variable + "=" + (f.home / c.moved).string()},
                  2000);
    auto preview = service.cleanup_preview(c.agent);
    ASSERT_TRUE(preview) << preview.error().debug_string();
    std::vector<std::string> listed;
    for (const FilePreview& file : preview->files) {
      listed.push_back(stdfs::path(file.path).lexically_relative(f.home).string());
    }
    EXPECT_EQ(listed, named(c.moved, c.cleaned));
    EXPECT_THAT(preview->moved_away, ::testing::IsEmpty());
    EXPECT_THAT(preview->kept, ::testing::IsEmpty());
    // The session at the old place started after the write, and whether before the move cannot
    // be told: the path it names led to the written file then.
    EXPECT_EQ(told(preview->processes, f.home),
              (std::vector<std::string>{
                  // Found holding the key written again, it holds it until it ends.
                  fmt::format(fmt::runtime(session), c.written_again ? "ours" : "untold"),
                  fmt::format("8002:2000 {} ours {}/{} -> {}", agent_id(c.agent), c.moved, c.cleaned.back(),
                              c.sends_to)}));
    auto cleaned = service.cleanup_write(c.agent, preview->revision_token, {preview->managed_config_drift, false});
    ASSERT_TRUE(cleaned) << cleaned.error().debug_string();
    EXPECT_THAT(cleaned->agents.front().moved_away, ::testing::IsEmpty());
    EXPECT_EQ(home_files(f.home / c.moved), c.users);
    EXPECT_EQ(home_files(f.home / c.folder), made_anew);
    auto again = service.cleanup_preview(c.agent);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::AgentNotManaged);
  }
}

// The user's own credentials a Codex write takes out of auth.json (an API key, a sign-in's tokens)
// and Claude Code's takes out of its settings are published for the router, which never forwards
// them; this system's key is not. They stay withheld across the clean-up that gives them back
// while a process of the agent runs, which may still hold one, and for a service made anew over the
// same state; every write and clean-up lets go of those no running process can hold (one that
// started since the write that took them).
TEST(AgentServiceWithheld, TheKeysAWriteTakesOutStayWithheldWhileAProcessOfTheAgentRuns) {
  struct Case {
    std::string name;
    std::string auth;                   // Codex's auth.json before the write
    std::vector<std::string> withheld;  // the user's credentials
  };
  const std::vector<Case> cases = {
      {"an API key", R"({"OPENAI_API_KEY":"users-own-codex-key"})", {"users-own-codex-key"}},
      {"a sign-in",
       R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"users-id-token",)"
       R"("access_token":"users-access-token","refresh_token":"users-refresh-token"}})",
       {"users-access-token", "users-refresh-token", "users-id-token"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    UserHome f({{".codex/auth.json", {k.auth + "\n", 0600}},
                {".claude/settings.json", {R"({"env":{"ANTHROPIC_AUTH_TOKEN":"users-own-claude-key"}})", 0644}}});
    testing::FakeProcesses processes;
    f.processes = &processes;
    f.withheld = std::make_shared<contract::withheld::Registry>();
    AgentService service = f.service();
    const auto holders = [](const contract::withheld::Registry& registry, const std::vector<std::string>& keys) {
      std::vector<std::string> out;
      for (const std::string& key : keys) out.push_back(registry.holder(key).value_or("-"));
      return out;
    };
    const std::vector<std::string> codex(k.withheld.size(), "Codex");
    const std::vector<std::string> none(k.withheld.size(), "-");

    const std::string home = "HOME=" + f.home.string();
    codex_started(processes, 6001, {"codex", "app-server"}, {home}, 400);
    agent_started(processes, 6002, "/opt/claude/claude", {"claude"}, {home}, 400);
    processes.ticks = 1000;
    ASSERT_TRUE(write_chain(service, Fixture::previewed(service, {Agent::claude, Agent::codex})));
    EXPECT_EQ(holders(*f.withheld, k.withheld), codex);
    EXPECT_EQ(f.withheld->holder("users-own-claude-key"), "Claude Code");
    EXPECT_EQ(f.withheld->holder(kApiKey), std::nullopt);
    EXPECT_EQ(f.withheld->holder("users-own-codex-key-and-more"), std::nullopt);

    // Cleaned up while the app-server that read the user's key still runs: still withheld, also by
    // a service made anew (the next session's, after a restart).
    ASSERT_TRUE(cleanup(service, Agent::codex));
    EXPECT_EQ(holders(*f.withheld, k.withheld), codex);
    f.withheld = std::make_shared<contract::withheld::Registry>();
    AgentService again = f.service();
    EXPECT_EQ(holders(*f.withheld, k.withheld), codex);
    EXPECT_EQ(f.withheld->holder("users-own-claude-key"), "Claude Code");

    // Once no process of Claude Code that started before the write runs (one started since holds
    // this system's key), the next operation lets its user's key go; Codex's stay.
    processes.processes.erase(6002);
    agent_started(processes, 6003, "/opt/claude/claude", {"claude"}, {home}, 1500);
    ASSERT_TRUE(cleanup(again, Agent::claude));
    EXPECT_EQ(f.withheld->holder("users-own-claude-key"), std::nullopt);
    EXPECT_EQ(holders(*f.withheld, k.withheld), codex);

    // Written again and cleaned up once the app-server has ended: nothing is withheld any more.
    processes.processes.erase(6001);
    processes.processes.erase(6003);
    ASSERT_TRUE(write_chain(again, Fixture::previewed(again, {Agent::codex})));
    EXPECT_EQ(holders(*f.withheld, k.withheld), codex);
    ASSERT_TRUE(cleanup(again, Agent::codex));
    EXPECT_EQ(holders(*f.withheld, k.withheld), none);
    f.withheld = std::make_shared<contract::withheld::Registry>();
    AgentService after = f.service();
    EXPECT_EQ(holders(*f.withheld, k.withheld), none);
    EXPECT_FALSE(stdfs::exists(f.state / kSidecarFileName));
  }
}

}  // namespace
}  // namespace quorlane::agent
