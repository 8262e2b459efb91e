// Clean-up planning and preview over a home whose three agents an earlier write configured: the
// plan, its token and preview, and the plan carried out by the transaction, which must give the
// user's own documents back with their keys and take this system's members and key out.

#include "manager/agent/plan_cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "manager/agent/journal.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/paths.h"
#include "manager/agent/render.h"
#include "manager/agent/toml.h"
#include "manager/agent/sidecar.h"
#include "signer.h"
#include "test_files.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::file_mode;
using testing::file_text;
using testing::kTestGeneration;
using testing::names_in;
using testing::put_file;
using testing::TempDir;
using testing::test_signer;

// The key the earlier write put into the agents' files.
constexpr std::string_view kKey = "sk-router-9c41e7d2b8a05f36";
// The agents do not share one address: settings.json is given the bare router address, while
// config.toml and the opencode file are given the one ending in /v1.
constexpr std::string_view kRouter = "http://127.0.0.1:19099";
constexpr std::string_view kApi = "http://127.0.0.1:19099/v1";

// The user's own keys, which a clean-up must leave exactly as they are.
constexpr std::string_view kUserClaudeKey = "user-claude-key-4f2a77";
// Each user key is a different text that stands in one file only, so a search for it tells whether
// that file's content was lost or copied elsewhere.
constexpr std::string_view kUserCodexKey = "user-codex-key-81bd03";
constexpr std::string_view kUserAuthKey = "user-auth-token-55c0e1";
constexpr std::string_view kUserOpenCodeKey = "user-opencode-key-0e97aa";

// The saved model choice for all three agents. Three of the claude slots inherit the primary, so
// m-claude is the only model named there.
constexpr std::string_view kConfig =
    R"({"version":1,)"
    R"("claude":{"primary":{"model":"m-claude"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
    R"("codex":{"model":"m-codex","reasoning_effort":"high"},)"
    R"("opencode":{"default_model":"m-open","models":{"m-open":{"name":"Open"}}}})";

// MY_TOKEN sits in the same env object into which the write merges its own members, so a clean-up
// has to remove single members and keep the object.
std::string user_settings() {
  return R"({"env":{"MY_TOKEN":")" + std::string(kUserClaudeKey) +
         R"("},"permissions":{"allow":["Bash"]}})";
}
// The profile has a model of its own, the same name as the root key the write manages. Only the
// root one may be removed.
std::string user_toml() {
  return "approval_policy = \"never\"\n\n[profiles.mine]\napi_key = \"" +
         std::string(kUserCodexKey) + "\"\nmodel = \"theirs\"\n";
}
std::string user_auth() { return R"({"my_token":")" + std::string(kUserAuthKey) + R"("})"; }
// Holds a line comment and a trailing comma, so it has to go through strip_jsonc before object_of
// can decode it.
std::string user_opencode() {
  return "// my providers\n{\"provider\":{\"mine\":{\"options\":{\"apiKey\":\"" +
         std::string(kUserOpenCodeKey) + "\"}}},}\n";
}

// Takes the decoded value without a check, so it is only for texts known to be valid objects.
json::Object object_of(std::string_view text) { return decode_object(text)->as_object(); }

// An error with a code and a message only, for refusals that name no file and no rule.
OperationError err(ErrorCode code, std::string message) {
  return OperationError(code, std::move(message));
}

// A home whose Claude Code, opencode and Codex files hold the user's own keys and what a write of
// this system merged into them, with the signed last-applied state of that write.
struct ManagedHome {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration. It is also destroyed last.
  TempDir tmp;
  stdfs::path home = tmp / "home";
  stdfs::path state_dir = tmp / "state";
  stdfs::path settings = home / ".claude" / "settings.json";
  stdfs::path config_toml = home / ".codex" / "config.toml";
  stdfs::path auth_json = home / ".codex" / "auth.json";
  stdfs::path opencode = home / ".config" / "opencode" / "opencode.jsonc";
  modelconfig::TokenSigner signer = test_signer();
  modelconfig::Config config = *modelconfig::decode_structural(kConfig);
  LastAppliedState state;

  // Builds the home in the order a write would: folders, merged files, one record per agent, then
  // the state file. The files have to be on disk before record() runs, because it computes their
  // MACs from what it reads there.
  ManagedHome() {
    for (const stdfs::path& p : {settings, config_toml, opencode}) {
      stdfs::create_directories(p.parent_path());
    }
    stdfs::create_directories(state_dir);
    // Sets the state folder to 0700 whatever the umask left. The lock test at the end shows that a
    // folder open to the group is refused.
    stdfs::permissions(state_dir, stdfs::perms::owner_all);
    RenderInput input;
    input.config = config;
    input.router_base_url = kRouter;
    input.api_base_url = kApi;
    input.api_key = secret::SecretString(std::string(kKey));
    input.replace_opencode_model = true;

    // Written as 0644, so that a later check can tell that the clean-up narrows this file to 0600,
    // while config.toml, also 0644, keeps its mode.
    put_file(settings, merge_claude(object_of(user_settings()), input, kRouter, kKey, {})->view(),
             0644);
    put_file(config_toml, *merge_codex(user_toml(), *config.codex, kApi, {}, false), 0644);
    const json::Object auth = object_of(user_auth());
    // Given the user's object, the fragment is merged into it. Without that argument, as in the
    // preview test, the file holds this system's members alone.
    put_file(auth_json, render_codex_auth_fragment(kKey, &auth)->view(), 0600);
    // The decoded object carries no comments, so the user's comment is already gone from the file
    // before any clean-up. This is why the tests expect the stripped document back and not the
    // original text.
    put_file(opencode,
             merge_opencode(object_of(*strip_jsonc(user_opencode())), *config.opencode, kApi, kKey,
                            true)
                 ->view(),
             0600);

    const json::Value sections = modelconfig::config_to_value(config);
    // Owned paths name what the write put into a file. Here each managed variable becomes a path
    // below env, so MY_TOKEN is not among them.
    std::vector<std::string> claude_owned;
    for (const std::string& name : claude_owned_env_keys(*config.claude)) {
      claude_owned.push_back("env." + name);
    }
    // Members of auth.json carry the prefix auth. and those of config.toml have none, so one list
    // can serve both files of this agent.
    std::vector<std::string> codex_owned = {"auth.OPENAI_API_KEY", "auth.auth_mode"};
    for (const auto& [key, value] : codex_managed_table(*config.codex, kApi)) {
      // The providers table may hold the user's providers as well, so only this system's entry in
      // it is recorded as owned and not the whole table.
      codex_owned.push_back(key == kCodexProviders ? "model_providers.quorlane" : key);
    }
    record(Agent::claude, *sections.find("claude"), {{"config", settings}}, claude_owned);
    record(Agent::opencode, *sections.find("opencode"), {{"config", opencode}},
           {"model", "provider.quorlane"});
    record(Agent::codex, *sections.find("codex"), {{"config", config_toml}, {"auth", auth_json}},
           codex_owned);
    save_state();
  }

