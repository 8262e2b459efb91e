/*
 * Checks how the agent state file is written and read back, mostly by turning one sample state
 * into its canonical text, placing that text in a fresh temporary folder and calling read_sidecar
 * on it. The big table test damages or extends the valid text in one spot per row and compares the
 * outcome with an expected message. The other tests cover a missing file, a byte-for-byte round
 * trip, the optional members, the two ways a replaced value is kept, and a path that can't be read
 * as a file. Nearly everything rests on sample_state, so a change there moves the base of the
 * table rows and of the exact text searches.
 */
#include "manager/agent/sidecar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/modelconfig/token.h"
#include "signer.h"
#include "test_files.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::kTestGeneration;
using testing::put_file;
using testing::TempDir;
using testing::test_signer;

// The state must satisfy every rule the reader enforces, because the table test treats its text as
// the accepted case. Its key generation equals the one passed to read_sidecar, since a state of
// another generation is refused, and each list of owned paths is in ascending order without
// repeats for the same reason.
LastAppliedState sample_state() {
  LastAppliedState state;
  state.key_generation = std::string(kTestGeneration);
  // Claude Code has exactly one file, with the role "config"; a second one is refused in the table
  // test.
  state.agents[Agent::claude] = LastAppliedAgent{
      *modelconfig::decode_value(R"({"primary":{"model":"m1"},"haiku":{"inherit_primary":true}})"),
      {{"config", "/home/u/.claude/settings.json", std::string(43, 'A')}},
      {"env.ANTHROPIC_BASE_URL", "env.ANTHROPIC_MODEL"}};
  // Codex needs both its files, one "config" and one "auth". The second carries the word "absent"
  // where the first has a 43-character MAC, so both forms count as valid.
  state.agents[Agent::codex] = LastAppliedAgent{
      *modelconfig::decode_value(R"({"model":"m2"})"),
      {{"config", "/home/u/.codex/config.toml", std::string(43, 'B')},
       {"auth", "/home/u/.codex/auth.json", "absent"}},
      {"auth.OPENAI_API_KEY", "auth.auth_mode", "model", "model_providers.quorlane"}};
  return state;
}

// The result is dereferenced without a check, so sample_state must stay a state that
// sidecar_to_canonical accepts.
std::string canonical_text() { return *sidecar_to_canonical(sample_state()); }

// Swaps only the first occurrence. It throws when the searched text is absent, so a row whose
// pattern no longer matches stops the test instead of quietly running on unchanged text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + std::string(from));
  return text.replace(at, from.size(), to);
}

// Having no file yet is a success and not an error: the caller gets version 1, the generation it
// asked for and no agents.
TEST(Sidecar, MissingFileIsTheEmptyStateOfTheCurrentKey) {
  TempDir tmp;
  const auto read = read_sidecar(test_signer(), tmp.path(), kTestGeneration, quorlane::fs::Os::system());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state.version, 1);
  EXPECT_EQ(read->state.key_generation, kTestGeneration);
  EXPECT_TRUE(read->state.agents.empty());
  // A default revision goes with a file that isn't there; the next test shows the keyed revision
  // that a present file gets.
  EXPECT_EQ(read->revision, FileRevision{});
  EXPECT_TRUE(read->content.empty());
  // The mode is 0600 even though no file exists to take it from. It is also the mode of the
  // accepted files in these tests.
  EXPECT_EQ(read->mode, 0600u);
}

TEST(Sidecar, CanonicalBytesReadBackByteForByte) {
  TempDir tmp;
  const std::string text = canonical_text();
  // Members are sorted by name at every level: "agents" comes before "key_generation" and
  // "version", "claude" before "codex", "files" before "model_config". The matching check of the
  // ending also shows that nothing follows the closing brace, not even a line feed.
  EXPECT_TRUE(text.starts_with(R"({"agents":{"claude":{"files":[{"path":)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"key_generation":"0123456789abcdef0123456789abcdef","version":1})"));
  put_file(tmp / kSidecarFileName, text, 0600);
  const auto signer = test_signer();
  const auto read = read_sidecar(signer, tmp.path(), kTestGeneration, quorlane::fs::Os::system());
  ASSERT_TRUE(read) << read.error().debug_string();
  EXPECT_EQ(read->state, sample_state());
  EXPECT_EQ(read->content.view(), text);
  EXPECT_EQ(*sidecar_to_canonical(read->state), text);
  // The expected revision is computed here from the same signer, bytes, mode, kind and full path,
  // so a reader that feeds other inputs into it fails this check.
  EXPECT_EQ(read->revision,
            *keyed_revision_for_content(signer, text, 0600, modelconfig::kSidecarKind,
                                        (tmp / kSidecarFileName).string()));
}

