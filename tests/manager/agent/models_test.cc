/*
 * Tests how a model configuration is pre-filled from what is already on the machine, and how a
 * preset is cut down to the models on offer. For the first part a temporary home is filled with
 * agent files, detection runs over it, and each agent's section comes either from the recorded
 * last-applied state or from reading its files back. The record is used only while the files still
 * match the MACs stored with it; otherwise the agent counts as drifted. A section that names a
 * model outside the catalog is dropped and the missing models are listed. The preset test needs no
 * files.
 */
#include "manager/agent/models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "manager/agent/detect.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/paths.h"
#include "manager/agent/sidecar.h"
#include "signer.h"
#include "test_files.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::fixture;
using testing::kTestGeneration;
using testing::put_file;
using testing::TempDir;
using testing::test_signer;
using testing::write_file;
using Strings = std::vector<std::string>;
using Unavailable = std::map<Agent, Strings>;

// Replaces the first match only. It throws when there is none, so a changed fixture can't quietly
// turn a case into a test of the unedited file.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + std::string(from));
  return text.replace(at, from.size(), to);
}

// Lists the models named in the expected sections, so the read-back tests lose nothing to the
// catalog. The short id "m" serves cases that need a model found in no fixture.
const Strings kAllModels = {"claude-haiku-4-5", "claude-opus-4-1", "claude-sonnet-4-5", "gpt-5",
                            "gpt-5-mini",       "gpt-5.5",         "m"};

// A home with agent files, an agent-transaction directory beside it, and the calls of one
// "agent.models" request over them.
class Home {
 public:
  // These paths have to be where detection looks below the home directory; a file written
  // elsewhere would simply not be found.
  stdfs::path claude() const { return tmp_ / "home" / ".claude" / "settings.json"; }
  stdfs::path codex() const { return tmp_ / "home" / ".codex" / "config.toml"; }
  stdfs::path codex_auth() const { return tmp_ / "home" / ".codex" / "auth.json"; }
  stdfs::path opencode() const { return tmp_ / "home" / ".config" / "opencode" / "opencode.json"; }
  stdfs::path opencode_jsonc() const {
    return tmp_ / "home" / ".config" / "opencode" / "opencode.jsonc";
  }
  // Lies beside the home directory, not in it, so detection doesn't come across it.
  stdfs::path state_dir() const { return tmp_ / "state"; }

  // Runs detection again on each call, so a test can change or delete files between two calls and
  // see the effect.
  std::expected<ModelsExisting, OperationError> existing(std::vector<Agent> agents,
                                                         const Strings& catalog = kAllModels) const {
    const auto states = Detector::isolated(tmp_ / "home").detect(quorlane::fs::Os::system());
    // Throws because ASSERT can't be used in a function that returns a value.
    if (!states) throw std::runtime_error("detection failed");
    return discover_existing(signer_, state_dir(), kTestGeneration, agents, catalog, *states, quorlane::fs::Os::system());
  }

  // Records `section` as last applied to `agent`, with the MACs of the agent's files as they are.
  void record(Agent agent, std::string_view section, const std::vector<stdfs::path>& files,
              std::string_view generation = kTestGeneration) const {
    // Starts empty, or from the sidecar already there, so recording a second agent keeps the entry
    // of the first.
    LastAppliedState state;
    if (stdfs::exists(state_dir() / kSidecarFileName)) {
      state = read_sidecar(signer_, state_dir(), kTestGeneration, quorlane::fs::Os::system())->state;
    }
    // Set after the read, which uses the usual generation. Passing another one produces a state
    // that belongs to a different key.
    state.key_generation = std::string(generation);
    LastAppliedAgent entry;
    // Parsed as JSON only and not checked as a model section, which lets a test record a value
    // that won't decode later.
    entry.model_config = *modelconfig::decode_value(section);
    // Roles go by position: the first file is the config and the second the auth file, so a caller
    // passes at most two, in that order.
    const char* roles[] = {"config", "auth"};
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Taken from the file as it is now, so the files must be written before this is called. Any
      // later edit makes the record stale.
      const auto read = read_keyed_revision(signer_, files[i], modelconfig::kAgentFileKind, quorlane::fs::Os::system());
      entry.files.push_back({roles[i], files[i].string(), token_value(read->revision)});
    }
    // Replaces an earlier entry for the same agent.
    state.agents[agent] = std::move(entry);
    stdfs::create_directories(state_dir());
    put_file(state_dir() / kSidecarFileName, *sidecar_to_canonical(state), 0600);
  }

 private:
  // Each instance has its own directory, so cases can't see each other's files.
  TempDir tmp_;
  // Used both to record and to discover; with two different keys the stored MACs would never
  // match.
  modelconfig::TokenSigner signer_ = test_signer();
};

