// The agent commands' refusals through the dispatcher, as the page meets them: the code, the
// message and details of each, the model flow afterwards and the one "command.failed" record;
// and the faults of a request, which the shell refuses with its own text before a body runs.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "desktop/agent/flows.h"
#include "support/time_factor.h"

namespace quorlane::desktop::commands {

using quorlane::testing::scaled;
namespace {

using agent::ModelFlow;
using testing::CommandSession;

// A version-4 UUID in lower case, the form the commands look up. Its third group starts with 4;
// the rows below change that digit or the case to reach different refusals.
constexpr std::string_view kFlow = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Names m1 for Claude and m2 for Codex, both in the catalog put_flow stores, so this configuration
// passes the catalog check and other faults can be met alone.
constexpr std::string_view kConfig =
    R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},"codex":{"model":"m2"}})";

// Throws with the offending text, so a mistake in a test's own JSON fails that test with a
// readable message and is not taken for a refusal by the command.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
  return *v;
}

// Joins the gtest fixture with the command session, so a test body can send commands by name and
// also look at the state they act on.
class AgentRefusals : public ::testing::Test, public CommandSession {
 protected:
  AgentRefusals() = default;

  agent::FlowRegistry& flows() { return *state().model_flows; }

  // Places a flow in the registry directly, without a discovery through agent_models, which would
  // need a stored key. The agents, their order and the token must match what config_request and
  // write_request send, or the commands answer MODEL_FLOW_EXPIRED. Leaving modes empty stands for
  // a flow that has had no preview.
  void put_flow(std::optional<agent::Modes> modes, bool writing = false) {
    ModelFlow flow;
    flow.agents = {"claude", "codex"};
    flow.catalog = {"m1", "m2"};
    flow.catalog_token = "cat-token";
    flow.modes = std::move(modes);
    flow.write_in_flight = writing;
    // Assigning by key replaces a flow already held under this id, so a test can call put_flow
    // again to reset it.
    flows().step([&](agent::FlowMap& map) { map[std::string(kFlow)] = flow; });
  }

  std::size_t failures() { return records("command.failed").size(); }
};

// A request of render, preview or write with `edit` applied to its members.
std::string config_request(std::string_view extra) {
  // The extra text follows model_config inside the same object, so it must start with a comma, as
  // in ,"modes":{"claude":"merge"}.
  return std::string(R"({"agents":["claude","codex"],"flow_id":")") + std::string(kFlow) +
         R"(","catalog_token":"cat-token","model_config":)" + std::string(kConfig) + std::string(extra) + "}";
}

// The revision is set between quotes and so must already be escaped for JSON, while rebuild is
// inserted as it stands and must be a complete array such as ["claude"]. Both overwrite approvals
// are fixed at false.
std::string write_request(std::string_view revision, std::string_view rebuild, std::string_view flow = kFlow) {
  return std::string(R"({"agents":["claude","codex"],"flow_id":")") + std::string(flow) +
         R"(","catalog_token":"cat-token","model_config":)" + std::string(kConfig) + R"(,"revision_token":")" +
         std::string(revision) + R"(","approve_managed_overwrite":false,"approve_codex_auth_change":false,)" +
         R"("approve_rebuild":)" + std::string(rebuild) + "}";
}

enum class After { Unchanged, None };

struct Row {
  std::string name;
  std::string command;
  std::string args;  // the argument object
  std::string code;
  std::string message;
  // Compared as written JSON, so the member order matters as well.
  std::string details;  // the details' JSON, "" when there are none
  After after = After::Unchanged;
};