  // The MAC of the file as it is on disk now. After a test rewrites a file, the recorded value no
  // longer matches and the plan reports drift, unless record() is called again.
  std::string mac(const stdfs::path& path) {
    return token_value(read_keyed_revision(signer, path, modelconfig::kAgentFileKind, quorlane::fs::Os::system())->revision);
  }

  // Replaces the agent's whole entry, which also drops any replaced values or router MACs set on
  // it before. It changes only the state in memory; save_state() brings it to disk.
  void record(Agent agent, const JsonValue& section,
              std::vector<std::pair<std::string, stdfs::path>> files,
              std::vector<std::string> owned) {
    LastAppliedAgent entry;
    entry.model_config = section;
    for (const auto& [role, path] : files) entry.files.push_back({role, path.string(), mac(path)});
    // Sorted so that the recorded list can be compared directly with the preview's removed_paths,
    // whatever order the caller used.
    std::ranges::sort(owned);
    entry.owned_paths = std::move(owned);
    state.agents[agent] = std::move(entry);
  }

  // A plan reads the state from disk, so a test that edits state has to call this before planning.
  // It stamps the usual key generation each time, overwriting any other value a test has set.
  void save_state() {
    state.key_generation = std::string(kTestGeneration);
    put_file(state_dir / kSidecarFileName, *sidecar_to_canonical(state), 0600);
  }

  // Reads the disk anew on each call; nothing is kept from an earlier plan.
  std::expected<CleanupPlan, OperationError> plan(Agent agent) {
    return build_cleanup_plan(signer, state_dir, kTestGeneration, agent, {}, quorlane::fs::Os::system());
  }

  // Gives text even on failure, so that tokens can be compared in one line. Two different results
  // may therefore both be errors, and a test that relies on them differing should also check that
  // its first token is not one.
  std::string token(Agent agent) {
    auto built = plan(agent);
    if (!built) return "error: " + built.error().message;
    return cleanup_token_for_plan(signer, *built).value_or("no token");
  }

  // Plans, previews and carries out the clean-up of one agent as the service does.
  CleanupPreview clean(Agent agent) {
    // The steps depend on each other: the state must exist, the plan is built from the disk, the
    // preview describes that plan, and only then are files changed. EXPECT is used because the
    // ASSERT macros cannot stand in a function that returns a value.
    EXPECT_TRUE(ensure_cleanup_state_exists(state_dir, agent));
    auto built = plan(agent);
    EXPECT_TRUE(built) << built.error().debug_string();
    auto preview = cleanup_preview_for_plan(signer, state_dir, *built);
    EXPECT_TRUE(preview) << preview.error().debug_string();
    // Carries out the very plan that was previewed. It is not built again, so a change made in
    // between would meet the plan's recorded revisions.
    auto result = execute_plan(signer, state_dir, kTestGeneration, built->plan, "", std::nullopt, quorlane::fs::Os::system());
    EXPECT_TRUE(result) << result.error().debug_string();
    return std::move(*preview);
  }

  // Every regular file under the temporary directory, with its bytes.
  std::vector<std::pair<std::string, std::string>> all_files() {
    // Covers the home and the state folder alike, so a search through the result also finds a key
    // that leaked into the state file or a backup.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(tmp.path())) {
      if (entry.is_regular_file()) out.emplace_back(entry.path(), file_text(entry.path()));
    }
    return out;
  }
};

// Searches either the backups or all other files, never both: a path counts as a backup if it
// contains .bak- and is taken only when that agrees with the flag.
std::vector<std::string> files_containing(ManagedHome& h, std::string_view needle,
                                          bool backups) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : h.all_files()) {
    const bool is_backup = path.find(".bak-") != std::string::npos;
    if (is_backup == backups && bytes.find(needle) != std::string::npos) out.push_back(path);
  }
  return out;
}

// The part of a token before its first dot is base64url text that anyone can decode without the
// key, so what stands there has to be fit to be shown. Text that does not decode gives an empty
// string.
std::string claims_text(const std::string& token) {
  return base64::decode_url(token.substr(0, token.find('.'))).value_or("");
}