// The fixture with its "env" members set (a JSON text each) or, for an empty text, removed.
std::string claude_settings(std::vector<std::pair<std::string_view, std::string_view>> members) {
  json::Value root = *decode_object(fixture("claude-settings.json"));
  // Points into `root`, so the edits below show up in the text written at the end.
  json::Value* env = root.find("env");
  for (const auto& [key, value] : members) {
    // As in the other test file's helper, an empty text removes the member. An empty string value
    // is passed as two quote characters.
    if (value.empty()) {
      env->erase(key);
    } else {
      env->set(std::string(key), *decode_json_value(value));
    }
  }
  return json::write(root);
}

// All four model variables set to one text.
std::string claude_settings_with(std::string_view model) {
  // Written as a JSON string, quotes included. An empty model therefore sets the variables to an
  // empty string and doesn't remove them.
  const std::string text = json::write(json::Value(model));
  return claude_settings({{"ANTHROPIC_MODEL", text},
                          {"ANTHROPIC_DEFAULT_HAIKU_MODEL", text},
                          {"ANTHROPIC_DEFAULT_SONNET_MODEL", text},
                          {"ANTHROPIC_DEFAULT_OPUS_MODEL", text}});
}

// Reads settings.json back with nothing recorded, so the section can only come from the file's
// variables.
TEST(Prefill, ClaudeCodeReadBack) {
  struct Case {
    const char* name;
    // A function, so that a fixture is loaded and edited only when its case runs, under that
    // case's trace.
    std::function<std::string()> settings;
    std::string section;  // expected canonical text; empty: no section
  };
  // Sonnet has the same model as the primary in the fixture and no differing name, so it is read
  // back as inheriting. Keys are in sorted order because the comparison is on the exact text.
  const std::string fixture_section =
      R"({"claude":{"haiku":{"model":"claude-haiku-4-5"},"opus":{"model":"claude-opus-4-1"},"primary":{"model":"claude-sonnet-4-5"},"sonnet":{"inherit_primary":true}},"version":1})";
  // Holds views, not copies. That works because the arguments are string literals, which outlive
  // the delayed call.
  const auto env_edit = [](std::string_view key, std::string_view value) {
    return [key, value] { return claude_settings({{key, value}}); };
  };
  // One [1m] marker, in either case, is cut off and becomes the context; alone it leaves no id,
  // and written twice it leaves one still ending in the marker, so both give no section. A display
  // name on the primary makes it differ from sonnet, which then keeps its own model instead of
  // inheriting. Token limits must be strings of plain digits from 1 to 2^53 - 1, so a leading
  // zero, a plus sign or a JSON number loses the whole section, not just the limit.
  const Case cases[] = {
      {"the fixture", [] { return fixture("claude-settings.json"); }, fixture_section},
      {"all four with [1m]", [] { return claude_settings_with("m[1m]"); },
       R"({"claude":{"haiku":{"inherit_primary":true},"opus":{"inherit_primary":true},"primary":{"context":"1m","model":"m"},"sonnet":{"inherit_primary":true}},"version":1})"},
      {"upper-case marker", [] { return claude_settings_with("m[1M]"); },
       R"({"claude":{"haiku":{"inherit_primary":true},"opus":{"inherit_primary":true},"primary":{"context":"1m","model":"m"},"sonnet":{"inherit_primary":true}},"version":1})"},
      {"marker alone", [] { return claude_settings_with("[1m]"); }, ""},
      {"marker twice", [] { return claude_settings_with("m[1m][1m]"); }, ""},
      {"empty model", [] { return claude_settings_with(""); }, ""},
      {"opus missing", env_edit("ANTHROPIC_DEFAULT_OPUS_MODEL", ""), ""},
      {"primary display name",
       env_edit("ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", R"("Sonnet")"),
       R"({"claude":{"haiku":{"model":"claude-haiku-4-5"},"opus":{"model":"claude-opus-4-1"},"primary":{"model":"claude-sonnet-4-5","name":"Sonnet"},"sonnet":{"model":"claude-sonnet-4-5"}},"version":1})"},
      {"haiku name a number is ignored", env_edit("ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", "7"),
       fixture_section},
      {"fable name a number",
       [] {
         // A haiku name of the wrong type is ignored, but for fable it costs the whole section.
         // "f" isn't in the catalog either, yet no unavailable model is expected, so the section
         // is given up before the catalog is consulted.
         return claude_settings({{"ANTHROPIC_DEFAULT_FABLE_MODEL", R"("f")"},
                                 {"ANTHROPIC_DEFAULT_FABLE_MODEL_NAME", "7"}});
       },
       ""},
      {"fable with a name",
       [] {
         // Fable is read back only when its variable is set; the fixture's own section has no such
         // role.
         return claude_settings({{"ANTHROPIC_DEFAULT_FABLE_MODEL", R"("m")"},
                                 {"ANTHROPIC_DEFAULT_FABLE_MODEL_NAME", R"("Fable")"}});
       },
       R"({"claude":{"fable":{"model":"m","name":"Fable"},"haiku":{"model":"claude-haiku-4-5"},"opus":{"model":"claude-opus-4-1"},"primary":{"model":"claude-sonnet-4-5"},"sonnet":{"inherit_primary":true}},"version":1})"},
      {"fable equal to the primary", env_edit("ANTHROPIC_DEFAULT_FABLE_MODEL", R"("claude-sonnet-4-5")"),
       R"({"claude":{"fable":{"inherit_primary":true},"haiku":{"model":"claude-haiku-4-5"},"opus":{"model":"claude-opus-4-1"},"primary":{"model":"claude-sonnet-4-5"},"sonnet":{"inherit_primary":true}},"version":1})"},
      {"context tokens", env_edit("CLAUDE_CODE_MAX_CONTEXT_TOKENS", R"("200000")"),
       R"({"claude":{"context_window":200000,"haiku":{"model":"claude-haiku-4-5"},"opus":{"model":"claude-opus-4-1"},"primary":{"model":"claude-sonnet-4-5"},"sonnet":{"inherit_primary":true}},"version":1})"},
      {"context tokens with a leading zero", env_edit("CLAUDE_CODE_MAX_CONTEXT_TOKENS", R"("0200000")"), ""},
      {"context tokens with a plus", env_edit("CLAUDE_CODE_MAX_CONTEXT_TOKENS", R"("+200000")"), ""},
      {"context tokens of 2^53", env_edit("CLAUDE_CODE_MAX_CONTEXT_TOKENS", R"("9007199254740992")"), ""},
      {"context tokens as a number", env_edit("CLAUDE_CODE_MAX_CONTEXT_TOKENS", "200000"), ""},
      {"output tokens of zero", env_edit("CLAUDE_CODE_MAX_OUTPUT_TOKENS", R"("0")"), ""},
      {"output tokens of 2^53 - 1", env_edit("CLAUDE_CODE_MAX_OUTPUT_TOKENS", R"("9007199254740991")"),
       R"({"claude":{"haiku":{"model":"claude-haiku-4-5"},"max_output_tokens":9007199254740991,"opus":{"model":"claude-opus-4-1"},"primary":{"model":"claude-sonnet-4-5"},"sonnet":{"inherit_primary":true}},"version":1})"},
      {"empty env", [] { return std::string(R"({"env":{}})"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    write_file(home.claude(), c.settings());
    const auto existing = home.existing({Agent::claude});
    ASSERT_TRUE(existing) << existing.error().debug_string();
    // With no section left, the result is an empty object without even a version.
    EXPECT_EQ(existing->model_config, c.section.empty() ? "{}" : c.section);
    // Nothing was recorded, so a section read from the file counts as drift. An agent that yields
    // no section is not listed.
    EXPECT_EQ(existing->drifted_agents,
              c.section.empty() ? std::vector<Agent>{} : std::vector<Agent>{Agent::claude});
    EXPECT_TRUE(existing->unavailable_models.empty());
  }
}

// Does the same for the other two agents. The setup of each case writes the file, because OpenCode
// can have either of two names.
TEST(Prefill, CodexAndOpencodeReadBack) {
  struct Case {
    const char* name;
    Agent agent;
    std::function<void(const Home&)> setup;
    std::string section;
  };
  const std::string managed_codex =
      R"({"codex":{"model":"gpt-5.5","reasoning_effort":"high"},"version":1})";
  // A config.toml that uses another provider gives no section at all, while a single setting of
  // the wrong type is only left out and the rest is kept. OpenCode model ids lose their provider
  // prefix on the way back, and the form with comments is read like the plain one.
  const Case cases[] = {
      {"managed config.toml", Agent::codex,
       [](const Home& h) { write_file(h.codex(), fixture("codex-managed.toml")); }, managed_codex},
      {"another provider", Agent::codex,
       [](const Home& h) { write_file(h.codex(), fixture("codex-config.toml")); }, ""},
      {"verbosity of the wrong type is not read back", Agent::codex,
       [](const Home& h) {
         // Put in front of the fixture, because in TOML a key after a table header would belong to
         // that table and not to the top level.
         write_file(h.codex(), "model_verbosity = 3\n" + fixture("codex-managed.toml"));
       },
       managed_codex},
      {"settings of the right types", Agent::codex,
       [](const Home& h) {
         write_file(h.codex(),
                    "model_verbosity = \"low\"\nmodel_context_window = 272000\n"
                    "model_auto_compact_token_limit_scope = \"total\"\n" +
                        fixture("codex-managed.toml"));
       },
       R"({"codex":{"context_window":272000,"extra":{"model_auto_compact_token_limit_scope":"total"},"model":"gpt-5.5","reasoning_effort":"high","verbosity":"low"},"version":1})"},
      {"opencode.json", Agent::opencode,
       [](const Home& h) { write_file(h.opencode(), fixture("opencode.json")); },
       R"({"opencode":{"default_model":"gpt-5","models":{"gpt-5":{"name":"GPT-5"},"gpt-5-mini":{"name":"GPT-5 mini"}}},"version":1})"},
      {"prefix written twice", Agent::opencode,
       [](const Home& h) {
         // Both prefixes are taken off, so the default becomes gpt-5-mini, which is among the
         // models. The quotes in the search text keep it from matching the start of a longer id.
         write_file(h.opencode(), replaced(fixture("opencode.json"), "\"quorlane/gpt-5\"",
                                           "\"quorlane/quorlane/gpt-5-mini\""));
       },
       R"({"opencode":{"default_model":"gpt-5-mini","models":{"gpt-5":{"name":"GPT-5"},"gpt-5-mini":{"name":"GPT-5 mini"}}},"version":1})"},
      {"variants that are not objects", Agent::opencode,
       [](const Home& h) {
         // A variants value that doesn't fit the typed member isn't lost: it is carried under
         // extra instead.
         write_file(h.opencode(), replaced(fixture("opencode.json"), R"({ "name": "GPT-5" })",
                                           R"({ "name": "GPT-5", "variants": {"fast": 1} })"));
       },
       R"({"opencode":{"default_model":"gpt-5","models":{"gpt-5":{"extra":{"variants":{"fast":1}},"name":"GPT-5"},"gpt-5-mini":{"name":"GPT-5 mini"}}},"version":1})"},
      {"selected model not among the models", Agent::opencode,
       [](const Home& h) {
         // The default must be one of the listed models. Since gpt-6 isn't, the whole section is
         // dropped.
         write_file(h.opencode(),
                    replaced(fixture("opencode.json"), "\"quorlane/gpt-5\"", "\"quorlane/gpt-6\""));
       },
       ""},
      {"opencode.jsonc", Agent::opencode,
       [](const Home& h) { write_file(h.opencode_jsonc(), fixture("opencode.jsonc")); },
       R"({"opencode":{"default_model":"gpt-5","models":{"claude-sonnet-4-5":{},"gpt-5":{"name":"GPT-5"}}},"version":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.setup(home);
    const auto existing = home.existing({c.agent});
    ASSERT_TRUE(existing) << existing.error().debug_string();
    EXPECT_EQ(existing->model_config, c.section.empty() ? "{}" : c.section);
  }
}

TEST(Prefill, LastAppliedStateWinsWhileTheFilesAreUnchanged) {
  Home home;
  write_file(home.claude(), fixture("claude-settings.json"));
  // Differs from the fixture in its models, so the result shows which source was used.
  const std::string recorded =
      R"({"haiku":{"inherit_primary":true},"opus":{"inherit_primary":true},"primary":{"model":"m"},"sonnet":{"inherit_primary":true}})";
  home.record(Agent::claude, recorded, {home.claude()});

  auto existing = home.existing({Agent::claude});
  ASSERT_TRUE(existing) << existing.error().debug_string();
  // The recorded text holds only the agent's own section; the agent key and the version are added
  // around it.
  EXPECT_EQ(existing->model_config, R"({"claude":)" + recorded + R"(,"version":1})");
  EXPECT_TRUE(existing->drifted_agents.empty());

  // Edited since: the file is read back and the agent is drifted.
  write_file(home.claude(), fixture("claude-settings.json") + "\n");
  // The added newline changes no setting, only the bytes. That is enough, since the MAC covers the
  // file as written and not its meaning.
  existing = home.existing({Agent::claude});
  ASSERT_TRUE(existing);
  // This model occurs in the fixture but not in the record.
  EXPECT_NE(existing->model_config.find("claude-opus-4-1"), std::string::npos);
  EXPECT_EQ(existing->drifted_agents, std::vector<Agent>{Agent::claude});

  // A recorded section that no longer decodes falls through to the read-back as well.
  Home other;
  write_file(other.claude(), fixture("claude-settings.json"));
  // The file is unchanged this time, so its MAC matches and only the unusable section, a bare
  // number, forces the read-back.
  other.record(Agent::claude, "3", {other.claude()});
  existing = other.existing({Agent::claude});
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->drifted_agents, std::vector<Agent>{Agent::claude});
}

TEST(Prefill, DeletedCodexAuthSendsCodexToTheReadBack) {
  Home home;
  write_file(home.codex(), fixture("codex-managed.toml"));
  write_file(home.codex_auth(), fixture("codex-auth-apikey.json"));
  // Records gpt-5 while config.toml says gpt-5.5, so the two sources can be told apart. Both files
  // go into the record.
  home.record(Agent::codex, R"({"model":"gpt-5"})", {home.codex(), home.codex_auth()});
  auto existing = home.existing({Agent::codex});
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->model_config, R"({"codex":{"model":"gpt-5"},"version":1})");
  EXPECT_TRUE(existing->drifted_agents.empty());

  // The config file stays as it was. One recorded file that is gone is enough to make the whole
  // record stale.
  stdfs::remove(home.codex_auth());
  existing = home.existing({Agent::codex});
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->model_config,
            R"({"codex":{"model":"gpt-5.5","reasoning_effort":"high"},"version":1})");
  EXPECT_EQ(existing->drifted_agents, std::vector<Agent>{Agent::codex});
}

TEST(Prefill, UnavailableModelsAndDriftedAgents) {
  Home home;
  write_file(home.claude(), fixture("claude-settings.json"));
  write_file(home.codex(), fixture("codex-managed.toml"));
  write_file(home.opencode(), fixture("opencode.json"));
  // Deliberately not in the key order of the resulting JSON, so that the order of the drifted
  // agents can be seen to follow the request.
  const std::vector<Agent> request = {Agent::codex, Agent::opencode, Agent::claude};

  // Leaves out gpt-5.5 and two of the three Claude models.
  auto existing = home.existing(request, {"gpt-5", "gpt-5-mini", "claude-sonnet-4-5"});
  ASSERT_TRUE(existing);
  // A section is kept whole or dropped whole: Claude loses its section although the primary model
  // is available, because haiku and opus are not.
  EXPECT_EQ(existing->model_config,
            R"({"opencode":{"default_model":"gpt-5","models":{"gpt-5":{"name":"GPT-5"},"gpt-5-mini":{"name":"GPT-5 mini"}}},"version":1})");
  // Only the missing models are listed, not the others of a dropped section, and OpenCode has no
  // entry because it lost nothing.
  EXPECT_EQ(existing->unavailable_models,
            (Unavailable{{Agent::claude, {"claude-haiku-4-5", "claude-opus-4-1"}},
                         {Agent::codex, {"gpt-5.5"}}}));
  // In request order, kept or dropped alike.
  EXPECT_EQ(existing->drifted_agents, request);

  // With an empty catalog each of the three sections is dropped. That is still a successful
  // result, with an empty configuration and one list per agent.
  existing = home.existing(request, {});
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->model_config, "{}");
  EXPECT_EQ(existing->unavailable_models.size(), 3u);
}

