/*
 * Runs the detector over small home folders built for each test and compares the record it returns
 * for each agent with the one expected. Table-driven tests hand a setup function and an
 * expectation to one shared checker, which builds a fresh home, detects and compares; the other
 * tests call the detector themselves to look at paths, environment variables, refusals, provider
 * switches and permissions. Fixtures are turned into near misses by replacing one piece of text,
 * so a row differs from a managed file in just the point it names. Tests that change the process's
 * working directory or environment put back what later tests could depend on, and the permission
 * test does its detection in a child that may run as another user.
 */
#include "manager/agent/detect.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_environment.h"
#include "manager/agent/reads.h"
#include "manager/agent/recovery.h"
#include "support/child_process.h"
#include "test_files.h"

namespace quorlane::agent {
namespace {

namespace fs = std::filesystem;
using R = RecoveryReason;
using quorlane::testing::FakeEnvironment;
using quorlane::testing::fixture;
using quorlane::testing::TempDir;
using quorlane::testing::write_file;

// The text with its first occurrence of `from` replaced.
std::string edit(std::string text, std::string_view from, std::string_view to) {
  // Only the first occurrence is replaced, so `from` has to be specific enough to hit the intended
  // place. The longer patterns in the tables, such as the one with `19099"` and its closing quote,
  // exist for that.
  const auto at = text.find(from);
  // A fixture that no longer holds the text must stop the test. Rows such as "empty model key"
  // expect the same result as the unedited file, so an edit that silently did nothing would let
  // them pass without testing anything.
  if (at == std::string::npos) throw std::runtime_error("fixture lacks " + std::string(from));
  return text.replace(at, from.size(), to);
}

// Returns a reference into `states`, so the vector has to outlive the result; callers keep the
// detection's result in a local for this reason. A missing agent throws instead of returning a
// default record, which could match an expectation by accident.
const State& state_of(const std::vector<State>& states, Agent agent) {
  for (const auto& s : states) {
    if (s.agent == agent) return s;
  }
  throw std::runtime_error("no record");
}

// The defaults describe a file that exists, can be read and is simply not ours: no flag raised and
// no reasons. A row that expects `{}` therefore still checks every one of these fields, and a row
// names only what differs.
struct Expect {
  bool exists = true;
  bool configured = false;
  bool invalid = false;
  bool migratable = false;
  bool eligible = false;
  std::vector<R> config_reasons = {};
  std::vector<R> auth_reasons = {};
};

// One row of a table. `setup` receives an empty home and creates whatever the row needs in it; it
// runs once, inside `check`, while the test's fixture strings are still alive, so a setup may
// capture them by reference.
struct Scenario {
  const char* name;
  Agent agent;
  std::function<void(const fs::path& home)> setup;
  Expect expect;
};

// Builds a new home for each row, so nothing left by one row reaches the next. A failing ASSERT
// leaves this function only, and the caller's loop goes on with the remaining rows; the trace
// names the row in each failure.
void check(const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  TempDir home;
  scenario.setup(home.path());
  const auto states = Detector::isolated(home.path()).detect(quorlane::fs::Os::system());
  ASSERT_TRUE(states);
  const State& s = state_of(*states, scenario.agent);
  const Expect& e = scenario.expect;
  EXPECT_TRUE(s.detected);
  EXPECT_EQ(s.exists, e.exists);
  EXPECT_EQ(s.configured, e.configured);
  EXPECT_EQ(s.invalid, e.invalid);
  EXPECT_EQ(s.migratable, e.migratable);
  EXPECT_EQ(s.recovery.eligible, e.eligible);
  // Has to hold before `files[0]` is read below. Reasons are compared as whole vectors, so an
  // extra reason or a different order fails the row just as a missing one does.
  ASSERT_FALSE(s.recovery.files.empty());
  EXPECT_EQ(s.recovery.files[0].reasons, e.config_reasons);
  // Codex is the agent with a second file, auth.json, at index 1. For the other agents
  // `auth_reasons` is not looked at, so setting it in their rows would check nothing.
  if (scenario.agent == Agent::codex) {
    ASSERT_EQ(s.recovery.files.size(), 2u);
    EXPECT_EQ(s.recovery.files[1].reasons, e.auth_reasons);
  }
}

// These paths are relative on purpose: each is joined to a temporary home with `home / kClaude`.
// An absolute path here would replace the home in that join and point the test at real files.
const fs::path kClaude = ".claude/settings.json";
const fs::path kOpencodeJson = ".config/opencode/opencode.json";
const fs::path kOpencodeJsonc = ".config/opencode/opencode.jsonc";
const fs::path kCodexConfig = ".codex/config.toml";
const fs::path kCodexAuth = ".codex/auth.json";

// Returns a setup that owns its entries. They are moved into the closure because the closure is
// stored in a Scenario and runs later, when the braces it was built from are gone.
auto files(std::vector<std::pair<fs::path, std::string>> entries) {
  return [entries = std::move(entries)](const fs::path& home) {
    for (const auto& [path, text] : entries) write_file(home / path, text);
  };
}

// The result is two bytes over the limit and still valid JSON, an object holding only spaces. Size
// is thus the one thing wrong with it, and a reason other than `oversized` would show that the
// text had been parsed.
std::string oversized() { return "{" + std::string(kMaxConfigBytes, ' ') + "}"; }

// The rows separate three outcomes. A well-formed file lacking one managed value, such as an empty
// token, is just not configured. Broken syntax, the empty file included, is invalid and eligible
// for recovery. Text that parses but has the wrong shape is not eligible: `[1,2]` makes the record
// invalid, while an `env` that is a string or null only adds the reason.
TEST(Detect, ClaudeCode) {
  const std::string managed = fixture("claude-settings.json");
  const Scenario scenarios[] = {
      // Nothing there yet: the missing directory is noted, yet a new file can be written.
      {"absent", Agent::claude, [](const fs::path&) {},
       {.exists = false, .config_reasons = {R::parent_unavailable}}},
      {"managed", Agent::claude, files({{kClaude, managed}}), {.configured = true}},
      {"with a byte-order mark", Agent::claude, files({{kClaude, "\xEF\xBB\xBF" + managed}}),
       {.configured = true}},
      {"user's own", Agent::claude, files({{kClaude, fixture("claude-settings-user.json")}}), {}},
      {"base URL with /v1", Agent::claude,
       files({{kClaude, edit(managed, "19099\"", "19099/v1\"")}}), {}},
      {"empty auth token", Agent::claude,
       files({{kClaude, edit(managed, "\"hr-test-key\"", "\"\"")}}), {}},
      {"missing opus model", Agent::claude,
       files({{kClaude, edit(managed, "ANTHROPIC_DEFAULT_OPUS_MODEL", "OTHER")}}), {}},
      {"env is a string", Agent::claude, files({{kClaude, R"({"env":"x"})"}}),
       {.config_reasons = {R::unsupported_structure}}},
      {"env is null", Agent::claude, files({{kClaude, R"({"env":null})"}}),
       {.config_reasons = {R::unsupported_structure}}},
      {"malformed", Agent::claude, files({{kClaude, R"({"env": {)"}}),
       {.invalid = true, .eligible = true, .config_reasons = {R::syntax_invalid}}},
      {"empty file", Agent::claude, files({{kClaude, ""}}),
       {.invalid = true, .eligible = true, .config_reasons = {R::syntax_invalid}}},
      {"top level array", Agent::claude, files({{kClaude, "[1,2]"}}),
       {.invalid = true, .config_reasons = {R::unsupported_structure}}},
      {"oversized", Agent::claude, files({{kClaude, oversized()}}),
       {.invalid = true, .config_reasons = {R::oversized}}},
      {"a directory", Agent::claude,
       [](const fs::path& home) { fs::create_directories(home / kClaude); },
       {.invalid = true, .config_reasons = {R::non_regular}}},
      // A link is never read, even when it leads to a managed file.
      {"link to a managed file", Agent::claude,
       [&](const fs::path& home) {
         // The target holds a complete managed file, so a detector that followed the link would
         // report the agent as configured and fail the row.
         write_file(home / "elsewhere.json", managed);
         // Creating a symbolic link does not create its parent folder, so `.claude` has to exist
         // first.
         fs::create_directories(home / ".claude");
         fs::create_symlink(home / "elsewhere.json", home / kClaude);
       },
       {.config_reasons = {R::linked}}},
  };
  for (const auto& s : scenarios) check(s);
}

TEST(Detect, Opencode) {
  const std::string managed = fixture("opencode.json");
  const std::string managed_jsonc = fixture("opencode.jsonc");
  // The selected model and the offered models are checked against each other. "Empty model key"
  // edits both, `quorlane/` and the key `""`, so they still agree and the file stays configured;
  // "model not offered" changes only the selection to `quorlane/gpt-9`, finds no such key, and is
  // not.
  const Scenario scenarios[] = {
      {"absent", Agent::opencode, [](const fs::path&) {},
       {.exists = false, .config_reasons = {R::parent_unavailable}}},
      {"managed json", Agent::opencode, files({{kOpencodeJson, managed}}), {.configured = true}},
      {"managed jsonc with comments", Agent::opencode, files({{kOpencodeJsonc, managed_jsonc}}),
       {.configured = true}},
      {"commented json is not stripped", Agent::opencode,
       files({{kOpencodeJson, fixture("opencode-commented.json")}}),
       {.invalid = true, .eligible = true, .config_reasons = {R::syntax_invalid}}},
      {"unterminated block comment", Agent::opencode,
       files({{kOpencodeJsonc, managed_jsonc + "/* open"}}),
       {.invalid = true, .eligible = true, .config_reasons = {R::syntax_invalid}}},
      {"provider null", Agent::opencode, files({{kOpencodeJson, R"({"provider":null})"}}), {}},
      {"provider array", Agent::opencode, files({{kOpencodeJson, R"({"provider":[]})"}}),
       {.invalid = true, .config_reasons = {R::unsupported_structure}}},
      {"empty model key", Agent::opencode,
       files({{kOpencodeJson, edit(edit(managed, "\"quorlane/gpt-5\"", "\"quorlane/\""),
                                   "\"gpt-5\": {", "\"\": {")}}),
       {.configured = true}},
      {"model not offered", Agent::opencode,
       files({{kOpencodeJson, edit(managed, "\"quorlane/gpt-5\"", "\"quorlane/gpt-9\"")}}), {}},
      {"display name with a trailing space", Agent::opencode,
       files({{kOpencodeJson, edit(managed, "\"name\": \"quorlane\"", "\"name\": \"quorlane \"")}}),
       {}},
      {"base URL without /v1", Agent::opencode,
       files({{kOpencodeJson, edit(managed, "19099/v1", "19099")}}), {}},
      {"other package", Agent::opencode,
       files({{kOpencodeJson, edit(managed, "openai-compatible", "openai")}}), {}},
  };
  for (const auto& s : scenarios) check(s);
}

TEST(Detect, Codex) {
  const std::string managed = fixture("codex-managed.toml");
  // The earlier form of the configuration is reported as migratable, not as configured. It has to
  // match exactly: a fifth member in the provider table, another model, a token login or a missing
  // auth.json each leave it as an ordinary file of the user's.
  const std::string historical = fixture("codex-historical.toml");
  const std::string apikey = fixture("codex-auth-apikey.json");
  const std::string old_auth = fixture("codex-auth-historical.json");
  const std::string tokens = fixture("codex-auth-tokens.json");
  // Settings are added by replacing a key with the new lines followed by that same key, which
  // places them in the table the key belongs to; appended at the end of the file they could fall
  // under a later table header. The compaction limit may equal the window, as with 272000 and
  // 272000, but 1001 over a window of 1000 means the file is not a managed one.
  const Scenario scenarios[] = {
      {"absent", Agent::codex, [](const fs::path&) {},
       {.exists = false,
        .config_reasons = {R::parent_unavailable},
        .auth_reasons = {R::parent_unavailable}}},
      {"managed", Agent::codex, files({{kCodexConfig, managed}, {kCodexAuth, apikey}}),
       {.configured = true}},
      {"managed with every model setting", Agent::codex,
       files({{kCodexConfig,
               edit(managed, "cli_auth_credentials_store",
                    "model_reasoning_summary = \"detailed\"\nmodel_verbosity = \"low\"\n"
                    "model_context_window = 272000\nmodel_auto_compact_token_limit = 272000\n"
                    "model_auto_compact_token_limit_scope = \"total\"\n"
                    "cli_auth_credentials_store")},
              {kCodexAuth, apikey}}),
       {.configured = true}},
      {"user's own configuration", Agent::codex,
       files({{kCodexConfig, fixture("codex-config.toml")}, {kCodexAuth, tokens}}), {}},
      {"login with tokens", Agent::codex, files({{kCodexConfig, managed}, {kCodexAuth, tokens}}),
       {}},
      {"no auth.json", Agent::codex, files({{kCodexConfig, managed}}), {}},
      {"reasoning effort in capitals", Agent::codex,
       files({{kCodexConfig, edit(managed, "\"high\"", "\"HIGH\"")}, {kCodexAuth, apikey}}), {}},
      {"compaction limit above the window", Agent::codex,
       files({{kCodexConfig, edit(managed, "cli_auth_credentials_store",
                                  "model_context_window = 1000\n"
                                  "model_auto_compact_token_limit = 1001\n"
                                  "cli_auth_credentials_store")},
              {kCodexAuth, apikey}}),
       {}},
      {"unknown compaction scope", Agent::codex,
       files({{kCodexConfig, edit(managed, "cli_auth_credentials_store",
                                  "model_auto_compact_token_limit_scope = \"all\"\n"
                                  "cli_auth_credentials_store")},
              {kCodexAuth, apikey}}),
       {}},
      {"credentials in the keyring", Agent::codex,
       files({{kCodexConfig, edit(managed, "= \"file\"", "= \"keyring\"")}, {kCodexAuth, apikey}}),
       {}},
      {"malformed TOML", Agent::codex, files({{kCodexConfig, "model = "}, {kCodexAuth, apikey}}),
       {.invalid = true, .eligible = true, .config_reasons = {R::syntax_invalid}}},
      {"malformed TOML and auth.json", Agent::codex,
       files({{kCodexConfig, "[x"}, {kCodexAuth, "{"}}),
       {.invalid = true,
        .eligible = true,
        .config_reasons = {R::syntax_invalid},
        .auth_reasons = {R::syntax_invalid}}},
      {"auth.json not an object", Agent::codex,
       files({{kCodexConfig, managed}, {kCodexAuth, "\"key\""}}),
       {.invalid = true, .auth_reasons = {R::unsupported_structure}}},
      {"auth.json oversized", Agent::codex,
       files({{kCodexConfig, managed}, {kCodexAuth, oversized()}}),
       {.invalid = true, .auth_reasons = {R::oversized}}},
      {"historical form", Agent::codex,
       files({{kCodexConfig, historical}, {kCodexAuth, old_auth}}), {.migratable = true}},
      {"historical form, auth mode apikey", Agent::codex,
       files({{kCodexConfig, historical}, {kCodexAuth, apikey}}), {.migratable = true}},
      {"historical form, token login", Agent::codex,
       files({{kCodexConfig, historical}, {kCodexAuth, tokens}}), {}},
      {"historical form without auth.json", Agent::codex, files({{kCodexConfig, historical}}), {}},
      {"historical form with a fifth provider member", Agent::codex,
       files({{kCodexConfig, edit(historical, "wire_api", "env_key = \"X\"\nwire_api")},
              {kCodexAuth, old_auth}}),
       {}},
      {"historical form with another model", Agent::codex,
       files({{kCodexConfig, edit(historical, "gpt-5.5", "gpt-5")}, {kCodexAuth, old_auth}}), {}},
      {"linked config.toml and malformed auth.json", Agent::codex,
       [&](const fs::path& home) {
         write_file(home / "managed.toml", managed);
         // Written before the link is made, because this call also creates the `.codex` folder
         // that the link goes into. The text stops after a colon, so auth.json is a syntax error
         // while config.toml is a link, and the mix of the two is not eligible for recovery.
         write_file(home / kCodexAuth, "{\"auth_mode\":");
         fs::create_symlink(home / "managed.toml", home / kCodexConfig);
       },
       {.invalid = true,
        .config_reasons = {R::linked},
        .auth_reasons = {R::syntax_invalid}}},
  };
  for (const auto& s : scenarios) check(s);
}

// Pins the order of the records, which other tests here rely on when they index with 0, 1 and 2,
// and the fields that do not depend on a file's content.
TEST(Detect, RecordsInAgentOrderWithPathsAndFormats) {
  TempDir home;
  // With only opencode.jsonc present, that file is chosen and the format follows it. The folders
  // of the other two agents do not exist, so their records show what is filled in for files that
  // are missing.
  write_file(home / kOpencodeJsonc, "{}");
  const auto states = Detector::isolated(home.path()).detect(quorlane::fs::Os::system());
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 3u);
  const State& claude = (*states)[0];
  const State& opencode = (*states)[1];
  const State& codex = (*states)[2];
  EXPECT_EQ(claude.agent, Agent::claude);
  EXPECT_EQ(claude.name, "Claude Code");
  EXPECT_EQ(claude.path, (home / kClaude).string());
  EXPECT_EQ(claude.auth_path, "");
  EXPECT_EQ(claude.format, Format::json);
  EXPECT_TRUE(claude.writable);  // missing, under a writable home
  EXPECT_EQ(claude.command, "");
  EXPECT_EQ(opencode.agent, Agent::opencode);
  EXPECT_EQ(opencode.name, "opencode");
  EXPECT_EQ(opencode.format, Format::jsonc);
  EXPECT_EQ(opencode.path, (home / kOpencodeJsonc).string());
  EXPECT_FALSE(opencode.env_override);
  EXPECT_EQ(codex.agent, Agent::codex);
  EXPECT_EQ(codex.name, "Codex");
  EXPECT_EQ(codex.format, Format::toml);
  EXPECT_EQ(codex.auth_path, (home / kCodexAuth).string());
  ASSERT_EQ(codex.recovery.files.size(), 2u);
  EXPECT_EQ(codex.recovery.files[0].role, "config");
  EXPECT_EQ(codex.recovery.files[1].role, "auth");
  EXPECT_EQ(codex.recovery.files[1].format, Format::json);
  // With no Codex files there is nothing to clean up, and no reason is given for that: an absent
  // reason goes with an agent that is not managed.
  EXPECT_FALSE(codex.cleanup.managed);
  EXPECT_FALSE(codex.cleanup.available);
  EXPECT_FALSE(codex.cleanup.reason);
}

TEST(Detect, EnvironmentVariablesNameTheLocations) {
  TempDir root;
  const fs::path custom = root / "custom/my.jsonc";
  write_file(custom, fixture("opencode.jsonc"));
  write_file(root / "claude-dir/settings.json", fixture("claude-settings.json"));
  // The environment is held by shared pointer and changed between the steps below. Each step
  // builds a new Detector from it, so each one resolves the locations from the variables as they
  // stand then.
  auto env = std::make_shared<FakeEnvironment>();
  env->variables = {{"HOME", (root / "home").string()},
                    {"CLAUDE_CONFIG_DIR", (root / "claude-dir").string()},
                    {"OPENCODE_CONFIG", custom.string()},
                    {"CODEX_HOME", (root / "codex").string()}};
  // Without a fixed home the detector takes every location from the environment. CLAUDE_CONFIG_DIR
  // and CODEX_HOME name folders, to which the file name is added; OPENCODE_CONFIG names the file
  // itself, and its extension decides the format.
  const auto states = Detector(std::nullopt, env).detect(quorlane::fs::Os::system());
  ASSERT_TRUE(states);
  EXPECT_EQ((*states)[0].path, (root / "claude-dir/settings.json").string());
  EXPECT_TRUE((*states)[0].configured);
  EXPECT_EQ((*states)[1].path, custom.string());
  EXPECT_EQ((*states)[1].format, Format::jsonc);
  EXPECT_TRUE((*states)[1].env_override);
  EXPECT_TRUE((*states)[1].configured);
  EXPECT_EQ((*states)[2].path, (root / "codex/config.toml").string());

  // An empty variable stands for an unset one.
  env->variables["CLAUDE_CONFIG_DIR"] = "";
  env->variables["OPENCODE_CONFIG"] = "";
  const auto defaults = Detector(std::nullopt, env).detect(quorlane::fs::Os::system());
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)[0].path, (root / "home" / kClaude).string());
  EXPECT_FALSE((*defaults)[1].env_override);

  // With no HOME and no home in the accounts data, detection as a whole fails with one error
  // instead of returning partial records, and `target_states` fails the same way. Setting the
  // accounts' home below is enough to make it succeed again without HOME.
  env->variables.clear();
  EXPECT_EQ(Detector(std::nullopt, env).detect(quorlane::fs::Os::system()),
            std::unexpected(std::string("resolve user home directory")));
  EXPECT_EQ(Detector(std::nullopt, env).target_states().error(), "resolve user home directory");
  env->home_from_accounts = (root / "home").string();
  EXPECT_TRUE(Detector(std::nullopt, env).detect(quorlane::fs::Os::system()));
}

