#pragma once
// The router operations as coroutines on the shared runtime. Brings in Asio, so only .cc files
// include it.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "desktop/shell/orchestration.h"

namespace quorlane::desktop::shell::orchestration {

// "router.start_requested", the start (a desktop-owned legacy router is migrated instead),
// then "router.start_finished". A start refused with ROUTER_DEGRADED succeeds when the router
// then reads as serving.
boost::asio::awaitable<Outcome> start(ManagerClient manager, PollScheduler scheduler);
// "router.stop_requested", the stop (the manager decides what it may stop), then
// "router.stop_finished".
boost::asio::awaitable<Outcome> stop(ManagerClient manager, PollScheduler scheduler);
// The launch-time decision: only an absent router is started; a serving one has its version
// and health read.
boost::asio::awaitable<Outcome> first_launch(ManagerClient manager, PollScheduler scheduler);

}  // namespace quorlane::desktop::shell::orchestration
