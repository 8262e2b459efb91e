/*
 * Turns one change of the tray item's state into an application log record and a line for standard
 * error. The state first picks a code and a result; the record is filled from these and written
 * before the second switch builds the text. Nothing is kept between calls, so the caller supplies
 * the number of attempts.
 */
#include "desktop/shell/tray_item.h"

#include "desktop/state/app_log.h"

namespace quorlane::desktop::shell::tray {

std::string tray_item_changed(TrayItemState state, unsigned attempts, std::string_view reason) {
  struct Said {
    std::string_view code;    // empty for the success
    std::string_view result;  // what the shell does next
  };
  // The last branch takes every state not named above it, so a new enumerator would be logged as
  // TRAY_NOT_REGISTERED until it gets its own branch.
  const Said said = state == TrayItemState::Registered     ? Said{"", "registered"}
                    : state == TrayItemState::NoSessionBus ? Said{"TRAY_NO_SESSION_BUS", "waiting_for_bus"}
                    : state == TrayItemState::NoWatcher    ? Said{"TRAY_NO_WATCHER", "waiting_for_watcher"}
                                                           : Said{"TRAY_NOT_REGISTERED", "made_again"};
  const std::string count = std::to_string(attempts);
  app_log::AppLogEvent record{.level = said.code.empty() ? "info" : "warn",
                              .event = "app.tray_changed",
                              .component = "lifecycle",
                              .outcome = said.code.empty() ? "success" : "failure",
                              .stage = "tray",
                              .detail = {{"result", said.result}}};
  // An empty code marks success and stays out of the record.
  if (!said.code.empty()) record.code = said.code;
  if (state == TrayItemState::NotRegistered) record.detail.push_back({"count", count});
  app_log::record(record);
  switch (state) {
    case TrayItemState::Registered:
      return {};
    case TrayItemState::NoSessionBus:
      return "no session bus, so the tray icon is not shown (" + std::string(reason) + "); asking for one again";
    case TrayItemState::NoWatcher:
      return "no StatusNotifierWatcher on the session bus, so the tray icon is not shown until one is there";
    case TrayItemState::NotRegistered:
      return "the StatusNotifierWatcher has not taken the tray icon (" + count +
             (attempts == 1 ? " time" : " times") + "); making it again";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

}  // namespace quorlane::desktop::shell::tray
