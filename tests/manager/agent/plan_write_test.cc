// Write planning: what a write of the agents' files will do, decided from the disk alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "manager/agent/output.h"
#include "manager/agent/paths.h"
#include "manager/agent/plan_write.h"
#include "manager/agent/reads.h"
#include "manager/agent/render.h"
#include "write_plan_home.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::file_text;
using testing::fixture;
using testing::put_file;
using testing::write_file;
using testing::WritePlanHome;

const AgentPlan kClaude = testing::kClaudeMerge;
const AgentPlan kOpenCode = testing::kOpenCodeMerge;
const AgentPlan kCodex = testing::kCodexMerge;

OperationError invalid(std::string message) {
  return OperationError(ErrorCode::ConfigInvalid, std::move(message));
}

// One line per planned file: agent, role, operation, format, source -> target, flags.
std::vector<std::string> outline(const WritePlan& plan, const stdfs::path& home) {
  const auto rel = [&](const std::string& path) {
    return stdfs::path(path).lexically_relative(home).string();
  };
  std::vector<std::string> out;
  for (const PlannedFile& f : plan.files) {
    std::string line = std::string(agent_id(*f.agent)) + " " + f.role + " " +
                       std::string(operation_name(f.operation)) + " " +
                       std::string(format_name(f.format)) + " " + rel(f.source_path);
    if (f.target_path != f.source_path) line += " -> " + rel(f.target_path);
    if (f.backup_required) line += " backup";
    if (f.sensitive) line += " sensitive";
    if (f.companion_exists) line += " companion";
    out.push_back(line);
  }
  return out;
}

TEST(BuildPlan, UsersHomeOfAllThreeAgentsPlansEveryFileWithItsFindings) {
  WritePlanHome h;
  h.populate();
  // Requested out of order: the plan keeps the service's normalised order.
  auto plan = h.plan(h.merge_all());
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(outline(*plan, h.home),
            (std::vector<std::string>{
                "claude config replace json .claude/settings.json backup sensitive",
                "opencode config create json .config/opencode/opencode.jsonc -> "
                ".config/opencode/opencode.json backup sensitive",
                "codex config replace toml .codex/config.toml backup companion",
                "codex auth replace json .codex/auth.json backup sensitive companion",
            }));
  const PlannedFile& claude = plan->files[0];
  EXPECT_EQ(claude.preserves, (std::vector<std::string>{"all non-env top-level fields"}));
  EXPECT_EQ(claude.warning, "");
  EXPECT_EQ(claude.backup_content.view(), fixture("claude-settings-user.json"));
  EXPECT_EQ(claude.target_mode, 0644u);  // the execution drops group and other bits
  EXPECT_EQ(claude.backup_mode, 0644u);
  EXPECT_EQ(claude.backup_source, claude.source_path);
  EXPECT_EQ(claude.restore_from, claude.source_path);
  EXPECT_TRUE(std::holds_alternative<render_kind::ClaudeMerge>(*claude.render));

  const PlannedFile& opencode = plan->files[1];
  EXPECT_EQ(opencode.warning, kOpenCodeMigrationWarning);
  EXPECT_EQ(opencode.preserves, (std::vector<std::string>{"all root fields other than provider.quorlane",
                                                          "all other providers"}));
  EXPECT_FALSE(opencode.target_revision.exists);
  EXPECT_EQ(opencode.target_mode, 0600u);
  EXPECT_EQ(opencode.backup_source, opencode.source_path);
  const auto& opencode_render = std::get<render_kind::OpenCodeMerge>(*opencode.render);
  EXPECT_EQ(opencode_render.document.value().find("theme")->as_string(), "tokyonight");

  EXPECT_EQ(plan->files[2].preserves,
            (std::vector<std::string>{"unrelated root keys and sections"}));
  EXPECT_EQ(std::get<render_kind::CodexMerge>(*plan->files[2].render).text,
            fixture("codex-config.toml"));
  EXPECT_EQ(plan->files[3].warning, kCodexAuthWarning);
  for (const PlannedFile& f : plan->files) {
    EXPECT_EQ(f.scope, JournalScope::agent);
    EXPECT_FALSE(f.rebuild);
  }

  // Without a record: the user's own ANTHROPIC_BASE_URL and Codex's root keys that the write
  // takes over are collisions, and so is the "quorlane" provider of opencode.jsonc, in this
  // system's own form as it is (its model, of that provider, is not the user's). Codex's tokens
  // need a separate approval.
  std::vector<std::string> collisions;
  for (const ManagedCollision& c : plan->managed_collisions) {
    collisions.push_back(std::string(agent_id(c.agent)) + " " + c.path + " " + c.type + " " +
                         c.action);
  }
  EXPECT_EQ(collisions, (std::vector<std::string>{
                            "claude /env/ANTHROPIC_BASE_URL fixed_managed_path replace",
                            "opencode /provider/quorlane fixed_managed_path replace",
                            "codex model fixed_managed_path replace",
                            "codex model_provider fixed_managed_path replace",
                            "codex model_reasoning_effort fixed_managed_path replace"}));
  EXPECT_EQ(plan->drifted_agents,
            (std::vector<Agent>{Agent::claude, Agent::opencode, Agent::codex}));
  EXPECT_TRUE(plan->requires_codex_auth_approval);
  EXPECT_EQ(plan->agents, (std::vector<Agent>{Agent::claude, Agent::opencode, Agent::codex}));
  EXPECT_TRUE(plan->revision_guards.empty());
  EXPECT_FALSE(plan->state_revision.exists);
}

