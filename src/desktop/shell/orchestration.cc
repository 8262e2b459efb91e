/*
 * Carries router start, stop and launch-time requests to the manager as coroutines that do nothing
 * until awaited. A public start or stop wraps an inner coroutine in a recorder, which logs the
 * request before it and the outcome after it. The inner coroutine talks to the manager through one
 * reply helper and passes results to the poll scheduler. The spawn and blocking forms run the same
 * coroutines on a runtime and differ in how the outcome comes back. The start-up task puts the
 * lifecycle gate, the tray and a deferred quit around the launch-time decision.
 */
#include "desktop/shell/orchestration.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

#include "desktop/client/manager_await.h"
#include "desktop/client/types.h"
#include "desktop/shell/orchestration_await.h"
#include "desktop/state/app_log.h"

namespace quorlane::desktop::shell::orchestration {

namespace asio = boost::asio;

namespace {

json::Value no_params() { return json::Value(json::Object{}); }

// Submits one manager request and reduces the reply to its value or its error. `method` is kept in
// the coroutine frame as a view, so its text must live until the request is submitted; the callers
// here pass literals.
template <class T>
asio::awaitable<std::expected<T, CommandError>> call(ManagerClient manager, std::string_view method,
                                                     json::Value params) {
  auto wait = await_reply<T>(manager.submit(method, std::move(params)));
  auto reply = co_await std::move(wait);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->value);
}

void record_request(std::string_view event, std::string_view operation) {
  app_log::record({.level = "info",
                   .event = event,
                   .component = "router",
                   .outcome = "success",
                   .stage = operation});
}

asio::awaitable<Outcome> start_inner(ManagerClient manager, PollScheduler scheduler) {
  scheduler.cancel_release_observation();
  scheduler.request_immediate_poll();
  auto read = call<RouterStatus>(manager, "router.status", no_params());
  Outcome status = co_await std::move(read);
  // A failed first read ends the start without a start request and without publishing the error.
  // By then only the release observation and the poll flags have changed.
  if (!status) co_return status;

  Outcome started;
  // Migration replaces the start only when the owner is exactly "desktop". An absent owner
  // compares unequal, so such a legacy router gets the ordinary start request.
  if (status->state == "legacy_managed" && status->owner == std::optional<std::string>("desktop")) {
    auto migrate = call<RouterStatus>(manager, "router.migrate_legacy", no_params());
    started = co_await std::move(migrate);
  } else {
    json::Object params;
    params.push_back({"owner", json::Value("desktop")});
    auto start = call<RouterStatus>(manager, "router.start", json::Value(std::move(params)));
    started = co_await std::move(start);
  }
  if (started) {
    scheduler.set_status(*started);
    co_return started;
  }

  // The start's own error is kept across the second status read because it is what the caller gets
  // on failure. The reread decides what is published and whether ROUTER_DEGRADED still counts as
  // success.
  const CommandError error = started.error();
  auto reread = call<RouterStatus>(manager, "router.status", no_params());
  Outcome after = co_await std::move(reread);
  if (error.code() == "ROUTER_DEGRADED" && after && serving_state(after->state)) {
    // Still usable: the start counts as a success.
    scheduler.set_status(*after);
    co_return after;
  }
  // For example, another error code with a reread state of "absent" publishes "absent" and still
  // returns the error. ROUTER_DEGRADED with a router that is not serving, or a failed reread,
  // publishes the start's error instead.
  if (error.code() != "ROUTER_DEGRADED" && after) {
    scheduler.set_status(*after);
  } else {
    scheduler.set_status_error(error);
  }
  // set_status already makes both polls due, but set_status_error does not, so the error branch
  // depends on this call.
  scheduler.request_immediate_poll();
  co_return std::unexpected(error);
}

asio::awaitable<Outcome> stop_inner(ManagerClient manager, PollScheduler scheduler) {
  // Asking before the request is sent raises the poll generations, so a status answer already on
  // its way is dropped and cannot overwrite the result of the stop.
  scheduler.request_immediate_poll();
  auto request = call<RouterStatus>(manager, "router.stop", no_params());
  Outcome stopped = co_await std::move(request);
  if (stopped) {
    scheduler.set_status(*stopped);
    co_return stopped;
  }
  scheduler.set_status_error(stopped.error());
  scheduler.request_immediate_poll();
  co_return stopped;
}

// Holds the operation and the callback in its own frame, so both outlive the function that spawned
// it.
asio::awaitable<void> then(asio::awaitable<Outcome> operation, std::function<void(Outcome)> done) {
  Outcome outcome = co_await std::move(operation);
  if (done) done(std::move(outcome));
}

// Records the request, runs `inner` (a coroutine starts only when awaited) and records the
// outcome.
asio::awaitable<Outcome> recorded(std::string_view operation, asio::awaitable<Outcome> inner) {
  record_request(operation == "start" ? "router.start_requested" : "router.stop_requested", operation);
  Outcome outcome = co_await std::move(inner);
  finish_router(operation, outcome);
  co_return outcome;
}

asio::awaitable<void> startup_router_task(std::shared_ptr<tray::TrayState> tray, ManagerClient manager,
                                          PollScheduler scheduler,
                                          std::shared_ptr<LifecycleState> lifecycle,
                                          std::function<void()> done) {
  if (lifecycle->try_begin_operation()) {
    auto run = first_launch(std::move(manager), std::move(scheduler));
    Outcome outcome = co_await std::move(run);
    // The gate is released before the outcome is looked at, so a failed launch releases it too.
    // The returned quit state decides whether the quit below runs.
    const QuitState quit = lifecycle->finish_operation();
    if (outcome && tray) tray::apply_presentation(*tray, tray::presentation(tray::RouterSnapshot::of(*outcome)));
    if (quit == QuitState::Approved && tray) tray::execute_quit(tray);
  }
  if (done) done();
}

}  // namespace

