// The last-applied state a write leaves, planned as the write plan's last file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "manager/agent/output.h"
#include "manager/agent/replaced.h"
#include "manager/agent/sidecar_plan.h"
#include "write_plan_home.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::fixture;
using testing::kTestGeneration;
using testing::kWriteKey;
using testing::file_text;
using testing::write_file;
using testing::WritePlanHome;

const AgentPlan kClaude = testing::kClaudeMerge;
const AgentPlan kOpenCode = testing::kOpenCodeMerge;
const AgentPlan kCodex = testing::kCodexMerge;

// Takes the plan by value and consumes it, even on failure. Callers read what they need from the
// plan before moving it in, and build a new one for each attempt.
std::expected<WritePlan, OperationError> appended(const WritePlanHome& h, WritePlan plan) {
  return append_sidecar_plan(h.signer, h.state_dir, kTestGeneration, std::move(plan), kWriteKey, quorlane::fs::Os::system());
}

TEST(AppendSidecarPlan, FirstWriteCreatesThePrivateStateFileWithEveryFilesFutureMac) {
  WritePlanHome h;
  h.populate();
  auto plan = h.plan(h.merge_all());
  ASSERT_TRUE(plan) << plan.error().message;
  // Counted now because the plan is moved away on the next line.
  const std::size_t agent_files = plan->files.size();
  auto with_state = appended(h, std::move(*plan));
  ASSERT_TRUE(with_state) << with_state.error().message;

  ASSERT_EQ(with_state->files.size(), agent_files + 1);
  // The state file goes last, after the agent files whose MACs it records.
  const PlannedFile& state = with_state->files.back();
  EXPECT_EQ(state.source_path, h.state_file().string());
  // Source, target, backup and restore paths are all one, since the state file is never migrated
  // from another name as an agent's file can be.
  EXPECT_EQ(state.target_path, state.source_path);
  EXPECT_EQ(state.backup_source, state.source_path);
  EXPECT_EQ(state.restore_from, state.source_path);
  EXPECT_EQ(state.role, "state");
  EXPECT_EQ(state.scope, JournalScope::manager_state);
  // No state file exists yet, so the operation is a create and there is nothing to back up.
  EXPECT_EQ(state.operation, Operation::create);
  EXPECT_EQ(state.target_mode, 0600u);
  EXPECT_FALSE(state.backup_required);
  EXPECT_FALSE(state.sensitive);
  // With no agent set, the state file is skipped by the loop below that matches planned files to
  // an agent's record.
  EXPECT_FALSE(state.agent);
  EXPECT_TRUE(state.preserves.empty());

  // After the append, previous_state holds the state this write will leave, not the one it started
  // from. The planned bytes must be exactly its canonical form.
  const LastAppliedState& next = with_state->previous_state;
  EXPECT_EQ(next.key_generation, kTestGeneration);
  EXPECT_EQ(std::get<render_kind::Raw>(*state.render).bytes.view(),
            *sidecar_to_canonical(next));
  ASSERT_EQ(next.agents.size(), 3u);
  const JsonValue config = modelconfig::config_to_value(h.config);
  for (const auto& [agent, entry] : next.agents) {
    SCOPED_TRACE(agent_id(agent));
    EXPECT_EQ(entry.model_config, *config.find(agent_id(agent)));
    EXPECT_TRUE(std::ranges::is_sorted(entry.owned_paths));
    // Each recorded MAC is that of the bytes the execution will write.
    std::size_t seen = 0;
    std::size_t written = 0;
    for (const PlannedFile& f : with_state->files) {
      if (f.agent != agent) continue;
      // Guards the index on the next line, which relies on the record listing files in the plan's
      // order.
      ASSERT_LT(seen, entry.files.size());
      const LastAppliedFile& recorded = entry.files[seen++];
      EXPECT_EQ(recorded.role, f.role);
      EXPECT_EQ(recorded.path, f.target_path);
      // Rendered with the plan's own input and key, so the MAC is checked against the future bytes
      // and not against what is on disk now.
      auto bytes = planned_output(f, with_state->input, kWriteKey);
      EXPECT_EQ(recorded.revision_mac,
                *h.signer.revision_mac(modelconfig::kAgentFileKind, f.target_path, *bytes));
      // And the MAC of what it leaves at each owned member: a string, number or boolean, or no
      // value at all.
      for (const std::string& owned : entry.owned_paths) {
        // Codex's owned paths span config.toml and auth.json, so a path can have no member in the
        // file at hand and is then passed over.
        const auto member = owned_member(agent, f.role, owned);
        const auto value =
            member ? held_text(value_at(bytes->view(), f.format, *member)) : std::nullopt;
        // A member that is a whole table, such as a provider entry, has no single text to take a
        // MAC of, so it is owned without appearing in written.
        if (!value) continue;
        ++written;
        const auto mac = entry.written.find(owned);
        ASSERT_NE(mac, entry.written.end()) << owned;
        EXPECT_EQ(mac->second, replaced_value_mac(h.signer, f.target_path, owned, value->view()))
            << owned;
      }
    }
    EXPECT_EQ(seen, entry.files.size());
    EXPECT_EQ(written, entry.written.size());
  }
  EXPECT_TRUE(next.agents.at(Agent::claude).written.contains("env.ANTHROPIC_BASE_URL"));
  // A display name the configuration does not give is owned and recorded as left without one.
  EXPECT_EQ(next.agents.at(Agent::claude).written.at("env.ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"),
            replaced_value_mac(h.signer, h.claude().string(), "env.ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
                               kNoValue));
  // The migrated opencode file is recorded under its new name.
  EXPECT_EQ(next.agents.at(Agent::opencode).files[0].path, h.opencode().string());
  // The codex record mixes both of its files in one sorted list; members of auth.json carry the
  // prefix "auth.".
  const auto& codex_owned = next.agents.at(Agent::codex).owned_paths;
  ASSERT_GE(codex_owned.size(), 3u);
  EXPECT_EQ(codex_owned[0], "auth.OPENAI_API_KEY");  // upper case sorts first
  EXPECT_EQ(codex_owned[1], "auth.auth_mode");
  EXPECT_NE(std::ranges::find(codex_owned, "model_providers.quorlane"), codex_owned.end());
  EXPECT_NE(std::ranges::find(codex_owned, "model_reasoning_effort"), codex_owned.end());
  // Only the provider's own entry is owned, not the table around it. Owning the parent would let a
  // clean-up take the user's other providers too.
  EXPECT_EQ(std::ranges::find(codex_owned, "model_providers"), codex_owned.end());
  EXPECT_NE(std::ranges::find(next.agents.at(Agent::claude).owned_paths, "env.ANTHROPIC_BASE_URL"),
            next.agents.at(Agent::claude).owned_paths.end());
  // The state file holds MACs and models, never the key.
  EXPECT_EQ(std::get<render_kind::Raw>(*state.render).bytes.view().find(kWriteKey),
            std::string_view::npos);
}

