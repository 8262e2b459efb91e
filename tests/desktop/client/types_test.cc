// The desktop's records of manager results, the strict occupant and usage readers, and what the
// web interface receives of them.

#include "desktop/client/types.h"

#include <gtest/gtest.h>

#include "desktop/client/manager.h"

namespace quorlane::desktop {
namespace {

// Duplicate members are kept so that a text such as {"summary":"a","summary":"b"} reaches the
// record reader with its fault intact and the reader has to refuse it. The parse result is
// dereferenced unchecked, so the text passed must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse(text, {.duplicates = json::Duplicates::Keep}); }

// Writes a record through its own schema, so the expected strings in these tests fix the member
// order, the names and which empty members are left out. R must offer a static json_schema().
template <class R>
std::string written(const R& r) {
  return json::write(R::json_schema().write(r));
}

// Leniency has limits. Unknown members are skipped and a null optional member counts as absent,
// but a missing or null required member, or a repeated one, still refuses the record.
TEST(Types, ManagerRecordsReadLeniently) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> rewritten;  // nothing: refused
  };
  // The array row is the positional form: "s" is the summary, "absent" the router_state and
  // ["spawn","X"] the stage and code of manager_failure. It is written back as an object, so
  // reading accepts two shapes and writing gives one. A manager_failure without its code refuses
  // the whole record and is not dropped as if absent.
  const Case diagnostics[] = {
      {R"({"summary":"s"})", R"({"summary":"s"})"},
      {R"({"summary":"s","future":[1],"manager_failure":{"stage":"spawn","code":"X","more":1}})",
       R"({"summary":"s","manager_failure":{"stage":"spawn","code":"X"}})"},
      {R"({"summary":"s","router_state":null})", R"({"summary":"s"})"},
      {R"(["s","absent",["spawn","X"]])", R"({"summary":"s","router_state":"absent","manager_failure":{"stage":"spawn","code":"X"}})"},
      {R"({"summary":"s","manager_failure":{"stage":"spawn"}})", std::nullopt},
      {R"({"summary":null})", std::nullopt},
      {R"({"summary":"a","summary":"b"})", std::nullopt},
  };
  for (const Case& c : diagnostics) {
    auto r = Diagnostics::json_schema().read(parsed(c.input));
    // Asserting that both sides agree comes first, because the comparison below dereferences the
    // record and the expected text together.
    ASSERT_EQ(r.has_value(), c.rewritten.has_value()) << c.input;
    if (r) {
      EXPECT_EQ(written(*r), *c.rewritten) << c.input;
    }
  }
  EXPECT_FALSE(ManagerInfo::json_schema().read(parsed(
      R"({"version":"0.6.1","commit":"c","build_date":"d","deployment_id":"x","management_protocol_version":"4"})")));
  // One number among the strings refuses the whole list; the good line "a" is not kept.
  EXPECT_FALSE(RouterLogs::json_schema().read(parsed(R"({"lines":["a",1]})")));
  EXPECT_TRUE(RouterVersion::json_schema().read(parsed(R"(["0.6.1","halverine-production","4"])")));
}

// An unset optional is left out of the update records, while CredentialSummary writes its missing
// saved_at as null. The page can tell the two forms apart, so a schema change from one to the
// other shows up here.
TEST(Types, WrittenRecords) {
  EXPECT_EQ(written(UpdateCheckResult{false, "0.6.1", std::nullopt}),
            R"({"available":false,"current_version":"0.6.1"})");
  EXPECT_EQ(written(UpdateCheckResult{true, "0.6.1", UpdateInfo{"0.7.0", std::nullopt, "2026-01-01T00:00:00Z"}}),
            R"({"available":true,"current_version":"0.6.1","update":{"version":"0.7.0","published_at":"2026-01-01T00:00:00Z"}})");
  EXPECT_EQ(written(UpdateProgress{10, std::nullopt}), R"({"downloaded":10})");
  EXPECT_EQ(written(ComponentVersions{"0.6.1", "4", ExternalRouterVersion{"cli", "0.5.0"}}),
            R"({"version":"0.6.1","management_protocol":"4","external_router":{"owner":"cli","version":"0.5.0"}})");
  // An absent credential still carries all three members: the fingerprint is an empty string and
  // saved_at is null.
  EXPECT_EQ(written(CredentialSummary{false, {}, std::nullopt}),
            R"({"present":false,"fingerprint":"","saved_at":null})");
  EXPECT_EQ(written(CredentialSummary{true, secret::SecretString("ABCQ"), "2026-01-01T00:00:00Z"}),
            R"({"present":true,"fingerprint":"ABCQ","saved_at":"2026-01-01T00:00:00Z"})");
}