// One stored flow serves all the rows, which is sound only because a refusal must not change it;
// that is checked after each row.
TEST_F(AgentRefusals, EveryRefusalHasItsCodeMessageAndDetailsAndLeavesTheFlowAsItWas) {
  const std::string params = "INVALID_PARAMS";
  const std::string expired = "MODEL_FLOW_EXPIRED";
  const std::string expired_text = "enter the API key and discover models again";
  // Two near misses with different outcomes. The upper-case id is well formed but is not the
  // stored key, so it counts as expired, whereas the version-1 id is refused as invalid in itself.
  const std::string upper_flow = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string v1_flow = "0f8fad5b-d9cb-169f-a165-70867728950e";
  auto req = [](const std::string& body) { return R"({"request":)" + body + "}"; };
  auto render = [&](std::string_view extra) { return req(config_request(extra)); };
  // Swaps the first occurrence of the stored id. The body must contain it, since replace throws
  // when given the position of a failed search.
  auto with_flow = [&](std::string body, std::string_view id) {
    body.replace(body.find(kFlow), kFlow.size(), id);
    return body;
  };
  // The two lengths separate two checks: one byte over the limit is an invalid token, while the
  // longest allowed passes that check and then fails as not being the flow's own token, giving
  // MODEL_FLOW_EXPIRED.
  const std::string long_token(agent::kMaxCatalogTokenBytes + 1, 't');
  const std::string exact_token(agent::kMaxCatalogTokenBytes, 't');
  // Some rows fix the order of the checks by carrying two faults. Four agents with an unknown "x"
  // get the message about the number, and a capitalised mode with an unknown flow id gets the
  // message about the mode. Names are not trimmed or changed in case, so "claude " and "Claude"
  // are refused. The order of the agents is part of the flow: codex before claude counts as
  // expired. Empty import content is reported under the rule max_size, not json.
  const std::vector<Row> rows = {
      {"no agents", "agent_models", req(R"({"agents":[]})"), params, "one to three Agents must be selected", ""},
      {"four agents", "agent_models", req(R"({"agents":["claude","codex","opencode","x"]})"), params,
       "one to three Agents must be selected", ""},
      {"repeated agent", "agent_models", req(R"({"agents":["claude","claude"]})"), params,
       "Agent selection is invalid", ""},
      {"capitalised agent", "agent_models", req(R"({"agents":["Claude"]})"), params, "Agent selection is invalid",
       ""},
      {"no stored key", "agent_models", req(R"({"agents":["claude"]})"), "CREDENTIAL_NOT_FOUND",
       "credential is not configured", ""},
      {"render with modes", "agent_render", render(R"(,"modes":{"claude":"merge"})"), params,
       "modes are supported only by Agent preview and write", ""},
      {"version-1 flow id", "agent_render", with_flow(render(""), v1_flow), params, "model flow is invalid", ""},
      {"upper-case flow id", "agent_render", with_flow(render(""), upper_flow), expired, expired_text, ""},
      {"braced flow id", "agent_render", with_flow(render(""), "{" + std::string(kFlow) + "}"), expired,
       expired_text, ""},
      {"empty catalog token", "agent_render",
       req(R"({"agents":["claude","codex"],"flow_id":")" + std::string(kFlow) +
           R"(","catalog_token":"","model_config":)" + std::string(kConfig) + "}"),
       params, "catalog token is invalid", ""},
      {"long catalog token", "agent_render",
       req(R"({"agents":["claude","codex"],"flow_id":")" + std::string(kFlow) + R"(","catalog_token":")" +
           long_token + R"(","model_config":)" + std::string(kConfig) + "}"),
       params, "catalog token is invalid", ""},
      {"token of the longest length, not the flow's", "agent_render",
       req(R"({"agents":["claude","codex"],"flow_id":")" + std::string(kFlow) + R"(","catalog_token":")" +
           exact_token + R"(","model_config":)" + std::string(kConfig) + "}"),
       expired, expired_text, ""},
      {"agents in another order", "agent_render",
       req(R"({"agents":["codex","claude"],"flow_id":")" + std::string(kFlow) +
           R"(","catalog_token":"cat-token","model_config":)" + std::string(kConfig) + "}"),
       expired, expired_text, ""},
      {"model outside the catalog", "agent_render",
       req(R"({"agents":["claude","codex"],"flow_id":")" + std::string(kFlow) +
           R"(","catalog_token":"cat-token","model_config":)" +
           std::string(R"({"version":1,"claude":{"primary":{"model":"m9"},"haiku":{"inherit_primary":true},)"
                       R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},"codex":{"model":"m2"}})") +
           "}"),
       "MODEL_CONFIG_INVALID", "Agent model configuration is invalid",
       R"({"path":"/claude/primary/model","rule":"catalog_model"})"},
      {"preview without modes", "agent_preview", render(""), params, "Agent modes are required", ""},
      {"preview with one mode", "agent_preview", render(R"(,"modes":{"claude":"merge"})"), params,
       "Agent modes must exactly match selected Agents", ""},
      {"preview with another agent's mode", "agent_preview",
       render(R"(,"modes":{"claude":"merge","opencode":"merge"})"), params,
       "Agent modes must exactly match selected Agents", ""},
      {"preview with a capitalised mode", "agent_preview", render(R"(,"modes":{"claude":"Merge","codex":"merge"})"),
       params, "Agent mode must be merge or rebuild", ""},
      {"the mode before the flow", "agent_preview",
       with_flow(render(R"(,"modes":{"claude":"Merge","codex":"merge"})"), upper_flow), params,
       "Agent mode must be merge or rebuild", ""},
      {"write with a blank revision", "agent_write", req(write_request(" \\t ", "[]")), params,
       "revision token is invalid", ""},
      {"write on an unknown flow", "agent_write",
       req(write_request("rev", "[]", "1b4e28ba-2fa1-4d2f-883f-0016d3cca427")), expired, expired_text, ""},
      {"write without a preview", "agent_write", req(write_request("rev", "[]")), params,
       "a successful Agent preview is required before write", ""},
      {"clean-up preview of a spaced name", "agent_cleanup_preview", req(R"({"agent":"claude "})"), params,
       "Agent selection is invalid", ""},
      {"clean-up write of a capitalised name", "agent_cleanup_write",
       req(R"({"agent":"Claude","revision_token":"r","approve_managed_overwrite":false})"), params,
       "Agent selection is invalid", ""},
      {"clean-up write with a blank token", "agent_cleanup_write",
       req(R"({"agent":"claude","revision_token":"   ","approve_managed_overwrite":false})"), params,
       "revision token is invalid", ""},
      {"destroy of a non-UUID", "agent_model_flow_destroy", R"({"flowId":"flow-1"})", params,
       "model flow is invalid", ""},
      {"import for no agents", "agent_model_config_import",
       R"({"content":"{}","agents":[],"flowId":")" + std::string(kFlow) + "\"}", params,
       "one to three Agents must be selected", ""},
      {"import for another order", "agent_model_config_import",
       R"({"content":"{}","agents":["codex","claude"],"flowId":")" + std::string(kFlow) + "\"}", expired,
       expired_text, ""},
      {"import of nothing", "agent_model_config_import",
       R"({"content":"","agents":["claude","codex"],"flowId":")" + std::string(kFlow) + "\"}",
       "MODEL_CONFIG_INVALID", "Agent model configuration is invalid", R"({"path":"/","rule":"max_size"})"},
      {"import of broken JSON", "agent_model_config_import",
       R"({"content":"{\"version\":","agents":["claude","codex"],"flowId":")" + std::string(kFlow) + "\"}",
       "MODEL_CONFIG_INVALID", "Agent model configuration is invalid", R"({"path":"/","rule":"json"})"},
      {"export on an unknown flow", "agent_model_config_export",
       R"({"modelConfig":)" + std::string(kConfig) +
           R"(,"agents":["claude","codex"],"flowId":"1b4e28ba-2fa1-4d2f-883f-0016d3cca427"})",
       expired, expired_text, ""},
  };
  // Without modes the flow has had no preview, which the row "write without a preview" relies on.
  // The preview rows all fail, so none of them supplies modes for a later row.
  put_flow(std::nullopt);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both are taken before the call: the copy shows a change to this flow, the count shows a flow
    // added or removed elsewhere in the registry.
    const auto flow = flows().find(kFlow);
    const std::size_t count = flows().size();
    auto r = call_text(row.command, row.args);
    ASSERT_FALSE(r.ok) << json::write(r.value);
    // A refusal from a command body is an object with a code and a message. A plain string here
    // would mean the shell had refused the arguments, so the row would not have reached the check
    // it names.
    ASSERT_TRUE(r.value.is_object()) << json::write(r.value);
    EXPECT_EQ(r.value.find("code")->as_string(), row.code);
    EXPECT_EQ(r.value.find("message")->as_string(), row.message);
    const json::Value* details = r.value.find("details");
    // find gives a null pointer when there is no details member, which is compared as the empty
    // string used in the table.
    EXPECT_EQ(details ? json::write(*details) : "", row.details);
    EXPECT_EQ(flows().find(kFlow), flow);
    EXPECT_EQ(flows().size(), count);
    // A refusal must not leave the lifecycle gate held, or later lifecycle commands would be
    // turned away with OPERATION_IN_PROGRESS.
    EXPECT_FALSE(state().lifecycle->operation_running());
  }
  // Each failure was recorded (repeats of one code within a minute are folded by the log).
  std::set<std::string> recorded;
  // A set of codes is gathered because folding makes the number of records smaller than the number
  // of rows. A record without a code adds an empty string, which no row expects.
  for (const auto& r : records("command.failed")) recorded.insert(r.code.value_or(""));
  for (const Row& row : rows) EXPECT_TRUE(recorded.contains(row.code)) << row.code;
}