// What a clean-up kept of an agent it left files of, holding marks, goes into the agent's next
// record: the checks of keys and addresses, this write's added, each once, the newest
// `kMaxMarkChecks`.
TEST(AppendSidecarPlan, TheNextWriteTakesOverTheChecksACleanUpKeptAndKeepsTheNewest) {
  WritePlanHome h;
  h.populate();
  auto plan = h.plan(h.merge_all());
  ASSERT_TRUE(plan) << plan.error().message;
  std::vector<std::string> earlier;
  // Gives k100 to k169, oldest first, so the position of the cut can be read from the first key
  // that survives.
  for (int i = 0; i < 70; ++i) earlier.push_back("k" + std::to_string(100 + i));
  // The first list holds checks of keys, the second checks of router addresses.
  plan->previous_state.left[Agent::codex] = LeftChecks{earlier, {"r1"}};
  plan->previous_state.left[Agent::claude] = LeftChecks{{"k1"}, {}};
  auto with_state = appended(h, std::move(*plan));
  ASSERT_TRUE(with_state) << with_state.error().message;
  const LastAppliedState& next = with_state->previous_state;
  // The checks now live in the agents' own records, so keeping them here as well would store them
  // twice.
  EXPECT_TRUE(next.left.empty());
  const LastAppliedAgent& codex = next.agents.at(Agent::codex);
  ASSERT_EQ(codex.keys.size(), kMaxMarkChecks);
  // Seventy earlier keys and this write's one make 71, so the oldest 71 - kMaxMarkChecks are
  // dropped. The first survivor has that same number as its index in earlier.
  EXPECT_EQ(codex.keys.front(), earlier[earlier.size() - kMaxMarkChecks + 1]);
  // The newest check goes at the end. It is taken over the key in double quotes, so a MAC of the
  // bare key would not match.
  EXPECT_EQ(codex.keys.back(), *key_mac(h.signer, Agent::codex, "\"" + std::string(kWriteKey) + "\""));
  // One address was kept from before and one is added by this write; the older stays in front.
  ASSERT_EQ(codex.routers.size(), 2u);
  EXPECT_EQ(codex.routers.front(), "r1");
  EXPECT_EQ(next.agents.at(Agent::claude).keys.front(), "k1");
}

