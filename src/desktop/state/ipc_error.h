#pragma once
// The error type of the desktop's command bodies. Every conversion into it records the failure
// once in the application log as "command.failed" (codes beginning "UPDATE_" excepted: the
// updater records its own), so each failing command leaves exactly one record.

#include <string>

#include "common/json.h"
#include "contract/error.h"
#include "desktop/client/credential_error.h"
#include "desktop/workbench/error.h"

namespace quorlane::desktop {

class IpcError {
 public:
  static IpcError from(contract::CommandError error);
  static IpcError from(const CredentialError& error);
  static IpcError from(workbench::WorkbenchError error);

  const contract::CommandError& error() const { return error_; }

  // What the web interface receives: the command error's JSON ({"code", "message", then
  // "details", "reason", "reason_code" and "stage" when present; never "recoverable"). Records
  // nothing.
  json::Value to_page_value() && { return error_.to_json(); }

 private:
  explicit IpcError(contract::CommandError error) : error_(std::move(error)) {}
  contract::CommandError error_;
};

// The command error of a workbench failure: its code and message from the table, no details,
// no stage, not recoverable.
contract::CommandError workbench_command_error(workbench::WorkbenchError error);

}  // namespace quorlane::desktop
