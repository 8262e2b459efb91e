/*
 * Pins down the JSON text of the management protocol in both directions. Requests and parameter
 * records are read from literal text through each record's own schema, with lists of near misses
 * that must be refused. Responses and result records are built in memory and compared with exact
 * text, so key order and left-out members are part of what is checked. Parameter records may come
 * as objects or as positional arrays, whereas the request around them may only be an object.
 */
#include "contract/protocol_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorlane::contract::protocol {
namespace {

// R has to offer a static json_schema(). Parse errors and schema errors come back through the same
// expected, so callers need only one check.
template <class R>
std::expected<R, json::Error> read_text(std::string_view text) {
  return json::read(text, R::json_schema());
}

// A result record as it appears inside a response line.
template <class R>
std::string result_text(const R& record) {
  // Sorting the keys makes the expected texts independent of the order in which a schema lists its
  // members.
  return json::write(R::json_schema().write(record), {.sort_keys = true});
}

// A request is one JSON object; its method and an owner are JSON strings.
TEST(ProtocolRequest, ReadsOnlyTheObjectForm) {
  struct Case {
    std::string_view text;
    std::string_view id;
    Method method;
    std::optional<json::Value> params;
  };
  const json::Value limit = json::Object{{"limit", json::Value(5)}};
  // Params given as null read the same as params left out. Unknown members are ignored at this
  // level, the id may be empty, and the order of members does not matter.
  const Case cases[] = {
      {R"({"id":"desktop-1","method":"router.status"})", "desktop-1", Method::RouterStatus, {}},
      {R"({"id":"a","method":"router.status","params":null})", "a", Method::RouterStatus, {}},
      {R"({"id":"a","method":"router.status","extra":[1,{}],"jsonrpc":"2.0"})",
       "a",
       Method::RouterStatus,
       {}},
      {R"({"method":"router.logs","params":{"limit":5},"id":""})", "", Method::RouterLogs, limit},
  };
  for (const Case& c : cases) {
    auto r = read_text<Request>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().describe();
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->params, c.params) << c.text;
  }
  // An id has to be a string and cannot be left out, and method names match by exact case. The
  // array forms fail even when their elements would be valid as members.
  for (std::string_view bad : {
           R"({"id":1,"method":"router.status"})",
           R"({"id":null,"method":"router.status"})",
           R"({"method":"router.status"})",
           R"({"id":"a"})",
           R"({"id":"a","method":"router.nope"})",
           R"({"id":"a","method":"Router.Status"})",
           R"({"id":"a","method":{"router.stop":null}})",
           R"({"id":"a","method":["router.stop"]})",
           R"(["a","router.status"])",
           R"(["a","router.status",null])",
           R"(["a","router.logs",{"limit":5}])",
           R"(["a","router.status",null,1])",
           R"(["a"])",
           R"("a")",
       }) {
    EXPECT_FALSE(read_text<Request>(bad).has_value()) << bad;
  }
}