void finish_router(std::string_view operation, const Outcome& outcome) {
  const std::string_view event = operation == "start" ? "router.start_finished" : "router.stop_finished";
  if (outcome) {
    app_log::AppLogEvent record{.level = "info",
                                .event = event,
                                .component = "router",
                                .outcome = "success",
                                .stage = operation,
                                .detail = {{"state", outcome->state}},
                                .flush = true};
    if (outcome->owner) record.detail.push_back({"owner", *outcome->owner});
    app_log::record(record);
    return;
  }
  const CommandError& error = outcome.error();
  // The stage carried by the error is more precise than the operation name, which serves only as
  // the fallback.
  app_log::record({.level = "error",
                   .event = event,
                   .component = "router",
                   .outcome = "failure",
                   .code = error.code(),
                   .stage = error.stage() ? std::string_view(*error.stage()) : operation,
                   .flush = true});
}

// Not a coroutine itself: it builds the nested awaitables, and nothing is logged or sent until the
// result is awaited.
asio::awaitable<Outcome> start(ManagerClient manager, PollScheduler scheduler) {
  return recorded("start", start_inner(std::move(manager), std::move(scheduler)));
}

asio::awaitable<Outcome> stop(ManagerClient manager, PollScheduler scheduler) {
  return recorded("stop", stop_inner(std::move(manager), std::move(scheduler)));
}

asio::awaitable<Outcome> first_launch(ManagerClient manager, PollScheduler scheduler) {
  auto read = call<RouterStatus>(manager, "router.status", no_params());
  Outcome status = co_await std::move(read);
  if (!status) co_return status;
  if (status->state == "absent") {
    // Copies are passed because both objects are needed again after the start.
    auto run = start(manager, scheduler);
    status = co_await std::move(run);
    if (!status) co_return status;
  }
  // After a start this publishes the same status a second time under a new revision. For a router
  // that was not absent it is the first publication on this path.
  scheduler.set_status(*status);
  if (serving_state(status->state)) {
    // The version's value is not used, but a failure to read it ends the launch before health is
    // asked for. The status published above stays in place.
    auto version_call = call<RouterVersion>(manager, "router.version", no_params());
    auto version = co_await std::move(version_call);
    if (!version) co_return std::unexpected(std::move(version.error()));
    auto health_call = call<RouterHealth>(manager, "router.health", no_params());
    auto health = co_await std::move(health_call);
    if (!health) co_return std::unexpected(std::move(health.error()));
    scheduler.set_health(*health);
  }
  co_return status;
}

void spawn_start(asio::io_context& runtime, ManagerClient manager, PollScheduler scheduler,
                 std::function<void(Outcome)> done) {
  asio::co_spawn(runtime, then(start(std::move(manager), std::move(scheduler)), std::move(done)),
                 asio::detached);
}

void spawn_stop(asio::io_context& runtime, ManagerClient manager, PollScheduler scheduler,
                std::function<void(Outcome)> done) {
  asio::co_spawn(runtime, then(stop(std::move(manager), std::move(scheduler)), std::move(done)),
                 asio::detached);
}

Outcome start_blocking(asio::io_context& runtime, ManagerClient manager, PollScheduler scheduler) {
  // get() blocks until the coroutine has finished on a thread that runs `runtime`, and rethrows an
  // exception that escaped from it.
  return asio::co_spawn(runtime, start(std::move(manager), std::move(scheduler)), asio::use_future).get();
}

Outcome stop_blocking(asio::io_context& runtime, ManagerClient manager, PollScheduler scheduler) {
  return asio::co_spawn(runtime, stop(std::move(manager), std::move(scheduler)), asio::use_future).get();
}

void spawn_startup_router_task(asio::io_context& runtime, std::shared_ptr<tray::TrayState> tray,
                               ManagerClient manager, PollScheduler scheduler,
                               std::shared_ptr<LifecycleState> lifecycle, std::function<void()> done) {
  asio::co_spawn(runtime,
                 startup_router_task(std::move(tray), std::move(manager), std::move(scheduler),
                                     std::move(lifecycle), std::move(done)),
                 asio::detached);
}

}  // namespace quorlane::desktop::shell::orchestration