TEST(BuildPlan, MissingFilesArePlannedAsCreatesWithoutBackups) {
  WritePlanHome h;
  stdfs::create_directories(h.home / ".claude");
  stdfs::create_directories(h.opencode_dir());
  write_file(h.codex(), "model = \"gpt-5\"\n");
  auto plan = h.plan({kClaude, kOpenCode, kCodex});
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(outline(*plan, h.home),
            (std::vector<std::string>{
                "claude config create json .claude/settings.json sensitive",
                "opencode config create json .config/opencode/opencode.json sensitive",
                "codex config replace toml .codex/config.toml backup",
                "codex auth create json .codex/auth.json sensitive companion",
            }));
  EXPECT_EQ(std::get<render_kind::ClaudeMerge>(*plan->files[0].render).document.value(),
            json::Value(json::Object{}));
  EXPECT_EQ(plan->files[0].preserves.size(), 1u);
  EXPECT_FALSE(std::get<render_kind::CodexAuthMerge>(*plan->files[3].render).document);
  // Only the model of the one file there is the user's, and the write takes it over.
  ASSERT_EQ(plan->managed_collisions.size(), 1u);
  EXPECT_EQ(plan->managed_collisions[0].path, "model");
  EXPECT_EQ(plan->drifted_agents, std::vector<Agent>{Agent::codex});
}

TEST(BuildPlan, OpenCodeSourceAndTargetFollowTheFilesPresent) {
  struct Case {
    const char* name;
    bool jsonc;
    bool json;
    bool env_override;
    std::string source;
    std::string target;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"jsonc only: migrate", true, false, false, "opencode.jsonc", "opencode.json",
       std::string(kOpenCodeMigrationWarning)},
      {"json only", false, true, false, "opencode.json", "opencode.json", ""},
      {"OPENCODE_CONFIG jsonc: in place", true, false, true, "opencode.jsonc", "opencode.jsonc",
       std::string(kOpenCodeInPlaceWarning)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlanHome h;
    if (c.jsonc) write_file(h.opencode_jsonc(), fixture("opencode.jsonc"));
    if (c.json) write_file(h.opencode(), fixture("opencode.json"));
    if (c.env_override) h.env->variables["OPENCODE_CONFIG"] = h.opencode_jsonc().string();
    auto plan = h.plan({kOpenCode});
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_EQ(plan->files.size(), 1u);
    const PlannedFile& f = plan->files[0];
    EXPECT_EQ(stdfs::path(f.source_path).filename(), c.source);
    EXPECT_EQ(stdfs::path(f.target_path).filename(), c.target);
    EXPECT_EQ(f.warning, c.warning);
    EXPECT_EQ(f.format, Format::json);
    EXPECT_TRUE(f.backup_required);
  }
}

// A detected opencode.jsonc that is gone by the time of planning: nothing is left to migrate.
TEST(BuildPlan, VanishedJsoncMergesIntoWhatIsThere) {
  for (const bool json_present : {true, false}) {
    SCOPED_TRACE(json_present ? "opencode.json present" : "nothing present");
    WritePlanHome h;
    stdfs::create_directories(h.opencode_dir());
    if (json_present) write_file(h.opencode(), R"({"theme": "x"})");
    State state;
    state.agent = Agent::opencode;
    state.detected = true;
    state.path = h.opencode_jsonc().string();
    state.format = Format::jsonc;
    const std::vector<State> states = {state};
    auto plan = build_plan(h.signer, states, SidecarSnapshot{}, {kOpenCode}, h.input(), h.catalog,
                           "{}", quorlane::fs::Os::system());
    ASSERT_TRUE(plan) << plan.error().message;
    const PlannedFile& f = plan->files.at(0);
    EXPECT_EQ(f.source_path, (json_present ? h.opencode() : h.opencode_jsonc()).string());
    EXPECT_EQ(f.target_path, h.opencode().string());
    EXPECT_EQ(f.operation, json_present ? Operation::replace : Operation::create);
    EXPECT_EQ(f.backup_required, json_present);
    EXPECT_EQ(f.warning, "");
    EXPECT_EQ(f.format, Format::json);
  }
}

TEST(BuildPlan, RefusesWhatItCannotMergeSafely) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    AgentPlan agent;
    OperationError error;
  };
  const std::string jsonc = ".config/opencode/opencode.jsonc";
  const std::string json = ".config/opencode/opencode.json";
  const std::vector<Case> cases = {
      {"settings not an object", {{".claude/settings.json", "[1]"}}, kClaude,
       invalid("Claude Code configuration is invalid")},
      {"opencode provider a list", {{json, R"({"provider": []})"}}, kOpenCode,
       invalid("opencode configuration is invalid")},
      {"opencode.json a dangling link beside the jsonc", {{jsonc, "{}"}}, kOpenCode,
       invalid("opencode JSONC migration target already exists")},
      // Named as detection names it (the path relative to the home here).
      {"Codex forced to ChatGPT login", {{".codex/config.toml", "forced_login_method = \"chatgpt\"\n"}},
       kCodex,
       OperationError(ErrorCode::ConfigInvalid, std::string(kSwitchedProviderMessage),
                      ".codex/config.toml#/forced_login_method",
                      std::string(kSwitchedProviderRule))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlanHome h;
    for (const auto& [path, content] : c.files) write_file(h.home / path, content);
    if (c.agent.agent == Agent::opencode && c.files.size() == 1 && c.files[0].first == jsonc) {
      stdfs::create_symlink("nowhere", h.opencode());
    }
    auto plan = h.plan({c.agent});
    ASSERT_FALSE(plan);
    OperationError expected = c.error;
    if (expected.path) expected.path = (h.home / *expected.path).string();
    EXPECT_EQ(plan.error(), expected) << plan.error().debug_string();
  }
}

