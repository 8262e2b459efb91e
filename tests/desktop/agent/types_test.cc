/*
 * Pins how the agent records are read from JSON and written back, down to the exact wording of
 * errors and the order of members. Text goes through parse and then read_request or read_result;
 * request and result reduce the outcome to "ok" or the reader's message, while rewritten carries a
 * read record on through reply_body so the written text can be compared. Records come both as
 * objects with keys and as bare arrays in key order, and check_lengths tries the latter at each
 * length around the accepted ones. The tests share only constant strings, so no test depends on
 * another having run.
 */
#include "desktop/agent/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::desktop::agent {
namespace {

// Text that isn't JSON is a slip in a test, not a case under test: it is recorded as a failure
// with the text itself, and a default value is returned so that the caller can go on instead of
// dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// "ok" or the reader's message.
template <class R>
std::string request(std::string_view text) {
  // The request type can't be deduced from the text, so callers name it, as in
  // request<AgentModelsRequest>(text). Only the error's message is compared, which makes its
  // wording part of what these tests hold fixed.
  auto r = read_request<R>(parse(text));
  return r ? "ok" : r.error().message;
}

// The counterpart of request for what the manager answers. It stops after reading; use rewritten
// where the written form matters too.
template <class R>
std::string result(std::string_view text) {
  auto r = read_result<R>(parse(text));
  return r ? "ok" : r.error().message;
}

// The reply text of a record read from `text`.
template <class R>
std::string rewritten(std::string_view text) {
  // A failed read comes back as text with "unreadable: " in front, so a comparison with the
  // expected reply fails and shows the reader's reason in the same output.
  auto r = read_result<R>(parse(text));
  if (!r) return "unreadable: " + r.error().message;
  return reply_body(*r);
}

// A model configuration that the request readers accept, spliced into larger texts as a complete
// object. Changing it changes the cases in both tables that expect "ok".
const std::string kConfig = R"({"version":1,"codex":{"model":"m"}})";
// The keys a write request accepts, in the order the reader lists them in its unknown-field
// message. There are nine, the same number the positional form reports as "9 elements"; `modes` is
// not among them, though the configuration request takes it.
const std::string kWriteKeys =
    "`agents`, `flow_id`, `catalog_token`, `model_config`, `revision_token`, `approve_managed_overwrite`, "
    "`approve_codex_auth_change`, `approve_rebuild`, `end_processes`";

TEST(AgentRequests, ReadingAndItsMessages) {
  // Both of these texts are left without their closing brace, so that each case can add further
  // keys and then close the object itself. write_request extends config_request, so a key put in
  // the first also reaches the write cases.
  const std::string config_request =
      R"({"agents":["codex"],"flow_id":"f","catalog_token":"t","model_config":)" + kConfig;
  const std::string write_request = config_request +
                                    R"(,"revision_token":"r","approve_managed_overwrite":true,)"
                                    R"("approve_codex_auth_change":false,"approve_rebuild":[])";
  // Each pair is a request text and the message wanted for it. The last two cases show which error
  // wins when there are several: `agents` sorts before `zzz`, so its wrong type is met first and
  // the unknown key is not reached, while `zzz` alone is reported ahead of the missing `agents`.
  const std::vector<std::pair<std::string, std::string>> models = {
      {R"({"agents":["claude"]})", "ok"},
      {R"({"agents":[]})", "ok"},
      {R"({"agents":"claude"})", R"(invalid type: string "claude", expected a sequence)"},
      {R"({"agents":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"Agents":["claude"]})", "unknown field `Agents`, expected `agents`"},
      {R"([["claude"]])", "ok"},
      {R"([])", "invalid length 0, expected struct AgentModelsRequest with 1 element"},
      {R"([[],[]])", "invalid length 2, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct AgentModelsRequest"},
      {R"({})", "missing field `agents`"},
      // An unknown key is reported before a missing one; a value's members come in byte order.
      {R"({"zzz":1})", "unknown field `zzz`, expected `agents`"},
      {R"({"zzz":1,"agents":5})", "invalid type: integer `5`, expected a sequence"},
  };
  // The text is streamed into the check so that a failing row can be told from the others, which
  // all share this line.
  for (const auto& [text, want] : models) EXPECT_EQ(request<AgentModelsRequest>(text), want) << text;
  // The reader neither drops nor refuses an agent named twice; both entries stay, in the order
  // given. Code that takes the list must cope with repeats.
  auto repeated = read_request<AgentModelsRequest>(parse(R"({"agents":["claude","claude"]})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->agents, (std::vector<std::string>{"claude", "claude"}));

  // With keys, `modes` may be absent, null or an empty map. As an array it must still be present,
  // so four elements are refused and a fifth, null, is accepted. The version must fit in eight
  // bits: 256 is one past the largest value, 255. The message for a bad Claude role names the type
  // but not the member at fault.
  const std::vector<std::pair<std::string, std::string>> configs = {
      {config_request + "}", "ok"},
      {config_request + R"(,"modes":null})", "ok"},
      {config_request + R"(,"modes":{}})", "ok"},
      {config_request + R"(,"modes":{"codex":"merge"}})", "ok"},
      {config_request + R"(,"modes":{"codex":1}})", "invalid type: integer `1`, expected a string"},
      {config_request + R"(,"modes":[]})", "invalid type: sequence, expected a map"},
      {R"({"agents":["codex"],"flow_id":"f","catalog_token":"t","model_config":5})",
       "invalid type: integer `5`, expected struct ModelConfig"},
      {R"({"agents":["codex"],"flow_id":"f","catalog_token":"t","model_config":{"version":256}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"agents":["codex"],"flow_id":"f","catalog_token":"t","model_config":{"version":1,"claude":{"primary":{"model":"m"},"haiku":"x","sonnet":[true],"opus":[true]}}})",
       "data did not match any variant of untagged enum ClaudeRole"},
      {R"([["codex"],"f","t",)" + kConfig + ",null]", "ok"},
      {R"([["codex"],"f","t",)" + kConfig + "]", "invalid length 4, expected struct AgentConfigRequest with 5 elements"},
  };
  for (const auto& [text, want] : configs) EXPECT_EQ(request<AgentConfigRequest>(text), want) << text;

  // Here `end_processes` may be left off in both forms: an array of eight elements or nine is
  // read, seven is too short and ten too long. The message for seven still names the full nine.
  // When several keys are missing the first in key order is named: the text without `flow_id`
  // lacks `revision_token` too.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {write_request + "}", "ok"},
      {config_request + R"(,"revision_token":"r","approve_managed_overwrite":true,"approve_codex_auth_change":false})",
       "missing field `approve_rebuild`"},
      {config_request + R"(,"revision_token":"r","approve_managed_overwrite":1,"approve_codex_auth_change":false,"approve_rebuild":[]})",
       "invalid type: integer `1`, expected a boolean"},
      {write_request + R"(,"modes":{}})", "unknown field `modes`, expected one of " + kWriteKeys},
      {R"({"agents":[],"catalog_token":"t","model_config":)" + kConfig +
           R"(,"approve_managed_overwrite":true,"approve_codex_auth_change":false,"approve_rebuild":[]})",
       "missing field `flow_id`"},
      {R"({"agents":[],"bogus":1})", "unknown field `bogus`, expected one of " + kWriteKeys},
      {write_request + R"(,"end_processes":["4242:690097"]})", "ok"},
      {write_request + R"(,"end_processes":[4242]})", "invalid type: integer `4242`, expected a string"},
      {R"([["codex"],"f","t",)" + kConfig + R"(,"r",true,false,[]])", "ok"},
      {R"([["codex"],"f","t",)" + kConfig + R"(,"r",true,false,[],["4242:690097"]])", "ok"},
      {R"([["codex"],"f","t",)" + kConfig + R"(,"r",true,false])",
       "invalid length 7, expected struct AgentWriteRequest with 9 elements"},
      {R"([["codex"],"f","t",)" + kConfig + R"(,"r",true,false,[],[],null])",
       "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& [text, want] : writes) EXPECT_EQ(request<AgentWriteRequest>(text), want) << text;

  EXPECT_EQ(request<AgentCleanupPreviewRequest>(R"({"agent":"codex"})"), "ok");
  EXPECT_EQ(request<AgentCleanupPreviewRequest>(R"({"agent":["codex"]})"), "invalid type: sequence, expected a string");
  // Both array messages take the count from the record's keys: one key gives "1 element", and more
  // give the plural, as for the five keys of the write request further down.
  EXPECT_EQ(request<AgentCleanupPreviewRequest>(R"([])"),
            "invalid length 0, expected struct AgentCleanupPreviewRequest with 1 element");
  // The blank revision token draws no complaint of its own; the message is about the key that is
  // missing. The reader checks shape, not content, and the same blank token is read and passed on
  // below.
  EXPECT_EQ(request<AgentCleanupWriteRequest>(R"({"agent":"codex","revision_token":"  "})"),
            "missing field `approve_managed_overwrite`");
  EXPECT_EQ(request<AgentCleanupWriteRequest>(R"(["codex","r"])"),
            "invalid length 2, expected struct AgentCleanupWriteRequest with 5 elements");

  // The clean-up requests go to the manager as they were read.
  auto preview = read_request<AgentCleanupPreviewRequest>(parse(R"(["codex"])"));
  ASSERT_TRUE(preview);
  // A request that came as an array leaves as an object with keys, so the manager gets one form
  // whichever way the request was written.
  EXPECT_EQ(json::write(to_params(*preview)), R"({"agent":"codex"})");
  auto write = read_request<AgentCleanupWriteRequest>(
      parse(R"({"revision_token":"  ","approve_managed_overwrite":false,"agent":"codex"})"));
  ASSERT_TRUE(write);
  // Members are written in the record's order, not in that of the request, where `agent` came
  // last. The two keys left out are filled in with false and an empty list, and the blank token
  // goes through untrimmed.
  EXPECT_EQ(json::write(to_params(*write)),
            R"({"agent":"codex","revision_token":"  ","approve_managed_overwrite":false,)"
            R"("approve_untold_storage":false,"end_processes":[]})");
  // The array is read by position: the fourth element is `approve_untold_storage` and the fifth
  // `end_processes`. Moving a key in the record would change what such an array means without any
  // change to its length.
  write = read_request<AgentCleanupWriteRequest>(parse(R"(["codex","r",true,false,["4242:690097"]])"));
  ASSERT_TRUE(write);
  EXPECT_EQ(json::write(to_params(*write)),
            R"({"agent":"codex","revision_token":"r","approve_managed_overwrite":true,)"
            R"("approve_untold_storage":false,"end_processes":["4242:690097"]})");
}

// Five spellings of one UUID must give the same lower-case, hyphenated text, so ids that differ
// only in spelling compare equal afterwards. Anything refused gives nullopt instead of a partly
// normalised id.
TEST(AgentRequests, FlowIds) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(parse_flow_id(id), id);
  EXPECT_EQ(parse_flow_id("0F8FAD5B-D9CB-469F-A165-70867728950E"), id);
  EXPECT_EQ(parse_flow_id("0f8fad5bd9cb469fa16570867728950e"), id);
  EXPECT_EQ(parse_flow_id("{0f8fad5b-d9cb-469f-a165-70867728950e}"), id);
  EXPECT_EQ(parse_flow_id("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"), id);
  // The version is the first digit of the third group: 4 in `469f`, which is accepted, and 1 in
  // `169f`, which is refused although the text is otherwise a well-formed UUID.
  EXPECT_EQ(parse_flow_id("0f8fad5b-d9cb-169f-a165-70867728950e"), std::nullopt);  // version 1
  // The last group has eleven digits here where twelve are needed.
  EXPECT_EQ(parse_flow_id("0f8fad5b-d9cb-469f-a165-70867728950"), std::nullopt);
  EXPECT_EQ(parse_flow_id(""), std::nullopt);
}

// --- The manager's answers -------------------------------------------------------------------------

const std::string kEffect = R"({"path":"/p","role":"config","format":"json","operation":"replace"})";
// What the four keys of kEffect become: all twelve members in the record's order, with an empty
// string, false or an empty list for each one left out. Texts below that embed kEffect expect this
// form in its place.
const std::string kEffectWritten =
    R"({"agent":"","mode":"","path":"/p","role":"config","format":"json","operation":"replace","backup_path":"",)"
    R"("backup_required":false,"backup_pattern":"","backup_sensitive":false,"preserves":[],"warning":""})";

// Two kinds of optional member are told apart here. Some are written even when left out, as an
// empty value or null, so a reader of the reply finds them there; others, such as `left`, `kept`
// and `sign_in`, appear only when they hold something. A new member has to be put in one kind or
// the other.
TEST(AgentResults, DefaultsAreWrittenOut) {
  EXPECT_EQ(rewritten<AgentFileEffect>(kEffect), kEffectWritten);

  // The unknown key `future` is accepted and then dropped, so a preview from a manager that sends
  // more than this record knows can still be read, but the extra does not reach the reply.
  const std::string preview =
      R"({"revision_token":"r","model_config":null,"fragments":[],"managed_config_drift":false,)"
      R"("requires_codex_auth_approval":true,"future":{"x":1}})";
  EXPECT_EQ(rewritten<AgentPreview>(preview),
            R"({"revision_token":"r","model_config":null,"fragments":[],"files":[],"managed_config_drift":false,)"
            R"("drifted_agents":[],"managed_collisions":[],"requires_codex_auth_approval":true,)"
            R"("state_change":null,"state_backup":null})");
  // Null is a value for `model_config`, as the text above shows, but leaving the key out is an
  // error. The keys `state_change` and `state_backup` are more lenient: absent, they are read as
  // none and written as null.
  EXPECT_EQ(result<AgentPreview>(R"({"revision_token":"r","fragments":[],"managed_config_drift":false,"requires_codex_auth_approval":true})"),
            "missing field `model_config`");
  // Strictness belongs to each record: an unknown key inside a file effect fails the preview.
  EXPECT_EQ(result<AgentPreview>(R"({"revision_token":"r","model_config":null,"fragments":[],"files":[)" +
                                 kEffect.substr(0, kEffect.size() - 1) +
                                 R"(,"extra":1}],"managed_config_drift":false,"requires_codex_auth_approval":true})"),
            "unknown field `extra`, expected one of `agent`, `mode`, `path`, `role`, `format`, `operation`, "
            "`backup_path`, `backup_required`, `backup_pattern`, `backup_sensitive`, `preserves`, `warning`");
  // A preview's model configuration is passed on as held, members sorted.
  EXPECT_EQ(rewritten<AgentPreview>(R"({"revision_token":"r","model_config":{"z":1,"a":[2]},"fragments":[],)"
                                    R"("managed_config_drift":false,"requires_codex_auth_approval":true,)"
                                    R"("state_change":)" + kEffect + "}")
                .substr(0, 61),
            R"({"revision_token":"r","model_config":{"a":[2],"z":1},"fragmen)");

  // A null `error_code` is read as the empty string and written as "". Only null gets this
  // treatment; the number 5 is refused further down.
  const std::string status = R"({"agent":"codex","success":true,"error_code":null})";
  EXPECT_EQ(rewritten<AgentWriteResult>(R"({"transaction_id":"t","agents":[)" + status + "]}"),
            R"({"transaction_id":"t","agents":[{"agent":"codex","success":true,"changed":[],"backups":[],)"
            R"("error_code":""}],"state_change":null,"state_backup":null})");
  // A clean-up's files left as they are are written only when there are any.
  EXPECT_EQ(rewritten<AgentWriteResult>(
                R"({"transaction_id":"t","agents":[{"agent":"codex","success":true,)"
                R"("left":[{"path":"/h/c","holds":["router","provider"]}]}]})"),
            R"({"transaction_id":"t","agents":[{"agent":"codex","success":true,"changed":[],"backups":[],)"
            R"("error_code":"","left":[{"path":"/h/c","holds":["router","provider"]}]}],)"
            R"("state_change":null,"state_backup":null})");
  // So are the files in a folder moved away, whose records it kept.
  EXPECT_EQ(rewritten<AgentWriteResult>(
                R"({"transaction_id":"t","agents":[{"agent":"codex","success":true,)"
                R"("moved_away":[{"path":"/h/.codex/auth.json","holds":["key"]}]}]})"),
            R"({"transaction_id":"t","agents":[{"agent":"codex","success":true,"changed":[],"backups":[],)"
            R"("error_code":"","moved_away":[{"path":"/h/.codex/auth.json","holds":["key"]}]}],)"
            R"("state_change":null,"state_backup":null})");
  // So are the members it left as the user set them since the write.
  EXPECT_EQ(rewritten<AgentWriteResult>(
                R"({"transaction_id":"t","agents":[{"agent":"codex","success":true,)"
                R"("kept":[{"path":"/h/config.toml","members":["model"]}]}]})"),
            R"({"transaction_id":"t","agents":[{"agent":"codex","success":true,"changed":[],"backups":[],)"
            R"("error_code":"","kept":[{"path":"/h/config.toml","members":["model"]}]}],)"
            R"("state_change":null,"state_backup":null})");
  // What becomes of Codex's sign-in passes the preview, the clean-up preview and the status, and
  // is written only when there is one (above: none).
  EXPECT_EQ(rewritten<AgentWriteResult>(
                R"({"transaction_id":"t","agents":[{"agent":"codex","success":true,"sign_in":"sign_in_again"}]})"),
            R"({"transaction_id":"t","agents":[{"agent":"codex","success":true,"changed":[],"backups":[],)"
            R"("error_code":"","sign_in":"sign_in_again"}],"state_change":null,"state_backup":null})");
  // Dropping the last character takes off the closing brace, so that one more key can be added at
  // the end of the object. This works only while the text ends in that brace, with no space after
  // it.
  EXPECT_EQ(rewritten<AgentPreview>(preview.substr(0, preview.size() - 1) + R"(,"codex_sign_in":"given_back"})"),
            R"({"revision_token":"r","model_config":null,"fragments":[],"files":[],"managed_config_drift":false,)"
            R"("drifted_agents":[],"managed_collisions":[],"requires_codex_auth_approval":true,)"
            R"("state_change":null,"state_backup":null,"codex_sign_in":"given_back"})");
  EXPECT_EQ(result<AgentWriteStatus>(R"({"agent":"codex","success":true,"sign_in":true})"),
            "invalid type: boolean `true`, expected a string");
  // What became of each of Codex's background services passes with its record and command, written
  // only when there are any.
  EXPECT_EQ(rewritten<AgentWriteResult>(
                R"({"transaction_id":"t","agents":[{"agent":"codex","success":true,"codex_services":[)"
                R"({"command":"CODEX_HOME=/w codex app-server daemon stop","record":"/w/app-server-daemon/daemon.pid",)"
                R"("service":"stopping"}]}]})"),
            R"({"transaction_id":"t","agents":[{"agent":"codex","success":true,"changed":[],"backups":[],)"
            R"("error_code":"","codex_services":[{"service":"stopping","record":"/w/app-server-daemon/daemon.pid",)"
            R"("command":"CODEX_HOME=/w codex app-server daemon stop"}]}],"state_change":null,"state_backup":null})");
  // A wrong type inside a nested service record is reported as the error of the whole status. Only
  // the first 40 characters are compared, which covers the type found and the start of the one
  // wanted.
  EXPECT_EQ(result<AgentWriteStatus>(R"({"agent":"codex","success":true,"codex_services":[{"service":1}]})")
                .substr(0, 40),
            "invalid type: integer `1`, expected a st");
  // The first 17 characters are exactly "unknown field `x`", which leaves out the list of expected
  // keys. Adding a key to the record therefore doesn't break this check. Unlike the preview, the
  // write result and its statuses refuse keys they don't know.
  EXPECT_EQ(result<AgentWriteResult>(R"({"transaction_id":"t","agents":[],"x":1})").substr(0, 17),
            "unknown field `x`");
  EXPECT_EQ(result<AgentWriteStatus>(R"({"agent":"codex","success":true,"x":1})").substr(0, 17),
            "unknown field `x`");
  EXPECT_EQ(result<AgentWriteStatus>(R"({"agent":"codex","success":true,"error_code":5})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(result<AgentWriteStatus>(R"({"agent":"codex","success":"true"})"),
            R"(invalid type: string "true", expected a boolean)");
  // Null is not the same as leaving the key out: without `changed` the list is empty, with null
  // the record is refused.
  EXPECT_EQ(result<AgentWriteStatus>(R"({"agent":"codex","success":true,"changed":null})"),
            "invalid type: null, expected a sequence");

  // Strings are escaped as JSON requires; text beyond ASCII is written as it stands.
  AgentFragment fragment{"a\"b", "c\\d", "e\nf", "é\u2028", "\x01"};
  std::string out;
  append_json(out, fragment);
  EXPECT_EQ(out, "{\"agent\":\"a\\\"b\",\"role\":\"c\\\\d\",\"path\":\"e\\nf\",\"format\":\"é\u2028\",\"content\":\"\\u0001\"}");
}

TEST(AgentResults, DetectionAndCleanup) {
  // This text is also searched for inside the state below when the strict case is built, so it has
  // to appear there unchanged. Its absent `reason` is written as null.
  const std::string cleanup = R"({"managed":true,"available":false})";
  // The file inside is given as an array of four elements within an object with keys, so the two
  // forms can be mixed at different depths. Its trailing `reasons` is left off and comes out as an
  // empty list.
  const std::string recovery = R"({"eligible":false,"files":[["config","/p","json",true]]})";
  // The base for the cases that follow. The unknown key `later` does two jobs: it shows that the
  // record ignores keys it doesn't know, and it marks the place where each case inserts its own
  // key. Without it, find would return npos and replace would throw.
  const std::string state = R"({"agent":"codex","name":"Codex","detected":true,"path":"/p","format":"toml",)"
                            R"("exists":true,"writable":true,"configured":false,"invalid":false,"later":[1],)"
                            R"("recovery":)" + recovery + R"(,"cleanup":)" + cleanup + "}";
  EXPECT_EQ(rewritten<AgentDetect>(R"({"agents":[)" + state + R"(],"more":true})"),
            R"({"agents":[{"agent":"codex","name":"Codex","detected":true,"command":"","path":"/p","auth_path":"",)"
            R"("format":"toml","exists":true,"writable":true,"configured":false,"invalid":false,"migratable":false,)"
            R"("recovery":{"eligible":false,"reasons":[],"files":[{"role":"config","path":"/p","format":"json",)"
            R"("exists":true,"reasons":[]}]},"cleanup":{"managed":true,"available":false,"reason":null},)"
            R"("refusal":null}]})");
  // What stands in the way, as the manager writes it, passes with its three members; a null one is
  // none, and so is one left out (above).
  std::string refused = state;
  // The 7 is the length of "later" with its quotes. The replacement ends with the same quoted
  // word, so the value after it keeps its key and the object stays well formed.
  refused.replace(refused.find(R"("later")"), 7,
                  R"("refusal":{"code":"CONFIG_INVALID","path":"/env/CODEX_HOME=~/x","rule":"absolute_agent_variable","z":0},"later")");
  const std::string refused_written = rewritten<AgentDetect>(R"({"agents":[)" + refused + "]}");
  // The match runs to the end of the reply, so it also shows that nothing follows the refusal: the
  // unknown `z` is gone, and there is no `other` member when the refusal names one place only.
  EXPECT_NE(refused_written.find(R"(,"refusal":{"code":"CONFIG_INVALID","path":"/env/CODEX_HOME=~/x",)"
                                 R"("rule":"absolute_agent_variable"}}]})"),
            std::string::npos)
      << refused_written;
  // A refusal naming two places passes the second beside the path.
  std::string pair = state;
  pair.replace(pair.find(R"("later")"), 7,
               R"("refusal":{"code":"CONFIG_INVALID","other":"/media/u/pro -> d","path":"/home/u/pro -> d/x","rule":"mounted_agent_storage"},"later")");
  const std::string pair_written = rewritten<AgentDetect>(R"({"agents":[)" + pair + "]}");
  // The manager sends `other` second, but it is written last, after the three members that a
  // refusal must have.
  EXPECT_NE(pair_written.find(R"(,"refusal":{"code":"CONFIG_INVALID","path":"/home/u/pro -> d/x",)"
                              R"("rule":"mounted_agent_storage","other":"/media/u/pro -> d"}}]})"),
            std::string::npos)
      << pair_written;
  // The files the agent reads that hold marks of ours pass with what each holds; none is left out.
  std::string left = state;
  left.replace(left.find(R"("later")"), 7,
               R"("left":[{"holds":["router","provider"],"path":"/h/oc.jsonc","z":1}],"later")");
  const std::string left_written = rewritten<AgentDetect>(R"({"agents":[)" + left + "]}");
  // The marks come out after the refusal, which is written as null even when there is none. `path`
  // now precedes `holds`, and the extra `z` is dropped.
  EXPECT_NE(left_written.find(R"("refusal":null,"left":[{"path":"/h/oc.jsonc","holds":["router","provider"]}]}]})"),
            std::string::npos)
      << left_written;
  // A switch of the user's own files that sends the agent elsewhere passes beside them.
  std::string switched = state;
  switched.replace(switched.find(R"("later")"), 7,
                   R"("switched":"/h/.claude/settings.json#/env/CLAUDE_CODE_USE_BEDROCK","later")");
  const std::string switched_written = rewritten<AgentDetect>(R"({"agents":[)" + switched + "]}");
  EXPECT_NE(switched_written.find(
                R"("refusal":null,"switched":"/h/.claude/settings.json#/env/CLAUDE_CODE_USE_BEDROCK"}]})"),
            std::string::npos)
      << switched_written;
  std::string null_refusal = state;
  null_refusal.replace(null_refusal.find(R"("later")"), 7, R"("refusal":null,"later")");
  // Comparing the two replies with each other, not with a fixed text, states the rule itself: a
  // null refusal and an absent one can't be told apart once read.
  EXPECT_EQ(rewritten<AgentDetect>(R"({"agents":[)" + null_refusal + "]}"),
            rewritten<AgentDetect>(R"({"agents":[)" + state + "]}"));
  // A refusal is either absent or complete. One without its `rule` fails the whole detection
  // result and is not taken as no refusal.
  std::string partial = state;
  partial.replace(partial.find(R"("later")"), 7, R"("refusal":{"code":"CONFIG_INVALID","path":"/p"},"later")");
  EXPECT_EQ(result<AgentDetect>(R"({"agents":[)" + partial + "]}"), "missing field `rule`");
  // The strict clean-up state inside the lenient detection record fails the whole result.
  std::string strict_inside = state;
  strict_inside.replace(strict_inside.find(cleanup), cleanup.size(), R"({"managed":true,"available":false,"x":1})");
  EXPECT_EQ(result<AgentDetect>(R"({"agents":[)" + strict_inside + "]}"),
            "unknown field `x`, expected one of `managed`, `available`, `reason`");
  // `reason` may be left out, null or a string; a number is not converted to text.
  EXPECT_EQ(result<AgentCleanupState>(R"({"managed":true,"available":false,"reason":1})"),
            "invalid type: integer `1`, expected a string");
  // The text lacks `command`, `auth_path` and `migratable` as well, but those have defaults, so
  // the message names `path`, which has none.
  EXPECT_EQ(result<AgentState>(R"({"agent":"codex","name":"Codex","detected":true,"format":"toml","exists":true,)"
                               R"("writable":true,"configured":false,"invalid":false,"recovery":)" + recovery +
                               R"(,"cleanup":)" + cleanup + "}"),
            "missing field `path`");

  // The base for the clean-up preview cases, which take off its closing brace to add one key each.
  // The expected replies show the order in which the optional members follow `state_backup`.
  const std::string planned = R"({"revision_token":"r","agent":"codex","files":[)" + kEffect +
                              R"(],"removed_paths":["/model"],"managed_config_drift":false})";
  EXPECT_EQ(rewritten<AgentCleanupPreview>(planned),
            R"({"revision_token":"r","agent":"codex","files":[)" + kEffectWritten +
                R"(],"removed_paths":["/model"],"managed_config_drift":false,"state_change":null,"state_backup":null})");
  EXPECT_EQ(rewritten<AgentCleanupPreview>(planned.substr(0, planned.size() - 1) + R"(,"sign_in":"given_back"})"),
            R"({"revision_token":"r","agent":"codex","files":[)" + kEffectWritten +
                R"(],"removed_paths":["/model"],"managed_config_drift":false,"state_change":null,"state_backup":null,)"
                R"("sign_in":"given_back"})");
  // The settings given back among those removed pass beside them.
  EXPECT_EQ(rewritten<AgentCleanupPreview>(planned.substr(0, planned.size() - 1) + R"(,"given_back":["/model"]})"),
            R"({"revision_token":"r","agent":"codex","files":[)" + kEffectWritten +
                R"(],"removed_paths":["/model"],"managed_config_drift":false,"state_change":null,)"
                R"("state_backup":null,"given_back":["/model"]})");
  // The files asked about pass with what is there, and the folder bound there where one is.
  const std::string untold =
      R"("untold":[{"path":"/var/home/u/.codex/config.toml","place":"/var","is":"as_written",)"
      R"("shows":"/ostree/deploy/os/var"},{"path":"/m/a","place":"/m","is":"missing"}])";
  // The same text serves as input and as expected output, which works because its keys already
  // stand in the record's order. The second entry has no `shows`, and none is written for it,
  // neither empty nor null.
  EXPECT_EQ(rewritten<AgentCleanupPreview>(planned.substr(0, planned.size() - 1) + "," + untold + "}"),
            R"({"revision_token":"r","agent":"codex","files":[)" + kEffectWritten +
                R"(],"removed_paths":["/model"],"managed_config_drift":false,"state_change":null,)"
                R"("state_backup":null,)" + untold + "}");
  EXPECT_EQ(result<AgentCleanupPreview>(planned.substr(0, planned.size() - 1) + R"(,"x":1})").substr(0, 17),
            "unknown field `x`");
  // `removed_paths` has no default although it is a list: a preview that removes nothing must say
  // so with an empty one.
  EXPECT_EQ(result<AgentCleanupPreview>(R"({"revision_token":"r","agent":"codex","files":[],"managed_config_drift":false})"),
            "missing field `removed_paths`");
}

// The running processes the manager names are read from the previews, the write's status and
// detection, and given to the page as read: each with its id, and what became of it once told;
// written only where there are any. One without its id or its command is no process.
TEST(AgentResults, RunningProcessesArePassedOn) {
  // The keys are in byte order here and include one unknown to the record. The reply below has
  // them in the record's order without the extra, so any member lost or misplaced on the way shows
  // up.
  const std::string process =
      R"({"agent":"codex","command":"codex app-server","end":"running","end_command":"kill 4242",)"
      R"("holds":"ours","id":"4242:690097","pid":4242,"reads":"/h/.codex/auth.json",)"
      R"("sends_to":"https://api.openai.com/v1","started":"2026-12-17T02:20:15Z","extra":1})";
  const std::string reply =
      R"({"agent":"codex","pid":4242,"id":"4242:690097","started":"2026-12-17T02:20:15Z",)"
      R"("command":"codex app-server","reads":"/h/.codex/auth.json","holds":"ours",)"
      R"("sends_to":"https://api.openai.com/v1","end":"running","end_command":"kill 4242"})";
  EXPECT_EQ(rewritten<AgentWriteStatus>(R"({"agent":"codex","success":true,"processes":[)" + process + "]}"),
            R"({"agent":"codex","success":true,"changed":[],"backups":[],"error_code":"","processes":[)" + reply + "]}");
  // An empty list reads the same as none, and the key is left out of the reply.
  EXPECT_EQ(rewritten<AgentWriteStatus>(R"({"agent":"codex","success":true,"processes":[]})"),
            R"({"agent":"codex","success":true,"changed":[],"backups":[],"error_code":""})");
  const std::string cleanup = R"({"revision_token":"r","agent":"codex","files":[],"removed_paths":[],)"
                              R"("managed_config_drift":false,"processes":[)" + process + "]}";
  // Only the process list is looked for, so this check doesn't depend on the other members of the
  // clean-up preview.
  EXPECT_NE(rewritten<AgentCleanupPreview>(cleanup).find(R"("processes":[)" + reply + "]"), std::string::npos);
  EXPECT_EQ(result<AgentProcess>(R"({"agent":"codex","pid":1,"started":"","command":"c","reads":"","holds":"ours"})"),
            "missing field `id`");
  // The process number must be a JSON integer; digits in a string are refused, not converted.
  EXPECT_EQ(result<AgentProcess>(R"({"agent":"codex","pid":"1","id":"1:2","started":"","command":"c","reads":"","holds":"ours"})"),
            "invalid type: string \"1\", expected i64");
}

TEST(AgentResults, ModelDiscovery) {
  const std::string existing = R"({"model_config":null,"unavailable_models":{},"drifted_agents":[]})";
  // The code is given here as a map with the variant's name as its one key and null as its value,
  // a second way of writing what is usually a plain string. The reply must use the plain string
  // whichever form was read.
  const std::string preset =
      R"({"model_config":{"version":1,"codex":{"model":"m"}},"unavailable_agents":{"claude":{"code":{"MODEL_NOT_AVAILABLE":null},"models":["x"]}}})";
  const std::string models = R"({"models":["m"],"catalog_token":"t","router_base_url":"http://127.0.0.1:1",)"
                             R"("api_base_url":"http://127.0.0.1:1/v1","existing":)" + existing +
                             R"(,"preset":)" + preset + "}";
  auto read = read_result<ManagerModelsResult>(parse(models));
  ASSERT_TRUE(read) << read.error().message;
  // The manager's answer has no flow id; the reply joins one to it and writes it first. The model
  // configuration inside the preset is written with its members sorted, so `codex` comes before
  // `version` although it was read after it.
  EXPECT_EQ(reply_body(AgentModelsResult{"0f8fad5b-d9cb-469f-a165-70867728950e", *read}),
            R"({"flow_id":"0f8fad5b-d9cb-469f-a165-70867728950e","models":["m"],"catalog_token":"t",)"
            R"("router_base_url":"http://127.0.0.1:1","api_base_url":"http://127.0.0.1:1/v1",)"
            R"("existing":{"model_config":null,"unavailable_models":{},"drifted_agents":[]},)"
            R"("preset":{"model_config":{"codex":{"model":"m"},"version":1},"unavailable_agents":{"claude":)"
            R"({"code":"MODEL_NOT_AVAILABLE","models":["x"]}}}})");
  // The positional form reads like the keyed one.
  auto positional = read_result<ManagerModelsResult>(parse(
      R"([["m"],"t","http://127.0.0.1:1","http://127.0.0.1:1/v1",)" + existing + "," + preset + "]"));
  ASSERT_TRUE(positional) << positional.error().message;
  // Compares the records themselves, so a member that landed in the wrong place would be noticed
  // even if it had the right type.
  EXPECT_EQ(*positional, *read);

  // The cut at 23 characters keeps "unknown field `version`" and leaves out the list of known
  // keys.
  EXPECT_EQ(result<ManagerModelsResult>(models.substr(0, models.size() - 1) + R"(,"version":1})").substr(0, 23),
            "unknown field `version`");
  EXPECT_EQ(result<AgentPresetUnavailable>(R"({"code":"MODEL_NOT_AVAILABLE","models":[]})"), "ok");
  EXPECT_EQ(result<AgentPresetUnavailable>(R"({"models":[]})"), "missing field `code`");
  // Variant names are matched with case, so the lower-case spelling counts as another name.
  EXPECT_EQ(result<AgentPresetUnavailable>(R"({"code":"model_not_available","models":[]})"),
            "unknown variant `model_not_available`, expected `MODEL_NOT_AVAILABLE`");
  // In the map form the value must be null, since the variant carries nothing; a second key is
  // refused too, even when the first is a valid name.
  EXPECT_EQ(result<AgentPresetUnavailable>(R"({"code":{"MODEL_NOT_AVAILABLE":1},"models":[]})"),
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(result<AgentPresetUnavailable>(R"({"code":{"MODEL_NOT_AVAILABLE":null,"B":null},"models":[]})"),
            "invalid value: map, expected map with a single key");

  // The unknown `note` is dropped and the fragment, read from an array, is written with its keys,
  // so a reply has one shape whichever form the manager used.
  EXPECT_EQ(rewritten<AgentRenderResult>(R"({"model_config":{"b":1,"a":2},"fragments":[["codex","config","/p","toml","x"]],"note":1})"),
            R"({"model_config":{"a":2,"b":1},"fragments":[{"agent":"codex","role":"config","path":"/p","format":"toml","content":"x"}]})");
  EXPECT_EQ(result<AgentRenderResult>(R"({"model_config":{}})"), "missing field `fragments`");
}

// Positional forms: an array may stop only before a run of trailing keys that have defaults, and
// may not run past the last key.
template <class R>
void check_lengths(std::string_view full, std::size_t least) {
  // `full` must be an array with a valid element for each key of R, because its size is taken as
  // the number of keys. If R gains a key, the array has to grow with it, or the length one past
  // its end would be accepted and the check would fail.
  json::Value sample = parse(full);
  const std::size_t most = sample.as_array().size();
  // Runs from the empty array to one element too many. For AgentWriteStatus, with 13 keys and a
  // least of 2, lengths 0 and 1 must be refused, 2 to 13 read and 14 refused.
  for (std::size_t n = 0; n <= most + 1; ++n) {
    json::Array elements = sample.as_array();
    // Each round starts from a fresh copy, so cutting from the end leaves valid elements and only
    // the length can be at fault. In the last round it adds a default element instead, whose
    // content doesn't matter because the reader reports the length.
    elements.resize(n);
    auto r = read_result<R>(json::Value(elements));
    const std::string name(R::json_schema().name());
    if (n >= least && n <= most) {
      // What is streamed is evaluated only when the check fails, so error() is not asked of a
      // result that has none.
      EXPECT_TRUE(r) << name << " " << n << ": " << r.error().message;
    } else if (n < least) {
      // The assertion returns from this function when it fails, which keeps the next line from
      // asking a successful result for its error. It can do so only because the function returns
      // void.
      ASSERT_FALSE(r) << name << " " << n;
      // The message names the full number of keys, not the least number accepted: an
      // AgentWriteStatus of one element is told that 13 are expected, although two would do.
      EXPECT_EQ(r.error().message, "invalid length " + std::to_string(n) + ", expected struct " + name + " with " +
                                       std::to_string(most) + (most == 1 ? " element" : " elements"));
    } else {
      ASSERT_FALSE(r) << name << " " << n;
      EXPECT_EQ(r.error().message, "invalid length " + std::to_string(n) + ", expected fewer elements in array");
    }
  }
}

// The second argument is the position of the last key that has to be there. A key with a default
// in the keyed form still needs its place in an array when a required key follows it.
TEST(AgentResults, PositionalLengths) {
  const std::string effect = R"(["a","merge","/p","config","json","replace","/b",true,"pat",false,["x"],"w"])";
  const std::string cleanup = R"([true,false,null])";
  const std::string recovery = R"([false,[],[]])";
  // Fourteen elements are required, up to and including the clean-up state; the refusal, the marks
  // left, the switch and the last list may be left off one after the other from the end.
  const std::string state = R"(["codex","Codex",true,"cmd","/p","/a","toml",true,true,false,false,false,)" +
                            recovery + "," + cleanup + R"(,["CONFIG_INVALID","/p","followable_agent_path",null],[],"",[]])";
  check_lengths<AgentDetect>("[[" + state + "]]", 1);
  check_lengths<AgentPreview>(R"(["r",null,[],[],false,[],[],false,null,null,[],"",[]])", 10);
  // With keys, `state_change` and `state_backup` may be left out, but the array needs all four
  // elements, with null standing for none. An optional value and a key with a default are thus
  // treated differently here.
  check_lengths<AgentWriteResult>(R"(["t",[],null,null])", 4);
  check_lengths<AgentWriteStatus>(R"(["codex",true,[],[],"",[],"",[],[],[],[],[],[]])", 2);
  check_lengths<AgentFragment>(R"(["a","r","p","f","c"])", 5);
  // The first six reach `operation`. `agent` and `mode` can be omitted with keys, yet in an array
  // they hold the first two places and must be filled.
  check_lengths<AgentFileEffect>(effect, 6);
  check_lengths<ManagedCollision>(R"(["a","/p","fixed_managed_path","replace","/f","x",1,""])", 4);
  check_lengths<AgentState>(state, 14);
  check_lengths<AgentRecoveryState>(recovery, 3);
  check_lengths<AgentRecoveryFileState>(R"(["config","/p","json",true,[]])", 4);
  check_lengths<AgentCleanupState>(cleanup, 3);
  // The second place a refusal may name has to be given as null in an array, although the keyed
  // form can leave it out.
  check_lengths<AgentRefusal>(R"(["CONFIG_INVALID","/p","followable_agent_path",null])", 4);
  check_lengths<AgentCleanupPreview>(R"(["r","codex",[],[],false,null,null,[],"",[],[],[],[],[],[],[]])", 7);
  check_lengths<ManagerModelsResult>(R"([[],"t","u","v",[null,{},[]],[null,{}]])", 6);
  check_lengths<AgentModelsExisting>(R"([null,{},[]])", 3);
  check_lengths<AgentModelsPreset>(R"([null,{}])", 2);
  check_lengths<AgentPresetUnavailable>(R"(["MODEL_NOT_AVAILABLE",[]])", 2);
  check_lengths<AgentRenderResult>(R"([null,[]])", 2);

  // check_lengths shows only that a short array is accepted. This looks at what the record then
  // holds: the eleven keys after the first two must have their empty defaults.
  auto status = read_result<AgentWriteStatus>(parse(R"(["codex",true])"));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (AgentWriteStatus{"codex", true, {}, {}, "", {}, "", {}, {}, {}, {}, {}, {}}));
}

}  // namespace
}  // namespace quorlane::desktop::agent
