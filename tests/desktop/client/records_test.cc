/*
 * Checks the JSON forms of the client's records and the mapping of credential errors to command
 * errors. Records are read and written through their `json_schema()`, and the output is compared
 * as exact text, so key order and the choice between a null and a missing key are part of what is
 * tested. The tests share no state and can run in any order.
 */
#include "desktop/client/records.h"

#include <gtest/gtest.h>

#include "desktop/client/credential_error.h"

namespace quorlane::desktop {
namespace {

// Only "state" is required. A null optional reads as empty and an unknown key is ignored; neither
// is written back.
TEST(Records, RouterStatusReadingRule) {
  auto only_state = json::read(R"({"state":"absent"})", RouterStatus::json_schema());
  ASSERT_TRUE(only_state);
  EXPECT_EQ(json::write(RouterStatus::json_schema().write(*only_state)), R"({"state":"absent"})");
  auto extra = json::read(R"({"state":"desktop_owned","pid":null,"future":1})",
                          RouterStatus::json_schema());
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->pid);
  EXPECT_EQ(json::write(RouterStatus::json_schema().write(*extra)), R"({"state":"desktop_owned"})");
  // A record may also be an array with its fields in declared order: index 1 is the owner and
  // index 3 the pid.
  auto positional = json::read(R"(["absent","desktop",null,7,null,null,null,null])",
                               RouterStatus::json_schema());
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->owner, "desktop");
  EXPECT_EQ(positional->pid, 7u);
  // In turn: a negative pid, no state, a repeated key, a pid one past the 32-bit unsigned maximum
  // of 4294967295, and a log entry that is not a string.
  for (std::string_view bad : {R"({"state":"x","pid":-1})", R"({"pid":1})",
                               R"({"state":"x","state":"y"})", R"({"state":"x","pid":4294967296})",
                               R"({"state":"x","recent_logs":[1]})"}) {
    EXPECT_FALSE(json::read(bad, RouterStatus::json_schema())) << bad;
  }
}

// Unlike `RouterStatus`, the snapshot writes its own empty fields as null.
TEST(Records, PollSnapshotWritesEveryKey) {
  PollSnapshot empty;
  EXPECT_EQ(json::write(PollSnapshot::json_schema().write(empty)),
            R"({"revision":0,"status":null,"health":null,"health_stale":false,"status_error":null,)"
            R"("health_error":null,"release_observation":null})");
  PollSnapshot full{7, RouterStatus{.state = "desktop_owned", .pid = 42},
                    RouterHealth{"ok", "2026-01-01T00:00:00Z"}, true, PollError{"X", "spawn"},
                    PollError{"Y", std::nullopt}, ReleaseObservation{"observing"}};
  // Nested records keep their own rule: the status omits its unset fields, and the error without a
  // stage has no "stage" key.
  EXPECT_EQ(json::write(PollSnapshot::json_schema().write(full)),
            R"({"revision":7,"status":{"state":"desktop_owned","pid":42},)"
            R"("health":{"status":"ok","checked_at":"2026-01-01T00:00:00Z"},"health_stale":true,)"
            R"("status_error":{"code":"X","stage":"spawn"},"health_error":{"code":"Y"},)"
            R"("release_observation":{"state":"observing"}})");
  EXPECT_EQ(json::write(DesktopPaths::json_schema().write({"/d", "/d/l", "/d/c", true})),
            R"({"data_dir":"/d","log_directory":"/d/l","credentials_path":"/d/c","can_prepare_for_uninstall":true})");
}

TEST(Records, CredentialErrorCodes) {
  const std::pair<CredentialError, std::string_view> cases[] = {
      {CredentialError::not_found(), "CREDENTIAL_NOT_FOUND"},
      {CredentialError::invalid("bad json"), "CREDENTIAL_INVALID"},
      {CredentialError::io("EIO"), "CREDENTIAL_IO_ERROR"},
      {CredentialError::lock_timeout(), "CREDENTIAL_LOCK_TIMEOUT"},
  };
  for (const auto& [error, code] : cases) {
    const contract::CommandError e = error.to_command_error();
    EXPECT_EQ(e.code(), code);
    // The detail given to `invalid` must not leak into the message; only that case carries this
    // text.
    EXPECT_EQ(e.message().find("bad json"), std::string::npos);
    EXPECT_FALSE(e.recoverable());
  }
}

}  // namespace
}  // namespace quorlane::desktop