TEST(ProtocolParams, PresenceRulesAndUnknownMembers) {
  // RouterStartParams
  EXPECT_EQ(read_text<RouterStartParams>(R"({"owner":"cli"})")->owner, RouterOwner::Cli);
  EXPECT_EQ(read_text<RouterStartParams>(R"(["desktop"])")->owner, RouterOwner::Desktop);
  // Unlike the request around it, a parameter record refuses unknown members. An owner is accepted
  // only as a plain string, not as an object with the name as its key.
  for (std::string_view bad : {R"({"owner":"cli","x":1})", R"({})", R"({"owner":"CLI"})", "[]",
                               R"({"owner":{"desktop":null}})", R"([{"cli":null}])"}) {
    EXPECT_FALSE(read_text<RouterStartParams>(bad).has_value()) << bad;
  }
  // RouterLogsParams: the limit may trail off the positional form.
  for (auto [text, limit] : std::initializer_list<std::pair<std::string_view, int>>{
           {"{}", 0}, {R"({"limit":7})", 7}, {"[]", 0}, {"[7]", 7}}) {
    auto r = read_text<RouterLogsParams>(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->limit, limit) << text;
  }
  // The limit must be written as an integer: 1e2 is refused although its value is whole. Null is
  // not the same as leaving it out, and a second element has no member to go to.
  for (std::string_view bad :
       {R"({"limit":1.5})", R"({"limit":"5"})", R"({"limit":null})", R"({"limit":1e2})", "[1,2]"}) {
    EXPECT_FALSE(read_text<RouterLogsParams>(bad).has_value()) << bad;
  }
  // APIKeyUsageParams: an absent period is empty, a null one is refused.
  auto usage = read_text<APIKeyUsageParams>(R"({"owner":"desktop","api_key":"k"})");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->period, "");
  EXPECT_FALSE(read_text<APIKeyUsageParams>(R"({"owner":"desktop","period":null,"api_key":"k"})"));
  EXPECT_EQ(read_text<APIKeyUsageParams>(R"(["cli","30d","k"])")->period, "30d");
  // Elements are matched by place, so with two of them "k" would stand for the period and the key
  // would be missing. The period can be left out only in the object form.
  EXPECT_FALSE(read_text<APIKeyUsageParams>(R"(["cli","k"])"));  // only a last default may go

  // The remaining records: a valid object, then objects and arrays that must fail.
  EXPECT_TRUE(read_text<ForceTerminateOccupantParams>(R"({"confirmation_token":"t"})"));
  EXPECT_FALSE(read_text<ForceTerminateOccupantParams>(R"({"confirmation_token":1})"));
  EXPECT_TRUE(read_text<AgentModelsParams>(R"({"owner":"cli","agents":["codex"],"api_key":"k"})"));
  EXPECT_FALSE(read_text<AgentModelsParams>(R"({"owner":"cli","agents":[1],"api_key":"k"})"));
  EXPECT_TRUE(read_text<AgentCleanupParams>(R"(["claude"])"));
  // This record has a member for a single agent, so "agents" is unknown to it and refused.
  EXPECT_FALSE(read_text<AgentCleanupParams>(R"({"agent":"claude","agents":[]})"));

  auto config = read_text<AgentConfigParams>(
      R"({"agents":["claude"],"catalog_token":"c","model_config":{"m":[1]}})");
  ASSERT_TRUE(config.has_value());
  // Modes left out read as an empty map, while model_config has no default and takes arbitrary
  // JSON, here an object holding an array.
  EXPECT_TRUE(config->modes.empty());
  EXPECT_FALSE(read_text<AgentConfigParams>(R"({"agents":["claude"],"catalog_token":"c"})"))
      << "model_config is required";
  EXPECT_FALSE(read_text<AgentConfigParams>(
      R"({"agents":[],"modes":{"claude":1},"catalog_token":"c","model_config":1})"));
}