// Cleans the three agents one after the other on one home. The first two clean-ups rewrite the
// state without their entry, and the last one removes the state file, since no entry would be left
// in it.
TEST(CleanupPlan, CleaningEveryAgentGivesTheUsersDocumentsBackAndRemovesTheState) {
  ManagedHome h;
  // Taken after the write and before any clean-up: these are the bytes the backups must hold at
  // the end.
  const std::string settings_before = file_text(h.settings);
  const std::string toml_before = file_text(h.config_toml);
  const std::string auth_before = file_text(h.auth_json);
  const std::string opencode_before = file_text(h.opencode);

  const CleanupPreview claude = h.clean(Agent::claude);
  EXPECT_EQ(claude.state_change->operation, Operation::replace);
  auto after_claude = read_sidecar(h.signer, h.state_dir, kTestGeneration, quorlane::fs::Os::system());
  ASSERT_TRUE(after_claude);
  // Only the cleaned agent's entry may be missing; those of the other two have to come through the
  // rewrite unchanged.
  LastAppliedState expected = h.state;
  expected.agents.erase(Agent::claude);
  EXPECT_EQ(after_claude->state, expected);
  // The state file still exists for the other agents, so here the refusal comes from the missing
  // entry. Once the last agent is cleaned, the missing file gives the same error code.
  EXPECT_EQ(h.plan(Agent::claude).error(),
            err(ErrorCode::AgentNotManaged, "Claude Code is not managed by HalverineRouter"));

  h.clean(Agent::opencode);
  const CleanupPreview codex = h.clean(Agent::codex);
  EXPECT_EQ(codex.state_change->operation, Operation::delete_);
  EXPECT_FALSE(stdfs::exists(h.state_dir / kSidecarFileName));
  EXPECT_EQ(ensure_cleanup_state_exists(h.state_dir, Agent::codex).error(),
            err(ErrorCode::AgentNotManaged, "Codex is not managed by HalverineRouter"));

  // The user's documents come back: JSON in the compact form, TOML with every table of theirs.
  EXPECT_EQ(file_text(h.settings), *marshal_cleanup_json(json::Value(object_of(user_settings()))));
  EXPECT_EQ(file_text(h.auth_json), *marshal_cleanup_json(json::Value(object_of(user_auth()))));
  EXPECT_EQ(file_text(h.opencode),
            *marshal_cleanup_json(json::Value(object_of(*strip_jsonc(user_opencode())))));
  // Compared as decoded tables and not as text, so the layout of the file does not decide the
  // result.
  EXPECT_EQ(decode_toml(file_text(h.config_toml)).value(), decode_toml(user_toml()).value());
  for (std::string_view key : {kUserClaudeKey, kUserCodexKey, kUserAuthKey, kUserOpenCodeKey}) {
    // Exactly one file apart from the backups: none would mean the user's key was lost, two that
    // it was copied somewhere, for instance into the state.
    EXPECT_EQ(files_containing(h, key, false).size(), 1u) << key;
  }
  // This system's key is left only in the private backups beside the files it was in.
  EXPECT_TRUE(files_containing(h, kKey, false).empty());
  // Three backups, of settings.json, auth.json and the opencode file. The write put no key into
  // config.toml, so its backup does not count.
  EXPECT_EQ(files_containing(h, kKey, true).size(), 3u);
  const std::pair<stdfs::path, std::string> before[] = {{h.settings, settings_before},
                                                        {h.config_toml, toml_before},
                                                        {h.auth_json, auth_before},
                                                        {h.opencode, opencode_before}};
  for (const auto& [path, bytes] : before) {
    std::vector<std::string> backups;
    for (const std::string& name : names_in(path.parent_path())) {
      // The full file name is part of the prefix, because config.toml and auth.json share a folder
      // and their backups must not be mixed up.
      if (name.starts_with(path.filename().string() + ".bak-")) backups.push_back(name);
    }
    ASSERT_EQ(backups.size(), 1u) << path;
    EXPECT_EQ(file_text(path.parent_path() / backups[0]), bytes);
    // A backup is 0600 even where the file it copies was 0644, as settings.json and config.toml
    // were.
    EXPECT_EQ(file_mode(path.parent_path() / backups[0]), 0600u);
  }
  // A file that holds no key keeps its mode; the others are the owner's only.
  EXPECT_EQ(file_mode(h.config_toml), 0644u);
  EXPECT_EQ(file_mode(h.settings), 0600u);
  EXPECT_FALSE(journal_present(h.state_dir));
}

// A state an earlier build wrote may record values that select this system's provider as the
// user's (a write after the state was lost took them for the user's). The clean-up gives back the
// user's real values but never those: no model is left naming a provider the clean-up removes.
TEST(CleanupPlan, NoValueSelectingThisSystemsProviderComesBack) {
  ManagedHome h;
  // Adds a record of the value the user had before the write. Both values are JSON text, hence the
  // inner quotes. The MAC covers the file, the owned path and the value written, so the record
  // belongs to just that value in that file; the third value must be what the constructor really
  // wrote.
  const auto replaced = [&](Agent agent, const stdfs::path& path, std::string owned,
                            std::string user, std::string written) {
    h.state.agents.at(agent).replaced[owned] = ReplacedValue{
        secret::SecretString(std::move(user)),
        *replaced_value_mac(h.signer, path.string(), owned, written)};
  };
  // Of the three records only the second holds a real choice of the user. The first names this
  // system's provider and the third a model of that provider, so neither may return.
  replaced(Agent::codex, h.config_toml, "model_provider", R"("quorlane")", R"("quorlane")");
  replaced(Agent::codex, h.config_toml, "model", R"("theirs-root")", R"("m-codex")");
  replaced(Agent::opencode, h.opencode, "model", R"("quorlane/earlier")", R"("quorlane/m-open")");
  h.save_state();

  h.clean(Agent::codex);
  h.clean(Agent::opencode);
  const TomlTable codex = decode_toml(file_text(h.config_toml)).value();
  // The key is gone altogether. Putting the recorded value back would leave the file selecting a
  // provider whose table the clean-up has removed.
  EXPECT_EQ(toml_find(codex, "model_provider"), nullptr);
  ASSERT_NE(toml_find(codex, "model"), nullptr);
  EXPECT_EQ(*toml_find(codex, "model")->string(), "theirs-root");
  // The user's document had no model member, so an exact match also proves that quorlane/earlier
  // was not put back.
  EXPECT_EQ(file_text(h.opencode),
            *marshal_cleanup_json(json::Value(object_of(*strip_jsonc(user_opencode())))));
}