// Detection has already judged the files; the planner's own parse errors show when a file
// changes between detection and planning, which a hand-made state stands in for.
TEST(BuildPlan, FilesThatChangedSinceDetectionGiveThePlannersOwnErrors) {
  struct Case {
    const char* name;
    Agent agent;
    std::string file;
    std::string content;
    OperationError error;
  };
  const std::vector<Case> cases = {
      {"settings", Agent::claude, "settings.json", "[]", invalid("Claude Code configuration is not a JSON object")},
      {"opencode json", Agent::opencode, "opencode.json", "{", invalid("opencode configuration is not a JSON object")},
      {"opencode jsonc", Agent::opencode, "opencode.jsonc", "{/* open", invalid("opencode JSONC configuration is invalid")},
      {"opencode provider", Agent::opencode, "opencode.json", R"({"provider": "x"})", invalid("opencode provider field is not an object")},
      {"config.toml", Agent::codex, "config.toml", "model = ", invalid("Codex configuration is invalid TOML")},
      {"auth.json", Agent::codex, "auth.json", "null", invalid("Codex auth configuration is invalid JSON")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlanHome h;
    State state;
    state.agent = c.agent;
    state.detected = true;
    state.path = (h.home / c.file).string();
    if (c.agent == Agent::codex) {
      state.path = (h.home / "config.toml").string();
      state.auth_path = (h.home / "auth.json").string();
      state.format = Format::toml;
      write_file(state.path, "");
    }
    write_file(h.home / c.file, c.content);
    const std::vector<State> states = {state};
    auto plan = build_plan(h.signer, states, SidecarSnapshot{}, {{ConfigMode::merge, c.agent}},
                           h.input(), h.catalog, "{}", quorlane::fs::Os::system());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.error) << plan.error().debug_string();
  }
  {
    SCOPED_TRACE("a null provider passes");
    WritePlanHome h;
    write_file(h.opencode(), R"({"provider": null})");
    EXPECT_TRUE(h.plan({kOpenCode}));
  }
  {
    SCOPED_TRACE("an agent without a detected state");
    WritePlanHome h;
    State undetected;
    const std::vector<State> states = {undetected};
    for (const std::vector<State>& given : {std::vector<State>{}, states}) {
      auto plan = build_plan(h.signer, given, SidecarSnapshot{}, {kClaude}, h.input(), h.catalog,
                             "{}", quorlane::fs::Os::system());
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), OperationError(ErrorCode::AgentNotFound, "Claude Code is not detected"));
    }
  }
  {
    SCOPED_TRACE("no section at all");
    WritePlanHome h;
    h.config = {};
    auto plan = h.plan({kClaude});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), OperationError(ErrorCode::InvalidParams,
                                           "canonical model configuration is required"));
  }
}

// Links that form a loop on the way to an agent's file (its folder, two folders leading to each
// other, or the file itself) leave it out of reach: the write names the file the agent reads and
// says that its path cannot be followed, for every agent.
TEST(BuildPlan, LinksLoopingOnTheWayToAnAgentsFileNameIt) {
  for (const testing::LinkLoop& loop : testing::kLinkLoops) {
    for (const Agent agent : kAgents) {
      SCOPED_TRACE(std::string(loop.name) + " " + std::string(agent_id(agent)));
      WritePlanHome h;
      h.populate();
      stdfs::remove(h.opencode_jsonc());
      write_file(h.opencode(), "{}");
      const stdfs::path file = agent == Agent::claude ? h.claude()
                               : agent == Agent::codex ? h.codex()
                                                       : h.opencode();
      loop.make(file);
      auto plan = h.plan({{ConfigMode::merge, agent}});
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(),
                OperationError(ErrorCode::ConfigInvalid,
                               "Agent configuration path cannot be followed: its links form a loop",
                               file.string(), "followable_agent_path"))
          << plan.error().debug_string();
      // Detection says the same before any write is asked for.
      for (const State& state : h.states()) {
        if (state.agent == agent) {
          EXPECT_EQ(state.refusal, plan.error());
        }
      }
    }
  }
}

TEST(BuildPlan, UnwritablePathIsRefused) {
  // Beneath a regular file nothing can be created, whoever runs the test.
  WritePlanHome h;
  write_file(h.home / "blocker", "");
  for (Agent agent : kAgents) {
    SCOPED_TRACE(agent_id(agent));
    State state;
    state.agent = agent;
    state.detected = true;
    state.path = (h.home / "blocker" / "config").string();
    state.auth_path = (h.home / "auth.json").string();
    const std::vector<State> states = {state};
    auto plan = build_plan(h.signer, states, SidecarSnapshot{}, {{ConfigMode::merge, agent}},
                           h.input(), h.catalog, "{}", quorlane::fs::Os::system());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), OperationError(ErrorCode::ConfigNotWritable,
                                           "Agent configuration path is not writable"));
  }
}