// Two messages are told apart. "Invalid" means that a rule on content, size or mode is broken;
// "not canonical" means that the content parses as a state but its bytes differ from what the
// writer gives, for example by a line feed at the end or by an empty list the writer would leave
// out.
TEST(Sidecar, RefusesFilesThatBreakARule) {
  const std::string valid = canonical_text();
  const std::string invalid = "Agent model state is invalid";
  const std::string not_canonical = "Agent model state is not canonical";
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string message;  // empty: accepted
  };
  // Parses the valid text anew on each call, so edits never add up between rows. The result is
  // written in canonical form again, which means that a refusal comes from the edit itself and not
  // from member order or spacing.
  const auto edited = [&](std::function<void(json::Value&)> edit) {
    json::Value value = *modelconfig::decode_value(valid);
    edit(value);
    return *modelconfig::marshal_jcs(value);
  };
  // Both helpers return references into the value being edited, so changes made through them land
  // in the text that `edited` writes. They rely on the sample holding both agents, as the result
  // of find is dereferenced unchecked.
  const auto claude = [](json::Value& v) -> json::Value& { return *v.find("agents")->find("claude"); };
  const auto codex = [](json::Value& v) -> json::Value& { return *v.find("agents")->find("codex"); };
  // A list of `count` distinct checks.
  const auto checks = [](int count) {
    json::Array macs;
    // For 513 this gives "v0" to "v512". As no two are equal, a refusal is due to the count and
    // not to a repeat.
    for (int i = 0; i < count; ++i) macs.emplace_back("v" + std::to_string(i));
    return json::Value(std::move(macs));
  };
  // Claude Code's file written on device 2049 mounted at /home, with this identity.
  const auto with_volume = [&](std::string volume) {
    // The device and its folder are set along with the identity, because an identity without its
    // device is refused by itself and would hide what the row is about.
    return edited([&](json::Value& v) {
      auto& file = claude(v).find("files")->as_array()[0];
      file.set("device", json::Value(2049));
      file.set("device_root", json::Value("/home"));
      file.set("volume", *modelconfig::decode_value(volume));
    });
  };
  // Each row should break one rule only, and its message shows which check fired. The row over 2
  // MiB adds 2097152 spaces: judged by its bytes alone it would be "not canonical", like the
  // trailing line feed, so "invalid" shows that the size is refused first. The other key
  // generation is the expected one with its last character moved to the front, so it has the same
  // length and alphabet and fails by its value alone.
  const Case cases[] = {
      {"valid", valid, 0600, ""},
      {"mode 0644", valid, 0644, invalid},
      {"empty", "", 0600, invalid},
      {"over 2 MiB", valid + std::string(2 * 1024 * 1024, ' '), 0600, invalid},
      {"pretty-printed",
       json::write(*modelconfig::decode_value(valid), {.sort_keys = true, .indent = true}), 0600,
       not_canonical},
      {"members in another order", json::write(*modelconfig::decode_value(
                                       R"({"version":1,"key_generation":"0123456789abcdef0123456789abcdef","agents":{}})")),
       0600, not_canonical},
      {"trailing line feed", valid + "\n", 0600, not_canonical},
      {"version 1.0", replaced(valid, "\"version\":1}", "\"version\":1.0}"), 0600, invalid},
      {"version 2", replaced(valid, "\"version\":1}", "\"version\":2}"), 0600, invalid},
      {"another key generation", replaced(valid, "0123456789abcdef0123456789abcdef", "f0123456789abcdef0123456789abcde"),
       0600, invalid},
      {"not JSON", "{", 0600, invalid},
      {"repeated member",
       replaced(valid, "{\"agents\"", "{\"version\":1,\"agents\""), 0600, invalid},
      {"extra top-level member",
       edited([](json::Value& v) { v.set("note", json::Value("x")); }), 0600, invalid},
      {"unknown agent",
       edited([](json::Value& v) { v.find("agents")->set("cursor", *v.find("agents")->find("claude")); }),
       0600, invalid},
      {"Codex with only its config file",
       edited([&](json::Value& v) { codex(v).find("files")->as_array().pop_back(); }), 0600,
       invalid},
      {"Claude Code with two files",
       edited([&](json::Value& v) {
         // The copied entry gets the role "auth", so the two roles differ and the row is not about
         // a repeated role. The pair of roles is the one Codex must have, yet Claude Code may not.
         auto& files = claude(v).find("files")->as_array();
         files.push_back(files[0]);
         files.back().set("role", json::Value("auth"));
       }),
       0600, invalid},
      {"Codex with two config files",
       edited([&](json::Value& v) {
         // The number of files stays at two, which is right for Codex, so this row shows that the
         // roles are checked as well as the count.
         codex(v).find("files")->as_array()[1].set("role", json::Value("config"));
       }),
       0600, invalid},
      {"no files", edited([&](json::Value& v) { claude(v).find("files")->as_array().clear(); }),
       0600, invalid},
      {"relative path",
       edited([&](json::Value& v) {
         claude(v).find("files")->as_array()[0].set("path", json::Value("settings.json"));
       }),
       0600, invalid},
      {"MAC of 129 bytes",
       edited([&](json::Value& v) {
         // The 43 characters of the sample pass and 129 do not, so the longest accepted MAC lies
         // somewhere from 43 to 128 bytes as far as these rows tell.
         claude(v).find("files")->as_array()[0].set("revision_mac", json::Value(std::string(129, 'A')));
       }),
       0600, invalid},
      {"owned path twice",
       edited([&](json::Value& v) {
         // Equal neighbours are still in non-descending order, so a plain sortedness check would
         // let this through; the order has to be strict.
         codex(v).set("owned_paths", json::Value(json::Array{"model", "model"}));
       }),
       0600, invalid},
      {"owned paths unsorted",
       edited([&](json::Value& v) {
         // "provider.quorlane" sorts after "model", so the list is descending.
         codex(v).set("owned_paths", json::Value(json::Array{"provider.quorlane", "model"}));
       }),
       0600, invalid},
      {"owned path padded",
       edited([&](json::Value& v) { codex(v).set("owned_paths", json::Value(json::Array{"model "})); }),
       0600, invalid},
      {"no owned paths",
       edited([&](json::Value& v) { codex(v).set("owned_paths", json::Value(json::Array{})); }),
       0600, ""},
      {"model_config null",
       edited([&](json::Value& v) { claude(v).set("model_config", json::Value()); }), 0600,
       invalid},
      {"model_config a number",
       edited([&](json::Value& v) { claude(v).set("model_config", json::Value(3)); }), 0600, ""},
      // What a file held before the first write: optional members that older files lack.
      {"prior mode",
       edited([&](json::Value& v) { claude(v).find("files")->as_array()[0].set("prior_mode", json::Value(0644)); }),
       0600, ""},
      {"prior mode beyond the permission bits",
       edited([&](json::Value& v) { claude(v).find("files")->as_array()[0].set("prior_mode", json::Value(01000)); }),
       0600, invalid},
      {"prior mode negative",
       edited([&](json::Value& v) { claude(v).find("files")->as_array()[0].set("prior_mode", json::Value(-1)); }),
       0600, invalid},
      {"prior mode a text",
       edited([&](json::Value& v) { claude(v).find("files")->as_array()[0].set("prior_mode", json::Value("644")); }),
       0600, invalid},
      {"replaced value of an owned path",
       edited([&](json::Value& v) {
         // Each replaced entry pairs the earlier value with a "written" MAC, and its name must be
         // among the agent's owned paths, as env.ANTHROPIC_MODEL is here.
         claude(v).set("replaced", *modelconfig::decode_value(R"({"env.ANTHROPIC_MODEL":{"value":"mine","written":"m"}})"));
       }),
       0600, ""},
      {"replaced number and boolean",
       edited([&](json::Value& v) {
         // The two names belong to different files of Codex, "model" to the TOML config and
         // "auth.auth_mode" to the JSON sign-in file, but both sit in one "replaced" record.
         codex(v).set("replaced", *modelconfig::decode_value(
                                      R"({"model":{"value":5,"written":"m"},"auth.auth_mode":{"value":true,"written":"m"}})"));
       }),
       0600, ""},
      {"replaced value of a path not owned",
       edited([&](json::Value& v) {
         claude(v).set("replaced", *modelconfig::decode_value(R"({"env.OTHER":{"value":"mine","written":"m"}})"));
       }),
       0600, invalid},
      {"replaced null, array and object",
       edited([&](json::Value& v) {
         // A "value" of null counts as present, so it differs from an entry without the member.
         // Null is tried on the Claude Code side only, whose file is JSON; TOML has no null, and
         // Codex's "model" gets an array instead.
         claude(v).set("replaced", *modelconfig::decode_value(
                                       R"({"env.ANTHROPIC_BASE_URL":{"value":null,"written":"m"},)"
                                       R"("env.ANTHROPIC_MODEL":{"value":{"a":[1,null]},"written":"m"}})"));
         codex(v).set("replaced",
                      *modelconfig::decode_value(R"({"model":{"value":["o3"],"written":"m"}})"));
       }),
       0600, ""},
      {"replaced values kept as their text",
       edited([&](json::Value& v) {
         // A "text" member keeps the spelling where JSON would lose it. It has to be a value in
         // the format of the file concerned: "1.0" is valid JSON, and "+nan" is a TOML float.
         claude(v).set("replaced", *modelconfig::decode_value(
                                       R"({"env.ANTHROPIC_MODEL":{"text":"1.0","written":"m"}})"));
         codex(v).set("replaced",
                      *modelconfig::decode_value(R"({"model":{"text":"+nan","written":"m"}})"));
       }),
       0600, ""},
      {"replaced text that is no value of its file",
       edited([&](json::Value& v) {
         // The path lies in Codex's JSON file, where nan is not a value. The row above accepts a
         // nan for "model", so the check goes by path and not by agent alone.
         codex(v).set("replaced",
                      *modelconfig::decode_value(R"({"auth.auth_mode":{"text":"nan","written":"m"}})"));
       }),
       0600, invalid},
      {"replaced text empty",
       edited([&](json::Value& v) {
         codex(v).set("replaced",
                      *modelconfig::decode_value(R"({"model":{"text":"","written":"m"}})"));
       }),
       0600, invalid},
      {"replaced text beside its value",
       edited([&](json::Value& v) {
         // An entry holds either "text" or "value". Both together are refused even though they
         // agree on the number here.
         codex(v).set("replaced", *modelconfig::decode_value(
                                      R"({"model":{"text":"1.0","value":1,"written":"m"}})"));
       }),
       0600, invalid},
      {"replaced value without its MAC",
       edited([&](json::Value& v) {
         claude(v).set("replaced", *modelconfig::decode_value(R"({"env.ANTHROPIC_MODEL":{"value":"mine"}})"));
       }),
       0600, invalid},
      {"replaced record empty",
       edited([&](json::Value& v) { claude(v).set("replaced", json::Value(json::Object{})); }), 0600,
       not_canonical},
      {"written MAC of an owned path",
       edited([&](json::Value& v) {
         // "written" maps an owned path straight to a MAC. It follows the same ownership rule as
         // "replaced", and no "replaced" entry is needed beside it.
         claude(v).set("written", *modelconfig::decode_value(R"({"env.ANTHROPIC_MODEL":"m"})"));
       }),
       0600, ""},
      {"written MAC of a path not owned",
       edited([&](json::Value& v) {
         claude(v).set("written", *modelconfig::decode_value(R"({"env.OTHER":"m"})"));
       }),
       0600, invalid},
      {"written MAC empty",
       edited([&](json::Value& v) {
         // An empty MAC is refused as invalid, unlike an empty "written" record further down,
         // which is only not canonical.
         claude(v).set("written", *modelconfig::decode_value(R"({"env.ANTHROPIC_MODEL":""})"));
       }),
       0600, invalid},
      {"written MAC not a text",
       edited([&](json::Value& v) {
         claude(v).set("written", *modelconfig::decode_value(R"({"env.ANTHROPIC_MODEL":1})"));
       }),
       0600, invalid},
      {"written record a list",
       edited([&](json::Value& v) { claude(v).set("written", json::Value(json::Array{})); }), 0600,
       invalid},
      {"written record empty",
       edited([&](json::Value& v) { claude(v).set("written", json::Value(json::Object{})); }), 0600,
       not_canonical},
      // The file system a file was written on: its device and the folder it was mounted at.
      {"device and its folder",
       edited([&](json::Value& v) {
         auto& file = claude(v).find("files")->as_array()[0];
         // The device number and the folder it was mounted at come as a pair; the next two rows
         // drop one of them each and are refused.
         file.set("device", json::Value(2049));
         file.set("device_root", json::Value("/home"));
       }),
       0600, ""},
      {"device without its folder",
       edited([&](json::Value& v) { claude(v).find("files")->as_array()[0].set("device", json::Value(2049)); }),
       0600, invalid},
      {"folder without its device",
       edited([&](json::Value& v) { claude(v).find("files")->as_array()[0].set("device_root", json::Value("/")); }),
       0600, invalid},
      {"device negative",
       edited([&](json::Value& v) {
         auto& file = claude(v).find("files")->as_array()[0];
         file.set("device", json::Value(-1));
         // The folder is valid here, so the negative number alone is at fault.
         file.set("device_root", json::Value("/"));
       }),
       0600, invalid},
      {"device beyond what JSON holds exactly",
       edited([&](json::Value& v) {
         auto& file = claude(v).find("files")->as_array()[0];
         // This is 9007199254740992. From there on a double can't tell neighbouring integers
         // apart, since 9007199254740993 rounds to the same number, so a device that large could
         // come back changed.
         file.set("device", json::Value(std::int64_t{1} << 53));
         file.set("device_root", json::Value("/"));
       }),
       0600, invalid},
      {"device folder relative",
       edited([&](json::Value& v) {
         auto& file = claude(v).find("files")->as_array()[0];
         file.set("device", json::Value(2049));
         file.set("device_root", json::Value("home"));
       }),
       0600, invalid},
      // What the system reported of that file system, with its device only.
      {"device with the file system's identity",
       with_volume(R"({"born":"1.000000002","fsid":"ef53:1","source":"srv:/x /"})"), 0600, ""},
      {"device with the mount it was on",
       with_volume(R"({"mount":"b1e1d7b2-7ac3-4d0b-a269-47a01a4d0f5a 2147483677","source":"ramfs /"})"),
       0600, ""},
      {"identity with a mount empty", with_volume(R"({"mount":""})"), 0600, invalid},
      {"a volume that reported nothing", with_volume("{}"), 0600, ""},
      {"identity with a part empty", with_volume(R"({"fsid":""})"), 0600, invalid},
      {"identity with a part unknown", with_volume(R"({"uuid":"x"})"), 0600, invalid},
      {"identity without its device",
       edited([&](json::Value& v) {
         // The same "fsid" text is accepted above together with a device, so what fails here is
         // the missing device.
         claude(v).find("files")->as_array()[0].set(
             "volume", *modelconfig::decode_value(R"({"fsid":"ef53:1"})"));
       }),
       0600, invalid},
      // The records of earlier writes whose folder moved away before a later write: entries as
      // the agent's own, one level deep.
      {"earlier entry",
       edited([&](json::Value& v) { claude(v).set("earlier", json::Value(json::Array{json::Value(claude(v))})); }),
       0600, ""},
      {"earlier list empty",
       edited([&](json::Value& v) { claude(v).set("earlier", json::Value(json::Array{})); }), 0600, invalid},
      {"earlier entry holding earlier ones",
       edited([&](json::Value& v) {
         // The copy is taken before the outer entry gets its own "earlier" list. It is then given
         // a list itself, which makes two levels where one is allowed.
         json::Value inner = claude(v);
         inner.set("earlier", json::Value(json::Array{json::Value(claude(v))}));
         claude(v).set("earlier", json::Value(json::Array{std::move(inner)}));
       }),
       0600, invalid},
      {"earlier entry without files",
       edited([&](json::Value& v) {
         json::Value inner = claude(v);
         // The outer entry keeps its file, so the refusal shows that entries inside "earlier" are
         // held to the same file rules as the agent's own.
         inner.set("files", json::Value(json::Array{}));
         claude(v).set("earlier", json::Value(json::Array{std::move(inner)}));
       }),
       0600, invalid},
      // The checks of every key a write left: in the order written (ascending in states written
      // before the order was kept), each once; a state of a build that kept them without a bound
      // may hold more than a write keeps.
      {"keys ascending",
       edited([&](json::Value& v) { codex(v).set("keys", json::Value(json::Array{"a", "b"})); }), 0600,
       ""},
      {"keys repeated",
       edited([&](json::Value& v) { codex(v).set("keys", json::Value(json::Array{"a", "a"})); }), 0600,
       invalid},
      {"keys in the order written",
       edited([&](json::Value& v) { codex(v).set("keys", json::Value(json::Array{"b", "a"})); }), 0600,
       ""},
      {"keys of an unbounded state",
       edited([&](json::Value& v) {
         json::Array macs;
         // Gives "k100" to "k299", which are 200 distinct keys. Starting at 100 keeps the names
         // equally long, so they are in ascending order as text too.
         for (int i = 100; i < 300; ++i) macs.emplace_back("k" + std::to_string(i));
         codex(v).set("keys", json::Value(std::move(macs)));
       }),
       0600, ""},
      // What a clean-up that left files holding marks kept of an agent no longer managed.
      {"left checks of an agent cleaned up",
       edited([&](json::Value& v) {
         // "opencode" is not among the agents of the sample, which is what allows it here; an
         // agent may appear under "agents" or under "left" but not under both, as the next row
         // shows with "codex".
         v.set("left", *modelconfig::decode_value(R"({"opencode":{"keys":["a"],"routers":["b"]}})"));
       }),
       0600, ""},
      {"left checks of an agent still managed",
       edited([&](json::Value& v) {
         v.set("left", *modelconfig::decode_value(R"({"codex":{"keys":["a"]}})"));
       }),
       0600, invalid},
      {"left checks empty",
       edited([&](json::Value& v) {
         // An agent listed under "left" must hold at least one check. An entry without any is
         // invalid, whereas an empty "keys" list of a managed agent is merely not canonical.
         v.set("left", *modelconfig::decode_value(R"({"opencode":{}})"));
       }),
       0600, invalid},
      {"left checks of an unknown member",
       edited([&](json::Value& v) {
         // "values" is accepted within an agent's entry but not here, so the two records must not
         // be treated as one shape.
         v.set("left", *modelconfig::decode_value(R"({"opencode":{"keys":["a"],"values":["b"]}})"));
       }),
       0600, invalid},
      {"key empty",
       edited([&](json::Value& v) { codex(v).set("keys", json::Value(json::Array{""})); }), 0600,
       invalid},
      {"key not a text",
       edited([&](json::Value& v) { codex(v).set("keys", json::Value(json::Array{1})); }), 0600,
       invalid},
      {"keys an object",
       edited([&](json::Value& v) { codex(v).set("keys", json::Value(json::Object{})); }), 0600,
       invalid},
      {"keys empty",
       edited([&](json::Value& v) { codex(v).set("keys", json::Value(json::Array{})); }), 0600,
       not_canonical},
      // The checks of every other value a write left: in the order written, each once, at most
      // the last 512.
      {"values in the order written",
       edited([&](json::Value& v) { claude(v).set("values", json::Value(json::Array{"b", "a"})); }),
       0600, ""},
      {"values repeated",
       edited([&](json::Value& v) { claude(v).set("values", json::Value(json::Array{"a", "a"})); }),
       0600, invalid},
      {"value not a text",
       edited([&](json::Value& v) { claude(v).set("values", json::Value(json::Array{1})); }), 0600,
       invalid},
      {"values beyond the last 512",
       edited([&](json::Value& v) { claude(v).set("values", checks(513)); }), 0600, invalid},
      {"values empty",
       edited([&](json::Value& v) { claude(v).set("values", json::Value(json::Array{})); }), 0600,
       not_canonical},
      // The checks of what Codex's `/import` table held before a Claude Code write: Claude Code's
      // alone, each once, at most 512; an empty list says the table held nothing.
      {"import table checks",
       edited([&](json::Value& v) { claude(v).set("import_before", json::Value(json::Array{"b", "a"})); }),
       0600, ""},
      {"import table held nothing",
       edited([&](json::Value& v) { claude(v).set("import_before", json::Value(json::Array{})); }),
       0600, ""},
      {"import table checks of Codex",
       edited([&](json::Value& v) { codex(v).set("import_before", json::Value(json::Array{"a"})); }),
       0600, invalid},
      {"import table checks repeated",
       edited([&](json::Value& v) { claude(v).set("import_before", json::Value(json::Array{"a", "a"})); }),
       0600, invalid},
      {"import table checks not a list",
       edited([&](json::Value& v) { claude(v).set("import_before", json::Value("a")); }), 0600,
       invalid},
      {"import table checks beyond 512",
       edited([&](json::Value& v) { claude(v).set("import_before", checks(513)); }), 0600,
       invalid},
      // The check of Codex's sign-in a write set aside: Codex's alone, one text.
      {"sign-in check",
       edited([&](json::Value& v) { codex(v).set("sign_in", json::Value(std::string(43, 'S'))); }),
       0600, ""},
      {"sign-in check of Claude Code",
       edited([&](json::Value& v) { claude(v).set("sign_in", json::Value(std::string(43, 'S'))); }),
       0600, invalid},
      {"sign-in check not a text",
       edited([&](json::Value& v) { codex(v).set("sign_in", json::Value(json::Array{"a"})); }),
       0600, invalid},
      {"sign-in check empty",
       edited([&](json::Value& v) { codex(v).set("sign_in", json::Value("")); }), 0600,
       not_canonical},
      // The name of the backup holding it: beside the check, one file's name.
      {"sign-in backup",
       edited([&](json::Value& v) {
         // The check has to be set as well, because a backup name without it is refused by the
         // next row.
         codex(v).set("sign_in", json::Value(std::string(43, 'S')));
         codex(v).set("sign_in_backup", json::Value("auth.json.bak-20261201-080000.000000000-00"));
       }),
       0600, ""},
      {"sign-in backup without the check",
       edited([&](json::Value& v) {
         codex(v).set("sign_in_backup", json::Value("auth.json.bak-1"));
       }),
       0600, invalid},
      {"sign-in backup in another folder",
       edited([&](json::Value& v) {
         codex(v).set("sign_in", json::Value(std::string(43, 'S')));
         // The check is present and the name has the same form as in the row above, so only the
         // step out of the folder is wrong.
         codex(v).set("sign_in_backup", json::Value("../auth.json.bak-1"));
       }),
       0600, invalid},
      {"sign-in backup not a text",
       edited([&](json::Value& v) {
         codex(v).set("sign_in", json::Value(std::string(43, 'S')));
         codex(v).set("sign_in_backup", json::Value(1));
       }),
       0600, invalid},
  };
  // Every row gets its own temporary folder, so no file or mode carries over from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    put_file(tmp / kSidecarFileName, c.content, c.mode);
    const auto read = read_sidecar(test_signer(), tmp.path(), kTestGeneration, quorlane::fs::Os::system());
    // The error is read only when the expectation fails, because the streamed text of a passing
    // check is not evaluated.
    if (c.message.empty()) {
      EXPECT_TRUE(read) << read.error().debug_string();
      continue;
    }
    // This ends the whole test at the first row that is wrongly accepted, as there would be no
    // error to inspect below; later rows then don't run.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, ErrorCode::ModelStateInvalid);
    EXPECT_EQ(read.error().message, c.message);
    // The file is named with the rule it breaks; nothing it holds is told.
    EXPECT_EQ(read.error().path, (tmp / kSidecarFileName).string());
    // Both messages share one rule name, so callers can tell them apart by the message but not by
    // the rule.
    EXPECT_EQ(read.error().rule, "valid_model_state");
  }
}

