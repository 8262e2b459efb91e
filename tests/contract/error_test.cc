/*
 * Tests the error value that commands return: a code and a message, with optional stage, details
 * and reason. The with_ methods are chained, and each gives back a changed copy. The same error is
 * then compared in three forms: JSON with its keys in sorted order, a short text with only code
 * and message, and a diagnostic form that also shows the stage, details and recoverable flag.
 * Validation details pass through one acceptance rule, checked both directly and through the
 * methods that attach them.
 */
#include "contract/error.h"

#include <gtest/gtest.h>

namespace quorlane::contract::error {
namespace {

// Writes without asking for sorted keys, so the result shows the order in which to_json supplies
// them. The tests compare it with a sorted write to prove that both agree.
std::string json_text(const CommandError& e) { return json::write(e.to_json()); }

TEST(CommandError, ConstructorsGiveFixedCodesAndMessages) {
  struct Case {
    CommandError error;
    std::string_view json;
    bool recoverable;
  };
  // Of these errors only manager_failed is recoverable. That flag is not in the JSON, so it is
  // checked apart from it.
  const Case cases[] = {
      {CommandError::manager_failed(),
       R"({"code":"MANAGER_FAILED","message":"the manager is unavailable; restart the desktop application"})",
       true},
      {CommandError::credential_io(),
       R"({"code":"CREDENTIAL_IO_ERROR","message":"credential file operation failed"})", false},
      {CommandError::credential_invalid(),
       R"({"code":"CREDENTIAL_INVALID","message":"credential file is malformed; save the credential again"})",
       false},
      {CommandError::credential_not_found(),
       R"({"code":"CREDENTIAL_NOT_FOUND","message":"credential is not configured"})", false},
      {CommandError::credential_lock_timeout(),
       R"({"code":"CREDENTIAL_LOCK_TIMEOUT","message":"another credential operation is in progress"})",
       false},
      {CommandError("ROUTER_NOT_READY", "router is not ready"),
       R"({"code":"ROUTER_NOT_READY","message":"router is not ready"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text(c.error), c.json);
    EXPECT_EQ(c.error.recoverable(), c.recoverable) << c.error.code();
    EXPECT_FALSE(c.error.stage());
    EXPECT_FALSE(c.error.details());
  }
  EXPECT_EQ(CommandError::credential_not_found().text(),
            "CREDENTIAL_NOT_FOUND: credential is not configured");
}

TEST(CommandError, JsonFormSortsKeysAndTextFormHidesStageAndDetails) {
  // The stage is set twice and the later one wins, so "handshake" must not appear in any form.
  // Setting it again leaves the details in place.
  CommandError e = CommandError("CONFIG_INVALID", "bad config")
                       .with_stage("handshake")
                       .with_validation_details("/models/0", "max_length")
                       .with_stage("protocol_parse");
  EXPECT_EQ(json_text(e),
            R"({"code":"CONFIG_INVALID","details":{"path":"/models/0","rule":"max_length"},)"
            R"("message":"bad config","stage":"protocol_parse"})");
  EXPECT_EQ(json::write(e.to_json(), {.sort_keys = true}), json_text(e));
  EXPECT_EQ(e.text(), "CONFIG_INVALID: bad config");
  // The diagnostic form has an order of its own, with details after message, and it writes none
  // for an absent stage or absent details where JSON leaves the key out.
  EXPECT_EQ(e.diagnostic(),
            R"(CommandError{code="CONFIG_INVALID", message="bad config", )"
            R"(details={path="/models/0", rule="max_length"}, stage="protocol_parse", )"
            R"(recoverable=false})");
  EXPECT_EQ(CommandError::manager_failed().diagnostic(),
            R"(CommandError{code="MANAGER_FAILED", message="the manager is unavailable; )"
            R"(restart the desktop application", details=none, stage=none, recoverable=true})");
}

// Why a save failed rides beside the fixed message, in its key order; a reason without a cause
// the page words itself carries only the system's text, and no reason adds nothing.
TEST(CommandError, AFailedSavesReasonRidesBesideTheFixedMessage) {
  // The reason's code comes first in the call and its text second. The JSON drops an empty code
  // but keeps the text, and drops both when both are empty.
  const struct {
    CommandError error;
    std::string_view json;
  } cases[] = {
      {CommandError("EXPORT_FAILED", "cannot write support bundle").with_reason("permission_denied", "permission denied").with_stage("write"),
       R"({"code":"EXPORT_FAILED","message":"cannot write support bundle","reason":"permission denied",)"
       R"("reason_code":"permission_denied","stage":"write"})"},
      {CommandError("WORKBENCH_FAILED", "the workbench operation failed").with_reason("", "file too large"),
       R"({"code":"WORKBENCH_FAILED","message":"the workbench operation failed","reason":"file too large"})"},
      {CommandError("WORKBENCH_FAILED", "the workbench operation failed").with_reason("", ""),
       R"({"code":"WORKBENCH_FAILED","message":"the workbench operation failed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(c.error), c.json);
    EXPECT_EQ(json::write(c.error.to_json(), {.sort_keys = true}), json_text(c.error));
  }
  EXPECT_EQ(cases[0].error.text(), "EXPORT_FAILED: cannot write support bundle");
  // Once there is a reason, the diagnostic form shows its code even when empty, unlike the JSON.
  // An error without a reason shows neither field there.
  EXPECT_EQ(cases[1].error.diagnostic(),
            R"(CommandError{code="WORKBENCH_FAILED", message="the workbench operation failed", details=none, )"
            R"(stage=none, reason="file too large", reason_code="", recoverable=false})");
}

TEST(CommandError, ValidationDetailsAcceptanceRule) {
  const std::string slash_1024 = "/" + std::string(1023, 'a');
  // One slash, 1021 letters and a two-byte character make 1024 bytes but only 1023 characters.
  // With one more letter it has 1024 characters and 1025 bytes, so a limit counted in characters
  // would wrongly let it pass.
  const std::string nbsp_path = "/" + std::string(1021, 'a') + "\u00a0";  // 1024 bytes
  struct Case {
    std::string path;
    std::string rule;
    bool accepted;
  };
  // An accepted path starts with a slash, is valid UTF-8 of at most 1024 bytes and holds no
  // control characters, which includes DEL and U+0085. An accepted rule is 1 to 64 lowercase
  // letters, digits or underscores.
  const Case cases[] = {
      {"/", "r", true},
      {slash_1024, "r", true},
      {slash_1024 + "a", "r", false},
      {nbsp_path, "r", true},
      {nbsp_path + "a", "r", false},  // the two-byte character counts as two
      {"", "r", false},
      {"a/b", "r", false},
      {"/a\tb", "r", false},
      {"/a\nb", "r", false},
      {"/a\x7f", "r", false},
      {"/a\u0085", "r", false},
      {"/\u00e9t\u00e9/\u4e2d", "r", true},
      {"/a\xff", "r", false},  // not UTF-8
      {"/p", std::string(64, 'z'), true},
      {"/p", "abc_019", true},
      {"/p", std::string(65, 'z'), false},
      {"/p", "", false},
      {"/p", "Max", false},
      {"/p", "max-len", false},
      {"/p", "max.len", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accepts_validation_details(c.path, c.rule), c.accepted)
        << c.path.substr(0, 20) << " / " << c.rule;
    // The error starts without details, so a refused pair must leave it without any; the predicate
    // and the method have to agree on every row.
    auto e = CommandError("X", "m").with_validation_details(c.path, c.rule);
    EXPECT_EQ(e.details().has_value(), c.accepted);
  }
}

// A rule that judges the path beside a second place carries that place in a field of its own, held
// to the path's test; details pass whole or not at all.
TEST(CommandError, TheSecondPlaceTravelsApartFromThePath) {
  // Both places contain " -> " in a folder name, so a single string joined with an arrow could not
  // be split again reliably. The separate field keeps each place exact.
  const CommandError pair = CommandError("CONFIG_INVALID", "m")
                                .with_validation_details("/home/u/pro -> d/codex/config.toml",
                                                         "mounted_agent_storage", "/media/u/pro -> d");
  ASSERT_TRUE(pair.details());
  EXPECT_EQ(*pair.details(), (ErrorDetails{"/home/u/pro -> d/codex/config.toml",
                                           "mounted_agent_storage", "/media/u/pro -> d"}));
  // The JSON puts "other" ahead of "path" because keys are sorted, while the diagnostic form below
  // puts it last.
  EXPECT_EQ(json_text(pair),
            R"({"code":"CONFIG_INVALID","details":{"other":"/media/u/pro -> d",)"
            R"("path":"/home/u/pro -> d/codex/config.toml","rule":"mounted_agent_storage"},)"
            R"("message":"m"})");
  EXPECT_EQ(json::write(pair.to_json(), {.sort_keys = true}), json_text(pair));
  EXPECT_EQ(pair.diagnostic(),
            R"(CommandError{code="CONFIG_INVALID", message="m", details={path="/home/u/pro -> )"
            R"(d/codex/config.toml", rule="mounted_agent_storage", other="/media/u/pro -> d"}, )"
            R"(stage=none, recoverable=false})");
  const std::string slash_1024 = "/" + std::string(1023, 'a');
  // The path and rule are good here, so the second place alone decides. Passing an empty one is
  // refused, though leaving the argument out is allowed, as the calls above show.
  for (const std::string& refused : {std::string(), std::string("usb"), std::string("/a	b"),
                                     slash_1024 + "a"}) {
    EXPECT_FALSE(accepts_validation_details("/p", "r", refused)) << refused.substr(0, 20);
    // The old details must survive complete: taking over "/p" and "r" while dropping the second
    // place would fail this comparison.
    EXPECT_EQ(pair.with_validation_details("/p", "r", refused).details(), pair.details());
  }
  EXPECT_TRUE(accepts_validation_details("/p", "r", slash_1024));
}