// A state an earlier build wrote may record this system's router address as the user's value,
// spelled otherwise by the user before that write: it never comes back, however spelled, beside
// the user's token; a gateway of the user's does.
TEST(CleanupPlan, NoRouterAddressOfThisSystemsComesBackHoweverSpelled) {
  const std::string owned(kClaudeBaseUrlPath);
  // The flag tells whether the value comes back. The first four spell one and the same address: a
  // trailing slash, an upper case scheme, and port 0019099, which is 19099 again. Port 19100
  // differs by one and is therefore the user's.
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:19099", false},
      {"http://127.0.0.1:19099/", false},
      {"HTTP://127.0.0.1:19099", false},
      {"http://127.0.0.1:0019099//", false},
      {"https://gateway.example", true},
      {"http://127.0.0.1:19100", true},  // not an address of this system's
  };
  for (const auto& [value, back] : cases) {
    SCOPED_TRACE(value);
    // A new home for each spelling, since the clean-up below uses up the entry.
    ManagedHome h;
    LastAppliedAgent& claude = h.state.agents.at(Agent::claude);
    const std::string router = "\"" + std::string(kRouter) + "\"";
    // The entry lists MACs of router addresses and not the addresses themselves. Like the recorded
    // value below, the address goes in as JSON text with its quotes.
    claude.routers = {*router_mac(h.signer, Agent::claude, router)};
    claude.replaced[owned] =
        ReplacedValue{secret::SecretString("\"" + std::string(value) + "\""),
                      *replaced_value_mac(h.signer, h.settings.string(), owned, router)};
    h.save_state();
    h.clean(Agent::claude);
    auto settings = decode_object(file_text(h.settings));
    ASSERT_TRUE(settings);
    // The env object is sure to be there, because the user's MY_TOKEN keeps it from becoming
    // empty.
    const json::Value* base = settings->find("env")->find(kClaudeBaseUrl);
    if (back) {
      ASSERT_NE(base, nullptr);
      EXPECT_EQ(base->as_string(), value);
    } else {
      EXPECT_EQ(base, nullptr);
    }
  }
}

// Looks at the plan of the agent with two files, where their order and their differences show:
// config.toml first, then auth.json, and the state file last.
TEST(CleanupPlan, PlanCarriesTheFilesTheStateAndPlaceholders) {
  ManagedHome h;
  auto built = h.plan(Agent::codex);
  ASSERT_TRUE(built) << built.error().debug_string();
  const WritePlan& plan = built->plan;
  EXPECT_EQ(plan.agents, std::vector<Agent>{Agent::codex});
  EXPECT_EQ(plan.agent_plans, (std::vector<AgentPlan>{{ConfigMode::merge, Agent::codex}}));
  EXPECT_EQ(plan.model_config, "{}");
  EXPECT_EQ(plan.input.api_key.view(), kRedactedApiKey);
  // Taken from the section saved in the state, so it equals the configuration of the earlier
  // write.
  EXPECT_EQ(plan.input.config.codex, h.config.codex);
  EXPECT_TRUE(plan.input.router_base_url.empty());
  EXPECT_EQ(plan.catalog.deployment_id, "cleanup");
  EXPECT_EQ(plan.catalog.agents, std::vector<Agent>{Agent::codex});
  EXPECT_TRUE(plan.drifted_agents.empty());
  EXPECT_TRUE(plan.revision_guards.empty());

  ASSERT_EQ(plan.files.size(), 3u);
  const PlannedFile& toml = plan.files[0];
  EXPECT_EQ(toml.target_path, h.config_toml.string());
  EXPECT_EQ(toml.backup_source, h.config_toml.string());
  EXPECT_EQ(toml.format, Format::toml);
  EXPECT_EQ(toml.operation, Operation::replace);
  // The two files differ here: auth.json is sensitive and config.toml is not, and the latter keeps
  // its mode 0644. A backup is needed all the same.
  EXPECT_FALSE(toml.sensitive);
  EXPECT_TRUE(toml.backup_required);
  EXPECT_EQ(toml.backup_content.view(), file_text(h.config_toml));
  EXPECT_EQ(toml.target_mode, 0644u);
  const PlannedFile& auth = plan.files[1];
  EXPECT_EQ(auth.operation, Operation::replace);
  EXPECT_TRUE(auth.sensitive);
  // Keyed by file. Paths recorded for auth.json keep their auth. prefix here, just as they stand
  // in the state.
  EXPECT_EQ(built->removed_by_path.at(h.auth_json.string()),
            (std::vector<std::string>{"auth.OPENAI_API_KEY", "auth.auth_mode"}));
  const PlannedFile& state = plan.files[2];
  // The state file travels in the same list as the agent's files but has its own scope and no
  // agent.
  EXPECT_EQ(state.scope, JournalScope::manager_state);
  EXPECT_EQ(state.role, "state");
  EXPECT_FALSE(state.agent);
  EXPECT_EQ(state.target_path, (h.state_dir / kSidecarFileName).string());
  // The revision and the backup bytes must come from the same reading of the state the plan was
  // made from, so that a later change to the state can be noticed.
  EXPECT_EQ(state.source_revision, plan.state_revision);
  EXPECT_EQ(state.backup_content.view(), plan.state_content.view());
  LastAppliedState remaining = h.state;
  remaining.agents.erase(Agent::codex);
  // previous_state is the state with this agent already taken out, and its canonical form is
  // exactly what the planned file will write.
  EXPECT_EQ(plan.previous_state, remaining);
  ASSERT_TRUE(state.render);
  EXPECT_EQ(std::get<render_kind::Raw>(*state.render).bytes.view(),
            *sidecar_to_canonical(remaining));
  EXPECT_EQ(built->state_operation, Operation::replace);

  // Two entries for three planned files: the state is not listed here but is represented by
  // state_operation.
  ASSERT_EQ(built->cleanup_files.size(), 2u);
  EXPECT_EQ(built->cleanup_files[1], cleanup_revision_file(auth, {"auth.OPENAI_API_KEY",
                                                                  "auth.auth_mode"}));
  EXPECT_EQ(built->cleanup_files[0].operation, "replace");
  EXPECT_EQ(built->cleanup_files[0].source_revision, toml.source_revision);
}

