// The agent commands' rows: each runs its coroutine body on the shared runtime and waits for it
// on the pool thread the dispatcher gave it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>

#include "desktop/agent/commands.h"
#include "desktop/commands/bodies.h"
#include "desktop/shell/tray.h"

namespace quorlane::desktop::commands {
namespace {

// Gathers what the agent coroutines may use, so that they do not depend on the command context
// itself.
agent::Services services(Context& ctx) {
  // The blocking callback keeps a reference to the App object, not to this local name, so it stays
  // valid after the return for as long as the App lives. The quit callback holds its own copy of
  // the tray handle.
  shell::App& app = ctx.app;
  return {.manager = ctx.state->manager,
          .credentials = ctx.state->credentials,
          .flows = ctx.state->model_flows,
          .lifecycle = ctx.state->lifecycle,
          .quit = [tray = ctx.state->tray] { shell::tray::execute_quit(tray); },
          .blocking = [&app](std::function<void()> work) { app.run_blocking(std::move(work)); }};
}

// Runs `task` on the runtime and waits for its outcome. A task the runtime drops unfinished
// (the application going away) answers MANAGER_FAILED.
Outcome run(Context& ctx, agent::Task task) {
  using Slot = manager::Completion<Outcome>;
  // Answers from its destructor, so the waiter is released even if the completion handler is
  // destroyed without being called. The destructor also runs after a normal answer, so this counts
  // on the first value set being the one that stands.
  struct Answer {
    std::shared_ptr<Slot> slot = std::make_shared<Slot>();
    ~Answer() { slot->set(std::unexpected(CommandError::manager_failed())); }
  };
  auto answer = std::make_shared<Answer>();
  // Taken before `answer` is moved away. The waiter must hold only the slot: if it kept the Answer
  // too, the destructor could not run while it waits, and a dropped task would block it forever.
  auto slot = answer->slot;
  boost::asio::co_spawn(ctx.app.io(), std::move(task),
                        [answer = std::move(answer)](std::exception_ptr, Outcome outcome) mutable {
                          answer->slot->set(std::move(outcome));
                          answer.reset();
                        });
  // An hour passing is not a failure, it only starts another wait, so a long task has no deadline
  // here. The calling thread is blocked meanwhile and must not be one the runtime needs to finish
  // the task.
  for (;;) {
    if (auto outcome = slot->wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
      return std::move(*outcome);
    }
  }
}

// The request as its record; the dispatcher has read it with the same reader already.
template <class R>
R request(const Args& args) {
  // The default record stands in if reading fails, so a command must not be called without the
  // dispatcher's earlier check.
  return agent::read_request<R>(args.record("request")).value_or(R{});
}

}  // namespace

Outcome agent_detect(Context& ctx, const Args&) { return run(ctx, agent::agent_detect(services(ctx))); }
Outcome agent_models(Context& ctx, const Args& args) {
  return run(ctx, agent::agent_models(services(ctx), request<agent::AgentModelsRequest>(args)));
}
Outcome agent_render(Context& ctx, const Args& args) {
  return run(ctx, agent::agent_render(services(ctx), request<agent::AgentConfigRequest>(args)));
}
Outcome agent_preview(Context& ctx, const Args& args) {
  return run(ctx, agent::agent_preview(services(ctx), request<agent::AgentConfigRequest>(args)));
}
Outcome agent_write(Context& ctx, const Args& args) {
  return run(ctx, agent::agent_write(services(ctx), request<agent::AgentWriteRequest>(args)));
}
Outcome agent_cleanup_preview(Context& ctx, const Args& args) {
  return run(ctx, agent::agent_cleanup_preview(services(ctx), request<agent::AgentCleanupPreviewRequest>(args)));
}
Outcome agent_cleanup_write(Context& ctx, const Args& args) {
  return run(ctx, agent::agent_cleanup_write(services(ctx), request<agent::AgentCleanupWriteRequest>(args)));
}
// The flow id arrives as a plain text argument and not inside a request record.
Outcome agent_model_flow_destroy(Context& ctx, const Args& args) {
  return run(ctx, agent::agent_model_flow_destroy(services(ctx), args.text("flowId")));
}
Outcome agent_model_config_import(Context& ctx, const Args& args) {
  return run(ctx, agent::agent_model_config_import(services(ctx), args.text("content"), args.texts("agents"),
                                                   args.text("flowId")));
}
Outcome agent_model_config_export(Context& ctx, const Args& args) {
  // The model configuration has its own reader and its own argument name, so it does not go
  // through request().
  auto config = model_config::read(args.record("modelConfig")).value_or(model_config::ModelConfig{});
  return run(ctx, agent::agent_model_config_export(services(ctx), std::move(config), args.texts("agents"),
                                                   args.text("flowId")));
}

}  // namespace quorlane::desktop::commands
