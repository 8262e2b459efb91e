/*
 * Keeps operations and quitting apart with three fields under one mutex. A quit requested during
 * an operation waits as `Deferred` until `finish_operation` approves it, and the returned states
 * tell callers what to do, as nothing here performs the quit. Each method checks and sets under
 * one lock, so two threads cannot both claim the gate; the mutex is not recursive, so no method
 * may call another while holding it.
 */
#include "desktop/shell/lifecycle.h"

namespace quorlane::desktop::shell {

bool LifecycleState::try_begin_operation() {
  std::lock_guard lock(mutex_);
  if (operation_running_ || quit_ != QuitState::None) return false;
  operation_running_ = true;
  return true;
}

QuitState LifecycleState::finish_operation() {
  std::lock_guard lock(mutex_);
  operation_running_ = false;
  if (quit_ != QuitState::Deferred) return QuitState::None;
  quit_ = QuitState::Approved;
  return QuitState::Approved;
}

// No matching finish is expected: the flag stays set, and a second claim is refused.
bool LifecycleState::try_begin_quit_operation() {
  std::lock_guard lock(mutex_);
  if (operation_running_ || quit_ != QuitState::Approved) return false;
  operation_running_ = true;
  return true;
}

QuitState LifecycleState::request_quit(bool window) {
  std::lock_guard lock(mutex_);
  const QuitState agreed = operation_running_ ? QuitState::Deferred : QuitState::Approved;
  // With no window a pending question cannot be answered, so it is settled at once.
  if (!window) {
    draft_pending_ = false;
    if (quit_ == QuitState::AwaitingConfirmation) {
      quit_ = agreed;
      return quit_;
    }
  }
  switch (quit_) {
    // A repeated request gets `None`, so the quit is not carried out twice.
    case QuitState::Deferred:
    case QuitState::Approved:
      return QuitState::None;
    case QuitState::None:
      quit_ = draft_pending_ ? QuitState::AwaitingConfirmation : agreed;
      return quit_;
    case QuitState::AwaitingConfirmation:
      return QuitState::AwaitingConfirmation;
  }
  return QuitState::None;
}

QuitState LifecycleState::resolve_quit(bool confirmed) {
  std::lock_guard lock(mutex_);
  if (quit_ != QuitState::AwaitingConfirmation) return QuitState::None;
  // Looks at the operation again, because one that ran when the question was asked may have ended
  // since.
  quit_ = !confirmed ? QuitState::None
                     : (operation_running_ ? QuitState::Deferred : QuitState::Approved);
  return quit_;
}

void LifecycleState::abandon_confirmation() {
  std::lock_guard lock(mutex_);
  if (quit_ == QuitState::AwaitingConfirmation) quit_ = QuitState::None;
}

bool LifecycleState::prepare_restart() {
  std::lock_guard lock(mutex_);
  if (operation_running_ || quit_ != QuitState::None) return false;
  draft_pending_ = false;
  quit_ = QuitState::Approved;
  return true;
}

// Does nothing once `try_begin_quit_operation` has claimed the gate, because the flag is then set.
void LifecycleState::abort_prepared_restart(bool draft) {
  std::lock_guard lock(mutex_);
  if (quit_ != QuitState::Approved || operation_running_) return;
  quit_ = QuitState::None;
  draft_pending_ = draft;
}

void LifecycleState::set_draft_pending(bool pending) {
  std::lock_guard lock(mutex_);
  draft_pending_ = pending;
}

bool LifecycleState::draft_pending() const {
  std::lock_guard lock(mutex_);
  return draft_pending_;
}

QuitState LifecycleState::quit() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

bool LifecycleState::operation_running() const {
  std::lock_guard lock(mutex_);
  return operation_running_;
}

}  // namespace quorlane::desktop::shell
