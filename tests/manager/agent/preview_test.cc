// The write preview and its revision token, and the write they lead to.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "manager/agent/preview.h"
#include "write_plan_home.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::file_mode;
using testing::file_text;
using testing::fixture;
using testing::kClaudeMerge;
using testing::kCodexMerge;
using testing::kOpenCodeMerge;
using testing::kTestGeneration;
using testing::kWriteKey;
using testing::put_file;
using testing::write_file;
using testing::WritePlanHome;

// Every text a preview carries, one per line.
std::string dump(const Preview& p) {
  std::string out = p.revision_token + "\n" + json::write(p.model_config) + "\n";
  const auto file = [&](const FilePreview& f) {
    out += f.role + " " + f.path + " " + f.source_path + " " + f.backup_pattern + " " +
           f.backup_warning + " " + f.warning + "\n";
    for (const std::string& s : f.preserves) out += s + "\n";
  };
  for (const AgentPreview& a : p.agents) {
    out += a.name + "\n";
    for (const FilePreview& f : a.files) file(f);
    for (const std::string& w : a.warnings) out += w + "\n";
  }
  for (const std::string& w : p.warnings) out += w + "\n";
  for (const FragmentPreview& f : p.fragments) out += f.role + " " + f.path + "\n" + f.content;
  for (const ManagedCollision& c : p.managed_collisions) out += json::write(to_json(c)) + "\n";
  if (p.state_change) file(*p.state_change);
  return out;
}

std::expected<Preview, OperationError> preview(const WritePlanHome& h, const WritePlan& plan) {
  return preview_for_plan(h.signer, h.detector(), h.state_file().string(), plan);
}

TEST(WritePreview, ShowsEveryFileAndFindingWithTheKeyRedacted) {
  WritePlanHome h;
  h.populate();
  auto plan = h.plan(h.merge_all());  // the plan of a write holds the real key
  ASSERT_TRUE(plan) << plan.error().message;
  auto p = preview(h, *plan);
  ASSERT_TRUE(p) << p.error().message;

  const std::string text = dump(*p);
  EXPECT_EQ(text.find(kWriteKey), std::string::npos);
  EXPECT_NE(text.find(kRedactedApiKey), std::string::npos);
  // Nor does a preview show the user's own secrets from their files.
  EXPECT_EQ(text.find("rt_0123456789"), std::string::npos);
  EXPECT_EQ(text.find("tok-123"), std::string::npos);

  EXPECT_EQ(p->revision_token, *token_for_plan(h.signer, *plan));
  ASSERT_EQ(p->agents.size(), 3u);
  EXPECT_EQ(p->agents[0].name, "Claude Code");
  EXPECT_EQ(p->agents[1].name, "opencode");
  EXPECT_EQ(p->agents[2].name, "Codex");

  const FilePreview& claude = p->agents[0].files.at(0);
  EXPECT_EQ(claude.operations, (std::vector<Operation>{Operation::replace, Operation::preserve}));
  EXPECT_EQ(claude.path, h.claude().string());
  EXPECT_EQ(claude.source_path, "");
  EXPECT_EQ(claude.backup_pattern, h.claude().string() + ".bak-<timestamp>-<random>");
  EXPECT_EQ(claude.backup_warning, kBackupWarning);
  EXPECT_TRUE(claude.backup_sensitive);
  EXPECT_EQ(p->agents[0].warnings, (std::vector<std::string>{std::string(kBackupWarning)}));

  // The migration is shown from opencode.jsonc to opencode.json, backed up under its old name.
  const FilePreview& opencode = p->agents[1].files.at(0);
  EXPECT_EQ(opencode.path, h.opencode().string());
  EXPECT_EQ(opencode.source_path, h.opencode_jsonc().string());
  EXPECT_EQ(opencode.operations, (std::vector<Operation>{Operation::create, Operation::preserve}));
  EXPECT_EQ(opencode.backup_pattern, h.opencode_jsonc().string() + ".bak-<timestamp>-<random>");

  ASSERT_EQ(p->agents[2].files.size(), 2u);
  EXPECT_EQ(p->agents[2].files[1].operations, (std::vector<Operation>{Operation::replace}));
  EXPECT_EQ(p->warnings, (std::vector<std::string>{std::string(kBackupWarning),
                                                   std::string(kCodexAuthWarning),
                                                   std::string(kOpenCodeMigrationWarning)}));

  ASSERT_TRUE(p->state_change);
  EXPECT_EQ(p->state_change->role, "");
  EXPECT_EQ(p->state_change->path, h.state_file().string());
  EXPECT_EQ(p->state_change->operations, (std::vector<Operation>{Operation::create}));
  EXPECT_FALSE(p->state_change->backup_required);
  EXPECT_EQ(p->state_change->backup_pattern, "");
  EXPECT_FALSE(p->state_backup);

  EXPECT_EQ(p->fragments.size(), 4u);
  EXPECT_EQ(p->model_config, modelconfig::config_to_value(h.config));
  EXPECT_TRUE(p->managed_config_drift);
  EXPECT_EQ(p->drifted_agents, plan->drifted_agents);
  EXPECT_EQ(p->managed_collisions, plan->managed_collisions);
  EXPECT_TRUE(p->requires_codex_auth_approval);
}