TEST(AppendSidecarPlan, AWriteOfOneAgentKeepsTheOthersEntriesAndBacksUpTheStateFile) {
  WritePlanHome h;
  h.populate();
  // A full write, not just a plan, so that a state file is on disk for the second plan to replace.
  auto first = h.write(h.merge_all());
  ASSERT_TRUE(first) << first.error().message;
  const auto before = read_sidecar(h.signer, h.state_dir, kTestGeneration, quorlane::fs::Os::system());
  ASSERT_TRUE(before);
  ASSERT_EQ(stdfs::status(h.state_file()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  // Only codex is changed and planned, so a difference in another agent's entry would mean the
  // append had rebuilt it.
  h.config.codex->model = "gpt-5-mini";
  auto plan = h.plan({kCodex});
  ASSERT_TRUE(plan) << plan.error().message;
  // A stale generation is put in to show that the append stamps the one it is given and doesn't
  // carry the old one forward.
  plan->previous_state.key_generation = "an-older-generation";
  auto with_state = appended(h, std::move(*plan));
  ASSERT_TRUE(with_state) << with_state.error().message;
  const PlannedFile& state = with_state->files.back();
  EXPECT_EQ(state.operation, Operation::replace);
  EXPECT_TRUE(state.backup_required);
  EXPECT_EQ(state.target_mode, 0600u);
  // The backup must hold the exact bytes on disk, and the source revision below must be the one
  // read from them, so that a change made in between can be noticed.
  EXPECT_EQ(state.backup_content.view(), testing::file_text(h.state_file()));
  EXPECT_EQ(state.source_revision, before->revision);

  const LastAppliedState& next = with_state->previous_state;
  EXPECT_EQ(next.key_generation, kTestGeneration);
  // Entries of agents outside this write are carried over whole, MACs included, since their files
  // are not touched.
  EXPECT_EQ(next.agents.at(Agent::claude), before->state.agents.at(Agent::claude));
  EXPECT_EQ(next.agents.at(Agent::opencode), before->state.agents.at(Agent::opencode));
  EXPECT_NE(next.agents.at(Agent::codex), before->state.agents.at(Agent::codex));
  EXPECT_EQ(next.agents.at(Agent::codex).model_config.find("model")->as_string(), "gpt-5-mini");
}

// Owning the root model means a clean-up may remove it. Each case starts from a new home, sets the
// file, the replace request and the earlier record, and compares the complete list of owned paths.
TEST(AppendSidecarPlan, OpenCodeOwnsTheRootModelOnlyWhenTheSystemChoseIt) {
  struct Case {
    const char* name;
    std::string file;  // opencode.json content; empty: no file
    bool replace_model;
    bool previously_owned;
    bool owned;
  };
  const std::string own_model = R"({"model": "my/own-model"})";
  const std::string ours = R"({"model": "quorlane/gpt-5"})";
  const std::vector<Case> cases = {
      {"no file: the whole file is written", "", false, false, true},
      {"no root model: the merge adds it", R"({"theme": "x"})", false, false, true},
      {"the user's own model", own_model, false, false, false},
      {"the user's own model, replaced on request", own_model, true, false, true},
      // A model of this system's provider is this system's whoever chose it: the clean-up
      // removes the provider, and with it the model.
      {"quorlane model never recorded as owned", ours, false, false, true},
      {"quorlane model owned by the last write", ours, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlanHome h;
    h.replace_opencode_model = c.replace_model;
    stdfs::create_directories(h.opencode_dir());
    if (!c.file.empty()) write_file(h.opencode(), c.file);
    // The detected state is built by hand and names only opencode, which lets a case choose its
    // previous record freely.
    State state;
    state.agent = Agent::opencode;
    state.detected = true;
    state.path = h.opencode().string();
    const std::vector<State> states = {state};
    SidecarSnapshot previous;
    previous.state.key_generation = std::string(kTestGeneration);
    // Acts out an earlier write that had recorded the root model as its own.
    if (c.previously_owned) {
      LastAppliedAgent entry;
      entry.model_config = json::Object{};
      entry.files = {{"config", h.opencode().string(), "mac"}};
      entry.owned_paths = {"model", "provider.quorlane"};
      previous.state.agents[Agent::opencode] = std::move(entry);
    }
    auto plan = build_plan(h.signer, states, std::move(previous), {kOpenCode}, h.input(),
                           h.catalog, "{}", quorlane::fs::Os::system());
    ASSERT_TRUE(plan) << plan.error().message;
    auto with_state = appended(h, std::move(*plan));
    ASSERT_TRUE(with_state) << with_state.error().message;
    const auto& owned = with_state->previous_state.agents.at(Agent::opencode).owned_paths;
    // The provider entry is owned in every case; only the root model varies. The comparison is of
    // whole lists, so their sorted order counts too.
    const std::vector<std::string> expected =
        c.owned ? std::vector<std::string>{"model", "provider.quorlane"}
                : std::vector<std::string>{"provider.quorlane"};
    EXPECT_EQ(owned, expected);
  }
}

TEST(AppendSidecarPlan, FailuresDiscardThePlanWithTheirOwnErrors) {
  WritePlanHome h;
  write_file(h.claude(), "{}");
  {
    SCOPED_TRACE("a file that cannot be rendered");
    auto plan = h.plan({kClaude});
    ASSERT_TRUE(plan);
    // With no render, the future bytes can't be produced, so there is no MAC to record and the
    // plan must fail.
    plan->files[0].render.reset();
    auto result = appended(h, std::move(*plan));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), OperationError(ErrorCode::WriteFailed,
                                             "could not render an Agent configuration file"));
  }
  {
    SCOPED_TRACE("a written agent without a section");
    auto plan = h.plan({kClaude});
    ASSERT_TRUE(plan);
    // The section is removed after planning, because the record copies the agent's model settings
    // from the plan's input and has nothing to copy without it.
    plan->input.config.claude.reset();
    auto result = appended(h, std::move(*plan));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), OperationError(ErrorCode::ModelStateInvalid,
                                             "Agent model state could not be created"));
  }
}

