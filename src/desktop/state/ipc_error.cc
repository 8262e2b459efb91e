/*
 * Wraps failures as IpcError and logs them on the way. The credential and workbench overloads
 * first build a CommandError and then delegate to the CommandError overload, the one place that
 * records, so a conversion logs at most once.
 */
#include "desktop/state/ipc_error.h"

#include <string_view>

#include "desktop/state/app_log.h"

namespace quorlane::desktop {

namespace {

void record_failure(const contract::CommandError& error) {
  if (error.code().starts_with("UPDATE_")) return;
  app_log::AppLogEvent event{.level = "error",
                             .event = "command.failed",
                             .component = "command",
                             .outcome = "failure",
                             .code = error.code()};
  // The event carries the code and, when present, the stage; the message is left out.
  if (error.stage()) event.stage = *error.stage();
  app_log::record(event);
}

}  // namespace

contract::CommandError workbench_command_error(workbench::WorkbenchError error) {
  return contract::CommandError(std::string(workbench::code(error)),
                                std::string(workbench::message(error)));
}

IpcError IpcError::from(contract::CommandError error) {
  record_failure(error);
  return IpcError(std::move(error));
}

IpcError IpcError::from(const CredentialError& error) { return from(error.to_command_error()); }

IpcError IpcError::from(workbench::WorkbenchError error) {
  return from(workbench_command_error(error));
}

}  // namespace quorlane::desktop
