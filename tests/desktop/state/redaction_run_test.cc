// A scripted run that feeds secrets through every way a text reaches the log directory, the
// persisted diagnostics and the support bundle, then searches all three for them.

#include <gtest/gtest.h>

#include "desktop/state/app_log.h"
#include "desktop/state/diagnostic_store.h"
#include "desktop/state/ipc_error.h"
#include "desktop/state/support_bundle.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorlane::desktop {
namespace {

namespace stdfs = std::filesystem;
using testing::put_file;
using testing::run_process;

constexpr std::string_view kKey = "sk-proj-Zx81kQ0aVbN3mT5yRw7uLp2s";
constexpr std::string_view kPemBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
const std::string kPem = "-----BEGIN PRIVATE KEY-----\n" + std::string(kPemBody) +
                         "\n-----END PRIVATE KEY-----";

struct FixedDialog : desktop::SaveDialog {
  stdfs::path path;
  std::optional<stdfs::path> choose_zip_path(std::string_view) override { return path; }
};

TEST(RedactionRun, NoSecretReachesLogsDiagnosticsOrBundle) {
  testing::TempDir dir;
  const stdfs::path data = dir / "data";
  const stdfs::path logs = data / "quorlane-logs";
  app_log::open(logs);
  ASSERT_NE(app_log::current(), nullptr);

  const std::string key(kKey);
  // Detail values and codes.
  app_log::record({.level = "info", .event = "credential.changed", .component = "credential",
                   .outcome = "success", .code = key, .stage = key,
                   .detail = {{"state", key}, {"owner", kPem}, {"result", "ok"}}});
  app_log::record({.level = "error", .event = "agent.finished", .component = "agent",
                   .outcome = "failure", .code = kPem});
  (void)IpcError::from(contract::CommandError(key, "message " + key).with_stage(key));
  (void)IpcError::from(contract::CommandError("ROUTER_START_FAILED", kPem).with_stage(kPem));

  // A status and a health from the poll, given to the diagnostic store.
  {
    DiagnosticStore store(data / "last-diagnostics.json", data / "desktop-state.json");
    put_file(data / "desktop-state.json",
             R"({"pid":7,"process_started_at":")" + key + R"(","process_executable":"/x/)" + key + R"("})");
    PollSnapshot poll;
    poll.status = RouterStatus{.state = "start_failed",
                               .owner = key,
                               .last_error = "failed api_key=" + key + " " + kPem,
                               .recent_logs = std::vector<std::string>{key, kPem}};
    poll.health = RouterHealth{"error " + key, kPem};
    poll.status_error = PollError{key, kPem};
    store.capture_and_persist(poll, contract::manager_diagnostics::ManagerDiagnostic{"spawn", key});

    // A session log of the manager's in the log directory.
    put_file(logs / "router-session-1.log", "start key=" + key + "\n" + kPem + "\nbare " + key + "\n");
    app_log::flush();

    FixedDialog dialog;
    dialog.path = dir / "export" / "bundle.zip";
    auto written = support_bundle::export_support_bundle(store.current(), logs, dialog);
    ASSERT_TRUE(written) << written.error().text();
  }
  auto unzipped = run_process({"unzip", "-q", (dir / "export" / "bundle.zip").string(), "-d",
                               (dir / "unzipped").string()});
  ASSERT_EQ(unzipped.exit_code, 0) << unzipped.err;
  ASSERT_TRUE(stdfs::exists(dir / "unzipped" / "quorlane-logs" / "router-session-1.log"));
  ASSERT_TRUE(stdfs::exists(data / "last-diagnostics.json"));

  for (std::string_view secret : {kKey, kPemBody, std::string_view("BEGIN PRIVATE KEY")}) {
    // The planted session log is the manager's own file, the input here; everything the
    // desktop wrote or packed must be clean.
    auto grep = run_process({"grep", "-r", "-F", "--exclude=router-session-1.log",
                             std::string(secret), logs.string(),
                             (data / "last-diagnostics.json").string(), (dir / "unzipped").string()});
    EXPECT_EQ(grep.exit_code, 1) << secret << " found:\n" << grep.out << grep.err;
  }
  // The run did write what it could.
  EXPECT_FALSE(app_log::recent(50).empty());
  app_log::install(nullptr);
}

}  // namespace
}  // namespace quorlane::desktop