// A value of the user's a write takes over is kept in the state for the clean-up, whose reader
// takes no string over 16 KiB. A longer one refuses the write before anything is written, naming
// the file and the member (never the value); 16 KiB exactly is kept.
TEST(AppendSidecarPlan, AUsersValueTooLongToKeepRefusesTheWriteNamingItsMember) {
  // 16384 characters are exactly 16 KiB, the longest value kept; one more makes 16385, the
  // shortest refused. The pair pins the limit from both sides.
  const std::string longest(16384, 'v');
  const std::string too_long = longest + "v";
  struct Case {
    const char* name;
    AgentPlan plan;
    // A pointer to the method that gives the file's path, since the home it is called on is
    // created anew for each case.
    stdfs::path (WritePlanHome::*file)() const;
    std::string content;  // `%` stands for the value
    std::string member;   // the JSON Pointer in the details, after "#"
    std::string message;
  };
  const Case cases[] = {
      {"Claude Code env", kClaude, &WritePlanHome::claude, R"({"env":{"ANTHROPIC_MODEL":"%"}})",
       "/env/ANTHROPIC_MODEL", "Claude Code setting env.ANTHROPIC_MODEL"},
      {"Codex config.toml", kCodex, &WritePlanHome::codex, "model_reasoning_effort = \"%\"\n",
       "/model_reasoning_effort", "Codex setting model_reasoning_effort"},
      {"Codex auth.json", kCodex, &WritePlanHome::codex_auth, R"({"OPENAI_API_KEY":"%"})",
       "/OPENAI_API_KEY", "Codex setting auth.OPENAI_API_KEY"},
      {"opencode model", kOpenCode, &WritePlanHome::opencode, R"({"model":"%"})", "/model",
       "opencode setting model"},
  };
  // Takes the template by value, so the case stays unchanged and can be filled twice. The template
  // must contain a "%", as find would otherwise give a position that replace rejects by throwing.
  const auto with = [](std::string content, const std::string& value) {
    return content.replace(content.find('%'), 1, value);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlanHome h;
    // Without this request the user's own opencode model would be left alone, so there would be no
    // value to keep and no refusal. The other agents' cases don't depend on it.
    h.replace_opencode_model = true;
    const stdfs::path file = (h.*c.file)();
    write_file(file, with(c.content, too_long));
    // Planning itself accepts the long value; the refusal comes when the state is appended.
    auto plan = h.plan({c.plan});
    ASSERT_TRUE(plan) << plan.error().debug_string();
    auto result = appended(h, std::move(*plan));
    ASSERT_FALSE(result);
    // The details join the file's path and a JSON Pointer, so the opencode case ends in
    // "opencode.json#/model". The value itself appears in no part of the error.
    const OperationError expected(
        ErrorCode::ConfigInvalid,
        c.message + " holds a value too long to keep for the clean-up; nothing was written",
        file.string() + "#" + c.member, "value_within_limit");
    EXPECT_EQ(result.error(), expected);
    // The whole write must give the same error as the append alone, and the two checks after it
    // show that neither the user's file nor the state file was written.
    EXPECT_EQ(h.write({c.plan}).error(), expected);
    EXPECT_EQ(file_text(file), with(c.content, too_long));
    EXPECT_FALSE(stdfs::exists(h.state_file()));

    // The same home is used again with one character fewer. The earlier refusal left nothing
    // behind, so this write succeeds and creates the state file.
    write_file(file, with(c.content, longest));
    auto kept = h.write({c.plan});
    ASSERT_TRUE(kept) << kept.error().debug_string();
    EXPECT_TRUE(stdfs::exists(h.state_file()));
  }
}

}  // namespace
}  // namespace quorlane::agent