// --- Rebuild --------------------------------------------------------------------------------

State rebuildable(Agent agent, const stdfs::path& home) {
  State s;
  s.agent = agent;
  s.detected = true;
  s.invalid = true;
  s.recovery.eligible = true;
  s.recovery.reasons = {RecoveryReason::syntax_invalid};
  if (agent == Agent::codex) {
    s.path = (home / "config.toml").string();
    s.auth_path = (home / "auth.json").string();
    s.format = Format::toml;
    s.recovery.files = {{"config", s.path, {}, true, Format::toml},
                        {"auth", s.auth_path, {RecoveryReason::syntax_invalid}, true, Format::json}};
  } else {
    s.path = (home / "settings.json").string();
    s.recovery.files = {{"config", s.path, {RecoveryReason::syntax_invalid}, true, Format::json}};
  }
  return s;
}

TEST(ValidateRebuildState, AcceptsOnlyExactSyntaxOnlyRecoveryRecords) {
  const stdfs::path home = "/home/u";
  EXPECT_TRUE(validate_rebuild_state(rebuildable(Agent::claude, home)));
  EXPECT_TRUE(validate_rebuild_state(rebuildable(Agent::codex, home)));  // auth alone is enough

  struct Case {
    const char* name;
    Agent agent;
    void (*change)(State&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid file", Agent::claude, [](State& s) { s.invalid = false; },
       "Claude Code configuration is not eligible for rebuild"},
      {"not eligible", Agent::claude, [](State& s) { s.recovery.eligible = false; },
       "Claude Code configuration is not eligible for rebuild"},
      {"extra file", Agent::claude, [](State& s) { s.recovery.files.push_back(s.recovery.files[0]); },
       "Claude Code recovery metadata is invalid"},
      {"other path", Agent::claude, [](State& s) { s.recovery.files[0].path = "/etc/passwd"; },
       "Claude Code recovery metadata is invalid"},
      {"other format", Agent::claude, [](State& s) { s.recovery.files[0].format = Format::toml; },
       "Claude Code recovery metadata is invalid"},
      {"Codex files swapped", Agent::codex,
       [](State& s) { std::swap(s.recovery.files[0], s.recovery.files[1]); },
       "Codex recovery metadata is invalid"},
      {"overall unsafe reason", Agent::claude,
       [](State& s) { s.recovery.reasons.push_back(RecoveryReason::linked); },
       "Claude Code recovery metadata is unsafe"},
      {"file unsafe reason", Agent::codex,
       [](State& s) { s.recovery.files[0].reasons = {RecoveryReason::oversized}; },
       "Codex recovery metadata is unsafe"},
      {"no reason at all", Agent::codex, [](State& s) { s.recovery.files[1].reasons.clear(); },
       "Codex configuration is not syntax-invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = rebuildable(c.agent, home);
    c.change(s);
    EXPECT_EQ(validate_rebuild_state(s).error(), invalid(c.message));
  }
  // A path that differs only lexically is the same path.
  State dotted = rebuildable(Agent::claude, home);
  dotted.recovery.files[0].path = "/home/u/./settings.json";
  EXPECT_TRUE(validate_rebuild_state(dotted));
}

TEST(BuildPlan, RebuildReplacesSyntaxInvalidFilesWholeAndChecksTheRecordedState) {
  WritePlanHome h;
  write_file(h.home / "config.toml", "model = \"gpt-5\"\n");
  write_file(h.home / "auth.json", "{broken");
  const std::vector<State> states = {rebuildable(Agent::codex, h.home)};
  const auto plan_with = [&](const std::vector<State>& s) {
    return build_plan(h.signer, s, SidecarSnapshot{}, {{ConfigMode::rebuild, Agent::codex}},
                      h.input(), h.catalog, "{}", quorlane::fs::Os::system());
  };
  auto plan = plan_with(states);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->files.size(), 2u);
  for (const PlannedFile& f : plan->files) {
    EXPECT_TRUE(f.rebuild);
    EXPECT_EQ(f.warning, kRebuildWarning);
    EXPECT_TRUE(f.preserves.empty());
    EXPECT_TRUE(f.companion_exists);
    EXPECT_EQ(f.operation, Operation::replace);
  }
  EXPECT_TRUE(std::holds_alternative<render_kind::CodexFragment>(*plan->files[0].render));
  EXPECT_TRUE(std::holds_alternative<render_kind::CodexAuthFragment>(*plan->files[1].render));
  EXPECT_FALSE(plan->files[0].syntax_invalid);
  EXPECT_TRUE(plan->files[1].syntax_invalid);
  EXPECT_FALSE(plan->files[0].sensitive);
  EXPECT_TRUE(plan->files[1].sensitive);
  EXPECT_TRUE(plan->drifted_agents.empty());  // the second pass never looks at rebuilds

  // A file that vanished since detection recorded it is no longer the state that was judged.
  stdfs::remove(h.home / "auth.json");
  EXPECT_EQ(plan_with(states).error(), invalid("Codex recovery state is unavailable"));
}

