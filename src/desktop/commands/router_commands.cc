// The router's reads (status, health, logs, the poll snapshot) and its start and stop.
#include "desktop/client/types.h"
#include "desktop/commands/bodies.h"
#include "desktop/commands/lifecycle_command.h"
#include "desktop/shell/orchestration.h"

namespace quorlane::desktop::commands {

namespace {

json::Value empty_params() { return json::Value(json::Object{}); }

Outcome status_value(std::expected<RouterStatus, CommandError> status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return RouterStatus::json_schema().write(*status);
}

}  // namespace

// Runs the operation through the lifecycle gate. An empty return is reported as
// OPERATION_IN_PROGRESS; otherwise the pair holds the operation's own outcome, success or error,
// and the quit state.
Outcome run_lifecycle_command(Context& ctx, const std::function<Outcome()>& operation) {
  auto ran = ctx.state->lifecycle->run_operation(operation);
  if (!ran) {
    return std::unexpected(CommandError("OPERATION_IN_PROGRESS", "another Router lifecycle operation is in progress"));
  }
  // An approved quit is carried out here, once the operation has returned and whether or not it
  // succeeded.
  if (ran->second == shell::QuitState::Approved) shell::tray::execute_quit(ctx.state->tray);
  return std::move(ran->first);
}

Outcome router_status(Context& ctx, const Args&) {
  auto status = ctx.state->manager.call<RouterStatus>("router.status", empty_params());
  // The scheduler publishes it (page, tray) before the reply is posted.
  if (status) ctx.state->scheduler.set_status(*status);
  // The status is moved away only now, because the scheduler needed it first.
  return status_value(std::move(status));
}

Outcome router_health(Context& ctx, const Args&) {
  auto health = ctx.state->manager.call<RouterHealth>("router.health", empty_params());
  // A failed call returns before set_health, so the scheduler is given nothing from it.
  if (!health) return std::unexpected(std::move(health.error()));
  ctx.state->scheduler.set_health(*health);
  return RouterHealth::json_schema().write(*health);
}

Outcome router_logs(Context& ctx, const Args& args) {
  const std::uint16_t limit = args.u16("limit");
  // One unsigned comparison covers both ends: 0 - 1 wraps to 65535 and is refused, 1 and 200
  // become 0 and 199 and pass, 201 becomes 200 and is refused.
  if (static_cast<std::uint16_t>(limit - 1) >= 200) {
    return std::unexpected(CommandError("INVALID_PARAMS", "log limit must be between 1 and 200"));
  }
  auto logs = ctx.state->manager.call<RouterLogs>("router.logs", json::Value(json::Object{{"limit", limit}}));
  if (!logs) return std::unexpected(std::move(logs.error()));
  return RouterLogs::json_schema().write(*logs);
}

Outcome poll_snapshot(Context& ctx, const Args&) {
  // Answers from the scheduler and makes no manager call of its own.
  return PollSnapshot::json_schema().write(ctx.state->scheduler.snapshot());
}

Outcome router_start(Context& ctx, const Args& args) {
  // Checked ahead of the gate, so a wrong owner gets INVALID_PARAMS even while another operation
  // is running.
  if (args.text("owner") != "desktop") return std::unexpected(CommandError("INVALID_PARAMS", "owner must be desktop"));
  return run_lifecycle_command(ctx, [&] {
    return status_value(shell::orchestration::start_blocking(ctx.app.io(), ctx.state->manager, ctx.state->scheduler));
  });
}

Outcome router_stop(Context& ctx, const Args&) {
  return run_lifecycle_command(ctx, [&] {
    return status_value(shell::orchestration::stop_blocking(ctx.app.io(), ctx.state->manager, ctx.state->scheduler));
  });
}

}  // namespace quorlane::desktop::commands