// The approvals must name exactly the agents previewed as rebuild, here claude alone, since codex
// was previewed as merge.
TEST_F(AgentRefusals, AWriteChecksTheRebuildApprovalsAgainstThePreviewedModes) {
  put_flow(agent::Modes{{"claude", "rebuild"}, {"codex", "merge"}});
  struct Case {
    std::string approvals;
    std::string message;  // "" once the approvals pass (the write then needs the stored key)
  };
  // In turn: one approval missing, one too many, a repeat and the exact match. The repeat has a
  // message of its own and is not reported as a mismatch.
  const Case cases[] = {
      {"[]", "rebuild approval must exactly match previewed rebuild Agents"},
      {R"(["claude","codex"])", "rebuild approval must exactly match previewed rebuild Agents"},
      {R"(["claude","claude"])", "rebuild approval contains duplicate Agents"},
      {R"(["claude"])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.approvals);
    auto r = call_text("agent_write", R"({"request":)" + write_request("rev", c.approvals) + "}");
    ASSERT_FALSE(r.ok);
    if (c.message.empty()) {
      // No key is stored in this session, so a write whose approvals pass stops at the credential.
      // The change of code from INVALID_PARAMS is what shows that they were accepted, and nothing
      // gets written.
      EXPECT_EQ(r.value.find("code")->as_string(), "CREDENTIAL_NOT_FOUND");
    } else {
      EXPECT_EQ(r.value.find("code")->as_string(), "INVALID_PARAMS");
      EXPECT_EQ(r.value.find("message")->as_string(), c.message);
    }
    // Looked up again after each case: the flow must survive the refusal and must not stay marked
    // as writing, because export and render refuse a flow in that state.
    auto flow = flows().find(kFlow);
    ASSERT_TRUE(flow.has_value());
    EXPECT_FALSE(flow->write_in_flight);
  }
}

// The same export arguments are sent before and after the release, so the flow's writing flag is
// what makes the difference between refusal and success.
TEST_F(AgentRefusals, AWritingFlowRefusesEveryStepUntilReleasedAndDestroyRemovesIt) {
  put_flow(agent::Modes{{"claude", "merge"}, {"codex", "merge"}}, true);
  const std::string export_args = R"({"modelConfig":)" + std::string(kConfig) +
                                  R"(,"agents":["claude","codex"],"flowId":")" + std::string(kFlow) + "\"}";
  auto refused = call_text("agent_model_config_export", export_args);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.find("code")->as_string(), "MODEL_FLOW_EXPIRED");
  // The flow exists and the id, token and agents all match, yet the answer is the same code as for
  // an unknown flow. A page cannot tell a flow that is being written from one that is gone.
  auto mid = call_text("agent_render", R"({"request":)" + config_request("") + "}");
  EXPECT_EQ(mid.value.find("code")->as_string(), "MODEL_FLOW_EXPIRED");

  // Released: export answers the canonical text, and import of it gives the same record back.
  auto expected = *flows().find(kFlow);
  expected.write_in_flight = true;
  // The export that follows depends on this step: with the flow still marked as writing it would
  // be refused as it was above.
  agent::finish_model_flow_write(flows(), std::string(kFlow), expected, true);
  auto exported = call_text("agent_model_config_export", export_args);
  ASSERT_TRUE(exported.ok) << json::write(exported.value);
  ASSERT_TRUE(exported.value.is_string());
  // Built as values and not as text, because the exported configuration is itself JSON inside a
  // string and would otherwise need escaping by hand.
  json::Object import_args;
  import_args.push_back({"content", exported.value});
  import_args.push_back({"agents", parsed(R"(["claude","codex"])")});
  import_args.push_back({"flowId", json::Value(kFlow)});
  auto imported = call("agent_model_config_import", json::Value(std::move(import_args)));
  ASSERT_TRUE(imported.ok) << json::write(imported.value);
  // Exports what the import gave back. Equal texts from both exports show that import lost nothing
  // and that the canonical form is stable.
  auto again = call("agent_model_config_export",
                    json::Value(json::Object{{"modelConfig", imported.value},
                                             {"agents", parsed(R"(["claude","codex"])")},
                                             {"flowId", json::Value(kFlow)}}));
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, exported.value);

  // Destroy takes the flow whatever its state; an unknown id is no error.
  put_flow(agent::Modes{{"claude", "merge"}, {"codex", "merge"}}, true);
  // The first pass removes a flow that is marked as writing, the second meets an id that is no
  // longer there. Both must succeed with null, so a page may repeat the call without harm.
  for (int i = 0; i < 2; ++i) {
    auto destroyed = call("agent_model_flow_destroy", json::Value(json::Object{{"flowId", json::Value(kFlow)}}));
    ASSERT_TRUE(destroyed.ok) << json::write(destroyed.value);
    EXPECT_TRUE(destroyed.value.is_null());
    EXPECT_FALSE(flows().find(kFlow).has_value());
  }
}