// The accepted baseline from which most cases below are derived by changing one member. Its
// members stand in the order the schema writes them, because the round trip at the end of
// OccupantInspectionRules compares whole texts.
constexpr std::string_view kForceable =
    R"({"pid":42,"verification_mode":"verified_identity","process_name":"nginx","executable":"/usr/sbin/nginx",)"
    R"("listen_addr":"127.0.0.1:19099","recovery":{"action":"force_terminate"},)"
    R"("confirmation_token":"tok","expires_at":"2031-05-04T10:20:30Z"})";

// The forceable inspection with `member` set to `value` (a JSON text), or removed when empty.
std::string forceable_with(std::string_view member, std::string_view value) {
  json::Value v = parsed(kForceable);
  // An empty value means removal, so a member that should hold an empty JSON string has to be
  // passed as a quoted pair. A member not in the baseline, such as "extra", is added.
  if (value.empty()) {
    v.erase(member);
  } else {
    v.set(std::string(member), parsed(value));
  }
  return json::write(v);
}

// Builds an inspection without confirmation fields by joining text. The extra part is placed
// straight after the recovery object, so it must bring its own leading comma, as in
// ,"supervisor":null.
std::string blocked(std::string_view recovery, std::string_view extra = "") {
  return std::string(R"({"pid":42,"verification_mode":"verified_identity","process_name":"n","executable":"/e",)"
                     R"("listen_addr":"127.0.0.1:19099","recovery":)") +
         std::string(recovery) + std::string(extra) + "}";
}

