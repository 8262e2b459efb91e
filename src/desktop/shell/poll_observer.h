#pragma once
// What happens to every snapshot the poll scheduler publishes: the diagnostic store keeps it
// (with the manager's newest failure), the tray shows it, and the page receives it as
// "router-poll-snapshot".

#include <functional>
#include <memory>

#include "desktop/client/manager.h"
#include "desktop/shell/poll_scheduler.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/tray.h"
#include "desktop/state/diagnostic_store.h"

namespace quorlane::desktop::shell {

inline constexpr std::string_view kPollSnapshotEvent = "router-poll-snapshot";

struct PollObserverTargets {
  Shell* shell = nullptr;
  std::shared_ptr<DiagnosticStore> diagnostics;  // may be empty
  ManagerClient manager;
  // The tray state once it exists (it is built after the scheduler); empty until then.
  std::function<std::shared_ptr<tray::TrayState>()> tray;
};

// The tray's presentation of a published snapshot; nothing when the tray is left as it is
// (no status and no error). A serving router whose health is stale or not "ok" shows as
// degraded.
std::optional<tray::Presentation> tray_presentation(const PollSnapshot& snapshot);

PollScheduler::Observer poll_observer(PollObserverTargets targets);

}  // namespace quorlane::desktop::shell