// The members a write records about the user's files read back as they were written.
TEST(Sidecar, PriorModesReplacedWrittenValuesKeysDevicesAndTheSignInCheckReadBack) {
  TempDir tmp;
  LastAppliedState state = sample_state();
  // The mode is octal here and decimal in the file: 0644 is 6*64 + 4*8 + 4 = 420, the number
  // searched for below.
  state.agents[Agent::claude].files[0].prior_mode = 0644;
  // The secret holds the value as written in its file, quotes included. That is why the text below
  // shows "users-own-key" as an ordinary JSON string, while the plain 12 of the next entry is a
  // number.
  state.agents[Agent::codex].replaced["auth.OPENAI_API_KEY"] =
      ReplacedValue{secret::SecretString(R"("users-own-key")"), std::string(43, 'C')};
  state.agents[Agent::codex].replaced["model"] = ReplacedValue{secret::SecretString("12"), "m"};
  // "auth.auth_mode" has a written MAC but no replaced value, so the two records are filled
  // independently of each other.
  state.agents[Agent::codex].written = {{"auth.OPENAI_API_KEY", std::string(43, 'C')},
                                        {"model", "m"},
                                        {"auth.auth_mode", "n"}};
  // B before A is deliberately not sorted: the order of writing has to survive the round trip.
  state.agents[Agent::codex].keys = {std::string(43, 'B'), std::string(43, 'A')};
  // The agent must be one that has no entry in state.agents, otherwise the reader would refuse the
  // state.
  state.left[Agent::opencode] = LeftChecks{{std::string(43, 'K')}, {std::string(43, 'R')}};
  // No identity is given here, which must read back as absent and not as an empty one. The
  // comparison at the end tells it apart from the empty identity set for Claude Code.
  state.agents[Agent::codex].files[0].storage = Storage{2049, "/home"};
  state.agents[Agent::codex].sign_in = std::string(43, 'S');
  state.agents[Agent::codex].sign_in_backup = "auth.json.bak-20261201-080000.000000000-0a";
  state.agents[Agent::codex].files[1].storage =
      Storage{41, "/media/usb",
              VolumeIdentity{"1021994:00a1", "1797366596.501789758", "", "b1 2147483677"}};
  // A volume that reported nothing, told from a record of an earlier build that kept no identity.
  state.agents[Agent::claude].files[0].storage = Storage{42, "/mnt/vault", VolumeIdentity{}};
  const std::string text = *sidecar_to_canonical(state);
  EXPECT_NE(text.find(R"("sign_in":")" + std::string(43, 'S')), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sign_in_backup":"auth.json.bak-20261201-080000.000000000-0a")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("device":2049,"device_root":"/home")"), std::string::npos) << text;
  // The third field of the identity was left empty and gives no member at all, so the object
  // closes right after "mount".
  EXPECT_NE(text.find(R"("volume":{"born":"1797366596.501789758","fsid":"1021994:00a1",)"
                      R"("mount":"b1 2147483677"})"),
            std::string::npos)
      << text;
  // An identity with no parts is still written as an empty object, unlike an empty "keys" list,
  // which the writer leaves out.
  EXPECT_NE(text.find(R"("volume":{})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("keys":[")" + std::string(43, 'B')), std::string::npos) << text;
  EXPECT_NE(text.find(R"("left":{"opencode":{"keys":[")" + std::string(43, 'K')), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("prior_mode":420)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("replaced":{"auth.OPENAI_API_KEY":{"value":"users-own-key","written":")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("written":{"auth.OPENAI_API_KEY":")"), std::string::npos) << text;
  put_file(tmp / kSidecarFileName, text, 0600);
  const auto read = read_sidecar(test_signer(), tmp.path(), kTestGeneration, quorlane::fs::Os::system());
  ASSERT_TRUE(read) << read.error().debug_string();
  // Comparing whole states also covers what no text search above looks at, such as the second list
  // of the left checks and the replaced number 12.
  EXPECT_EQ(read->state, state);
}

// A value a write took is kept as its JSON where that gives its own text back, as every record
// has kept them, and as its text otherwise: a JSON number the canonical form writes otherwise, a
// TOML float, date-time or integer spelled otherwise, an object with such a number. Each reads back
// as the text it was.
TEST(Sidecar, AValueTakenIsKeptAsJsonWhereThatGivesItsTextBackAndAsItsTextOtherwise) {
  struct Case {
    Agent agent;
    const char* owned;
    const char* text;  // the value's own text
    const char* kept;  // the record's member for it
    const char* back = nullptr;  // the text read back, where not the same text
  };
  // What decides is whether the number or value comes back with its own spelling. Canonical JSON
  // turns 1.0 into 1 and 1e2 into 100, and a double can't hold 12345678901234567890 exactly, so
  // these stay as text. Member order doesn't count: {"b":…,"a":…} is kept as JSON and comes back
  // sorted. For TOML, 0xff would become 255 and a date has no JSON type, so both stay as text too.
  const Case cases[] = {
      {Agent::claude, "env.ANTHROPIC_MODEL", R"("m\u0001é")", R"({"value":"m\u0001é")"},
      {Agent::claude, "env.ANTHROPIC_MODEL", R"({"b":[1,null],"a":true})",
       R"({"value":{"a":true,"b":[1,null]})", R"({"a":true,"b":[1,null]})"},
      {Agent::claude, "env.ANTHROPIC_MODEL", "12345678901234567890",
       R"({"text":"12345678901234567890")"},
      {Agent::claude, "env.ANTHROPIC_MODEL", "1.0", R"({"text":"1.0")"},
      {Agent::claude, "env.ANTHROPIC_MODEL", R"({"a":1e2})", R"({"text":"{\"a\":1e2}")"},
      {Agent::codex, "model", R"("o3")", R"({"value":"o3")"},
      {Agent::codex, "model", "12", R"({"value":12)"},
      {Agent::codex, "model", R"(["o3", 2.5])", R"({"value":["o3",2.5])"},
      {Agent::codex, "model", "1.0", R"({"text":"1.0")"},
      {Agent::codex, "model", "0xff", R"({"text":"0xff")"},
      {Agent::codex, "model", "-nan", R"({"text":"-nan")"},
      {Agent::codex, "model", "1979-05-27", R"({"text":"1979-05-27")"},
      {Agent::codex, "auth.auth_mode", "1.0", R"({"text":"1.0")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir tmp;
    LastAppliedState state = sample_state();
    // The path must be one that sample_state owns for this agent, or the state would not be
    // readable.
    state.agents[c.agent].replaced[c.owned] = ReplacedValue{secret::SecretString(c.text), "m"};
    // The agent and path go along with the text because they settle which file format the text
    // must be a value of.
    EXPECT_TRUE(keepable_value(c.agent, c.owned, c.text));
    const auto text = sidecar_to_canonical(state);
    ASSERT_TRUE(text);
    // `kept` stops before the closing brace, and the rest is added here. For 12 the searched text
    // is "model":{"value":12,"written":"m"}, which leaves no room for a "text" member beside the
    // value.
    EXPECT_NE(text->find("\"" + std::string(c.owned) + "\":" + c.kept + ",\"written\":\"m\"}"),
              std::string::npos)
        << *text;
    put_file(tmp / kSidecarFileName, *text, 0600);
    const auto read = read_sidecar(test_signer(), tmp.path(), kTestGeneration, fs::Os::system());
    ASSERT_TRUE(read) << read.error().debug_string();
    // The value is compared as text, so even the space in ["o3", 2.5], which the record drops, has
    // to be there again after reading.
    EXPECT_EQ(read->state.agents.at(c.agent).replaced.at(c.owned).value.view(),
              c.back != nullptr ? c.back : c.text);
  }
}

TEST(Sidecar, UnreadableFileCannotBeRead) {
  TempDir tmp;
  // A folder under the file's name fails to read as a file for any user, whereas removed
  // permission bits would not stop a test run as root.
  stdfs::create_directory(tmp / kSidecarFileName);
  const auto read = read_sidecar(test_signer(), tmp.path(), kTestGeneration, quorlane::fs::Os::system());
  ASSERT_FALSE(read);
  // The message differs from that for bad content, so a failure to read is not mistaken for a
  // damaged state; the path and rule stay the same.
  EXPECT_EQ(read.error().message, "Agent model state cannot be read");
  EXPECT_EQ(read.error().path, (tmp / kSidecarFileName).string());
  EXPECT_EQ(read.error().rule, "valid_model_state");
}

}  // namespace
}  // namespace quorlane::agent