// Each case breaks one rule of read_occupant_inspection, so the exact message shows which rule
// refused it. The same input then goes through decode, where the message must no longer matter.
TEST(Types, OccupantInspectionRules) {
  const std::string kInconsistent = "occupant inspection recovery action and reason are inconsistent";
  const std::string kVerified = "verified identity requires both process fields unless redacted for a different user";
  const std::string kExpiry = "occupant inspection expiry must be RFC3339";
  const std::string kSupervisor = "occupant inspection supervisor metadata is invalid";
  const std::string kService = R"({"action":"manual_stop_required","reason":"service_managed"})";
  struct Case {
    std::string input;
    // Three meanings: empty for an accepted input, "decode" for a refusal whose wording is not
    // compared, and otherwise the exact message expected.
    std::string error;  // empty: read
  };
  // Rows are also addressed by position: the redacted different_user row is cases[16] below, so a
  // row inserted before it must move that index. An explicit null is not treated alike everywhere.
  // With force_terminate a null reason is refused, and a blocked inspection may not carry even a
  // null confirmation_token, yet for a forceable one a null token counts as missing. Missing
  // process fields pass for different_user but not for insufficient_privilege. The listen address
  // may have spaces around it, but port 0 and the name localhost are refused.
  const Case cases[] = {
      {std::string(kForceable), ""},
      {"[]", "occupant inspection must be an object"},
      {R"("x")", "occupant inspection must be an object"},
      {forceable_with("pid", "0"), "occupant inspection PID must be positive"},
      {forceable_with("pid", "-1"), "decode"},
      {forceable_with("extra", "1"), "decode"},
      {forceable_with("verification_mode", R"("other")"), "decode"},
      {forceable_with("listen_addr", R"("localhost:19099")"), "occupant inspection listen address must be 127.0.0.1:<port>"},
      {forceable_with("listen_addr", R"("127.0.0.1:0")"), "occupant inspection listen address must be 127.0.0.1:<port>"},
      {forceable_with("listen_addr", R"(" 127.0.0.1:19099 ")"), ""},
      {forceable_with("recovery", R"({"action":"force_terminate","reason":null})"), kInconsistent},
      {blocked(R"({"action":"unavailable"})"), kInconsistent},
      {blocked(R"({"action":"manual_stop_required","reason":"protected_process"})"), kInconsistent},
      {blocked(R"({"action":"unavailable","reason":"protected_process"})"), ""},
      {forceable_with("executable", ""), kVerified},
      {forceable_with("process_name", R"("   ")"), kVerified},
      {R"({"pid":4,"verification_mode":"verified_identity","listen_addr":"127.0.0.1:1","recovery":{"action":"manual_stop_required","reason":"different_user"}})", ""},
      {R"({"pid":4,"verification_mode":"verified_identity","listen_addr":"127.0.0.1:1","recovery":{"action":"manual_stop_required","reason":"insufficient_privilege"}})", kVerified},
      {R"({"pid":4,"verification_mode":"windows_pid_only","executable":null,"listen_addr":"127.0.0.1:1","recovery":{"action":"unavailable","reason":"identity_unavailable"}})",
       "Windows PID-only inspection cannot include process metadata"},
      {blocked(R"({"action":"unavailable","reason":"protected_process"})", R"(,"confirmation_token":null)"),
       "blocked occupant inspection cannot include confirmation fields"},
      {forceable_with("confirmation_token", "null"), "forceable occupant inspection requires a confirmation token"},
      {forceable_with("expires_at", ""), "forceable occupant inspection requires an expiry"},
      {forceable_with("confirmation_token", R"(" ")"), "occupant inspection confirmation token must not be blank"},
      {forceable_with("expires_at", R"("2031-05-04T10:20:60Z")"), kExpiry},
      {forceable_with("expires_at", R"("2031-05-04t10:20:30Z")"), kExpiry},
      {forceable_with("expires_at", R"("2031-05-04T10:20:30.Z")"), kExpiry},
      {forceable_with("expires_at", R"("2031-05-04T10:20:30+0100")"), kExpiry},
      {forceable_with("expires_at", R"("2031-05-04T10:20:30z")"), kExpiry},
      {forceable_with("expires_at", R"("2031-02-30T10:20:30Z")"), kExpiry},
      {forceable_with("expires_at", R"("2031-05-04T10:20:30.123Z")"), ""},
      {forceable_with("expires_at", R"("2031-05-04T10:20:30+01:00")"), ""},
      {blocked(kService, R"(,"supervisor":{"kind":"systemd_user","scope":"user","identifiers":["a.service"]})"), ""},
      {blocked(kService, R"(,"supervisor":{"kind":"systemd_user","scope":"unknown","identifiers":["a.service"]})"), kSupervisor},
      {blocked(R"({"action":"manual_stop_required","reason":"insufficient_privilege"})",
               R"(,"supervisor":{"kind":"systemd_user","scope":"user","identifiers":["a.service"]})"),
       kSupervisor},
      {blocked(kService, R"(,"supervisor":null)"), "occupant inspection supervisor must be an object"},
      // Blank is Unicode white space: no-break, ideographic, em and line separator spaces.
      {forceable_with("process_name", R"("\u00a0\u3000")"), kVerified},
      {forceable_with("executable", R"("\u2028")"), kVerified},
      {forceable_with("confirmation_token", R"("\u2003\u0085")"), "occupant inspection confirmation token must not be blank"},
  };
  for (const Case& c : cases) {
    auto r = read_occupant_inspection(parsed(c.input));
    // The error text is streamed only when the expectation fails, so r.error() is not touched on a
    // successful read.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.input << " -> " << r.error();
    } else if (c.error == "decode") {
      EXPECT_FALSE(r) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
    }
    // Through the manager client every refusal is the same invalid result.
    auto decoded = decode<OccupantInspection>(ManagerReply{parsed(c.input), 3});
    // The client path must accept exactly the inputs the direct reader accepts; only the error
    // differs, as the specific message is replaced by invalid_result().
    EXPECT_EQ(decoded.has_value(), c.error.empty()) << c.input;
    if (!decoded) {
      EXPECT_EQ(decoded.error(), invalid_result());
    }
  }
  // Index 16 is the different_user row, which has neither process_name nor executable. Writing it
  // back must leave both out and not turn them into null.
  auto redacted = read_occupant_inspection(parsed(cases[16].input));
  ASSERT_TRUE(redacted);
  EXPECT_EQ(written(*redacted),
            R"({"pid":4,"verification_mode":"verified_identity","listen_addr":"127.0.0.1:1",)"
            R"("recovery":{"action":"manual_stop_required","reason":"different_user"}})");
  // Parsing and rewriting the baseline removes any difference of spacing, so what is compared is
  // the members, their values and their order.
  EXPECT_EQ(written(*read_occupant_inspection(parsed(kForceable))), json::write(parsed(kForceable)));

  // Members may come in either order, but an unknown port_state or an additional member is
  // refused, unlike in Diagnostics, which ignores members it does not know.
  EXPECT_TRUE(OccupantTerminationResult::json_schema().read(parsed(R"({"port_state":"released","termination":"process_terminated"})")));
  EXPECT_FALSE(OccupantTerminationResult::json_schema().read(parsed(R"({"termination":"process_terminated","port_state":"busy"})")));
  EXPECT_FALSE(OccupantTerminationResult::json_schema().read(parsed(R"({"termination":"process_terminated","port_state":"released","x":1})")));
}

