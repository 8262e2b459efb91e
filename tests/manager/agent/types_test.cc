/*
 * Checks how the agent records turn into JSON and back, and how operation errors are worded. A
 * `State` is filled in by hand, passed to `to_json`, and either compared as whole text or searched
 * with `find`, where a null pointer means the member was not written. Whole texts pin names, order
 * and omissions at once, so a new member that is written by default breaks them. The remaining
 * tests cover reading an agent id, matching provider names and the texts of `OperationError`.
 */
#include "manager/agent/types.h"

#include <gtest/gtest.h>

#include "manager/agent/recovery.h"

namespace quorlane::agent {
namespace {

// The common starting record: a detected Claude Code whose other members keep their defaults. Each
// caller gets its own copy, so a test can add a refusal or left files without touching another
// test's record.
State claude_state() {
  State s;
  s.agent = Agent::claude;
  s.name = "Claude Code";
  s.detected = true;
  s.path = "/home/u/.claude/settings.json";
  s.format = Format::json;
  // The values stand for role, path, reasons, existence and format, in that order. The empty
  // reasons list makes no `reasons` member in the text expected below.
  s.recovery.files.push_back(RecoveryFileState{"config", s.path, {}, false, Format::json});
  return s;
}

TEST(AgentRecords, OptionalMembersAreLeftOut) {
  // An empty `command` and the false flags are still written, while `auth_path`, `migratable`,
  // `refusal` and the cleanup `reason` are absent. Sorting the keys keeps the comparison
  // independent of the order in which members are added.
  const std::string text = json::write(to_json(claude_state()), {.sort_keys = true});
  EXPECT_EQ(text,
            R"({"agent":"claude","cleanup":{"available":false,"managed":false},"command":"",)"
            R"("configured":false,"detected":true,"exists":false,"format":"json","invalid":false,)"
            R"("name":"Claude Code","path":"/home/u/.claude/settings.json",)"
            R"("recovery":{"eligible":false,"files":[{"exists":false,"format":"json","path":)"
            R"("/home/u/.claude/settings.json","role":"config"}]},"writable":false})");

  State codex;
  codex.agent = Agent::codex;
  codex.auth_path = "/home/u/.codex/auth.json";
  codex.migratable = true;
  codex.format = Format::toml;
  codex.recovery.reasons = {RecoveryReason::syntax_invalid, RecoveryReason::writes_disabled};
  codex.recovery.files.push_back(
      RecoveryFileState{"auth", codex.auth_path, {RecoveryReason::not_writable}, true, Format::json});
  // Managed but not available, so a reason comes with it; the state in the first half has neither
  // and writes no `reason`.
  codex.cleanup = CleanupState{true, false, CleanupUnavailableReason::model_state_invalid};
  const JsonValue v = to_json(codex);
  EXPECT_EQ(*v.find("auth_path"), JsonValue("/home/u/.codex/auth.json"));
  EXPECT_EQ(*v.find("migratable"), JsonValue(true));
  EXPECT_EQ(*v.find("format"), JsonValue("toml"));
  EXPECT_EQ(json::write(*v.find("recovery"), {.sort_keys = true}),
            R"({"eligible":false,"files":[{"exists":true,"format":"json","path":"/home/u/.codex/auth.json",)"
            R"("reasons":["not_writable"],"role":"auth"}],"reasons":["syntax_invalid","writes_disabled"]})");
  // Written without sorting, so this also pins the record's own order: `managed`, `available`,
  // `reason`. The sorted text above has `available` first.
  EXPECT_EQ(json::write(*v.find("cleanup")),
            R"({"managed":true,"available":false,"reason":"model_state_invalid"})");
  EXPECT_EQ(v.find("env_override"), nullptr);
  EXPECT_EQ(v.find("refusal"), nullptr);
}

// What stands in the way of the agent is written as the write's refusal would reach the page: its
// code by wire name, its path and rule, and the second place where it names two, never its
// message.
TEST(AgentRecords, RefusalIsWrittenWithoutItsMessage) {
  State s = claude_state();
  // The arguments are code, message, path and rule. The message is deliberately distinctive text
  // that must not turn up in the JSON.
  s.refusal = OperationError(ErrorCode::ConfigInvalid, "the engine's own words",
                             "/env/CLAUDE_CONFIG_DIR=~/x", "absolute_agent_variable");
  JsonValue v = to_json(s);
  ASSERT_NE(v.find("refusal"), nullptr);
  EXPECT_EQ(json::write(*v.find("refusal"), {.sort_keys = true}),
            R"({"code":"CONFIG_INVALID","path":"/env/CLAUDE_CONFIG_DIR=~/x",)"
            R"("rule":"absolute_agent_variable"})");
  // The first path contains ` -> ` itself, yet it must come back whole under `path`, with the
  // second path separate under `other`.
  s.refusal = folder_away_error("/home/u/pro -> d/claude", "/home/u/gone");
  v = to_json(s);
  ASSERT_NE(v.find("refusal"), nullptr);
  EXPECT_EQ(json::write(*v.find("refusal"), {.sort_keys = true}),
            R"({"code":"CONFIG_INVALID","other":"/home/u/gone","path":"/home/u/pro -> d/claude",)"
            R"("rule":"present_agent_folder"})");
}

// The files the agent reads that hold marks of ours are written with what each holds, by name;
// none is no member at all.
TEST(AgentRecords, FilesHoldingOurMarksAreWrittenWithWhatTheyHold) {
  State s = claude_state();
  EXPECT_EQ(to_json(s).find("left"), nullptr);
  // The marks are written in the order given, so `router` stays before `key` although the alphabet
  // would swap them.
  s.left = {LeftFile{"/home/u/.claude.json", {Mark::router, Mark::key}},
            LeftFile{"/home/u/.config/opencode/opencode.jsonc", {Mark::provider}}};
  const JsonValue v = to_json(s);
  ASSERT_NE(v.find("left"), nullptr);
  EXPECT_EQ(json::write(*v.find("left")),
            R"([{"holds":["router","key"],"path":"/home/u/.claude.json"},)"
            R"({"holds":["provider"],"path":"/home/u/.config/opencode/opencode.jsonc"}])");
}

TEST(AgentRecords, AgentIdsReadCaseSensitively) {
  EXPECT_EQ(json::Codec<Agent>::read(JsonValue("opencode")), Agent::opencode);
  // Wrong case and the empty string are refused alike, and the error's detail has to list the
  // accepted ids.
  for (const char* bad : {"CODEX", "Claude", ""}) {
    auto r = json::Codec<Agent>::read(JsonValue(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().detail.find("`claude`, `opencode`, `codex`"), std::string::npos);
  }
  // A number fails earlier than an unknown name does: the rule is `type`, and the detail speaks of
  // a variant identifier instead of listing the ids.
  auto r = json::Codec<Agent>::read(JsonValue(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rule, "type");
  EXPECT_NE(r.error().detail.find("variant identifier"), std::string::npos);
}

TEST(AgentRecords, ManagedProviderDisplayNames) {
  EXPECT_TRUE(is_managed_provider_display_name("HalverineRouter"));
  EXPECT_TRUE(is_managed_provider_display_name("quorlane"));
  // Near misses: a trailing slash or space, the empty string and a change of case each make the
  // name somebody else's.
  for (const char* name : {"quorlane/", "HalverineRouter ", "", "Quorlane", "halverinerouter"}) {
    EXPECT_FALSE(is_managed_provider_display_name(name)) << name;
  }
}

TEST(OperationErrors, TextIsTheMessageAlone) {
  // Without a path and rule both members stay empty, and `debug_string` prints them as `none`,
  // unquoted.
  const OperationError plain(ErrorCode::AgentOperationBusy, "Another agent operation is running");
  EXPECT_EQ(plain.text(), "Another agent operation is running");
  EXPECT_FALSE(plain.path);
  EXPECT_FALSE(plain.rule);
  EXPECT_EQ(plain.debug_string(),
            "OperationError { code: AGENT_OPERATION_BUSY, message: \"Another agent operation is "
            "running\", path: none, rule: none }");
  const OperationError located(ErrorCode::ModelConfigInvalid, "Agent model configuration is invalid",
                               "/codex/model", "catalog");
  EXPECT_EQ(located.text(), "Agent model configuration is invalid");
  EXPECT_NE(located.debug_string().find("path: \"/codex/model\", rule: \"catalog\""),
            std::string::npos);
}

}  // namespace
}  // namespace quorlane::agent
