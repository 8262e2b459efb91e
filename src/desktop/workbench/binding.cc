/*
 * Turns the manager's answer about its router into a target that ties a listen address to one
 * running process. The answer, or the failure to get one, passes through a single function that
 * checks it field by field and then looks the process up itself, so the process details come from
 * the system and not from the manager.
 */
#include "desktop/workbench/binding.h"

#include <limits>

#include "desktop/state/build.h"
#include "desktop/state/ipc_error.h"

namespace quorlane::desktop::workbench {

std::expected<TrustTarget, contract::CommandError> target_from_status(
    std::expected<RouterStatus, contract::CommandError> status,
    const contract::process::ProcessSystem& system) {
  if (!status) return std::unexpected(std::move(status.error()));
  const auto refuse = [](WorkbenchError error) { return std::unexpected(workbench_command_error(error)); };
  const std::string& state = status->state;
  if (state != "desktop_owned" && state != "external_compatible" && state != "degraded") {
    return refuse(WorkbenchError::NotReady);
  }
  if (!status->listen_addr) return refuse(WorkbenchError::NotReady);
  std::string_view listen = *status->listen_addr;
  while (listen.starts_with("http://")) listen.remove_prefix(7);
  while (listen.starts_with("https://")) listen.remove_prefix(8);
  if (!status->pid) return refuse(WorkbenchError::NotReady);
  // Must come before the cast: 2147483648 would turn into a negative pid.
  if (*status->pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return refuse(WorkbenchError::Identity);
  }
  const auto pid = static_cast<std::int32_t>(*status->pid);
  // A pid can be reused once its process ends, so the start identity and executable are recorded
  // beside it.
  auto identity = contract::process::inspect(pid, system);
  if (!identity) return refuse(WorkbenchError::Identity);

  TrustTarget target;
  target.listen = std::string(listen);
  target.deployment_id = std::string(build::kDeploymentId);
  target.management_protocol_version = std::string(kRouterManagementProtocol);
  target.start_identity = identity->started_at;
  target.executable = identity->executable;
  target.expected_executable = identity->executable;
  target.pid = pid;
  return target;
}

std::expected<TrustTarget, contract::CommandError> bind_target(ManagerClient& manager,
                                                               const contract::process::ProcessSystem& system) {
  // A failed call is passed on as it is and comes back out as the error.
  return target_from_status(manager.call<RouterStatus>("router.status", json::Value(json::Object{})),
                            system);
}

}  // namespace quorlane::desktop::workbench
