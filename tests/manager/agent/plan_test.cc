/*
 * Checks the conversions around a write plan: tidying lists of warnings and agents, deriving the
 * initial result of a plan, turning planned files into revision entries, and naming enumeration
 * values. The planned helper fills the input records by hand, so no test here creates a file on
 * disk. result_for_plan takes a whole WritePlan, while revision_files takes just the list of
 * files, and both treat a file that has an agent differently from the manager's state file. The
 * tests share nothing but the helper, so their order does not matter.
 */
#include "manager/agent/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::agent {
namespace {

using Strings = std::vector<std::string>;

// An absent agent marks the manager's own state file and selects the manager_state scope. Source,
// target and backup source all start as the same path, as for a file changed in place; a test of a
// migration has to override them afterwards.
PlannedFile planned(std::optional<Agent> agent, std::string role, std::string path,
                    Operation operation) {
  PlannedFile file;
  file.agent = agent;
  file.role = std::move(role);
  file.source_path = path;
  file.target_path = path;
  file.backup_source = path;
  file.operation = operation;
  file.scope = agent ? JournalScope::agent : JournalScope::manager_state;
  return file;
}

// Empty warnings are dropped, repeats collapse and the rest comes out sorted by byte value, so
// capitals precede small letters: Z, a, Z, B becomes B, Z, a.
TEST(PlanRecords, UniqueWarnings) {
  const std::pair<Strings, Strings> cases[] = {
      {{}, {}},
      {{"", ""}, {}},
      {{"b", "", "a", "b"}, {"a", "b"}},
      {{"Z", "a", "Z", "B"}, {"B", "Z", "a"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unique_warnings(in), out);
}

// Repeats collapse into the fixed order claude, opencode, codex, which is neither the order of the
// input nor alphabetical.
TEST(PlanRecords, UniqueKinds) {
  const std::pair<std::vector<Agent>, std::vector<Agent>> cases[] = {
      {{}, {}},
      {{Agent::codex, Agent::claude, Agent::codex}, {Agent::claude, Agent::codex}},
      {{Agent::codex, Agent::opencode, Agent::claude},
       {Agent::claude, Agent::opencode, Agent::codex}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unique_kinds(in), out);
}

TEST(PlanRecords, ResultForPlan) {
  struct Case {
    const char* name;
    std::vector<Agent> agents;
    std::vector<PlannedFile> files;
    // Runs parallel to agents: entry i lists the paths expected under agent i, and an agent
    // without planned files still needs an empty entry.
    std::vector<Strings> paths_per_agent;
    std::optional<std::string> state_change;
  };
  std::vector<Case> cases;
  {
    Case c{"only the state file", {Agent::claude, Agent::codex}, {}, {{}, {}}, "/s/state.json"};
    c.files.push_back(planned(std::nullopt, "state", "/s/state.json", Operation::replace));
    cases.push_back(std::move(c));
  }
  {
    Case c{"Codex files in plan order with Claude Code and the state",
           {Agent::claude, Agent::codex},
           {},
           {{"/c/settings.json"}, {"/x/config.toml", "/x/auth.json"}},
           "/s/state.json"};
    // The codex files surround the claude one on purpose: grouping must follow plan.agents, yet
    // keep config.toml ahead of auth.json within codex.
    c.files.push_back(planned(Agent::codex, "config", "/x/config.toml", Operation::replace));
    c.files.push_back(planned(Agent::claude, "config", "/c/settings.json", Operation::create));
    c.files.push_back(planned(Agent::codex, "auth", "/x/auth.json", Operation::create));
    c.files.push_back(planned(std::nullopt, "state", "/s/state.json", Operation::create));
    cases.push_back(std::move(c));
  }
  {
    Case c{"clean-up delete without state", {Agent::opencode}, {}, {{"/o/opencode.json"}},
           std::nullopt};
    c.files.push_back(planned(Agent::opencode, "config", "/o/opencode.json", Operation::delete_));
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlan plan;
    plan.agents = c.agents;
    // Moving empties c.files, hence the non-const loop variable; the checks below rely only on the
    // case's other fields.
    plan.files = std::move(c.files);
    const WriteResult result = result_for_plan("tx-1", plan);
    EXPECT_EQ(result.transaction_id, "tx-1");
    // Has to stop the test on a mismatch, since the loop below indexes result.agents by the size
    // of c.agents.
    ASSERT_EQ(result.agents.size(), c.agents.size());
    for (std::size_t i = 0; i < c.agents.size(); ++i) {
      const AgentWriteStatus& status = result.agents[i];
      EXPECT_EQ(status.agent, c.agents[i]);
      // The result describes a write that has not run yet, so no status may claim success, a
      // rollback or an error.
      EXPECT_FALSE(status.success || status.rolled_back || status.error_code);
      EXPECT_TRUE(status.changed.empty() && status.backups.empty() &&
                  status.rollback_backups.empty());
      Strings paths;
      for (const FileWriteStatus& file : status.files) {
        paths.push_back(file.path);
        EXPECT_FALSE(file.changed || file.restored);
        EXPECT_TRUE(file.backup_path.empty() && file.rollback_backup_path.empty());
      }
      EXPECT_EQ(paths, c.paths_per_agent[i]);
    }
    EXPECT_EQ(result.state_change.has_value(), c.state_change.has_value());
    if (result.state_change) {
      EXPECT_EQ(result.state_change->path, *c.state_change);
    }
    // Stays unset even where the plan includes the state file, because planning alone makes no
    // backup.
    EXPECT_FALSE(result.state_backup);
  }
  // Operations are carried over.
  WritePlan plan;
  plan.agents = {Agent::opencode};
  plan.files.push_back(planned(Agent::opencode, "config", "/o/opencode.json", Operation::delete_));
  EXPECT_EQ(result_for_plan("t", plan).agents[0].files[0].operation, Operation::delete_);
}

TEST(PlanRecords, RevisionFiles) {
  std::vector<PlannedFile> files;
  PlannedFile migrated = planned(Agent::opencode, "config", "/h/.config/opencode//opencode.json",
                                 Operation::create);
  migrated.source_path = "/h/.config/opencode/./opencode.jsonc";
  // The helper set this to the target path, but in a migration the content to back up is in the
  // old source file.
  migrated.backup_source = migrated.source_path;
  migrated.backup_required = true;
  migrated.source_revision = FileRevision{true, 5, 0600, "mac"};
  files.push_back(std::move(migrated));
  PlannedFile fresh = planned(Agent::codex, "auth", "/h/.codex/auth.json", Operation::create);
  fresh.companion_exists = true;
  files.push_back(std::move(fresh));  // no backup required: its backup source is not carried
  files.push_back(planned(std::nullopt, "state", "/s/state.json", Operation::replace));

  const auto entries = revision_files(files);
  // Three files go in and two entries come out: the state file, which has no agent, is left out.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].agent, Agent::opencode);
  EXPECT_EQ(entries[0].format, "json");
  // Paths are normalised lexically, so the "/./" here and the "//" in the target path each shrink
  // to a single slash.
  EXPECT_EQ(entries[0].source_path, "/h/.config/opencode/opencode.jsonc");
  EXPECT_EQ(entries[0].target_path, "/h/.config/opencode/opencode.json");
  EXPECT_EQ(entries[0].operation, "create");
  EXPECT_TRUE(entries[0].backup_required);
  EXPECT_EQ(entries[0].backup_source, "/h/.config/opencode/opencode.jsonc");
  EXPECT_EQ(entries[0].source_revision, (FileRevision{true, 5, 0600, "mac"}));
  EXPECT_EQ(entries[1].role, "auth");
  EXPECT_EQ(entries[1].backup_source, "");
  EXPECT_TRUE(entries[1].companion_exists);
}

TEST(PlanRecords, NamesOfTheEnumerations) {
  EXPECT_EQ(operation_name(Operation::delete_), "delete");
  EXPECT_EQ(operation_name(Operation::backup), "backup");
  EXPECT_EQ(mode_name(ConfigMode::rebuild), "rebuild");
  EXPECT_EQ(scope_name(JournalScope::manager_state), "manager_state");
  // Sorted keys make the exact text comparable whatever order to_json adds the members in: agent
  // is the last field of the initializer but the second key of the output.
  EXPECT_EQ(json::write(to_json(ManagedCollision{"/env/ANTHROPIC_MODEL", "fixed_managed_path",
                                                 "replace", Agent::claude}),
                        {.sort_keys = true}),
            R"({"action":"replace","agent":"claude","path":"/env/ANTHROPIC_MODEL","type":"fixed_managed_path"})");
}

}  // namespace
}  // namespace quorlane::agent
