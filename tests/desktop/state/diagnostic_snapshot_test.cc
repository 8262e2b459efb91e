/*
 * Checks how from_poll turns one router poll, an optional manager diagnostic and a given time into
 * a DiagnosticSnapshot, and how that snapshot is written out and read back. The tests build a
 * PollSnapshot by hand, pass it through from_poll with a fixed time, and compare the
 * classification, the staleness flag and the tokens picked out of error text. Later tests follow
 * the result into its two text forms and through write_atomic and load in a temporary directory.
 * The tests share only constants and small builders, so they do not depend on their order.
 */
#include "desktop/state/diagnostic_snapshot.h"

#include <gtest/gtest.h>

#include "common/time.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::desktop {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using diagnostic_snapshot::from_poll;
using diagnostic_snapshot::token_value;
using testing::file_mode;
using testing::file_text;
using testing::put_file;
using testing::TempDir;

// Noon UTC. Passing it in as the current time fixes the captured_at texts compared below and makes
// health ages exact to the millisecond.
const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 5 / 6} + 12h;

// Three fraction digits keep the milliseconds; without them, ages of 30'000ms and 30'001ms could
// not be told apart reliably. A negative value gives a time after kNow.
std::string checked(std::chrono::milliseconds ago) {
  return time::format_rfc3339(kNow - ago, 3);
}

// With no state the status itself stays empty, which is a different input from a status whose
// state is not recognised.
PollSnapshot poll_of(std::optional<std::string> state, std::optional<RouterHealth> health = {}) {
  PollSnapshot p;
  if (state) p.status = RouterStatus{.state = *state};
  p.health = std::move(health);
  return p;
}

TEST(DiagnosticSnapshot, EmptyPoll) {
  const DiagnosticSnapshot s = from_poll({}, std::nullopt, kNow);
  EXPECT_EQ(s.classification, "not_started");
  // A poll without any health result counts as stale, not as fresh.
  EXPECT_TRUE(s.health_stale);
  EXPECT_EQ(s.captured_at, "2026-05-06T12:00:00Z");
  EXPECT_NE(s.target.find("-linux-"), std::string::npos);
  const json::Value v = DiagnosticSnapshot::json_schema().write(s);
  EXPECT_EQ(v.as_object().size(), 9u);  // the eight required fields and health_stale
}