// A file that doesn't parse and a file that doesn't exist are treated alike: the agent is passed
// over, without an error and without being marked as drifted.
TEST(Prefill, AgentsWithoutAUsableFileAreSkipped) {
  Home home;
  write_file(home.claude(), "{ not json");
  const auto existing = home.existing({Agent::claude, Agent::codex});
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->model_config, "{}");
  EXPECT_TRUE(existing->drifted_agents.empty());
  EXPECT_TRUE(existing->unavailable_models.empty());
}

TEST(Prefill, StateOfAnotherKeyFailsTheCall) {
  Home home;
  write_file(home.claude(), fixture("claude-settings.json"));
  // Only the key generation is wrong; the file and its MAC are as recorded.
  home.record(Agent::claude, R"({"primary":{"model":"m"}})", {home.claude()},
              "fedcba9876543210fedcba9876543210");
  // There is no fall back to the readable settings file. A state from another key fails the whole
  // call, unlike a stale record or a section that won't decode.
  const auto existing = home.existing({Agent::claude});
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().code, ErrorCode::ModelStateInvalid);
  EXPECT_EQ(existing.error().message, "Agent model state is invalid");
}

TEST(Preset, CutDownToTheCatalog) {
  // Decoded without a catalog, since checking against one is what this test is about. The model
  // "shared" is used by two roles.
  const auto preset = modelconfig::decode_structural(
      R"({"version":1,"claude":{"primary":{"model":"shared"},"haiku":{"model":"h"},"sonnet":{"model":"shared"},"opus":{"inherit_primary":true}},"codex":{"model":"gpt-5.5"}})");
  ASSERT_TRUE(preset);
  const std::vector<Agent> both = {Agent::codex, Agent::claude};

  // Having no preset is not an error but gives an empty result.
  EXPECT_EQ(discover_preset(std::nullopt, both, Strings{"x"}), ModelsPreset{});
  // Codex is dropped for its one missing model and Claude is kept. Opus inherits, so it has no
  // model of its own to look up.
  auto result = discover_preset(*preset, both, Strings{"shared", "h"});
  ASSERT_TRUE(result);
  // Sonnet keeps its explicit model though it equals the primary; the conversion to inheriting
  // that the read-back does is not applied to a preset.
  EXPECT_EQ(result->model_config,
            R"({"claude":{"haiku":{"model":"h"},"opus":{"inherit_primary":true},"primary":{"model":"shared"},"sonnet":{"model":"shared"}},"version":1})");
  EXPECT_EQ(result->unavailable_models, (Unavailable{{Agent::codex, {"gpt-5.5"}}}));

  result = discover_preset(*preset, both, Strings{"h", "gpt-5.5"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->model_config, R"({"codex":{"model":"gpt-5.5"},"version":1})");
  // Two roles use the missing model, but it is listed once.
  EXPECT_EQ(result->unavailable_models, (Unavailable{{Agent::claude, {"shared"}}}));

  result = discover_preset(*preset, both, Strings{});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->model_config, "{}");
  EXPECT_EQ(result->unavailable_models.size(), 2u);

  // Agents outside the request are left out.
  result = discover_preset(*preset, std::vector<Agent>{Agent::opencode}, Strings{"gpt-5.5"});
  // Neither section is returned nor reported as unavailable, although the Claude models are
  // missing from this catalog: the request is applied before the catalog.
  EXPECT_EQ(result, ModelsPreset{});
}

}  // namespace
}  // namespace quorlane::agent