// The state of `agent`, the other agents carrying no refusal.
const State& only_refused(const std::vector<State>& states, Agent agent) {
  // The check on the other agents uses EXPECT, so the wanted record is returned even after a
  // failure. Whether `agent` itself carries a refusal is not checked here; the callers do that.
  for (const State& s : states) {
    if (s.agent != agent) {
      EXPECT_EQ(s.refusal, std::nullopt) << agent_id(s.agent);
    }
  }
  return state_of(states, agent);
}

// Links that loop on the way to one of an agent's files (its folder a link to itself, two folder
// links leading to each other, the file a link to itself) stand in the way of the agent before
// anything its files hold: its record carries the refusal a write gives, naming that file; the
// other agents carry none. The file-system reasons stay as the inspection finds them.
TEST(Detect, LinksLoopingOnTheWayToAFileAreTheAgentsRefusal) {
  struct Case {
    const char* name;
    Agent agent;
    fs::path file;   // the file the loop is made on
    fs::path named;  // the file the refusal names
  };
  const Case cases[] = {
      {"Claude Code's settings", Agent::claude, kClaude, kClaude},
      {"opencode's configuration", Agent::opencode, kOpencodeJson, kOpencodeJson},
      {"Codex's config.toml", Agent::codex, kCodexConfig, kCodexConfig},
      // A folder loop takes both of Codex's files: config.toml, the first, is named.
      {"Codex's auth.json", Agent::codex, kCodexAuth, kCodexAuth},
  };
  // Every file is combined with every kind of loop, and each pair gets its own home, since making
  // a loop replaces what was there.
  for (const Case& c : cases) {
    for (const testing::LinkLoop& loop : testing::kLinkLoops) {
      SCOPED_TRACE(std::string(c.name) + ": " + loop.name);
      TempDir home;
      // All three agents start out fully managed. Were the loop overlooked, the agent would come
      // out as configured, so the checks below can tell the difference, and the agents without a
      // loop have nothing that could refuse them.
      write_file(home / kClaude, fixture("claude-settings.json"));
      write_file(home / kOpencodeJson, fixture("opencode.json"));
      write_file(home / kCodexConfig, fixture("codex-managed.toml"));
      write_file(home / kCodexAuth, fixture("codex-auth-apikey.json"));
      loop.make(home / c.file);
      // The kind of loop is read from its name, so a loop that replaces the folder has to keep the
      // word "folder" in its name and one that replaces the file must not have it.
      const bool folder_loop = std::string_view(loop.name).find("folder") != std::string_view::npos;
      // For the auth.json case, a link put in place of the file itself is named as
      // `.codex/auth.json`, but a looping `.codex` folder also cuts off config.toml, which comes
      // first, so the expected name changes to `.codex/config.toml`. For the other cases both
      // branches give the same path.
      const fs::path named = folder_loop && c.agent == Agent::codex ? kCodexConfig : c.named;
      const auto states = Detector::isolated(home.path()).detect(quorlane::fs::Os::system());
      ASSERT_TRUE(states);
      const State& s = only_refused(*states, c.agent);
      ASSERT_TRUE(s.refusal);
      EXPECT_EQ(*s.refusal, link_loop_error((home / named).string())) << s.refusal->debug_string();
      EXPECT_EQ(s.refusal->rule, "followable_agent_path");
      EXPECT_FALSE(s.configured);
      EXPECT_FALSE(s.recovery.eligible);
      // Resolving the paths examines no file, and judges nothing.
      EXPECT_EQ(Detector::isolated(home.path()).target_states()->at(c.agent).refusal, std::nullopt);
    }
  }

  // A link that leads somewhere, or nowhere, is no loop.
  TempDir home;
  // Two links that are no loops: Claude Code's leads to a managed file, Codex's to `gone.toml`,
  // which is never created. Neither is a refusal, though the first still carries the `linked`
  // reason.
  write_file(home / "elsewhere.json", fixture("claude-settings.json"));
  fs::create_directories(home / ".claude");
  fs::create_symlink(home / "elsewhere.json", home / kClaude);
  fs::create_directories(home / ".codex");
  fs::create_symlink(home / "gone.toml", home / kCodexConfig);
  const auto states = Detector::isolated(home.path()).detect(quorlane::fs::Os::system());
  ASSERT_TRUE(states);
  for (const State& s : *states) EXPECT_EQ(s.refusal, std::nullopt) << agent_id(s.agent);
  EXPECT_EQ(state_of(*states, Agent::claude).recovery.files[0].reasons, std::vector<R>{R::linked});

  // A folder link that leads to nothing is a folder away: named with where it leads.
  fs::remove_all(home / ".codex");
  // The old folder is removed first so that its name is free for the link. The target is relative
  // and so resolves beside the link, to `.codex-a` in the home, which does not exist; the refusal
  // gives both the link and that resolved place.
  fs::create_directory_symlink(".codex-a", home / ".codex");
  const auto away = Detector::isolated(home.path()).detect(quorlane::fs::Os::system());
  ASSERT_TRUE(away);
  EXPECT_EQ(state_of(*away, Agent::codex).refusal,
            folder_away_error((home / ".codex").string(), (home / ".codex-a").string()));
  EXPECT_EQ(state_of(*away, Agent::claude).refusal, std::nullopt);
}