TEST(DiagnosticSnapshot, Classification) {
  struct Case {
    PollSnapshot poll;
    std::string classification;
    bool stale;
  };
  auto ok = [](std::chrono::milliseconds ago) { return RouterHealth{"ok", checked(ago)}; };
  // A status error outranks the state: this poll and `unread` carry desktop_owned and fresh
  // health, yet the error decides their classification. Staleness is worked out separately, so it
  // stays false for both.
  PollSnapshot sidecar = poll_of("desktop_owned", ok(0ms));
  sidecar.status_error = PollError{"SIDECAR_MISSING", std::nullopt};
  PollSnapshot invalid = poll_of(std::nullopt);
  invalid.status_error = PollError{"SIDECAR_INVALID", std::nullopt};
  PollSnapshot unread = poll_of("desktop_owned", ok(0ms));
  unread.status_error = PollError{"OPERATION_TIMEOUT", "handshake"};
  // Health may be up to 30 seconds old: 30'000ms still gives healthy, 30'001ms gives health_stale.
  // A check time 5 seconds ahead of kNow counts as fresh, and text that is no timestamp, such as
  // "yesterday", counts as stale. A state without a case of its own, here "stopped", becomes
  // unknown.
  const Case cases[] = {
      {sidecar, "sidecar_invalid", false},
      {invalid, "sidecar_invalid", true},
      {unread, "control_plane_unread", false},
      {poll_of("stale"), "router_state_stale", true},
      {poll_of("absent"), "not_started", true},
      {poll_of("starting"), "starting", true},
      {poll_of("stopping"), "stopping", true},
      {poll_of("degraded"), "degraded", true},
      {poll_of("start_failed"), "start_failed", true},
      {poll_of("legacy_managed"), "legacy_managed", true},
      {poll_of("unknown_occupant"), "occupied", true},
      {poll_of("desktop_owned", ok(30'000ms)), "healthy", false},
      {poll_of("desktop_owned", ok(30'001ms)), "health_stale", true},
      {poll_of("desktop_owned", ok(-5s)), "healthy", false},
      {poll_of("desktop_owned", RouterHealth{"degraded", checked(1s)}), "upstream_unhealthy", false},
      {poll_of("desktop_owned"), "health_stale", true},
      {poll_of("desktop_owned", RouterHealth{"ok", "yesterday"}), "health_stale", true},
      {poll_of("external_compatible", ok(1s)), "external", false},
      {poll_of("stopped"), "unknown", true},
  };
  for (const Case& c : cases) {
    const DiagnosticSnapshot s = from_poll(c.poll, std::nullopt, kNow);
    EXPECT_EQ(s.classification, c.classification) << json::write(PollSnapshot::json_schema().write(c.poll));
    EXPECT_EQ(s.health_stale, c.stale) << c.classification;
  }
}

TEST(DiagnosticSnapshot, TokensFromTheRouterMessages) {
  PollSnapshot p = poll_of("start_failed");
  p.status->last_error =
      "start failed stage=process_launch code=ROUTER_START_FAILED os_error=48 listen_refusal=address_in_use";
  DiagnosticSnapshot s = from_poll(p, std::nullopt, kNow);
  EXPECT_EQ(s.manager_stage, "process_launch");
  EXPECT_EQ(s.manager_code, "ROUTER_START_FAILED");
  EXPECT_EQ(s.os_error, 48u);
  EXPECT_EQ(s.listen_refusal, "address_in_use");

  // The tokens are all present, but with values that are not accepted. The log lines offer more of
  // them, yet stage=readiness there does not replace the refused stage=launch in last_error.
  p.status->last_error = "stage=launch code=Router-x os_error=0 listen_refusal=other";
  p.status->recent_logs = std::vector<std::string>{"os_error=-4", "os_error=+7 stage=readiness"};
  s = from_poll(p, std::nullopt, kNow);
  EXPECT_FALSE(s.manager_stage);  // the first "stage" token is not one of the ten
  EXPECT_FALSE(s.manager_code);
  EXPECT_FALSE(s.os_error);  // the first os_error token, 0, is ignored
  EXPECT_FALSE(s.listen_refusal);

  // The status's own stage and code come first; the ring only when a poll failed.
  p.status->manager_stage = "spawn";
  p.status->manager_code = "MANAGER_FAILED";
  s = from_poll(p, contract::manager_diagnostics::ManagerDiagnostic{"handshake", "X"}, kNow);
  EXPECT_EQ(s.manager_stage, "spawn");
  EXPECT_EQ(s.manager_code, "MANAGER_FAILED");
  PollSnapshot failed;
  failed.health_error = PollError{"OPERATION_TIMEOUT", std::nullopt};
  s = from_poll(failed, contract::manager_diagnostics::ManagerDiagnostic{"handshake", "SIDECAR_INVALID"}, kNow);
  EXPECT_EQ(s.manager_stage, "handshake");
  EXPECT_EQ(s.manager_code, "SIDECAR_INVALID");
  EXPECT_EQ(s.health_error_code, "OPERATION_TIMEOUT");
  // Without a poll error the diagnostic is ignored, so an earlier manager failure is not pinned on
  // a poll that worked.
  s = from_poll(PollSnapshot{}, contract::manager_diagnostics::ManagerDiagnostic{"handshake", "X"}, kNow);
  EXPECT_FALSE(s.manager_stage);

  // An empty value is passed over: `b=` is skipped and the next b gives 2. The name must match
  // from the start of a token, so ab=1 does not answer for b. A no-break space parts tokens just
  // as a space does.
  EXPECT_EQ(token_value("a=1 b= b=2", "b"), "2");
  EXPECT_EQ(token_value("ab=1", "b"), std::nullopt);
  EXPECT_EQ(token_value("x\u00a0b=3", "b"), "3");
}

TEST(DiagnosticSnapshot, LastErrorIsRedactedAndBounded) {
  PollSnapshot p = poll_of("start_failed");
  p.status->last_error = std::string(511, 'x') + "\u00e9" + std::string(88, 'y');  // 600 bytes
  DiagnosticSnapshot s = from_poll(p, std::nullopt, kNow);
  // The two-byte é directly follows the 511 kept bytes. The cut falls before it, not inside it, so
  // the shortened text stays valid UTF-8.
  EXPECT_EQ(*s.last_error, std::string(511, 'x') + "[truncated]");
  p.status->last_error = "";
  EXPECT_FALSE(from_poll(p, std::nullopt, kNow).last_error);
}

TEST(DiagnosticSnapshot, EveryTextFromOtherProcessesIsRedacted) {
  const std::string key = "sk-live0123456789abcdef";
  PollSnapshot p;
  // The key stands alone in some fields and follows ordinary text in others, so redaction has to
  // work on whole values and inside longer ones. Both output forms are searched below, since
  // either may leave the machine's memory.
  p.status = RouterStatus{.state = "desktop_owned " + key,
                          .owner = key,
                          .listen_addr = "127.0.0.1:1 " + key,
                          .last_error = "token=" + key,
                          .manager_stage = key,
                          .manager_code = key};
  p.health = RouterHealth{"ok " + key, "2026-05-06T12:00:00Z " + key};
  p.status_error = PollError{key, key};
  p.health_error = PollError{key, std::nullopt};
  const DiagnosticSnapshot s = from_poll(p, std::nullopt, kNow);
  const std::string json = s.to_pretty_json();
  EXPECT_EQ(json.find(key), std::string::npos) << json;
  EXPECT_EQ(s.summary().find(key), std::string::npos);
}

TEST(DiagnosticSnapshot, SummaryWriteAndLoad) {
  PollSnapshot p = poll_of("desktop_owned", RouterHealth{"ok", checked(1s)});
  // An empty owner tells the two forms apart: the summary drops the line, while the JSON keeps the
  // member as an empty string.
  p.status->owner = "";
  p.status->pid = 77;
  DiagnosticSnapshot s = from_poll(p, std::nullopt, kNow);
  const std::string summary = s.summary();
  EXPECT_TRUE(summary.starts_with("schema_version=1\ncaptured_at=2026-05-06T12:00:00Z\nclassification=healthy\n"));
  EXPECT_EQ(summary.find("owner="), std::string::npos);
  EXPECT_NE(summary.find("\npid=77\n"), std::string::npos);
  EXPECT_NE(summary.find("\nhealth_stale=false"), std::string::npos);
  EXPECT_NE(s.to_pretty_json().find("\"owner\": \"\""), std::string::npos);
  // Set directly, past the bound that from_poll puts on last_error, so that the summary's own
  // limit applies: 16'384 bytes plus the 11 of "[truncated]".
  s.last_error = std::string(20'000, 'z');
  EXPECT_EQ(s.summary().size(), 16'384u + 11);

  TempDir dir;
  // The directory "new" does not exist yet; write_atomic has to create it.
  const stdfs::path path = dir / "new" / "last-diagnostics.json";
  ASSERT_TRUE(s.write_atomic(path, quorlane::fs::Os::system()));
  EXPECT_EQ(file_mode(path), 0600);
  EXPECT_NE(file_text(path).back(), '\n');
  // The 20'000-byte last_error comes back whole: the limit belongs to the summary, not to the
  // file.
  EXPECT_EQ(DiagnosticSnapshot::load(path, quorlane::fs::Os::system()), s);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "new"), {}), 1);
  // A bare file name has no parent directory, and the write is refused.
  EXPECT_FALSE(s.write_atomic("last-diagnostics.json", quorlane::fs::Os::system()));

  json::Value v = *json::parse(file_text(path));
  // An unknown member is tolerated, so a file with additional fields still loads; a missing
  // required one makes the load fail.
  v.set("future", 1);
  put_file(path, json::write(v));
  EXPECT_TRUE(DiagnosticSnapshot::load(path, quorlane::fs::Os::system()));
  v.erase("classification");
  put_file(path, json::write(v));
  EXPECT_FALSE(DiagnosticSnapshot::load(path, quorlane::fs::Os::system()));
  EXPECT_FALSE(DiagnosticSnapshot::load(dir / "missing.json", quorlane::fs::Os::system()));
}

}  // namespace
}  // namespace quorlane::desktop