TEST(CommandError, RefusedDetailsKeepEarlierOnesAndAcceptedReplace) {
  const CommandError base = CommandError("X", "m").with_validation_details("/a", "first");
  // The missing slash refuses the new pair as a whole, so even the acceptable rule "second" is not
  // taken over.
  const CommandError refused = base.with_validation_details("no-slash", "second");
  ASSERT_TRUE(refused.details());
  EXPECT_EQ(*refused.details(), (ErrorDetails{"/a", "first"}));
  const CommandError replaced = base.with_validation_details("/b", "second");
  EXPECT_EQ(*replaced.details(), (ErrorDetails{"/b", "second"}));
  EXPECT_EQ(*base.details(), (ErrorDetails{"/a", "first"}));  // the copy was untouched

  // The capital letter breaks the rule's form. The error is still made, only without details, so a
  // caller cannot count on them being there.
  EXPECT_FALSE(CommandError::model_config_invalid("/models", "Bad_rule").details());
  const CommandError model = CommandError::model_config_invalid("/models", "bad_rule");
  EXPECT_EQ(model.code(), "MODEL_CONFIG_INVALID");
  EXPECT_EQ(model.message(), "Agent model configuration is invalid");
  EXPECT_EQ(*model.details(), (ErrorDetails{"/models", "bad_rule"}));
}

}  // namespace
}  // namespace quorlane::contract::error