// --- Drift and obsolete members ----------------------------------------------------------------

// Records the agents as last written with their files as they are now.
void record(WritePlanHome& h, std::map<Agent, std::vector<stdfs::path>> agents,
            std::vector<std::string> claude_owned = {}) {
  LastAppliedState state;
  state.key_generation = std::string(testing::kTestGeneration);
  const JsonValue config = modelconfig::config_to_value(h.config);
  for (const auto& [agent, files] : agents) {
    LastAppliedAgent entry;
    entry.model_config = *config.find(agent_id(agent));
    const char* roles[] = {"config", "auth"};
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto read = read_keyed_revision(h.signer, files[i], modelconfig::kAgentFileKind, quorlane::fs::Os::system());
      entry.files.push_back({roles[i], files[i].string(), token_value(read->revision)});
    }
    if (agent == Agent::claude) entry.owned_paths = claude_owned;
    if (agent == Agent::codex) {
      entry.owned_paths = {"auth.OPENAI_API_KEY", "auth.auth_mode", "model", "model_provider",
                           "model_providers.quorlane", "model_reasoning_effort"};
    }
    state.agents[agent] = std::move(entry);
  }
  stdfs::create_directories(h.state_dir);
  put_file(h.state_file(), *sidecar_to_canonical(state), 0600);
}

// The file at `path` with `edit` made to its document, written back as a merge writes it, with
// the bits it has.
void edit_json(const stdfs::path& path, const std::function<void(json::Value&)>& edit) {
  auto document = decode_object(file_text(path));
  ASSERT_TRUE(document) << path;
  edit(*document);
  put_file(path, marshal_secret_json(std::move(*document))->view(), testing::file_mode(path));
}

// The members of `document` at `names` (from the root), made where missing.
json::Value& at(json::Value& document, std::initializer_list<std::string_view> names) {
  json::Value* within = &document;
  for (const std::string_view name : names) {
    if (within->find(name) == nullptr) within->set(std::string(name), json::Object{});
    within = within->find(name);
  }
  return *within;
}

