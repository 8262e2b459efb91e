#pragma once
// The desktop's one way to the manager: `ManagerClient` and the client's side of the line
// protocol.
//
// One actor, a coroutine on the shared runtime, owns the manager session for the life of the
// client: it starts the session and checks its handshake, takes one call at a time from a queue
// of 32 (further senders wait for room), writes it as one request line and waits for the answer
// within the method's deadline plus one second, and after the first recoverable failure
// restarts the session once, replaying the call where that is safe. Calls are counted as
// activity so that background polls never queue behind a user's operation, and sessions are
// numbered (the session epoch) so that a confirmation from one session is refused on the next.
//
// Calls are handed over as `PendingReply` slots (manager/completion.h): blocking code waits on
// them with the `call` family below, coroutines await them with desktop/client/manager_await.h.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json_secret.h"
#include "common/secret.h"
#include "contract/error.h"
#include "contract/manager_diagnostics.h"
#include "manager/completion.h"
#include "manager/transport.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quorlane::desktop {

using contract::CommandError;
using contract::manager_diagnostics::ManagerDiagnosticRing;
namespace transport = manager::transport;

inline constexpr std::size_t kCallQueueCapacity = 32;
// The thread that hands a session's events to the actor; its full name and the 15-byte form.
inline constexpr std::string_view kEventsThreadName = "quorlane-manager-events";
inline constexpr std::string_view kEventsThreadShortName = "ql-mgr-events";

// --- The client's side of one request -------------------------------------------------------

// The method's desktop deadline: the manager's deadline plus one second; INVALID_PARAMS
// "unknown manager method" for any other name.
std::expected<std::chrono::seconds, CommandError> watchdog(std::string_view method);

// Wipes every string and member name inside the value (secret::wipe).
void clear_json(json::Value& value) noexcept;

// The request line {"id":"desktop-<number>","method":...,"params":...} and its line feed, in a
// buffer sized before it is written, so that no copy of the parameters is left in memory that
// was released while it grew. The buffer wipes itself, spare capacity included.
secret::Bytes request_line(std::string_view method, const json::Value& params,
                           std::uint64_t number);

// "desktop-<number>".
std::string request_id(std::uint64_t number);

// True for "desktop-<n>" with n plain decimal (no sign, no leading zero) below `expected`: the
// late answer to an earlier request of the session, which the reader drops.
bool is_earlier_request_id(std::string_view id, std::uint64_t expected);

// What the manager answered: the `result` member, or the failure it reported (code, message,
// validation details of MODEL_CONFIG_INVALID), or "manager response has no result".
std::expected<json::Value, CommandError> interpret_response(json::Value response);

// --- Seams ------------------------------------------------------------------------------------

// The actor's clock. `alarm` calls `fire` once, on any thread, when `at` has come; dropping the
// returned handle first cancels it.
class ActorClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ActorClock() = default;
  virtual TimePoint now() = 0;
  virtual std::shared_ptr<void> alarm(TimePoint at, std::function<void()> fire) = 0;
};

// The steady clock with Asio timers on `runtime`.
std::shared_ptr<ActorClock> system_actor_clock(boost::asio::io_context& runtime);

// --- Activity -------------------------------------------------------------------------------

struct ManagerActivity {
  std::uint64_t active = 0;  // calls begun and not yet answered
  std::uint64_t seq = 0;     // raised at every begin and every end
  friend bool operator==(const ManagerActivity&, const ManagerActivity&) = default;
};

class ActivityState;

// Counts one call as activity until it is released.
class ActivityGuard {
 public:
  explicit ActivityGuard(std::shared_ptr<ActivityState> state);
  ActivityGuard(ActivityGuard&&) noexcept = default;
  ActivityGuard& operator=(ActivityGuard&& other) noexcept;
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;
  ~ActivityGuard() { release(); }
  void release() noexcept;

 private:
  std::shared_ptr<ActivityState> state_;
};

// The watch of the activity: the current value, and a slot filled at the next change (nothing
// when the client's activity state is gone).
class ActivityWatch {
 public:
  explicit ActivityWatch(std::weak_ptr<ActivityState> state) : state_(std::move(state)) {}
  std::optional<ManagerActivity> current() const;
  manager::SharedCompletion<std::optional<ManagerActivity>> next_change() const;

 private:
  std::weak_ptr<ActivityState> state_;
};

// --- The client -----------------------------------------------------------------------------

struct ManagerReply {
  json::Value value;       // the response's `result`
  std::uint64_t epoch = 0;  // the session epoch when the answer was sent
};

using Outcome = std::expected<ManagerReply, CommandError>;
using PendingReply = manager::SharedCompletion<Outcome>;

