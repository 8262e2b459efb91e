#pragma once
// Router start and stop, the one module that the router commands, the tray, the update
// installation and the start-up router task share. Each operation records its request and its
// outcome in the application log, drives the manager through the manager client and hands what
// it learns to the poll scheduler, so the page and the tray show the result at once. The
// operations never take the lifecycle gate: their callers hold it.
//
// Coroutine forms are in orchestration_await.h (it brings in Asio); this header has the forms
// for code that does not run coroutines.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "contract/error.h"
#include "desktop/client/manager.h"
#include "desktop/client/records.h"
#include "desktop/shell/lifecycle.h"
#include "desktop/shell/poll_scheduler.h"
#include "desktop/shell/tray.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quorlane::desktop::shell::orchestration {

using Outcome = std::expected<RouterStatus, CommandError>;

// Writes "router.start_finished" / "router.stop_finished" for `operation` ("start" or "stop")
// and waits for it to be flushed.
void finish_router(std::string_view operation, const Outcome& outcome);

// Run the operation on `runtime` and hand the outcome to `done` on a runtime thread.
void spawn_start(boost::asio::io_context& runtime, ManagerClient manager, PollScheduler scheduler,
                 std::function<void(Outcome)> done);
void spawn_stop(boost::asio::io_context& runtime, ManagerClient manager, PollScheduler scheduler,
                std::function<void(Outcome)> done);

// Run the operation on `runtime` and wait for it. Only for threads that are not the runtime's
// own (a blocking pool thread, a test): a runtime thread waiting here could starve the manager
// client's actor.
Outcome start_blocking(boost::asio::io_context& runtime, ManagerClient manager,
                       PollScheduler scheduler);
Outcome stop_blocking(boost::asio::io_context& runtime, ManagerClient manager,
                      PollScheduler scheduler);

// The start-up router task: inside the gate, reads the router's status, starts a router that
// is absent, reads version and health of a serving one, updates the tray and carries out a quit
// deferred meanwhile. A refused gate or a failed read is silent. Returns at once; `done` (when
// given) is called when the task has ended, for tests.
void spawn_startup_router_task(boost::asio::io_context& runtime,
                               std::shared_ptr<tray::TrayState> tray, ManagerClient manager,
                               PollScheduler scheduler, std::shared_ptr<LifecycleState> lifecycle,
                               std::function<void()> done = {});

}  // namespace quorlane::desktop::shell::orchestration