// Covers the case where one file is deleted while the other is rewritten, and compares the preview
// with the plan it was made from.
TEST(CleanupPlan, PreviewShowsFilesRemovedPathsAndBothStateEntries) {
  ManagedHome h;
  // An auth.json holding only what this system wrote goes as a whole.
  put_file(h.auth_json, render_codex_auth_fragment(kKey)->view(), 0600);
  // Recorded again because auth.json has new bytes: with the old MAC the plan would report drift,
  // which is ruled out below. The owned paths are passed by value and so are copied before the
  // entry they come from is replaced.
  h.record(Agent::codex, *modelconfig::config_to_value(h.config).find("codex"),
           {{"config", h.config_toml}, {"auth", h.auth_json}}, h.state.agents[Agent::codex].owned_paths);
  h.save_state();
  auto built = h.plan(Agent::codex);
  ASSERT_TRUE(built) << built.error().debug_string();
  auto preview = cleanup_preview_for_plan(h.signer, h.state_dir, *built);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->agent, Agent::codex);
  EXPECT_FALSE(preview->managed_config_drift);
  EXPECT_EQ(preview->revision_token, *cleanup_token_for_plan(h.signer, *built));
  // The paths removed from both files together make up the whole recorded list.
  EXPECT_EQ(preview->removed_paths, h.state.agents[Agent::codex].owned_paths);

  ASSERT_EQ(preview->files.size(), 2u);
  const FilePreview& auth = preview->files[1];
  EXPECT_EQ(auth.path, h.auth_json.string());
  EXPECT_EQ(auth.role, "auth");
  EXPECT_EQ(auth.operation, Operation::delete_);
  EXPECT_EQ(auth.operations, std::vector<Operation>{Operation::delete_});
  EXPECT_EQ(auth.format, Format::json);
  // A planned file without a render is a deletion; there are no bytes to write.
  EXPECT_FALSE(built->plan.files[1].render);
  for (const FilePreview& file : preview->files) {
    EXPECT_TRUE(file.backup_required);
    EXPECT_TRUE(file.backup_sensitive);
    EXPECT_TRUE(file.warning.empty());
    EXPECT_TRUE(file.backup_warning.empty());
    EXPECT_TRUE(file.source_path.empty());
    // The angle brackets are literal text: the pattern only shows the form of the name, as the
    // real backup is made when the plan runs.
    EXPECT_EQ(file.backup_pattern, file.path + ".bak-<timestamp>-<random>");
  }
  const std::string state_path = (h.state_dir / kSidecarFileName).string();
  ASSERT_TRUE(preview->state_change && preview->state_backup);
  // Sets only the fields that should differ from the defaults. As the whole structs are compared,
  // a field that is filled unexpectedly fails the test too.
  FilePreview change;
  change.role = "state";
  change.path = state_path;
  change.operations = {Operation::replace};
  change.backup_pattern = state_path + ".bak-<timestamp>-<random>";
  change.backup_required = true;
  change.operation = Operation::replace;
  EXPECT_EQ(*preview->state_change, change);
  // The state appears twice in the preview, once for its change and once for its backup. The two
  // differ only in their operation.
  change.operations = {Operation::backup};
  change.operation = Operation::backup;
  EXPECT_EQ(*preview->state_backup, change);

  // opencode's commented file keeps its format; its rewrite is compact JSON.
  auto open = h.plan(Agent::opencode);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->plan.files[0].format, Format::jsonc);
  EXPECT_EQ(std::get<render_kind::Raw>(*open->plan.files[0].render).bytes.view(),
            *marshal_cleanup_json(json::Value(object_of(*strip_jsonc(user_opencode())))));
  EXPECT_EQ(cleanup_preview_for_plan(h.signer, h.state_dir, *open)->removed_paths,
            (std::vector<std::string>{"model", "provider.quorlane"}));
}

// Gathers what a user gets to see and searches it for all five keys, for each agent in turn; the
// error path follows with a file that cannot be used.
TEST(CleanupPlan, NoPreviewTokenOrErrorCarriesAKeyOrTheFilesContent) {
  ManagedHome h;
  for (Agent agent : kAgents) {
    auto built = h.plan(agent);
    ASSERT_TRUE(built);
    auto preview = cleanup_preview_for_plan(h.signer, h.state_dir, *built);
    ASSERT_TRUE(preview);
    std::string shown = claims_text(preview->revision_token);
    for (const FilePreview& f : preview->files) shown += f.path + f.backup_pattern + f.role;
    for (const std::string& path : preview->removed_paths) shown += path;
    // Proves that the token was really decoded. Otherwise claims_text would give an empty string
    // and the searches for the keys below would pass without having looked at anything.
    EXPECT_NE(shown.find("removed_paths"), std::string::npos);
    for (std::string_view key :
         {kKey, kUserClaudeKey, kUserCodexKey, kUserAuthKey, kUserOpenCodeKey}) {
      EXPECT_EQ(shown.find(key), std::string::npos) << agent_id(agent) << " " << key;
    }
  }
  // Valid JSON but an array, with the user's key inside it: an error that quoted the content would
  // give the key away.
  put_file(h.settings, R"(["not an object", ")" + std::string(kUserClaudeKey) + "\"]", 0600);
  const auto failed = h.plan(Agent::claude);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug_string().find(kUserClaudeKey), std::string::npos);
  // The error names the file, never what it holds.
  EXPECT_EQ(failed.error().path, h.settings.string());
  EXPECT_EQ(failed.error().rule, "valid_agent_file");
}

TEST(CleanupPlan, DriftAndFilesLeftWithoutOwnedMembers) {
  // The two counts differ on purpose of the plan: planned_agent_files counts what will be changed,
  // token_files what the token speaks for. A file the user deleted is 0 and 1, as nothing is left
  // to change but its absence is still recorded.
  struct Case {
    const char* name;
    std::function<void(ManagedHome&)> change;
    bool drift;
    std::size_t planned_agent_files;  // Claude Code's settings.json planned or not
    std::size_t token_files;
  };
  const Case cases[] = {
      {"unchanged", [](ManagedHome&) {}, false, 1, 1},
      {"edited but still owned",
       [](ManagedHome& h) {
         // Cuts the opening brace off the current text and puts a new one with a theme member
         // before it. The result is still valid JSON with the owned members in place, only its
         // bytes no longer match the record.
         put_file(h.settings, "{\"theme\":\"dark\"," + file_text(h.settings).substr(1), 0600);
       },
       true, 1, 1},
      {"owned members removed by the user",
       [](ManagedHome& h) { put_file(h.settings, user_settings(), 0600); }, true, 0, 0},
      {"deleted by the user", [](ManagedHome& h) { stdfs::remove(h.settings); }, true, 0, 1},
      {"its directory deleted too",
       [](ManagedHome& h) { stdfs::remove_all(h.settings.parent_path()); }, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedHome h;
    c.change(h);
    auto built = h.plan(Agent::claude);
    ASSERT_TRUE(built) << built.error().debug_string();
    EXPECT_EQ(!built->plan.drifted_agents.empty(), c.drift);
    // One more than the agent's files, because the state entry has to be removed even when no
    // agent file needs a change. With settings.json deleted that makes 0 + 1 = 1.
    EXPECT_EQ(built->plan.files.size(), c.planned_agent_files + 1);  // the state file last
    EXPECT_EQ(built->cleanup_files.size(), c.token_files);
    EXPECT_EQ(built->removed_by_path.size(), c.planned_agent_files);
    auto preview = cleanup_preview_for_plan(h.signer, h.state_dir, *built);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->managed_config_drift, c.drift);
    EXPECT_EQ(preview->files.size(), c.planned_agent_files);
    // Reads the claims back out of the token, so the checks below show that it carries the same
    // drift, files and state operation as the plan and not merely that a token exists.
    auto claims = modelconfig::verify_cleanup_revision(h.signer, preview->revision_token);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->managed_config_drift, c.drift);
    EXPECT_EQ(claims->files, built->cleanup_files);
    EXPECT_EQ(claims->state_operation, "replace");
  }
}