TEST(ProtocolParams, AgentWriteOptionalApprovals) {
  // Holds the members without the outer braces, so each case can append its own before closing the
  // object.
  constexpr std::string_view base =
      R"("agents":["codex"],"catalog_token":"c","model_config":null,"revision_token":"r","api_key":"k")";
  // In a format string a doubled brace stands for one literal brace, so this yields the base
  // wrapped in a single pair.
  auto plain = read_text<AgentWriteParams>(fmt::format("{{{}}}", base));
  ASSERT_TRUE(plain.has_value()) << plain.error().describe();
  EXPECT_TRUE(plain->modes.empty());
  EXPECT_TRUE(plain->approve_rebuild.empty());
  EXPECT_FALSE(plain->approve_managed_overwrite);
  EXPECT_FALSE(plain->approve_codex_auth_change);
  // The member must be present, but null is a valid value for it and is kept as JSON null.
  EXPECT_TRUE(plain->model_config.is_null());

  // A null approval reads like one that was left off.
  auto nulls = read_text<AgentWriteParams>(fmt::format(
      R"({{{},"approve_managed_overwrite":null,"approve_codex_auth_change":false}})", base));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->approve_managed_overwrite);
  EXPECT_EQ(nulls->approve_codex_auth_change, false);
  EXPECT_FALSE(read_text<AgentWriteParams>(
      fmt::format(R"({{{},"approve_managed_overwrite":"yes"}})", base)));

  // Positional: every element must be there, null standing for an approval not given.
  auto positional = read_text<AgentWriteParams>(
      R"([["codex"],{"codex":"rebuild"},["codex"],"c",{},"r",true,null,"k"])");
  // The places are agents, modes, approve_rebuild, catalog token, model config, revision token,
  // the two approvals and the key. True in the seventh place is therefore the managed overwrite,
  // and null in the eighth the codex auth change.
  ASSERT_TRUE(positional.has_value()) << positional.error().describe();
  EXPECT_EQ(positional->modes.at("codex"), "rebuild");
  EXPECT_EQ(positional->approve_managed_overwrite, true);
  EXPECT_FALSE(positional->approve_codex_auth_change);
  EXPECT_EQ(positional->api_key, "k");
  // Eight elements leave the ninth, the key, without a value. It has no default, so the record is
  // refused.
  EXPECT_FALSE(read_text<AgentWriteParams>(R"([["codex"],{},[],"c",{},"r",null,null])"));

  EXPECT_TRUE(read_text<AgentCleanupWriteParams>(R"(["claude","r",null])"));
  // The approval that the files asked about are on the drive written, left off or given.
  const auto untold = read_text<AgentCleanupWriteParams>(R"(["claude","r",false,true])");
  ASSERT_TRUE(untold.has_value());
  EXPECT_EQ(untold->approve_untold_storage, true);
  EXPECT_FALSE(read_text<AgentCleanupWriteParams>(R"(["claude","r",null])")->approve_untold_storage);
  // The running processes the user chose to end, by the preview's ids; none when left off.
  const auto ended = read_text<AgentCleanupWriteParams>(R"(["claude","r",false,false,["4242:690097"]])");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->end_processes, std::vector<std::string>{"4242:690097"});
  EXPECT_TRUE(read_text<AgentCleanupWriteParams>(R"(["claude","r",null])")->end_processes.empty());
  // The list of processes is a tenth element after the key, and may be left off as in the
  // nine-element form above.
  EXPECT_EQ(read_text<AgentWriteParams>(
                R"([["codex"],{},[],"c",{},"r",true,null,"k",["1:2","3:4"]])")->end_processes,
            (std::vector<std::string>{"1:2", "3:4"}));
  // The third element must be there, if only as null; just the fourth and fifth may be left off.
  EXPECT_FALSE(read_text<AgentCleanupWriteParams>(R"(["claude","r"])"));
  EXPECT_FALSE(
      read_text<AgentCleanupWriteParams>(R"({"agent":"claude","revision_token":"r","x":0})"));
}

TEST(ProtocolResponse, KeyOrderAndAbsentId) {
  ProtocolError plain{ErrorCode::InvalidRequest, "invalid request", std::nullopt};
  // A missing id is still written, as null, while a missing result or error is left out. Id comes
  // before error, so the envelope follows a fixed order and not the alphabet.
  EXPECT_EQ(write_response({std::nullopt, std::nullopt, plain}),
            R"({"id":null,"error":{"code":"INVALID_REQUEST","message":"invalid request"}})");
  ProtocolError detailed{ErrorCode::ModelConfigInvalid, "bad", ErrorDetails{"/a", "r"}};
  EXPECT_EQ(write_response({"desktop-7", std::nullopt, detailed}),
            R"({"id":"desktop-7","error":{"code":"MODEL_CONFIG_INVALID","message":"bad",)"
            R"("details":{"path":"/a","rule":"r"}}})");
  // The diagnostic shows the enumerator's name, ModelConfigInvalid, where the response carries
  // MODEL_CONFIG_INVALID.
  EXPECT_EQ(
      detailed.diagnostic(),
      R"(ProtocolError{code=ModelConfigInvalid, message="bad", details={path="/a", rule="r"}})");
  // A second place, where the rule names two, rides after the rule.
  ProtocolError pair{ErrorCode::ConfigInvalid, "away", ErrorDetails{"/a -> b", "r", "/c -> d"}};
  EXPECT_EQ(write_response({"desktop-8", std::nullopt, pair}),
            R"({"id":"desktop-8","error":{"code":"CONFIG_INVALID","message":"away",)"
            R"("details":{"path":"/a -> b","rule":"r","other":"/c -> d"}}})");
  EXPECT_EQ(pair.diagnostic(), R"(ProtocolError{code=ConfigInvalid, message="away", )"
                               R"(details={path="/a -> b", rule="r", other="/c -> d"}})");

  // A result keeps code-point key order at every depth, whatever order it was built in.
  json::Value result = json::Object{
      {"z", json::Value(1)},
      {"a", json::Value(json::Object{{"y", json::Value(true)}, {"b", json::Value()}})}};
  // Only the result is sorted: id still leads the envelope, while z and a, and y and b inside,
  // change places.
  EXPECT_EQ(write_response({"1", result, std::nullopt}),
            R"({"id":"1","result":{"a":{"b":null,"y":true},"z":1}})");
}

