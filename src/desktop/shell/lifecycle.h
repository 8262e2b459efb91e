#pragma once
// The lifecycle gate: at most one router lifecycle operation at a time (router start and stop,
// the start-up router task, port-occupant termination, agent clean-up write, update
// installation), never a quit in the middle of one, and the quit negotiation with the page when
// it holds an unsaved agent draft. One small lock around three fields; refusals are values.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace quorlane::desktop::shell {

// Stored as one byte; the same numbers are the results of the negotiation operations, where
// they tell the caller what to do next.
enum class QuitState : std::uint8_t {
  None = 0,                  // nothing to do
  AwaitingConfirmation = 1,  // ask the page (show the window, emit the event)
  Deferred = 2,              // nothing to do now: the running operation's finisher quits
  Approved = 3,              // carry out the quit
};

class LifecycleState {
 public:
  // Refused (false) while an operation runs or any quit stage is set.
  bool try_begin_operation();
  // Ends the operation; `Approved` when a deferred quit may now proceed, else `None`.
  QuitState finish_operation();
  // Claims the gate for the quit itself, for good; only when the quit is approved and idle.
  bool try_begin_quit_operation();
  // A quit request; `window` tells whether the main window exists (without one the page cannot
  // be asked and the draft flag is dropped).
  QuitState request_quit(bool window);
  // The page's answer to the draft question.
  QuitState resolve_quit(bool confirmed);
  // The confirmation question could not be delivered: back to no quit.
  void abandon_confirmation();
  // Approves the exit a restart makes; refused while an operation runs or a quit is under way.
  bool prepare_restart();
  // Undoes `prepare_restart` (only while nothing runs), restoring the draft flag read before it.
  void abort_prepared_restart(bool draft);

  void set_draft_pending(bool pending);
  bool draft_pending() const;
  QuitState quit() const;
  bool operation_running() const;

  // Runs `operation` inside the gate. Nothing when the gate refuses; otherwise the operation's
  // result and the state `finish_operation` returned (the caller carries out an approved quit).
  template <class F>
  auto run_operation(F&& operation) -> std::optional<std::pair<decltype(operation()), QuitState>> {
    if (!try_begin_operation()) return std::nullopt;
    struct Finish {
      LifecycleState* gate;
      bool done = false;
      ~Finish() {
        if (!done) gate->finish_operation();
      }
    } finish{this};
    auto result = operation();
    finish.done = true;
    QuitState state = finish_operation();
    return std::pair<decltype(operation()), QuitState>{std::move(result), state};
  }

 private:
  mutable std::mutex mutex_;
  bool operation_running_ = false;
  bool draft_pending_ = false;
  QuitState quit_ = QuitState::None;
};

}  // namespace quorlane::desktop::shell