template <class T>
struct Answer {
  T value;
  std::uint64_t epoch = 0;
};

// The methods that are never sent twice: a restart answers their failure unchanged.
bool request_must_not_replay(std::string_view method);

// INVALID_RESPONSE "manager returned an invalid result".
CommandError invalid_result();

// Decodes an outcome as T (json::Codec<T>; json::Value as it is). An inspection goes through
// its strict reader.
template <class T>
std::expected<Answer<T>, CommandError> decode(Outcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_same_v<T, json::Value>) {
    return Answer<T>{std::move(outcome->value), outcome->epoch};
  } else {
    auto value = json::Codec<T>::read(outcome->value);
    if (!value) return std::unexpected(invalid_result());
    return Answer<T>{std::move(*value), outcome->epoch};
  }
}

struct ClientOptions {
  std::shared_ptr<ActorClock> clock;          // the system clock when empty
  std::optional<ManagerDiagnosticRing> ring;  // a new ring writing to standard error when empty
};

class ManagerClient {
 public:
  // Starts the actor on `runtime` and returns at once, before the handshake has run.
  static ManagerClient start(std::shared_ptr<transport::TransportFactory> factory,
                             boost::asio::io_context& runtime, ClientOptions options = {});
  // A client without an actor that answers every call with `error`, its stage chosen by its
  // code; the ring (a new one writing to standard error when empty) holds that stage and code.
  static ManagerClient failed(CommandError error, std::optional<ManagerDiagnosticRing> ring = {});

  // The calls. Each returns the slot of its answer, already filled when it is refused at once.
  PendingReply submit(std::string_view method, json::Value params);
  // Adds "api_key" (replacing and wiping one already there); the key is wiped on every path.
  PendingReply submit_with_key(std::string_view method, secret::SecretString key,
                               json::Value params);
  // Answered OCCUPANT_CHANGED, unsent, when a restart has raised the epoch past `epoch` by the
  // time the actor takes it.
  PendingReply submit_for_session(std::string_view method, json::Value params,
                                  std::uint64_t epoch);
  // A poll: nothing (skipped, nothing sent) while a call is active, when `seen_seq` is stale or
  // when the queue is full. Never waits for room and never counts as activity. The epoch is the
  // one read before the poll was queued.
  std::optional<PendingReply> submit_poll(std::string_view method, json::Value params,
                                          std::uint64_t seen_seq, std::uint64_t* epoch);

  // Blocking forms: wait for the answer and decode it.
  template <class T>
  std::expected<T, CommandError> call(std::string_view method, json::Value params) {
    auto r = decode<T>(wait(submit(method, std::move(params))));
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->value);
  }
  template <class T>
  std::expected<T, CommandError> call_with_key(std::string_view method, secret::SecretString key,
                                               json::Value params) {
    auto r = decode<T>(wait(submit_with_key(method, std::move(key), std::move(params))));
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->value);
  }
  template <class T>
  std::expected<Answer<T>, CommandError> call_with_session_epoch(std::string_view method,
                                                                 json::Value params) {
    return decode<T>(wait(submit(method, std::move(params))));
  }
  template <class T>
  std::expected<T, CommandError> call_for_session(std::string_view method, json::Value params,
                                                  std::uint64_t epoch) {
    auto r = decode<T>(wait(submit_for_session(method, std::move(params), epoch)));
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->value);
  }
  // Nothing when skipped.
  template <class T>
  std::optional<std::expected<Answer<T>, CommandError>> poll_with_session_epoch(
      std::string_view method, json::Value params, std::uint64_t seen_seq) {
    std::uint64_t epoch = 0;
    auto pending = submit_poll(method, std::move(params), seen_seq, &epoch);
    if (!pending) return std::nullopt;
    auto r = decode<T>(wait(std::move(*pending)));
    if (r) r->epoch = epoch;
    return r;
  }

  // Waits for the answer in a slot; MANAGER_FAILED when the actor dropped it unanswered.
  static Outcome wait(PendingReply pending);

  ActivityGuard begin_activity() const;
  ManagerActivity activity() const;
  ActivityWatch watch_activity() const;
  std::uint64_t session_epoch() const;
  const ManagerDiagnosticRing& diagnostics() const;
  const std::optional<CommandError>& startup_error() const { return startup_error_; }

  struct Shared;

 private:
  class Link;
  ManagerClient(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link,
                std::optional<CommandError> startup_error);
  PendingReply enqueue(std::optional<std::uint64_t> epoch, std::string_view method,
                       json::Value params);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Link> link_;  // the last copy's release ends the actor
  std::optional<CommandError> startup_error_;
};

}  // namespace quorlane::desktop