// The request itself is well formed and names a valid agent, so the held gate is the reason for
// the refusal.
TEST_F(AgentRefusals, ACleanUpWriteDuringAnotherLifecycleOperationIsRefusedAtOnce) {
  // A router start holds the gate.
  ASSERT_TRUE(state().lifecycle->try_begin_operation());
  // Started just before the call, so the limit below covers the command alone. It is scaled to
  // allow for slow test machines.
  const auto begun = std::chrono::steady_clock::now();
  auto r = call_text("agent_cleanup_write",
                     R"({"request":{"agent":"claude","revision_token":"r","approve_managed_overwrite":false}})");
  // Waiting for the gate would wait for ever: the test holds it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, scaled(std::chrono::seconds(2)));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.find("code")->as_string(), "OPERATION_IN_PROGRESS");
  EXPECT_EQ(r.value.find("message")->as_string(), "another Router lifecycle operation is in progress");
  // The refusal did not end the operation it met.
  EXPECT_TRUE(state().lifecycle->operation_running());
  // The test took the gate itself and so has to give it back; the refused command must not have
  // done so.
  state().lifecycle->finish_operation();
}

// These faults lie in the shape of the arguments: a wrong type, a missing member or an unknown
// one. They are found before a command body runs, so the answer is a plain string and not an
// object with a code.
TEST_F(AgentRefusals, AFaultyRequestIsRefusedByTheShellBeforeAnythingHappens) {
  put_flow(agent::Modes{{"claude", "merge"}, {"codex", "merge"}});
  // Counted before the cases, so that the comparison at the end shows no record was added by any
  // of them.
  const std::size_t before = failures();
  const auto flow = flows().find(kFlow);
  struct Case {
    std::string command;
    std::string args;
  };
  // Nests 100000 arrays where the agent list belongs. Such depth must end in the same ordinary
  // refusal as any other wrong type and must not bring the process down.
  std::string deep = R"({"request":{"agents":)";
  for (int i = 0; i < 100000; ++i) deep += "[";
  for (int i = 0; i < 100000; ++i) deep += "]";
  deep += "}}";
  // Members are strict at several levels: "owner" in a request, "x" in a write and "bogus" inside
  // modelConfig are all refused. The replace(1, 0, ...) call puts "x":1, straight after the
  // opening brace of an otherwise good write request. Values are not converted either: 0 does not
  // pass for false, nor the string "claude" for a list of one agent.
  const Case cases[] = {
      {"agent_models", R"({"request":{"agents":["claude"],"owner":"desktop"}})"},
      {"agent_models", R"({"request":{"agents":"claude"}})"},
      {"agent_models", R"({})"},
      {"agent_models", deep},
      {"agent_preview", R"({"request":)" + config_request(R"(,"modes":{"claude":1})") + "}"},
      {"agent_write", R"({"request":)" + write_request("rev", "[]").replace(1, 0, R"("x":1,)") + "}"},
      {"agent_write", R"({"request":)" + config_request("") + "}"},
      {"agent_cleanup_write", R"({"request":{"agent":"claude","revision_token":"r"}})"},
      {"agent_cleanup_write", R"({"request":{"agent":"claude","revision_token":"r","approve_managed_overwrite":0}})"},
      {"agent_cleanup_preview", R"({"request":{"agent":"claude","more":true}})"},
      {"agent_model_flow_destroy", R"({"flowId":7})"},
      {"agent_model_config_export", R"({"modelConfig":{"version":1,"bogus":1},"agents":["claude"],"flowId":"x"})"},
  };
  for (const Case& c : cases) {
    // The arguments are cut to 120 characters because the deeply nested case would otherwise put
    // some 200000 brackets into a failure message.
    SCOPED_TRACE(c.command + " " + c.args.substr(0, 120));
    auto r = call_text(c.command, c.args);
    ASSERT_FALSE(r.ok);
    // Checked before as_string() is used, and it also tells this kind of refusal from the objects
    // that command bodies return.
    ASSERT_TRUE(r.value.is_string()) << json::write(r.value);
    EXPECT_TRUE(r.value.as_string().starts_with("invalid argument ")) << r.value.as_string();
    EXPECT_FALSE(state().lifecycle->operation_running());
  }
  // Unlike the refusals in the first test, these leave no "command.failed" record.
  EXPECT_EQ(failures(), before);
  // The stored flow must be equal to the earlier copy and still be the only one. The export and
  // destroy cases here were stopped before they could touch the registry.
  EXPECT_EQ(flows().find(kFlow), flow);
  EXPECT_EQ(flows().size(), 1u);
}

}  // namespace
}  // namespace quorlane::desktop::commands