// A variable that places an agent's file set to anything but an absolute path is the agent's
// refusal, whatever its spelling, before any other reason: the variable and its value are named as
// the write names them, even where the relative path (taken from where the manager runs) leads
// into a loop, a read-only file or nothing at all. An absolute value is judged by its files.
TEST(Detect, AVariableThatIsNoAbsolutePathIsTheAgentsRefusal) {
  struct Case {
    Agent agent;
    const char* variable;
    std::string value;
  };
  // The values cover each spelling of a path that is not absolute, and several of them lead to
  // something real from the working directory set up below. A tilde gets no special treatment:
  // `~/x` is a relative path like `x`.
  const Case cases[] = {
      {Agent::claude, "CLAUDE_CONFIG_DIR", "~/x"},
      {Agent::claude, "CLAUDE_CONFIG_DIR", "~"},
      {Agent::claude, "CLAUDE_CONFIG_DIR", "./x"},
      {Agent::claude, "CLAUDE_CONFIG_DIR", "x"},
      {Agent::codex, "CODEX_HOME", "codex"},
      {Agent::codex, "CODEX_HOME", "~/codex"},
      {Agent::codex, "CODEX_HOME", "../codex"},
      {Agent::codex, "CODEX_HOME", "looping"},
      {Agent::opencode, "OPENCODE_CONFIG", "opencode.json"},
      {Agent::opencode, "OPENCODE_CONFIG", "~/.config/opencode/opencode.json"},
      {Agent::opencode, "OPENCODE_CONFIG", "read-only.json"},
  };
  TempDir root;
  const fs::path home = root / "home";
  fs::create_directories(home);
  // Where the manager runs: "looping" a link to itself, "x" a folder whose settings are read-only,
  // "read-only.json" a read-only file, "~" a folder with a "x" in it.
  const fs::path cwd = root / "cwd";
  // A folder literally named `~` is created. If the relative value were followed, it would find a
  // real folder, so the refusal must come from the spelling and not from something missing.
  fs::create_directories(cwd / "~/x");
  fs::create_symlink("looping", cwd / "looping");
  write_file(cwd / "x/settings.json", fixture("claude-settings.json"));
  ::chmod((cwd / "x/settings.json").c_str(), 0444);
  // Broken JSON in a read-only file gives two other things to complain about; the refusal about
  // the variable has to come ahead of both.
  write_file(cwd / "read-only.json", "{");
  ::chmod((cwd / "read-only.json").c_str(), 0444);
  // The working directory belongs to the whole process, so the old one is kept here and set again
  // at the end of the test.
  const fs::path was = fs::current_path();
  fs::current_path(cwd);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    auto env = std::make_shared<FakeEnvironment>();
    // Only the variable under test is set beside HOME. The other agents resolve under a home that
    // is empty, which gives them no cause for a refusal.
    env->variables = {{"HOME", home.string()}, {c.variable, c.value}};
    const auto states = Detector(std::nullopt, env).detect(quorlane::fs::Os::system());
    ASSERT_TRUE(states);
    const State& s = only_refused(*states, c.agent);
    const std::string name = c.variable;
    // For CODEX_HOME set to `codex` this reads "CODEX_HOME must be an absolute path; nothing was
    // written", with `/env/CODEX_HOME=codex` as the place. The value appears as the user wrote it,
    // not resolved against the working directory.
    const OperationError expected(ErrorCode::ConfigInvalid,
                                  name + " must be an absolute path; nothing was written",
                                  "/env/" + name + "=" + c.value,
                                  std::string(kAbsoluteVariableRule));
    EXPECT_EQ(s.refusal, expected) << (s.refusal ? s.refusal->debug_string() : "none");
    // The same error has to come from `absolute_variable` when given the detected record, so the
    // record carries enough to reach the verdict again, with the variable and its value.
    EXPECT_EQ(s.refusal, absolute_variable(s).error());
  }
  // Absolute values, however spelt, refuse nothing; a loop there is named as a loop.
  fs::create_directories(root / "codex");
  // The link's relative target is its own name, so config.toml in this folder leads to itself.
  fs::create_symlink("config.toml", root / "codex/config.toml");
  // The second value has a double slash, a `..` and a trailing slash: it is still absolute, and
  // being absolute is what counts, not being in shortest form.
  const std::pair<std::string, std::optional<OperationError>> absolute[] = {
      {(root / "claude").string(), std::nullopt},
      {root.path().string() + "//cwd/../claude/", std::nullopt},
      {(root / "codex").string(), link_loop_error((root / "codex/config.toml").string())},
  };
  for (const auto& [value, expected] : absolute) {
    SCOPED_TRACE(value);
    auto env = std::make_shared<FakeEnvironment>();
    // One folder serves both agents, which look for different files in it. In the last row
    // config.toml loops, so Codex is refused, while Claude Code looks for settings.json, finds
    // none, and is not.
    env->variables = {{"HOME", home.string()}, {"CLAUDE_CONFIG_DIR", value}, {"CODEX_HOME", value}};
    const auto states = Detector(std::nullopt, env).detect(quorlane::fs::Os::system());
    ASSERT_TRUE(states);
    EXPECT_EQ(state_of(*states, Agent::claude).refusal, std::nullopt);
    EXPECT_EQ(state_of(*states, Agent::codex).refusal, expected);
  }
  fs::current_path(was);
}