TEST(ProtocolResults, WrittenKeysAndOmissions) {
  RouterStatusResult status;
  status.state = "stopped";
  // Members that were never set are left out rather than written as null.
  EXPECT_EQ(result_text(status), R"({"state":"stopped"})");
  // A list that is set but empty is written as [], which keeps "no log lines" apart from "no logs
  // given".
  status.recent_logs = std::vector<std::string>{};
  // The largest 32-bit unsigned value, which would come out as -1 if it passed through a signed
  // 32-bit integer.
  status.pid = 4294967295u;
  status.owner = "cli";
  EXPECT_EQ(result_text(status),
            R"({"owner":"cli","pid":4294967295,"recent_logs":[],"state":"stopped"})");

  ManagerInfoResult info{"1.2.3", "abc", "2026-01-01", "linux", "d", "4"};
  EXPECT_EQ(result_text(info),
            R"({"build_date":"2026-01-01","commit":"abc","deployment_id":"d",)"
            R"("management_protocol_version":"4","target":"linux","version":"1.2.3"})");

  // The second member is unset and vanishes from the text, while the nested failure gets its own
  // keys sorted.
  DiagnosticsResult diag{"ok", std::nullopt, ManagerFailure{"spawn", "SIDECAR_MISSING"}};
  EXPECT_EQ(result_text(diag),
            R"({"manager_failure":{"code":"SIDECAR_MISSING","stage":"spawn"},"summary":"ok"})");

  APIKeyUsageResult usage;
  usage.period = "7d";
  // The order is requests, prompt tokens, completion tokens, cost.
  usage.summary = {3, 10, 20, 0.5};
  // An empty by_model is always written, but as_of, quota and quotas stay out until they hold
  // something.
  EXPECT_EQ(result_text(usage),
            R"({"by_model":[],"period":"7d","summary":{"completion_tokens":20,"cost":0.5,)"
            R"("prompt_tokens":10,"requests":3}})");
  usage.as_of = "2026-12-12T00:00:00Z";
  // The single quota leaves out both its unset limit and its empty reset time, whereas an entry in
  // quotas writes the empty reset time as "".
  usage.quota = APIKeyUsageQuota{1.5, std::nullopt, "usd", ""};
  // Used is 1 and limit is 2. Both are floating-point amounts, so they are written as 1.0 and 2.0,
  // unlike the whole token counts.
  usage.quotas = {{"p", "month", 1, 2, "usd", ""}};
  usage.by_model = {{"m", 1, 2, 3, 0.25}};
  EXPECT_EQ(result_text(usage),
            R"({"as_of":"2026-12-12T00:00:00Z","by_model":[{"completion_tokens":3,"cost":0.25,)"
            R"("model":"m","prompt_tokens":2,"requests":1}],"period":"7d",)"
            R"("quota":{"unit":"usd","used":1.5},"quotas":[{"limit":2.0,"period":"month",)"
            R"("provider":"p","resets_at":"","unit":"usd","used":1.0}],)"
            R"("summary":{"completion_tokens":20,"cost":0.5,"prompt_tokens":10,"requests":3}})");

  // A default record still writes its list, so a reader can rely on finding "lines".
  EXPECT_EQ(result_text(RouterLogsResult{}), R"({"lines":[]})");
  EXPECT_EQ(result_text(RouterHealthResult{"ok", "t"}), R"({"checked_at":"t","status":"ok"})");
  EXPECT_EQ(result_text(RouterVersionResult{"v", "d", "4"}),
            R"({"deployment_id":"d","management_protocol_version":"4","version":"v"})");
}

}  // namespace
}  // namespace quorlane::contract::protocol
