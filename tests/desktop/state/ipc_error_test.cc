/*
 * Checks the conversion of workbench, command and credential errors into the IpcError given to the
 * page, and the log record that goes with it. Each test run opens the application log in a
 * temporary directory, converts a series of errors, and reads the log back to compare the records
 * and their order.
 */
#include "desktop/state/ipc_error.h"

#include <gtest/gtest.h>

#include "desktop/state/app_log.h"
#include "support/temp_dir.h"

namespace quorlane::desktop {
namespace {

class IpcErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { app_log::open(dir_.path()); }
  // Detaches the log before dir_ is destroyed and its directory goes away.
  void TearDown() override { app_log::install(nullptr); }
  testing::TempDir dir_;
};

TEST_F(IpcErrorTest, EveryConversionRecordsOnceExceptUpdateCodes) {
  using workbench::WorkbenchError;
  auto busy = IpcError::from(WorkbenchError::Busy);
  EXPECT_EQ(json::write(std::move(busy).to_page_value()),
            R"({"code":"WORKBENCH_BUSY","message":"a workbench operation is already running"})");
  // workbench_command_error only translates: neither of these two codes turns up in the log below.
  EXPECT_EQ(workbench_command_error(WorkbenchError::Failed).code(), "WORKBENCH_FAILED");
  EXPECT_EQ(workbench_command_error(WorkbenchError::ImageInvalid).message(),
            "the image is not a static PNG, JPEG, or WebP");

  auto staged = IpcError::from(contract::CommandError("ROUTER_START_FAILED", "x").with_stage("spawn"));
  EXPECT_EQ(json::write(std::move(staged).to_page_value()),
            R"({"code":"ROUTER_START_FAILED","message":"x","stage":"spawn"})");
  contract::CommandError recoverable = contract::CommandError::manager_failed();
  // The recoverable flag stays out of the value for the page.
  EXPECT_EQ(json::write(IpcError::from(recoverable).to_page_value()).find("recoverable"),
            std::string::npos);
  (void)IpcError::from(contract::CommandError("UPDATE_BLOCKED_ROUTER_STATE", "blocked"));
  (void)IpcError::from(contract::CommandError("UPDATEX", "recorded"));
  (void)IpcError::from(CredentialError::lock_timeout());

  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  for (const auto& r : app_log::recent(50)) {
    EXPECT_EQ(r.event, "command.failed");
    EXPECT_EQ(r.component, "command");
    EXPECT_EQ(r.outcome, "failure");
    EXPECT_EQ(r.level, "error");
    seen.emplace_back(*r.code, r.stage);
  }
  // Oldest first. UPDATE_BLOCKED_ROUTER_STATE is missing because update codes are not recorded
  // here; UPDATEX is present, so beginning with "UPDATE" alone does not make an update code.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"WORKBENCH_BUSY", std::nullopt},          {"ROUTER_START_FAILED", "spawn"},
      {"MANAGER_FAILED", std::nullopt},          {"UPDATEX", std::nullopt},
      {"CREDENTIAL_LOCK_TIMEOUT", std::nullopt},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace quorlane::desktop
