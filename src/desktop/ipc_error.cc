/*
 * Turns failures of the credential store and the workbench into the error a command answers with,
 * and logs them on the way. Both typed conversions end in the one that takes a CommandError, which
 * records the failure before wrapping it, so a failure passing through is logged once. Workbench
 * errors take their code and text from a table ordered like the enum.
 */
#include "desktop/ipc_error.h"

#include <array>
#include <string_view>

#include "desktop/app_log.h"

namespace quorlane::desktop {

namespace {

struct WorkbenchText {
  std::string_view code;
  std::string_view message;
};

// Indexed by the variant's number.
constexpr std::array<WorkbenchText, workbench::kWorkbenchErrorCount> kWorkbenchTexts = {{
    {"WORKBENCH_BUSY", "a workbench operation is already running"},
    {"WORKBENCH_NOT_READY", "the workbench is not ready"},
    {"WORKBENCH_INPUT_EMPTY", "message text is empty"},
    {"WORKBENCH_INPUT_TOO_LARGE", "message or prompt exceeds the size limit"},
    {"WORKBENCH_IMAGE_INVALID", "the image is not a static PNG, JPEG, or WebP"},
    {"WORKBENCH_IMAGE_TOO_LARGE", "the image exceeds the size or pixel limit"},
    {"WORKBENCH_NO_REFERENCE", "edit requires a reference image in this conversation"},
    {"WORKBENCH_STORE_CORRUPT", "workbench storage is unreadable"},
    {"WORKBENCH_STORE_INCOMPATIBLE", "workbench storage needs a newer app"},
    {"WORKBENCH_CANCELLED", "the operation was cancelled"},
    {"WORKBENCH_INTERRUPTED", "the operation was interrupted"},
    {"WORKBENCH_CHAT_FAILED", "the chat request failed"},
    {"WORKBENCH_IMAGE_FAILED", "the image request failed"},
    {"WORKBENCH_TIMEOUT", "the request timed out"},
    {"WORKBENCH_IDENTITY", "the local router identity changed"},
    {"WORKBENCH_REDIAL", "the trusted connection had to redial"},
    {"WORKBENCH_FAILED", "the workbench operation failed"},
}};

// Codes starting with UPDATE_ leave no command.failed event here. The event carries the code and,
// when there is one, the stage, but not the message.
void record_failure(const contract::CommandError& error) {
  if (error.code().starts_with("UPDATE_")) return;
  app_log::AppLogEvent event{.level = "error",
                             .event = "command.failed",
                             .component = "command",
                             .outcome = "failure",
                             .code = error.code()};
  if (error.stage()) event.stage = *error.stage();
  app_log::record(event);
}

}  // namespace

// The enum's number picks the row, so a new variant needs its row at the same position; a missing
// row at the end would still compile and give empty texts. A number past the table takes the last
// row: with 17 rows, 20 becomes index 16, WORKBENCH_FAILED.
contract::CommandError workbench_command_error(workbench::WorkbenchError error) {
  const auto index = static_cast<std::size_t>(error);
  const WorkbenchText& text =
      kWorkbenchTexts[index < kWorkbenchTexts.size() ? index : kWorkbenchTexts.size() - 1];
  return contract::CommandError(std::string(text.code), std::string(text.message));
}

IpcError IpcError::from(contract::CommandError error) {
  // Recorded first, because the next line moves the error away.
  record_failure(error);
  return IpcError(std::move(error));
}

IpcError IpcError::from(const CredentialError& error) { return from(error.to_command_error()); }

IpcError IpcError::from(workbench::WorkbenchError error) {
  return from(workbench_command_error(error));
}

}  // namespace quorlane::desktop