// The user's own switches, judged as the write judges them. Claude Code's provider switches, which
// a write pins off, send it elsewhere as it reads its files: by settings.json where that sets one,
// else by `.claude.json` beneath it. Such an agent is named with the switch (the card then says so
// rather than that it uses the router), and nothing stands in the way: a write pins the switch off
// again. Codex's ChatGPT login forced in its own config.toml refuses, naming the member, as the
// write does; in a profile file it applies only with that profile and refuses nothing.
TEST(Detect, TheUsersOwnSwitchesAsTheWriteJudgesThem) {
  const std::string managed = fixture("claude-settings.json");
  // The managed settings with `member` among the user's own.
  const auto with = [&](std::string_view member) {
    // Puts the member in front of an existing key of the fixture and repeats that key after a
    // comma, so the JSON stays valid and every managed value is kept. `member` is a complete
    // `"name": "value"` pair without a comma.
    return edit(managed, "\"DISABLE_TELEMETRY\"", std::string(member) + ", \"DISABLE_TELEMETRY\"");
  };
  const fs::path global = ".claude.json";
  struct Case {
    const char* name;
    Agent agent;
    std::vector<std::pair<fs::path, std::string>> files;
    std::string switched;  // relative to the home, with the member's pointer
    std::string refused;   // the same, of the refusal
  };
  // Switch values are compared loosely: `" True "`, with its spaces and capital, and `"yes"` count
  // as on, `"0"` and `"false"` as off. In the second row settings.json says `"0"` and
  // `.claude.json` says `"1"`; the first decides, so no switch is reported. In the third
  // settings.json does not set the switch, and the file beneath takes effect.
  const Case cases[] = {
      {"Claude Code: the user's switch turned on in the written file", Agent::claude,
       {{kClaude, with(R"("CLAUDE_CODE_USE_BEDROCK": " True ")")}},
       ".claude/settings.json#/env/CLAUDE_CODE_USE_BEDROCK", ""},
      {"Claude Code: turned on beneath the written file, which pins it off", Agent::claude,
       {{kClaude, with(R"("CLAUDE_CODE_USE_BEDROCK": "0")")},
        {global, R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"1"}})"}},
       "", ""},
      {"Claude Code: turned on beneath a file an earlier build wrote", Agent::claude,
       {{kClaude, managed},
        {global, R"({"numStartups":3,"env":{"CLAUDE_CODE_USE_MANTLE":"yes"}})"}},
       ".claude.json#/env/CLAUDE_CODE_USE_MANTLE", ""},
      {"Claude Code: turned off", Agent::claude,
       {{kClaude, with(R"("CLAUDE_CODE_USE_VERTEX": "false")")}}, "", ""},
      {"Codex: the ChatGPT login forced", Agent::codex,
       {{kCodexConfig, "model = \"o3\"\nforced_login_method = \"chatgpt\"\n"}}, "",
       ".codex/config.toml#/forced_login_method"},
      {"Codex: the API-key login forced", Agent::codex,
       {{kCodexConfig, "forced_login_method = \"api\"\n"}}, "", ""},
      {"Codex: the ChatGPT login forced in a profile", Agent::codex,
       {{kCodexConfig, "model = \"o3\"\n"},
        {".codex/work.config.toml", "forced_login_method = \"chatgpt\"\n"}},
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    files(c.files)(home.path());
    const auto states = Detector::isolated(home.path()).detect(quorlane::fs::Os::system());
    ASSERT_TRUE(states);
    const State& s = state_of(*states, c.agent);
    // The expected text is the file's absolute path, a `#` and the pointer to the member. Joining
    // with the home only puts the folder in front, so `.claude.json#/env/...` becomes the home's
    // path followed by that same text.
    EXPECT_EQ(s.switched, c.switched.empty() ? "" : (home / c.switched).string());
    if (c.refused.empty()) {
      EXPECT_FALSE(s.refusal) << s.refusal->debug_string();
    } else {
      // Unlike a Claude Code switch, which is reported in `switched` and leaves `refusal` empty,
      // the forced login is a refusal and leaves `switched` empty. The rows keep the two apart by
      // filling in at most one of them.
      EXPECT_EQ(s.refusal, OperationError(ErrorCode::ConfigInvalid,
                                          std::string(kSwitchedProviderMessage),
                                          (home / c.refused).string(),
                                          std::string(kSwitchedProviderRule)));
    }
    // A switch does not undo `configured`: that flag reflects the managed values in settings.json,
    // which every Claude Code row keeps. A caller that wants to know whether the agent really uses
    // the router has to look at `switched` as well.
    if (c.agent == Agent::claude) {
      EXPECT_TRUE(s.configured);
    }
  }
}