TEST(WritePreview, StateFileAndRebuildsAreShownAsTheyWillBeWritten) {
  WritePlanHome h;
  write_file(h.claude(), "{}");
  ASSERT_TRUE(h.write({kClaudeMerge}));
  write_file(h.claude(), "{broken");
  const auto states = h.states();
  auto plan = h.plan({{ConfigMode::rebuild, Agent::claude}});
  ASSERT_TRUE(plan) << plan.error().message;
  auto p = preview(h, *plan);
  ASSERT_TRUE(p) << p.error().message;
  const FilePreview& file = p->agents.at(0).files.at(0);
  EXPECT_EQ(file.operations, (std::vector<Operation>{Operation::replace}));  // nothing preserved
  EXPECT_EQ(file.warning, kRebuildWarning);
  EXPECT_EQ(p->agents[0].mode, ConfigMode::rebuild);
  EXPECT_FALSE(p->managed_config_drift);

  ASSERT_TRUE(p->state_change);
  EXPECT_EQ(p->state_change->operations, (std::vector<Operation>{Operation::replace}));
  EXPECT_TRUE(p->state_change->backup_required);
  EXPECT_TRUE(p->state_change->backup_sensitive);
  EXPECT_EQ(p->state_change->backup_pattern, h.state_file().string() + ".bak-<timestamp>-<random>");
  EXPECT_EQ(p->state_change->backup_warning, kBackupWarning);
  EXPECT_FALSE(p->state_change->sensitive);
}

TEST(WritePreview, ItsOwnFailures) {
  WritePlanHome h;
  write_file(h.claude(), "{}");
  auto plan = h.plan({kClaudeMerge});
  ASSERT_TRUE(plan);
  {
    SCOPED_TRACE("no home to find the agents in");
    auto nowhere = std::make_shared<testing::FakeEnvironment>();
    auto p = preview_for_plan(h.signer, Detector(std::nullopt, nowhere), "/s", *plan);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(),
              OperationError(ErrorCode::ConfigInvalid, "Agent target paths are unavailable"));
  }
  {
    SCOPED_TRACE("claims that cannot be signed");
    plan->catalog.router_base_url = " padded ";
    const OperationError failed(ErrorCode::ModelStateInvalid,
                                "Agent revision token could not be created");
    EXPECT_EQ(token_for_plan(h.signer, *plan).error(), failed);
    EXPECT_EQ(preview(h, *plan).error(), failed);
  }
}

// A home whose Claude Code settings were written once, so that a state file exists.
void written_home(WritePlanHome& h) {
  h.populate();
  ASSERT_TRUE(h.write({kClaudeMerge}));
}