// Strict here means that unknown members are refused at the top level and inside a model entry,
// and that by_model must be present even when it has no entries.
TEST(Types, UsageIsReadStrictly) {
  // The cost is given as an integer on purpose: reading must accept 3 for an amount, although the
  // count requests refuses 3.0 in one of the rows.
  const std::string summary = R"("summary":{"requests":3,"prompt_tokens":1,"completion_tokens":2,"cost":3})";
  // An amount is a double: the integer 3 reads as 3.0.
  const std::string out = R"("summary":{"requests":3,"prompt_tokens":1,"completion_tokens":2,"cost":3.0})";
  struct Case {
    std::string input;
    std::optional<std::string> rewritten;
  };
  // Null and missing differ by member. A null quota and an empty quotas list are accepted and left
  // out on writing, and a quota without a limit is written with "limit":null, but a null resets_at
  // inside a quota refuses the record. The row given as a bare array is refused too, though
  // Diagnostics accepts that shape.
  const Case cases[] = {
      {R"({"period":"7d",)" + summary + R"(,"by_model":[]})",
       R"({"period":"7d",)" + out + R"(,"by_model":[]})"},
      {R"({"period":"7d","as_of":"2026-01-01T00:00:00Z",)" + summary + R"(,"quota":null,"quotas":[],"by_model":[]})",
       R"({"period":"7d","as_of":"2026-01-01T00:00:00Z",)" + out + R"(,"by_model":[]})"},
      {R"({"period":"7d",)" + summary + R"(,"quota":{"used":1,"unit":"usd"},"by_model":[]})",
       R"({"period":"7d",)" + out + R"(,"quota":{"used":1.0,"limit":null,"unit":"usd"},"by_model":[]})"},
      {R"({"period":"7d",)" + summary + R"(,"quota":{"used":1,"unit":"usd","resets_at":null},"by_model":[]})", std::nullopt},
      {R"({"period":"7d",)" + summary + R"(,"by_model":[{"model":"m","requests":1,"prompt_tokens":1,"completion_tokens":1,"cost":0.5,"note":"x"}]})", std::nullopt},
      {R"({"period":"7d","summary":{"requests":3.0,"prompt_tokens":1,"completion_tokens":2,"cost":3},"by_model":[]})", std::nullopt},
      {R"({"period":"7d",)" + summary + "}", std::nullopt},
      {R"({"period":"7d",)" + summary + R"(,"by_model":[],"extra":1})", std::nullopt},
      {R"(["7d","",{"requests":1,"prompt_tokens":1,"completion_tokens":1,"cost":1},null,[],[]])", std::nullopt},
      {R"({"period":"7d",)" + summary + R"(,"quotas":[{"provider":"p","period":"day","used":1,"limit":2,"unit":"usd","resets_at":"2026-01-01T00:00:00Z"}],"by_model":[]})",
       R"({"period":"7d",)" + out + R"(,"quotas":[{"provider":"p","period":"day","used":1.0,"limit":2.0,"unit":"usd","resets_at":"2026-01-01T00:00:00Z"}],"by_model":[]})"},
  };
  for (const Case& c : cases) {
    auto r = APIKeyUsage::json_schema().read(parsed(c.input));
    ASSERT_EQ(r.has_value(), c.rewritten.has_value()) << c.input;
    // The assertion above has shown that both sides are empty here, so there is nothing to
    // compare.
    if (!r) continue;
    // Holds for each accepted row because all of them are built from the shared summary text with
    // its cost of 3.
    EXPECT_EQ(r->summary.cost, 3.0);
    EXPECT_EQ(written(*r), *c.rewritten) << c.input;
  }
}

}  // namespace
}  // namespace quorlane::desktop