// opencode's folder is "opencode" under XDG_CONFIG_HOME when that is an absolute path, else under
// ~/.config; OPENCODE_CONFIG comes before either. The file chosen there is what the detection
// reads and what a write would write.
TEST(Detect, OpencodeFollowsAnAbsoluteXdgConfigHome) {
  TempDir root;
  const fs::path home = root / "home";
  // The home's file exists throughout, so falling back to it and following XDG_CONFIG_HOME give
  // different paths, both of them real, and a wrong choice cannot pass as a missing file.
  write_file(home / kOpencodeJson, R"({"model":"openai/home-model"})");
  write_file(root / "xdg/opencode/opencode.json", R"({"model":"openai/xdg-model"})");
  write_file(root / "xdg-jsonc/opencode/opencode.jsonc", "// mine\n{\"model\":\"openai/jsonc-model\"}");
  write_file(root / "custom/my.json", "{}");
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> variables;
    fs::path expected;
    Format format = Format::json;
    bool exists = true;
    bool env_override = false;
  };
  const std::string xdg = (root / "xdg").string();
  const std::string custom = (root / "custom/my.json").string();
  // A relative XDG_CONFIG_HOME is passed over and the home's folder used, while a relative
  // OPENCODE_CONFIG is the agent's refusal. With an absolute folder that is still empty, the path
  // is the opencode.json that would be created there, and `exists` is false. The trailing slash
  // must not show up doubled in the path.
  const Case cases[] = {
      {"unset", {}, home / kOpencodeJson},
      {"absolute", {{"XDG_CONFIG_HOME", xdg}}, root / "xdg/opencode/opencode.json"},
      {"absolute, with a trailing slash", {{"XDG_CONFIG_HOME", xdg + "/"}},
       root / "xdg/opencode/opencode.json"},
      {"absolute, only opencode.jsonc there", {{"XDG_CONFIG_HOME", (root / "xdg-jsonc").string()}},
       root / "xdg-jsonc/opencode/opencode.jsonc", Format::jsonc},
      {"absolute, nothing there yet", {{"XDG_CONFIG_HOME", (root / "new").string()}},
       root / "new/opencode/opencode.json", Format::json, false},
      {"relative", {{"XDG_CONFIG_HOME", "xdg"}}, home / kOpencodeJson},
      {"relative with a dot", {{"XDG_CONFIG_HOME", "./xdg"}}, home / kOpencodeJson},
      {"with a tilde", {{"XDG_CONFIG_HOME", "~/xdg"}}, home / kOpencodeJson},
      {"empty", {{"XDG_CONFIG_HOME", ""}}, home / kOpencodeJson},
      {"absolute, OPENCODE_CONFIG set", {{"XDG_CONFIG_HOME", xdg}, {"OPENCODE_CONFIG", custom}},
       custom, Format::json, true, true},
      {"relative, OPENCODE_CONFIG set", {{"XDG_CONFIG_HOME", "xdg"}, {"OPENCODE_CONFIG", custom}},
       custom, Format::json, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<FakeEnvironment>();
    env->variables = c.variables;
    // Set after the assignment above, which replaces the whole map and would drop HOME if the
    // order were reversed.
    env->variables["HOME"] = home.string();
    const Detector detector(std::nullopt, env);
    const auto states = detector.detect(quorlane::fs::Os::system());
    ASSERT_TRUE(states);
    const State& opencode = state_of(*states, Agent::opencode);
    EXPECT_EQ(opencode.path, c.expected.string());
    EXPECT_EQ(opencode.format, c.format);
    EXPECT_EQ(opencode.exists, c.exists);
    EXPECT_EQ(opencode.env_override, c.env_override);
    // The paths resolved without reading must agree with the detected ones; otherwise the file
    // shown to the user and the file chosen by this route could differ.
    EXPECT_EQ(detector.target_states()->at(Agent::opencode).path, c.expected.string());
    // The other agents stay in the home.
    EXPECT_EQ(state_of(*states, Agent::claude).path, (home / kClaude).string());
  }
}