// A missing file leaves nothing to edit, yet the plan has to notice if it returns before the plan
// runs. Follows that file through the plan, a refused run, and a successful one.
TEST(CleanupPlan, AFileDeletedByTheUserIsGuardedAgainstReappearing) {
  ManagedHome h;
  stdfs::remove(h.settings);
  auto built = h.plan(Agent::claude);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->cleanup_files.size(), 1u);
  const modelconfig::CleanupRevisionFile& entry = built->cleanup_files[0];
  // The entry says delete although there is nothing to delete: it has no backup, no removed paths
  // and the default revision, which stands for a file that is not there.
  EXPECT_EQ(entry.operation, "delete");
  EXPECT_FALSE(entry.backup_required);
  EXPECT_TRUE(entry.backup_source.empty());
  EXPECT_TRUE(entry.removed_paths.empty());
  EXPECT_EQ(entry.source_revision, FileRevision{});
  EXPECT_EQ(entry.source_path, h.settings.string());
  // The file is not among the planned ones, so this guard is what makes the transaction check it:
  // the revision must still be that of a missing file.
  EXPECT_EQ(built->plan.revision_guards,
            (std::vector<PlannedRevisionGuard>{{h.settings.string(), {}, JournalScope::agent}}));

  // A file that appears before the clean-up runs stops it, and nothing changes.
  const std::string token_before = h.token(Agent::claude);
  put_file(h.settings, user_settings(), 0600);
  // A preview made now gets another token, so one shown earlier no longer matches the disk.
  EXPECT_NE(h.token(Agent::claude), token_before);
  const std::string state_before = file_text(h.state_dir / kSidecarFileName);
  // Runs the plan built while the file was missing. Building it again here would take the new file
  // into account and the conflict would not arise.
  auto result = execute_plan(h.signer, h.state_dir, kTestGeneration, built->plan, "",
                             std::nullopt, quorlane::fs::Os::system());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::PreviewStale);
  EXPECT_EQ(file_text(h.state_dir / kSidecarFileName), state_before);
  EXPECT_EQ(file_text(h.settings), user_settings());
  // Nothing but the state file is in the folder: the refused run has left neither a journal nor a
  // backup behind.
  EXPECT_EQ(names_in(h.state_dir), std::vector<std::string>{std::string(kSidecarFileName)});

  // Gone again, the clean-up only drops the entry.
  stdfs::remove(h.settings);
  h.clean(Agent::claude);
  EXPECT_FALSE(stdfs::exists(h.settings));
  // No backup either, as there was no content to save.
  EXPECT_EQ(names_in(h.settings.parent_path()), std::vector<std::string>{});
  EXPECT_FALSE(read_sidecar(h.signer, h.state_dir, kTestGeneration, quorlane::fs::Os::system())->state.agents.contains(
      Agent::claude));
}

// Changes one thing at a time and compares each token with the one just before it, so each
// difference comes from that single change.
TEST(CleanupPlan, TheTokenFollowsEveryChangeThatReachesThePlan) {
  ManagedHome h;
  const std::string first = h.token(Agent::codex);
  EXPECT_EQ(h.token(Agent::codex), first);  // the same disk gives the same token
  // token() turns a failure into text, so this makes sure that the comparison above was not
  // between two equal errors.
  EXPECT_EQ(first.find("error"), std::string::npos);

  // Another agent's entry leaving changes the state file's revision and bytes.
  h.state.agents.erase(Agent::claude);
  h.save_state();
  const std::string second = h.token(Agent::codex);
  EXPECT_NE(second, first);
  // A recorded file's bytes.
  put_file(h.config_toml, file_text(h.config_toml) + "\n# note\n", 0644);
  const std::string third = h.token(Agent::codex);
  EXPECT_NE(third, second);
  // Its mode alone.
  stdfs::permissions(h.config_toml, stdfs::perms::owner_read | stdfs::perms::owner_write);
  // Only the mode changed, from 0644 to 0600, with the same bytes, so the token has to cover the
  // mode as well.
  EXPECT_NE(h.token(Agent::codex), third);
  // The last agent: the state file goes.
  h.state.agents.erase(Agent::opencode);
  h.save_state();
  auto only = h.plan(Agent::codex);
  ASSERT_TRUE(only);
  // With the other two entries gone this agent is the last one, and the operation on the state
  // file turns from replace into delete, in the plan as in the token's claims.
  EXPECT_EQ(only->state_operation, Operation::delete_);
  EXPECT_FALSE(only->plan.files.back().render);
  EXPECT_EQ(only->plan.files.back().operation, Operation::delete_);
  EXPECT_TRUE(only->plan.previous_state.agents.empty());
  EXPECT_EQ(modelconfig::verify_cleanup_revision(h.signer, *cleanup_token_for_plan(h.signer, *only))
                ->state_operation,
            "delete");
  // A token of one key does not verify under another.
  EXPECT_FALSE(modelconfig::verify_cleanup_revision(test_signer('z'), first));
}