// A repeat write asks for the overwrite approval only where it overwrites what the user changed
// in a file the last write wrote: a member of the user's the merge keeps as the user set it is no
// such change, whatever else this write changes (its models, its router's port, its key), nor is
// one the agent made in its own settings; a member of this system's the user emptied or set, or a
// member of its provider entry the user edited, is one.
TEST(BuildPlan, ARepeatWriteAsksOnlyWhereItOverwritesTheUsersChange) {
  struct Case {
    const char* name;
    AgentPlan agent;
    std::function<void(WritePlanHome&)> change;   // what the user does after the first write
    std::function<void(WritePlanHome&)> next = {};  // how the second write differs
    bool asked;
    bool unchanged = false;  // the second write leaves every file as it is
  };
  const Case cases[] = {
      {"opencode moves its theme out of its file", kOpenCode,
       [](WritePlanHome& h) {
         edit_json(h.opencode(), [](json::Value& d) { d.erase("theme"); });
       },
       {}, false, true},
      {"a table of the user's added to Codex's config.toml", kCodex,
       [](WritePlanHome& h) {
         put_file(h.codex(), file_text(h.codex()) + "\n[tui]\nnotifications = true\n", 0644);
       },
       {}, false},
      {"a setting of the user's added to Claude Code's, other models written", kClaude,
       [](WritePlanHome& h) {
         edit_json(h.claude(), [](json::Value& d) { d.set("theme", json::Value("light")); });
       },
       [](WritePlanHome& h) { h.config.claude->primary.model = "claude-haiku-4-5"; }, false},
      {"opencode's theme moved out, other models written", kOpenCode,
       [](WritePlanHome& h) {
         edit_json(h.opencode(), [](json::Value& d) { d.erase("theme"); });
       },
       [](WritePlanHome& h) {
         h.config.opencode->models["claude-sonnet-4-5"] = {};
         h.config.opencode->default_model = "claude-sonnet-4-5";
       },
       false},
      {"opencode's theme moved out, the router on another port", kOpenCode,
       [](WritePlanHome& h) {
         edit_json(h.opencode(), [](json::Value& d) { d.erase("theme"); });
       },
       [](WritePlanHome& h) { h.router = "http://127.0.0.1:19100"; }, false},
      {"the address of Claude Code's router spelled otherwise", kClaude,
       [](WritePlanHome& h) {
         edit_json(h.claude(), [](json::Value& d) {
           at(d, {"env"}).set("ANTHROPIC_BASE_URL", json::Value("HTTP://127.0.0.1:19099/"));
         });
       },
       {}, false},
      {"a member of our opencode provider edited", kOpenCode,
       [](WritePlanHome& h) {
         edit_json(h.opencode(), [](json::Value& d) {
           at(d, {"provider", "quorlane", "options"}).set("timeout", json::Value(600000));
         });
       },
       {}, true},
      {"a member of our Codex provider edited", kCodex,
       [](WritePlanHome& h) {
         put_file(h.codex(),
                  file_text(h.codex()) + "\n[model_providers.quorlane.http_headers]\nX = \"y\"\n",
                  0644);
       },
       {}, true},
      {"a model of Claude Code's emptied", kClaude,
       [](WritePlanHome& h) {
         edit_json(h.claude(), [](json::Value& d) { at(d, {"env"}).erase("ANTHROPIC_MODEL"); });
       },
       {}, true},
      {"Codex signed in again", kCodex,
       [](WritePlanHome& h) {
         edit_json(h.codex_auth(), [](json::Value& d) {
           d.set("tokens", json::Object{{"id_token", json::Value("x")}});
         });
       },
       {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlanHome h;
    write_file(h.claude(), R"({"theme": "dark"})");
    write_file(h.opencode(), R"({"theme": "dark"})");
    write_file(h.codex(), "approval_policy = \"never\"\n");
    write_file(h.codex_auth(), "{}");
    auto first = h.write({c.agent});
    ASSERT_TRUE(first) << first.error().debug_string();
    auto repeat = h.plan({c.agent});
    ASSERT_TRUE(repeat) << repeat.error().message;
    EXPECT_TRUE(repeat->drifted_agents.empty()) << "nothing changed yet";

    c.change(h);
    if (c.next) c.next(h);
    auto plan = h.plan({c.agent});
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->drifted_agents.empty(), !c.asked);
    if (c.unchanged) {
      for (const PlannedFile& file : plan->files) EXPECT_TRUE(file.unchanged) << file.target_path;
    }
  }
}

// A recorded file changed where the write overwrites it, or gone, is a drift; a member of the
// user's added beside what the write sets is kept as it is, and is none.
TEST(BuildPlan, DriftIsAChangedOrVanishedRecordedFileListedInAgentOrder) {
  WritePlanHome h;
  write_file(h.claude(), "{}");
  write_file(h.codex(), "model = \"gpt-5\"\n");
  write_file(h.codex_auth(), "{}");
  record(h, {{Agent::claude, {h.claude()}}, {Agent::codex, {h.codex(), h.codex_auth()}}});
  const std::vector<AgentPlan> codex_then_claude = {kCodex, kClaude};

  auto clean = h.plan(codex_then_claude);
  ASSERT_TRUE(clean) << clean.error().message;
  EXPECT_TRUE(clean->drifted_agents.empty());
  EXPECT_TRUE(clean->state_revision.exists);
  EXPECT_EQ(clean->state_content.view(), file_text(h.state_file()));

  write_file(h.claude(), R"({"theme": "dark"})");
  stdfs::remove(h.codex_auth());
  auto drifted = h.plan(codex_then_claude);
  ASSERT_TRUE(drifted) << drifted.error().message;
  EXPECT_EQ(drifted->drifted_agents, (std::vector<Agent>{Agent::codex}));
  EXPECT_TRUE(drifted->managed_collisions.empty());

  write_file(h.codex_auth(), "{}");
  write_file(h.codex(), "model = \"gpt-5\"\n[model_providers.quorlane]\nname = \"mine\"\n");
  auto overwritten = h.plan(codex_then_claude);
  ASSERT_TRUE(overwritten) << overwritten.error().message;
  EXPECT_EQ(overwritten->drifted_agents, (std::vector<Agent>{Agent::codex}));
}

TEST(BuildPlan, ClaudeCollisionsSpareWhatTheLastWriteOwned) {
  WritePlanHome h;
  write_file(h.claude(),
             R"({"env": {"ANTHROPIC_BASE_URL": "https://x", "ANTHROPIC_MODEL": "m", "MINE": "1"}})");
  record(h, {{Agent::claude, {h.claude()}}}, {"env.ANTHROPIC_BASE_URL"});
  auto plan = h.plan({kClaude});
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->managed_collisions.size(), 1u);
  EXPECT_EQ(plan->managed_collisions[0].path, "/env/ANTHROPIC_MODEL");
  EXPECT_EQ(plan->drifted_agents, (std::vector<Agent>{Agent::claude}));
}

// Every provider switch of Claude Code's is pinned off in what the write leaves, the user's other
// settings beside it kept. A switch the user's file turns on is named as one the write pins off,
// which asks no approval (the clean-up gives it back); one the user turned off, or none at all
// (also under the record of an earlier build, which did not own the switches), is no collision.
TEST(BuildPlan, ClaudeCodesProviderSwitchesArePinnedOffAndOnlyOneTurnedOnIsNamed) {
  struct Case {
    const char* name;
    std::string settings;
    bool recorded;  // by an earlier build, owning the router address alone
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"the user's own switches",
       R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"1","CLAUDE_CODE_USE_VERTEX":"0","AWS_REGION":"x"}})",
       false, {"/env/CLAUDE_CODE_USE_BEDROCK"}},
      {"none, under an earlier build's record",
       R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099","AWS_REGION":"x"}})", true, {}},
      {"one turned on since an earlier build's write",
       R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099","AWS_REGION":"x",)"
       R"("CLAUDE_CODE_USE_MANTLE":" True ","CLAUDE_CODE_USE_FOUNDRY":"false"}})",
       true, {"/env/CLAUDE_CODE_USE_MANTLE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlanHome h;
    write_file(h.claude(), c.settings);
    if (c.recorded) record(h, {{Agent::claude, {h.claude()}}}, {"env.ANTHROPIC_BASE_URL"});
    auto plan = h.plan({kClaude});
    ASSERT_TRUE(plan) << plan.error().message;
    std::vector<std::string> named;
    for (const ManagedCollision& collision : plan->managed_collisions) {
      EXPECT_EQ(collision.type, kSwitchCollision) << collision.path;
      EXPECT_EQ(collision.action, "pin_off") << collision.path;
      named.push_back(collision.path);
    }
    EXPECT_EQ(named, c.named);
    EXPECT_TRUE(plan->drifted_agents.empty());
    auto output = planned_output(plan->files.at(0), plan->input, kRedactedApiKey);
    ASSERT_TRUE(output);
    const auto written = decode_object(output->view());
    ASSERT_TRUE(written) << output->view();
    const json::Value* env = written->find("env");
    for (const std::string_view name : kClaudeProviderSwitches) {
      const json::Value* value = env->find(name);
      EXPECT_TRUE(value != nullptr && *value == json::Value("0")) << name << ": " << output->view();
    }
    EXPECT_EQ(*env->find("AWS_REGION"), json::Value("x"));
  }
}