TEST(Detect, IsolatedIgnoresTheProcessEnvironment) {
  TempDir home;
  // The value is copied into a string straight away, because the pointer from getenv may no longer
  // be valid once setenv changes the same variable. Unset and empty are kept apart so that each
  // can be restored as it was.
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> xdg_before =
      saved_xdg == nullptr ? std::nullopt : std::optional<std::string>(saved_xdg);
  ::setenv("CLAUDE_CONFIG_DIR", "/nonexistent/claude", 1);
  ::setenv("OPENCODE_CONFIG", "/nonexistent/opencode.json", 1);
  ::setenv("CODEX_HOME", "/nonexistent/codex", 1);
  ::setenv("XDG_CONFIG_HOME", "/nonexistent/xdg", 1);
  // Both detectors run under the same variables. The process's own detector shows that the
  // variables do have an effect, without which the isolated result would prove nothing.
  const auto isolated = Detector::isolated(home.path()).detect(quorlane::fs::Os::system());
  const auto from_process = Detector::system_default().detect(quorlane::fs::Os::system());
  ::unsetenv("OPENCODE_CONFIG");
  // OPENCODE_CONFIG has just been removed because it takes precedence over XDG_CONFIG_HOME and
  // would hide it. This second pair of runs shows the effect of the folder variable alone.
  const auto isolated_xdg = Detector::isolated(home.path()).detect(quorlane::fs::Os::system());
  const auto from_process_xdg = Detector::system_default().detect(quorlane::fs::Os::system());
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("CODEX_HOME");
  if (xdg_before) {
    ::setenv("XDG_CONFIG_HOME", xdg_before->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // The checks wait until the variables have been dealt with: a failing ASSERT returns at once,
  // and one placed earlier would leave the made-up paths set for the tests that follow in this
  // process.
  ASSERT_TRUE(isolated);
  EXPECT_EQ((*isolated)[0].path, (home / kClaude).string());
  EXPECT_EQ((*isolated)[1].path, (home / kOpencodeJson).string());
  EXPECT_FALSE((*isolated)[1].env_override);
  EXPECT_EQ((*isolated)[2].path, (home / kCodexConfig).string());
  ASSERT_TRUE(from_process);
  EXPECT_EQ((*from_process)[0].path, "/nonexistent/claude/settings.json");
  EXPECT_TRUE((*from_process)[1].env_override);
  // XDG_CONFIG_HOME alone moves opencode's folder for the process, never for the isolated home.
  ASSERT_TRUE(isolated_xdg);
  EXPECT_EQ((*isolated_xdg)[1].path, (home / kOpencodeJson).string());
  ASSERT_TRUE(from_process_xdg);
  EXPECT_EQ((*from_process_xdg)[1].path, "/nonexistent/xdg/opencode/opencode.json");
}

// Both files hold text that detection would report as invalid. The records still say neither
// `invalid` nor `exists`, and the name and recovery list are empty, so these fields mean "not
// examined" here and must not be taken as findings about the files.
TEST(Detect, TargetStatesResolveWithoutReading) {
  TempDir home;
  write_file(home / kOpencodeJsonc, "not even json");
  write_file(home / kClaude, "[");
  const auto targets = Detector::isolated(home.path()).target_states();
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 3u);
  const State& claude = targets->at(Agent::claude);
  EXPECT_EQ(claude.path, (home / kClaude).string());
  EXPECT_EQ(claude.name, "");
  EXPECT_FALSE(claude.detected);
  EXPECT_FALSE(claude.exists);
  EXPECT_FALSE(claude.invalid);
  EXPECT_TRUE(claude.recovery.files.empty());
  // Whether a file is present does matter for this: opencode.jsonc is picked because it is there,
  // where an empty folder gives opencode.json. Its content plays no part.
  EXPECT_EQ(targets->at(Agent::opencode).format, Format::jsonc);
  EXPECT_EQ(targets->at(Agent::codex).auth_path, (home / kCodexAuth).string());
  EXPECT_EQ(targets->at(Agent::codex).format, Format::toml);
}

TEST(Detect, PermissionsSeenByAnOrdinaryUser) {
  // The folder is opened to 0755 just below because the child may run as another user, who needs
  // to pass through it to reach the files.
  TempDir home;
  ::chmod(home.path().c_str(), 0755);
  write_file(home / kClaude, fixture("claude-settings.json"));
  ::chmod((home / kClaude).c_str(), 0444);                  // readable, not writable
  write_file(home / kOpencodeJson, fixture("opencode.json"));
  ::chmod((home / kOpencodeJson).c_str(), 0222);            // writable, not readable
  write_file(home / kCodexConfig, fixture("codex-managed.toml"));
  ::chmod((home / kCodexConfig).c_str(), 0666);
  write_file(home / kCodexAuth, fixture("codex-auth-apikey.json"));
  ::chmod((home / kCodexAuth).c_str(), 0444);
  ::chmod((home / ".codex").c_str(), 0777);

  // Root is not held back by mode bits, so the child switches to an unprivileged user where it
  // can. Otherwise it runs as the current user, and the result is the same, since each file's mode
  // gives owner, group and others equal rights.
  quorlane::testing::ChildOptions as_nobody;
  if (quorlane::testing::can_switch_user()) {
    as_nobody.uid = quorlane::testing::kNobodyUid;
    as_nobody.gid = quorlane::testing::kNobodyGid;
  }
  const fs::path home_path = home.path();
  // The child reports through its exit code, so each check returns its own number and 0 stands for
  // success. Keep the numbers distinct when adding a check: the number is what the parent prints
  // to tell which one failed.
  const auto exit = quorlane::testing::run_in_child(
      [&](quorlane::testing::ChildChannel&) {
        const auto states = Detector::isolated(home_path).detect(quorlane::fs::Os::system());
        if (!states) return 1;
        const State& claude = (*states)[0];
        // A read-only file is flagged and not read: not configured, not invalid.
        if (claude.writable || claude.configured || claude.invalid) return 2;
        if (claude.recovery.files[0].reasons != std::vector<R>{R::not_writable}) return 3;
        const State& opencode = (*states)[1];
        // An unreadable file is invalid although it is writable, while the read-only settings
        // above are not invalid. It is also not eligible for recovery, unlike broken syntax,
        // because its content could not be looked at.
        if (!opencode.writable || opencode.configured || !opencode.invalid) return 4;
        if (opencode.recovery.files[0].reasons != std::vector<R>{R::unreadable}) return 5;
        if (opencode.recovery.eligible) return 6;
        // config.toml has mode 0666 and its folder 0777, so whatever makes Codex unwritable here
        // comes from auth.json alone.
        const State& codex = (*states)[2];
        // auth.json is read-only: both files must be writable, and a flagged auth.json is not
        // read, so the key login cannot be confirmed.
        if (codex.writable || codex.configured || codex.invalid) return 7;
        if (codex.recovery.files[1].reasons != std::vector<R>{R::not_writable}) return 8;
        return 0;
      },
      as_nobody);
  // `exit.code` is the number returned by the first check that failed; the checks after it did not
  // run.
  EXPECT_TRUE(exit.ok()) << "check " << exit.code << " failed";
}

}  // namespace
}  // namespace quorlane::agent
