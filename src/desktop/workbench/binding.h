#pragma once
// Which router the workbench may talk to: the manager's router status turned into the target
// that every workbench connection is checked against, with the router process as it is now.

#include <expected>

#include "contract/error.h"
#include "contract/process.h"
#include "desktop/client/manager.h"
#include "desktop/client/records.h"
#include "desktop/workbench/channel.h"

namespace quorlane::desktop::workbench {

// The router protocol the workbench speaks.
inline constexpr std::string_view kRouterManagementProtocol = "4";

// The target for a "router.status" answer (or its failure, returned unchanged). Refused with
// WORKBENCH_NOT_READY for a state other than "desktop_owned", "external_compatible" or
// "degraded", then for a missing address, then for a missing pid; with WORKBENCH_IDENTITY when
// the pid's process cannot be inspected (a pid above 2^31-1 included).
std::expected<TrustTarget, contract::CommandError> target_from_status(
    std::expected<RouterStatus, contract::CommandError> status,
    const contract::process::ProcessSystem& system = contract::process::process_system());

// Asks the manager for "router.status" and binds its answer. Blocks for the manager's answer:
// run it where waiting is allowed.
std::expected<TrustTarget, contract::CommandError> bind_target(
    ManagerClient& manager, const contract::process::ProcessSystem& system = contract::process::process_system());

}  // namespace quorlane::desktop::workbench