// A refusal about one of the recorded files keeps its words and names that file with the rule
// it breaks: content the clean-up cannot use (mending the file or moving it aside gets past), or
// a file or folder it cannot change. Refusals about the state name no agent file.
TEST(CleanupPlan, RefusesUnsafeUnreadableAndUnwritableFilesNamingThem) {
  // Every case gets a new temporary home, so the path to expect is not known when the table is
  // built. A pointer to a ManagedHome member is kept instead and turned into a path in the loop.
  struct Case {
    const char* name;
    Agent agent;
    std::function<void(ManagedHome&)> change;
    OperationError expected;
    stdfs::path ManagedHome::* file = nullptr;  // the file named, with `expected`'s rule
  };
  const std::string valid = "valid_agent_file";
  const std::string writable = "writable_agent_file";
  // Ordered by what is wrong: the kind of file at the path, the rights on its folder, its content,
  // and last the state. An empty settings.json is refused as not an object and is not taken for an
  // empty one.
  const Case cases[] = {
      // A link where the written file was, to a file the record cannot tell from one of the
      // user's (it is not as the write left it).
      {"linked", Agent::claude,
       [](ManagedHome& h) {
         put_file(h.home / "elsewhere.json", R"({"env":{"ANTHROPIC_MODEL":"users-model"}})", 0644);
         stdfs::remove(h.settings);
         stdfs::create_symlink(h.home / "elsewhere.json", h.settings);
       },
       {ErrorCode::ConfigInvalid, "Claude Code managed configuration path is unsafe", "", valid},
       &ManagedHome::settings},
      {"a directory", Agent::opencode,
       [](ManagedHome& h) {
         stdfs::remove(h.opencode);
         // A directory under the file's own name, so the path exists but is not a regular file.
         stdfs::create_directory(h.opencode);
       },
       {ErrorCode::ConfigInvalid, "opencode managed configuration path is unsafe", "", valid},
       &ManagedHome::opencode},
      {"directory not writable", Agent::codex,
       [](ManagedHome& h) {
         // The file can still be read, but without write permission on the folder no entry in it
         // can be created, replaced or removed.
         stdfs::permissions(h.config_toml.parent_path(),
                            stdfs::perms::owner_read | stdfs::perms::owner_exec);
       },
       {ErrorCode::ConfigNotWritable, "Codex managed configuration is not writable", "", writable},
       &ManagedHome::config_toml},
      {"settings not an object", Agent::claude,
       [](ManagedHome& h) { put_file(h.settings, "[1]", 0600); },
       {ErrorCode::ConfigInvalid, "Claude Code configuration is not a JSON object", "", valid},
       &ManagedHome::settings},
      {"settings empty", Agent::claude, [](ManagedHome& h) { put_file(h.settings, "", 0600); },
       {ErrorCode::ConfigInvalid, "Claude Code configuration is not a JSON object", "", valid},
       &ManagedHome::settings},
      {"env not an object", Agent::claude,
       [](ManagedHome& h) { put_file(h.settings, R"({"env":"mine"})", 0600); },
       {ErrorCode::ConfigInvalid, "Claude Code env setting is not an object", "", valid},
       &ManagedHome::settings},
      {"auth not an object", Agent::codex,
       [](ManagedHome& h) { put_file(h.auth_json, "{", 0600); },
       {ErrorCode::ConfigInvalid, "Codex auth configuration is not a JSON object", "", valid},
       &ManagedHome::auth_json},
      {"open block comment", Agent::opencode,
       [](ManagedHome& h) { put_file(h.opencode, "{} /* never closed", 0600); },
       {ErrorCode::ConfigInvalid, "opencode configuration is invalid JSONC", "", valid},
       &ManagedHome::opencode},
      {"opencode not an object", Agent::opencode,
       [](ManagedHome& h) { put_file(h.opencode, "// x\n\"text\"", 0600); },
       {ErrorCode::ConfigInvalid, "opencode configuration is not a JSON object", "", valid},
       &ManagedHome::opencode},
      {"opencode provider not an object", Agent::opencode,
       [](ManagedHome& h) { put_file(h.opencode, R"({"provider":["mine"]})", 0600); },
       {ErrorCode::ConfigInvalid, "opencode provider field is not an object", "", valid},
       &ManagedHome::opencode},
      {"codex config not TOML", Agent::codex,
       [](ManagedHome& h) { put_file(h.config_toml, "[a\n", 0600); },
       {ErrorCode::ConfigInvalid, "Codex configuration is invalid TOML", "", valid},
       &ManagedHome::config_toml},
      {"codex providers not a table", Agent::codex,
       [](ManagedHome& h) { put_file(h.config_toml, "model_providers = 1\n", 0600); },
       {ErrorCode::ConfigInvalid, "Codex model providers setting is not a table", "", valid},
       &ManagedHome::config_toml},
      {"saved section invalid", Agent::codex,
       [](ManagedHome& h) {
         // A number where the model's name belongs. The state file itself can be read, but the
         // section saved in it does not decode, so the refusal is about the state and names no
         // agent file.
         h.state.agents[Agent::codex].model_config = json::Value(json::Object{{"model", 5}});
         h.save_state();
       },
       err(ErrorCode::ModelStateInvalid, "saved Agent model state is invalid")},
      {"no entry", Agent::claude,
       [](ManagedHome& h) {
         // The state file stays, with the other two agents in it; the next case removes the file
         // itself and gets the same kind of refusal.
         h.state.agents.erase(Agent::claude);
         h.save_state();
       },
       err(ErrorCode::AgentNotManaged, "Claude Code is not managed by HalverineRouter")},
      {"no state file", Agent::opencode,
       [](ManagedHome& h) { stdfs::remove(h.state_dir / kSidecarFileName); },
       err(ErrorCode::AgentNotManaged, "opencode is not managed by HalverineRouter")},
      {"state of another key", Agent::claude,
       [](ManagedHome& h) {
         // Written to disk by hand, because save_state() would put the usual generation back.
         h.state.key_generation = "fedcba9876543210fedcba9876543210";
         put_file(h.state_dir / kSidecarFileName, *sidecar_to_canonical(h.state), 0600);
       },
       OperationError(ErrorCode::ModelStateInvalid, "Agent model state is invalid",
                      "$STATE", "valid_model_state")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedHome h;
    c.change(h);
    // Taken after the change, so that it shows only what planning itself does to the files.
    const auto before = h.all_files();
    const auto built = h.plan(c.agent);
    ASSERT_FALSE(built);
    OperationError expected = c.expected;
    // A mark for the state file's path, which, like the agent files' paths, is known only once the
    // home exists.
    if (expected.path == "$STATE") expected.path = (h.state_dir / kSidecarFileName).string();
    if (c.file != nullptr) expected.path = (h.*c.file).string();
    EXPECT_EQ(built.error(), expected);
    EXPECT_EQ(h.all_files(), before);  // planning only reads
    // Gives the owner full rights back after the case that took them away, so that the folder's
    // content can be deleted again. For the other cases it does no harm.
    stdfs::permissions(h.config_toml.parent_path(), stdfs::perms::owner_all);
  }
}

// Links that form a loop on the way to a recorded file (its folder, two folders leading to each
// other, or the file itself) leave it out of reach, which making anything writable would not
// mend: the refusal names the file and says that its path cannot be followed, for every agent.
TEST(CleanupPlan, LinksLoopingOnTheWayToARecordedFileNameIt) {
  // One recorded file for each agent; for the agent with two files it is config.toml.
  const std::pair<Agent, stdfs::path ManagedHome::*> files[] = {
      {Agent::claude, &ManagedHome::settings},
      {Agent::opencode, &ManagedHome::opencode},
      {Agent::codex, &ManagedHome::config_toml},
  };
  // Every form of loop meets every agent, each time in a new home, as making the loop spoils the
  // one it is made in.
  for (const testing::LinkLoop& loop : testing::kLinkLoops) {
    for (const auto& [agent, file] : files) {
      SCOPED_TRACE(std::string(loop.name) + " " + std::string(agent_id(agent)));
      ManagedHome h;
      loop.make(h.*file);
      const auto built = h.plan(agent);
      ASSERT_FALSE(built);
      // The code is ConfigInvalid and not ConfigNotWritable, with a rule of its own, so a caller
      // can tell this from a problem with permissions.
      EXPECT_EQ(built.error(),
                OperationError(ErrorCode::ConfigInvalid,
                               "Agent configuration path cannot be followed: its links form a loop",
                               (h.*file).string(), "followable_agent_path"))
          << built.error().debug_string();
    }
  }
}

TEST(CleanupPlan, AReadOnlyFileIsNotWritable) {
  // Root passes the permission checks, so the refusal expected below would not come.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  ManagedHome h;
  // Only the file is read-only here. Its folder can be written, so a new file could still be
  // renamed over it; the plan refuses nevertheless.
  stdfs::permissions(h.settings, stdfs::perms::owner_read);
  EXPECT_EQ(h.plan(Agent::claude).error(),
            OperationError(ErrorCode::ConfigNotWritable,
                           "Claude Code managed configuration is not writable", h.settings.string(),
                           "writable_agent_file"));
}

// Tells three results apart: nothing there, something there that cannot be reached, and a file
// that exists.
TEST(CleanupState, ExistenceCheckNamesTheAgent) {
  TempDir tmp;
  EXPECT_EQ(ensure_cleanup_state_exists(tmp / "missing", Agent::codex).error(),
            err(ErrorCode::AgentNotManaged, "Codex is not managed by HalverineRouter"));
  put_file(tmp / "plain", "", 0600);  // the directory is a file: nothing is there either
  EXPECT_EQ(ensure_cleanup_state_exists(tmp / "plain", Agent::claude).error().code,
            ErrorCode::AgentNotManaged);
  // Following the link fails with a loop and not with a missing file. Taking this for an agent
  // that is not managed would hide a damaged state, so the error names the file.
  stdfs::create_symlink(kSidecarFileName, tmp / kSidecarFileName);  // a link to itself
  EXPECT_EQ(ensure_cleanup_state_exists(tmp.path(), Agent::claude).error(),
            OperationError(ErrorCode::ModelStateInvalid, "Agent model state cannot be read",
                           (tmp / kSidecarFileName).string(), "valid_model_state"));
  stdfs::remove(tmp / kSidecarFileName);
  // The check is about existence alone: content that is no state and a mode open to others both
  // pass. Reading and verifying the state is left to the later steps.
  put_file(tmp / kSidecarFileName, "whatever it holds", 0644);
  EXPECT_TRUE(ensure_cleanup_state_exists(tmp.path(), Agent::opencode));
}

TEST(CleanupState, PreviewLockCreatesNothingAndReportsBusy) {
  TempDir tmp;
  const stdfs::path dir = tmp / "state";
  // The folder does not exist yet. The preview's lock refuses and leaves it so, since a preview
  // may not change the disk.
  EXPECT_EQ(acquire_cleanup_preview_lock(dir, std::nullopt, quorlane::fs::Os::system()).error(),
            err(ErrorCode::ModelStateInvalid, "Agent cleanup coordination state is invalid"));
  EXPECT_FALSE(stdfs::exists(dir));

  // Unlike the preview's lock, the transaction's lock succeeds from the same start, with no state
  // folder there. Both meet on the same folder, so holding this one keeps the preview out, even
  // within one process.
  auto held = acquire_transaction_lock(dir, std::nullopt, quorlane::fs::Os::system());
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  // The second argument is a point in time and not a duration: the attempt may wait until 100
  // milliseconds after start and then gives up as busy.
  const auto busy = acquire_cleanup_preview_lock(dir, start + std::chrono::milliseconds(100), quorlane::fs::Os::system());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, ErrorCode::AgentOperationBusy);
  held->release();
  // The same call succeeds once the holder has let go, so the refusal before was due to the lock
  // and not to the folder.
  EXPECT_TRUE(acquire_cleanup_preview_lock(dir, std::nullopt, quorlane::fs::Os::system()));

  // Gives the group read and search rights, 0750 in all. The folder now exists and nobody holds
  // the lock that was released, so the mode is the reason for the refusal.
  stdfs::permissions(dir, stdfs::perms::owner_all | stdfs::perms::group_read |
                              stdfs::perms::group_exec);
  EXPECT_EQ(acquire_cleanup_preview_lock(dir, std::nullopt, quorlane::fs::Os::system()).error(),
            err(ErrorCode::ModelStateInvalid, "Agent cleanup coordination state is invalid"));
  EXPECT_EQ(file_mode(dir), 0750u);  // nothing repaired
}

}  // namespace
}  // namespace quorlane::agent