TEST(RevisionToken, SameDiskSameTokenAnyChangeAnotherToken) {
  WritePlanHome h;
  written_home(h);
  const auto all = h.merge_all();
  const std::string base = h.token(all);
  ASSERT_EQ(base.find("error"), std::string::npos) << base;
  EXPECT_TRUE(h.token(all) == base);
  // The key is part of the plan only as far as it leaves a file byte for byte as it is: over files
  // this key wrote, another key (the placeholder of a preview given none) changes the files that
  // hold it, and the token; over files no write wrote, it gives the same token.
  auto with_placeholder = h.plan(all, kRedactedApiKey);
  ASSERT_TRUE(with_placeholder);
  EXPECT_FALSE(*token_for_plan(h.signer, *with_placeholder) == base);
  WritePlanHome fresh;
  fresh.populate();
  auto placeholder_on_fresh = fresh.plan(all, kRedactedApiKey);
  ASSERT_TRUE(placeholder_on_fresh);
  EXPECT_TRUE(*token_for_plan(fresh.signer, *placeholder_on_fresh) == fresh.token(all));

  struct Case {
    const char* name;
    std::function<void(WritePlanHome&)> change;
    std::vector<AgentPlan> plans;
  };
  const std::vector<Case> cases = {
      {"one byte of a source", [](WritePlanHome& w) {
         write_file(w.codex(), fixture("codex-config.toml") + "#");
       }, all},
      {"the permission bits of a source", [](WritePlanHome& w) {
         stdfs::permissions(w.codex_auth(), stdfs::perms::owner_read | stdfs::perms::owner_write);
       }, all},
      {"the state file", [](WritePlanHome& w) {
         auto read = read_sidecar(w.signer, w.state_dir, kTestGeneration, quorlane::fs::Os::system());
         read->state.agents.at(Agent::claude).model_config = json::Object{{"other", 1}};
         put_file(w.state_file(), *sidecar_to_canonical(read->state), 0600);
       }, all},
      {"the model configuration", [](WritePlanHome& w) { w.config.codex->model = "gpt-5-mini"; }, all},
      {"the agents", [](WritePlanHome&) {}, {kClaudeMerge, kCodexMerge}},
      {"the catalog", [](WritePlanHome& w) { w.catalog.models.push_back("gpt-6"); }, all},
      {"the signing key", [](WritePlanHome& w) { w.signer = testing::test_signer('x'); }, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlanHome other;
    written_home(other);
    const std::string before = other.token(all);
    c.change(other);
    const std::string after = other.token(c.plans);
    EXPECT_EQ(after.find("error"), std::string::npos) << after;
    EXPECT_TRUE(after != before);
  }
}

// The chain of a write: preview, the same plan rebuilt, the state update, the execution.
TEST(WriteChain, WritesWhatWasPreviewedKeepsTheUsersValuesAndRecordsTheWrittenBytes) {
  WritePlanHome h;
  h.populate();
  auto previewed = h.plan(h.merge_all(), kRedactedApiKey);
  ASSERT_TRUE(previewed);
  auto shown = preview(h, *previewed);
  ASSERT_TRUE(shown);
  EXPECT_EQ(h.token(h.merge_all()), shown->revision_token);

  auto result = h.write(h.merge_all());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(journal_present(h.state_dir));
  EXPECT_TRUE(result->state_change);

  // The user's own values are kept, the key is written where it belongs.
  const std::string settings = file_text(h.claude());
  EXPECT_NE(settings.find("MY_PROJECT_ROOT"), std::string::npos);
  EXPECT_NE(settings.find("Bash(make:*)"), std::string::npos);
  EXPECT_NE(settings.find(kWriteKey), std::string::npos);
  EXPECT_NE(file_text(h.codex()).find("DOCS_TOKEN = \"tok-123\""), std::string::npos);
  const std::string opencode = file_text(h.opencode());
  EXPECT_NE(opencode.find("ollama"), std::string::npos);
  EXPECT_NE(opencode.find(kWriteKey), std::string::npos);
  // A settings file that others could read no longer can once it holds the key.
  EXPECT_EQ(file_mode(h.claude()), 0600u);
  EXPECT_EQ(file_mode(h.opencode()), 0600u);
  // Each replaced file has its backup beside it; the migrated source is backed up too.
  EXPECT_EQ(testing::count_prefix(h.claude().parent_path(), "settings.json.bak-"), 1u);
  EXPECT_EQ(testing::count_prefix(h.codex().parent_path(), "config.toml.bak-"), 1u);
  EXPECT_EQ(testing::count_prefix(h.codex().parent_path(), "auth.json.bak-"), 1u);
  EXPECT_EQ(testing::count_prefix(h.opencode_dir(), "opencode.jsonc.bak-"), 1u);
  for (const auto& entry : stdfs::directory_iterator(h.state_dir)) {
    EXPECT_EQ(file_text(entry.path()).find(kWriteKey), std::string::npos) << entry.path();
  }

  // The bytes rendered when the state was planned are the bytes the execution wrote: every
  // recorded MAC matches the file on disk, and so a fresh plan sees no drift.
  auto state = read_sidecar(h.signer, h.state_dir, kTestGeneration, quorlane::fs::Os::system());
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_EQ(state->state.agents.size(), 3u);
  for (const auto& [agent, entry] : state->state.agents) {
    for (const LastAppliedFile& f : entry.files) {
      auto read = read_keyed_revision(h.signer, f.path, modelconfig::kAgentFileKind, quorlane::fs::Os::system());
      ASSERT_TRUE(read);
      EXPECT_EQ(token_value(read->revision), f.revision_mac) << f.path;
    }
  }
  auto again = h.plan(h.merge_all());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->drifted_agents.empty());
  EXPECT_TRUE(again->managed_collisions.empty());
  EXPECT_NE(*token_for_plan(h.signer, *again), shown->revision_token);  // the preview is spent
}

// Refuses the rename that would put `name` in place.
class RefusingOs final : public fs::Os {
 public:
  explicit RefusingOs(std::string name) : name_(std::move(name)) {}
  int rename(const char* from, const char* to) override {
    if (stdfs::path(to).filename() == name_) {
      errno = EIO;
      return -1;
    }
    return Os::rename(from, to);
  }

 private:
  std::string name_;
};

TEST(WriteChain, ARolledBackWriteGivesTheSettingsFileBackItsOwnModeAndBytes) {
  WritePlanHome h;
  h.populate();
  const std::string settings = file_text(h.claude());
  ASSERT_EQ(file_mode(h.claude()), 0644u);
  RefusingOs refuse_auth("auth.json");  // after Claude Code's settings were replaced
  auto result = h.write(h.merge_all(), refuse_auth);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::WriteFailed);
  EXPECT_FALSE(journal_present(h.state_dir));
  EXPECT_EQ(file_text(h.claude()), settings);
  EXPECT_EQ(file_mode(h.claude()), 0644u);
  EXPECT_FALSE(stdfs::exists(h.opencode()));
  EXPECT_FALSE(stdfs::exists(h.state_file()));
}

}  // namespace
}  // namespace quorlane::agent
