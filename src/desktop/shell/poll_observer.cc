/*
 * Turns each published poll snapshot into a diagnostic record, a tray presentation and an event
 * for the page, in that order, skipping targets that are not set.
 */
#include "desktop/shell/poll_observer.h"

namespace quorlane::desktop::shell {

std::optional<tray::Presentation> tray_presentation(const PollSnapshot& snapshot) {
  // The scheduler keeps the last status when a poll fails, so an error reaches the tray only while
  // no status has been published.
  if (!snapshot.status) {
    if (snapshot.status_error) return tray::kManagerUnavailablePresentation;
    return std::nullopt;
  }
  tray::RouterSnapshot router = tray::RouterSnapshot::of(*snapshot.status);
  // Missing health alone does not count as unhealthy.
  const bool unhealthy = snapshot.health_stale || (snapshot.health && snapshot.health->status != "ok");
  if ((router.state == "desktop_owned" || router.state == "external_compatible") && unhealthy) {
    router.state = "degraded";
  }
  return tray::presentation(router);
}

PollScheduler::Observer poll_observer(PollObserverTargets targets) {
  return [targets = std::move(targets)](const PollSnapshot& snapshot) {
    if (targets.diagnostics) {
      targets.diagnostics->capture_and_persist(snapshot, targets.manager.diagnostics().last());
    }
    if (auto tray = targets.tray ? targets.tray() : nullptr) {
      if (auto shown = tray_presentation(snapshot)) tray::apply_presentation(*tray, *shown);
    }
    if (targets.shell) targets.shell->emit(kPollSnapshotEvent, json::Codec<PollSnapshot>::write(snapshot));
  };
}

}  // namespace quorlane::desktop::shell