TEST(BuildPlan, OpenCodeAndCodexCollideOnlyWithoutARecord) {
  WritePlanHome h;
  write_file(h.opencode(), R"({"model": "my/own"})");
  write_file(h.codex(), "[model_providers.quorlane]\nname = \"mine\"\nbase_url = \"https://x\"\n");
  auto plan = h.plan({kOpenCode, kCodex});
  ASSERT_TRUE(plan) << plan.error().message;
  std::vector<std::string> paths;
  for (const ManagedCollision& c : plan->managed_collisions) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/provider/quorlane", "model_providers.quorlane"}));
  EXPECT_EQ(plan->drifted_agents, (std::vector<Agent>{Agent::opencode, Agent::codex}));

  record(h, {{Agent::opencode, {h.opencode()}}, {Agent::codex, {h.codex(), h.codex_auth()}}});
  auto recorded = h.plan({kOpenCode, kCodex});
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_TRUE(recorded->managed_collisions.empty());
  EXPECT_TRUE(recorded->drifted_agents.empty());
}

// Every value of the user's that a merge replaces is named, whether or not an earlier write is
// recorded, except at members that write owned.
TEST(BuildPlan, TakenValuesAreCollisionsUnlessAnEarlierWriteOwnedThem) {
  struct Case {
    const char* name;
    std::string auth;
    bool recorded;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no record", R"({"OPENAI_API_KEY": "sk-users-own"})", false,
       {"/provider/quorlane", "/model", "model", "/OPENAI_API_KEY"}},
      {"a key of null is none", R"({"OPENAI_API_KEY": null})", false,
       {"/provider/quorlane", "/model", "model"}},
      // The record owns Codex's members but not opencode's model.
      {"recorded", R"({"OPENAI_API_KEY": "sk-users-own"})", true, {"/model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlanHome h;
    h.replace_opencode_model = true;
    write_file(h.opencode(), R"({"model": "my/own"})");
    write_file(h.codex(), "model = \"o3\"\n");
    write_file(h.codex_auth(), c.auth);
    if (c.recorded) {
      record(h, {{Agent::opencode, {h.opencode()}}, {Agent::codex, {h.codex(), h.codex_auth()}}});
    }
    auto plan = h.plan({kOpenCode, kCodex});
    ASSERT_TRUE(plan) << plan.error().message;
    std::vector<std::string> paths;
    for (const ManagedCollision& c : plan->managed_collisions) paths.push_back(c.path);
    EXPECT_EQ(paths, c.expected);
  }
}

// Without a record (the last-applied state was lost, or the agent is new), the preview names
// every Claude Code member the write replaces, opencode's provider "quorlane" when the file has
// it or a root model, and Codex's provider "quorlane" when this system did not write it, whoever
// set the values; besides them, the values of the user's at Codex's members and opencode's model.
// There a value is this system's when it is one this system writes: the router's address, the
// provider "quorlane" and its models, and in a file pointing at the router a value equal to the
// write's own. A file pointing elsewhere, even at another loopback address, is the user's.
TEST(BuildPlan, WithoutARecordTheCollisionsNameWhatTheWriteReplaces) {
  const std::string managed_provider =
      "[model_providers.quorlane]\nname = \"HalverineRouter\"\nwire_api = \"responses\"\n"
      "requires_openai_auth = true\nbase_url = \"http://127.0.0.1:19099/v1\"\n";
  const std::string opencode_provider =
      R"("provider":{"quorlane":{"name":"HalverineRouter","npm":"@ai-sdk/openai-compatible",)"
      R"("options":{"baseURL":"http://127.0.0.1:19099/v1","apiKey":"sk-earlier"},"models":{}}})";
  struct Case {
    const char* name;
    AgentPlan agent;
    std::string config;  // settings.json, config.toml or opencode.json
    std::string auth;    // Codex's auth.json
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Claude Code pointing at the router", kClaude,
       R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099","ANTHROPIC_AUTH_TOKEN":"sk-earlier",)"
       R"("ANTHROPIC_MODEL":"an-earlier-model","DISABLE_AUTOUPDATER":"1","ENABLE_TOOL_SEARCH":"no"}})",
       "",
       {"/env/ANTHROPIC_BASE_URL", "/env/ANTHROPIC_AUTH_TOKEN", "/env/ANTHROPIC_MODEL",
        "/env/ENABLE_TOOL_SEARCH", "/env/DISABLE_AUTOUPDATER"}},
      {"Claude Code pointing at the router with values the write sets too", kClaude,
       R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099","DISABLE_AUTOUPDATER":"1"}})", "",
       {"/env/ANTHROPIC_BASE_URL", "/env/DISABLE_AUTOUPDATER"}},
      {"Claude Code with none of the members the write sets", kClaude,
       R"({"env":{"MINE":"1"},"model":"opus"})", "", {}},
      {"Claude Code pointing at another local proxy", kClaude,
       R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:8080","ANTHROPIC_AUTH_TOKEN":"sk-proxy",)"
       R"("ANTHROPIC_MODEL":"proxy-model","DISABLE_AUTOUPDATER":"1"}})",
       "",
       {"/env/ANTHROPIC_BASE_URL", "/env/ANTHROPIC_AUTH_TOKEN", "/env/ANTHROPIC_MODEL",
        "/env/DISABLE_AUTOUPDATER"}},
      {"Codex selecting the provider quorlane", kCodex,
       "model = \"an-earlier-model\"\nmodel_provider = \"quorlane\"\n"
       "model_reasoning_effort = \"low\"\ncli_auth_credentials_store = \"file\"\n" +
           managed_provider,
       R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-earlier"})",
       {"model", "model_reasoning_effort", "/OPENAI_API_KEY"}},
      {"Codex selecting the provider quorlane with the write's own values", kCodex,
       "model = \"gpt-5\"\nmodel_provider = \"quorlane\"\nmodel_reasoning_effort = \"high\"\n"
       "cli_auth_credentials_store = \"file\"\n" +
           managed_provider,
       R"({"auth_mode":"apikey"})", {}},
      // The credential store in files, as the write sets it, is a switch left off: taken without
      // a word.
      {"Codex selecting a provider of the user's", kCodex,
       "model = \"o3\"\nmodel_provider = \"openai\"\ncli_auth_credentials_store = \"file\"\n" +
           managed_provider,
       R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-users-own"})",
       {"model", "model_provider", "/OPENAI_API_KEY"}},
      {"opencode with this system's provider and model", kOpenCode,
       R"({"model":"quorlane/an-earlier-model",)" + opencode_provider + "}", "",
       {"/provider/quorlane"}},
      {"opencode with neither provider nor model", kOpenCode, R"({"theme":"dark"})", "", {}},
      {"opencode with a provider quorlane of the user's", kOpenCode,
       R"({"model":"quorlane/x","provider":{"quorlane":{"name":"mine"}}})", "",
       {"/provider/quorlane"}},
      {"opencode with a model of the user's", kOpenCode,
       R"({"model":"openai/gpt-4o",)" + opencode_provider + "}", "",
       {"/provider/quorlane", "/model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlanHome h;
    h.replace_opencode_model = true;
    switch (c.agent.agent) {
      case Agent::claude: write_file(h.claude(), c.config); break;
      case Agent::opencode: write_file(h.opencode(), c.config); break;
      case Agent::codex:
        write_file(h.codex(), c.config);
        write_file(h.codex_auth(), c.auth);
        break;
    }
    auto plan = h.plan({c.agent});
    ASSERT_TRUE(plan) << plan.error().message;
    std::vector<std::string> paths;
    for (const ManagedCollision& collision : plan->managed_collisions) {
      paths.push_back(collision.path);
    }
    EXPECT_EQ(paths, c.expected);
    EXPECT_EQ(plan->drifted_agents.empty(), c.expected.empty());
  }
}

TEST(ObsoleteMembers, OnlyWhatTheLastWriteOwnedAndThisOneNoLongerWrites) {
  WritePlanHome h;
  LastAppliedState previous;
  previous.agents[Agent::claude].owned_paths = {
      "env.ANTHROPIC_AUTH_TOKEN", "env.CLAUDE_CODE_MAX_OUTPUT_TOKENS", "env.OLD_EXTRA", "model"};
  previous.agents[Agent::codex].owned_paths = {"model", "model_provider", "model_reasoning_effort",
                                               "model_verbosity", "other"};
  EXPECT_EQ(obsolete_claude_env(previous, h.input()),
            (std::vector<std::string>{"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "OLD_EXTRA"}));
  EXPECT_EQ(obsolete_codex_optional(previous, h.input()),
            (std::vector<std::string>{"model_verbosity"}));

  h.config.claude->max_output_tokens = 64000;
  EXPECT_EQ(obsolete_claude_env(previous, h.input()), (std::vector<std::string>{"OLD_EXTRA"}));
  h.config.claude.reset();
  h.config.codex.reset();
  EXPECT_TRUE(obsolete_claude_env(previous, h.input()).empty());
  EXPECT_TRUE(obsolete_codex_optional(previous, h.input()).empty());
  EXPECT_TRUE(obsolete_claude_env(LastAppliedState{}, WritePlanHome().input()).empty());
}

TEST(OrderedStates, LaterRecordOfAnAgentWins) {
  State first;
  first.agent = Agent::codex;
  first.path = "/a";
  State second = first;
  second.path = "/b";
  State claude;
  const std::vector<State> states = {first, claude, second};
  const auto map = ordered_states(states);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(Agent::codex).path, "/b");
}

}  // namespace
}  // namespace quorlane::agent
