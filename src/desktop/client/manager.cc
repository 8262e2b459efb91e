#include "desktop/client/manager.h"

#include <pthread.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "contract/protocol.h"
#include "desktop/client/types.h"
#include "desktop/state/build.h"

namespace quorlane::desktop {

namespace asio = boost::asio;
using transport::TransportEvent;

namespace {

constexpr std::string_view kIdPrefix = "desktop-";
// How often a session's event thread looks whether its session was given up.
constexpr auto kEventPoll = std::chrono::milliseconds(100);

CommandError unexpected_exit() {
  return CommandError::manager_failed().with_stage("unexpected_exit");
}

CommandError protocol_error(std::string message) {
  return CommandError("INVALID_RESPONSE", std::move(message)).as_recoverable().with_stage(
      "protocol_parse");
}

CommandError occupant_changed() {
  return CommandError("OCCUPANT_CHANGED", "port occupant changed; inspect again");
}

// An upper bound of the compact written size of a value: every byte of a string may take six.
std::size_t written_bound(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return 4;
    case json::Type::Bool: return 5;
    case json::Type::Number: return v.number_text().size();
    case json::Type::String: return 2 + 6 * v.as_string().size();
    case json::Type::Array: {
      std::size_t n = 2 + v.as_array().size();
      for (const json::Value& item : v.as_array()) n += written_bound(item);
      return n;
    }
    case json::Type::Object: {
      std::size_t n = 2 + v.as_object().size();
      for (const json::Member& m : v.as_object()) {
        n += 3 + 6 * m.key.size() + written_bound(m.value);
      }
      return n;
    }
  }
  return 0;
}

}  // namespace

// --- The client's side of one request -------------------------------------------------------

std::expected<std::chrono::seconds, CommandError> watchdog(std::string_view method) {
  auto known = contract::protocol::method_from_name(method);
  if (!known) return std::unexpected(CommandError("INVALID_PARAMS", "unknown manager method"));
  return contract::protocol::deadline(*known) + std::chrono::seconds(1);
}

void clear_json(json::Value& value) noexcept { secret::wipe(value); }

std::string request_id(std::uint64_t number) {
  return std::string(kIdPrefix) + std::to_string(number);
}

secret::Bytes request_line(std::string_view method, const json::Value& params,
                           std::uint64_t number) {
  const std::string id = request_id(number);
  std::string text;
  text.reserve(40 + 6 * (id.size() + method.size()) + written_bound(params));
  text += R"({"id":)";
  json::append_quoted(text, id);
  text += R"(,"method":)";
  json::append_quoted(text, method);
  text += R"(,"params":)";
  json::write_to(text, params);
  text += "}\n";
  return secret::Bytes::adopt(std::move(text));
}

bool is_earlier_request_id(std::string_view id, std::uint64_t expected) {
  if (!id.starts_with(kIdPrefix)) return false;
  std::string_view digits = id.substr(kIdPrefix.size());
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return n < expected;
}

std::expected<json::Value, CommandError> interpret_response(json::Value response) {
  if (const json::Value* error = response.find("error")) {
    const json::Value* code = error->find("code");
    const json::Value* message = error->find("message");
    CommandError e(code && code->is_string() ? code->as_string() : "MANAGER_FAILED",
                   message && message->is_string() ? message->as_string()
                                                   : "manager operation failed");
    const json::Value* details = error->find("details");
    const json::Value* path = details ? details->find("path") : nullptr;
    const json::Value* rule = details ? details->find("rule") : nullptr;
    // The second place a rule judges the path with, where it names two.
    const json::Value* other = details ? details->find("other") : nullptr;
    const std::optional<std::string_view> other_place =
        other && other->is_string() ? std::optional<std::string_view>(other->as_string())
                                    : std::nullopt;
    if (path && path->is_string() && rule && rule->is_string()) {
      // A field of the model configuration, or a file refused by a rule: an agent's file (its
      // content, or not writable), the last-applied state, or the key the models were discovered
      // with.
      if (e.code() == "MODEL_CONFIG_INVALID" || e.code() == "CONFIG_INVALID" ||
          e.code() == "CONFIG_NOT_WRITABLE" || e.code() == "MODEL_STATE_INVALID") {
        e = std::move(e).with_validation_details(path->as_string(), rule->as_string(),
                                                 other_place);
      } else if (path->as_string() == "/occupant" &&
                 contract::error::accepts_validation_details(path->as_string(), rule->as_string())) {
        // The step of an occupant inspection or termination that gave up: the failure's stage.
        e = std::move(e).with_stage(rule->as_string());
      }
    }
    return std::unexpected(std::move(e));
  }
  if (json::Value* result = response.find("result")) return std::move(*result);
  return std::unexpected(CommandError("INVALID_RESPONSE", "manager response has no result"));
}

bool request_must_not_replay(std::string_view method) {
  for (std::string_view m : {"agent.write", "router.stop", "agent.models", "apikey.usage",
                             "agent.cleanup.write", "router.migrate_legacy",
                             "router.force_terminate_occupant"}) {
    if (m == method) return true;
  }
  return false;
}

CommandError invalid_result() {
  return CommandError("INVALID_RESPONSE", "manager returned an invalid result");
}

// --- Clock ----------------------------------------------------------------------------------

namespace {

class SystemActorClock final : public ActorClock {
 public:
  explicit SystemActorClock(asio::io_context& io) : io_(io) {}
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<void> alarm(TimePoint at, std::function<void()> fire) override {
    auto timer = std::make_shared<asio::steady_timer>(io_, at);
    timer->async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
    return timer;  // released: the timer goes, and its wait is cancelled
  }

 private:
  asio::io_context& io_;
};

}  // namespace

std::shared_ptr<ActorClock> system_actor_clock(asio::io_context& runtime) {
  return std::make_shared<SystemActorClock>(runtime);
}

// --- Activity -------------------------------------------------------------------------------

class ActivityState {
 public:
  ~ActivityState() {
    for (auto& w : watchers_) w->set(std::nullopt);
  }
  std::mutex mutex;  // held for the poll's check and enqueue too

  ManagerActivity current_locked() const { return value_; }
  void change_locked(bool begin) {
    if (begin) {
      ++value_.active;
    } else if (value_.active > 0) {
      --value_.active;
    }
    ++value_.seq;
    auto watchers = std::exchange(watchers_, {});
    for (auto& w : watchers) w->set(value_);
  }
  void change(bool begin) {
    std::lock_guard lock(mutex);
    change_locked(begin);
  }
  manager::SharedCompletion<std::optional<ManagerActivity>> next_change() {
    auto slot = std::make_shared<manager::Completion<std::optional<ManagerActivity>>>();
    std::lock_guard lock(mutex);
    watchers_.push_back(slot);
    return slot;
  }

 private:
  ManagerActivity value_;
  std::vector<manager::SharedCompletion<std::optional<ManagerActivity>>> watchers_;
};

ActivityGuard::ActivityGuard(std::shared_ptr<ActivityState> state) : state_(std::move(state)) {
  if (state_) state_->change(true);
}

ActivityGuard& ActivityGuard::operator=(ActivityGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ActivityGuard::release() noexcept {
  if (auto state = std::exchange(state_, nullptr)) state->change(false);
}

std::optional<ManagerActivity> ActivityWatch::current() const {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  return state->current_locked();
}

manager::SharedCompletion<std::optional<ManagerActivity>> ActivityWatch::next_change() const {
  if (auto state = state_.lock()) return state->next_change();
  auto closed = std::make_shared<manager::Completion<std::optional<ManagerActivity>>>();
  closed->set(std::nullopt);
  return closed;
}

// --- Calls and the shared queue -------------------------------------------------------------

namespace {

// The answer slot of one call: a call released unanswered is answered MANAGER_FAILED.
class ReplySlot {
 public:
  explicit ReplySlot(PendingReply pending) : pending_(std::move(pending)) {}
  ReplySlot(ReplySlot&& other) noexcept : pending_(std::exchange(other.pending_, nullptr)) {}
  ReplySlot& operator=(ReplySlot&&) = delete;
  ~ReplySlot() {
    if (pending_) pending_->set(std::unexpected(CommandError::manager_failed()));
  }
  void answer(Outcome outcome) {
    if (auto p = std::exchange(pending_, nullptr)) p->set(std::move(outcome));
  }

 private:
  PendingReply pending_;
};

struct Call {
  std::optional<std::uint64_t> session_epoch;
  std::string method;
  json::Value params;  // wiped when the call is released
  ReplySlot reply;
  std::optional<ActivityGuard> activity;

  Call(std::optional<std::uint64_t> epoch, std::string_view m, json::Value p, PendingReply r,
       std::optional<ActivityGuard> a)
      : session_epoch(epoch), method(m), params(std::move(p)), reply(std::move(r)),
        activity(std::move(a)) {}
  Call(Call&&) noexcept = default;
  ~Call() { clear_json(params); }
  // Answers, then ends the call's activity.
  void answer(Outcome outcome) {
    reply.answer(std::move(outcome));
    activity.reset();
  }
};

PendingReply new_slot() { return std::make_shared<manager::Completion<Outcome>>(); }

PendingReply answered(CommandError error) {
  auto slot = new_slot();
  slot->set(std::unexpected(std::move(error)));
  return slot;
}

}  // namespace

struct ManagerClient::Shared {
  std::mutex mutex;
  std::deque<Call> queue;    // at most kCallQueueCapacity
  std::deque<Call> waiting;  // senders waiting for room, in order
  bool senders_gone = false;
  bool closed = false;          // the actor has ended
  std::function<void()> wake;   // wakes the actor while it runs
  std::shared_ptr<ActivityState> activity = std::make_shared<ActivityState>();
  std::atomic<std::uint64_t> epoch{0};
  ManagerDiagnosticRing ring;

  explicit Shared(ManagerDiagnosticRing r) : ring(std::move(r)) {}

  void notify() {
    if (wake) wake();
  }

  // Queues the call, or hands it back when the actor has ended.
  std::optional<Call> push(Call call) {
    std::lock_guard lock(mutex);
    if (closed) return std::optional<Call>(std::move(call));
    if (queue.size() < kCallQueueCapacity && waiting.empty()) {
      queue.push_back(std::move(call));
    } else {
      waiting.push_back(std::move(call));
    }
    notify();
    return std::nullopt;
  }

  // The next call; nothing while none is queued. `ended` is set once the queue has ended.
  std::optional<Call> pop(bool& ended) {
    std::lock_guard lock(mutex);
    ended = false;
    if (queue.empty()) {
      ended = senders_gone;
      return std::nullopt;
    }
    Call call = std::move(queue.front());
    queue.pop_front();
    if (!waiting.empty()) {
      queue.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
    return std::optional<Call>(std::move(call));
  }

  // The actor has ended: later calls are refused and queued ones are released, unanswered.
  void close() {
    std::deque<Call> dropped;
    {
      std::lock_guard lock(mutex);
      closed = true;
      wake = nullptr;
      dropped.swap(queue);
      for (auto& c : waiting) dropped.push_back(std::move(c));
      waiting.clear();
    }
  }
};

// Shared by every copy of a client; the last copy's release ends the call queue.
class ManagerClient::Link {
 public:
  explicit Link(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Link() {
    std::lock_guard lock(shared_->mutex);
    shared_->senders_gone = true;
    shared_->notify();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// --- The actor ------------------------------------------------------------------------------

namespace {

// Wakes the actor from any thread. It holds no Asio object, so whoever releases it last (a
// session's event thread, say) may do so after the runtime is gone; the actor detaches it when
// it ends, and then a wake-up does nothing.
class Waker {
 public:
  void wake() {
    std::lock_guard lock(mutex_);
    if (post_) post_();
  }
  void attach(std::function<void()> post) {
    std::lock_guard lock(mutex_);
    post_ = std::move(post);
  }
  void detach() {
    std::function<void()> gone;
    std::lock_guard lock(mutex_);
    gone = std::exchange(post_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::function<void()> post_;
};

// The events of one session. The actor takes them from the session's own bounded queue, so a
// session with more to say than the queue holds waits until the actor reads; the event thread
// only watches the queue and wakes the actor.
struct Inbox {
  explicit Inbox(transport::EventReceiver receiver) : events(std::move(receiver)) {}

  std::mutex mutex;  // guards `events` against its release and `looks`
  transport::EventReceiver events;
  std::condition_variable progress;  // the actor looked at the queue, or the session was given up
  // The actor's looks at the queue, whether or not they found an event. The actor may take an
  // event before the event thread has told it of one, and then finds nothing when the wake-up
  // comes; counting only the events taken would leave the next event unannounced.
  std::uint64_t looks = 0;
  std::atomic<bool> given_up{false};
  std::weak_ptr<Waker> waker;

  // The next event; nothing while none is there. `queue_ended` is set once the queue has ended.
  std::optional<TransportEvent> pop(bool& queue_ended) {
    std::lock_guard lock(mutex);
    auto event = events.try_receive(queue_ended);
    ++looks;
    progress.notify_all();
    return event;
  }

  void give_up() {
    given_up.store(true, std::memory_order_release);
    std::lock_guard lock(mutex);
    progress.notify_all();
  }
};

void wake(const std::weak_ptr<Waker>& weak) {
  if (auto w = weak.lock()) w->wake();
}

// Watches the session's event queue on a thread of its own and wakes the actor when there is
// something to take, once per look the actor has taken at the queue since, until the queue ends
// or the session is given up; then releases the queue, so that a session still answering stops.
void start_event_thread(std::shared_ptr<Inbox> inbox) {
  std::thread([inbox = std::move(inbox)] {
    std::string name(kEventsThreadShortName);
    pthread_setname_np(pthread_self(), name.c_str());
    std::optional<std::uint64_t> announced;  // `looks` when the actor was last woken
    while (!inbox->given_up.load(std::memory_order_acquire)) {
      if (!inbox->events.wait_until(std::chrono::steady_clock::now() + kEventPoll)) continue;
      std::unique_lock lock(inbox->mutex);
      const bool ended = inbox->events.ended();
      if (ended || announced != inbox->looks) {
        announced = inbox->looks;
        lock.unlock();
        wake(inbox->waker);
        if (ended) break;
        lock.lock();
      }
      inbox->progress.wait_for(lock, kEventPoll, [&] {
        return inbox->given_up.load(std::memory_order_acquire) || announced != inbox->looks;
      });
    }
    std::lock_guard lock(inbox->mutex);
    inbox->events.reset();
  }).detach();
}

// A started session as the actor owns it.
struct LiveSession {
  std::unique_ptr<transport::TransportChild> child;
  std::shared_ptr<Inbox> inbox;

  LiveSession(transport::TransportSession session, const std::shared_ptr<Waker>& waker)
      : child(std::move(session.child)), inbox(std::make_shared<Inbox>(std::move(session.events))) {
    inbox->waker = waker;
    start_event_thread(inbox);
  }
  LiveSession(LiveSession&&) = default;
  LiveSession& operator=(LiveSession&&) = default;
  ~LiveSession() {
    if (inbox) inbox->give_up();
  }
  void kill() {
    if (auto c = std::move(child)) c->kill();
  }
};

using Result = std::expected<json::Value, CommandError>;

// Every awaited call whose arguments have destructors is made in a statement of its own:
// g++ 12 may destroy a temporary of a co_await expression twice.
class Actor : public std::enable_shared_from_this<Actor> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  Actor(std::shared_ptr<ManagerClient::Shared> shared,
        std::shared_ptr<transport::TransportFactory> factory, std::shared_ptr<ActorClock> clock,
        Strand strand)
      : shared_(std::move(shared)), factory_(std::move(factory)), clock_(std::move(clock)),
        strand_(strand), timer_(strand, asio::steady_timer::time_point::max()) {}

  // Lets the waker reach this actor: a wake-up is posted to the actor's strand.
  void attach() {
    waker_->attach([strand = strand_, weak = weak_from_this()] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) {
          self->signalled_ = true;
          self->timer_.cancel();
        }
      });
    });
    shared_->wake = [weak = std::weak_ptr<Waker>(waker_)] { wake(weak); };
  }

  asio::awaitable<void> run() {
    struct Closer {
      ManagerClient::Shared& shared;
      std::optional<LiveSession>& session;
      Waker& waker;
      ~Closer() {
        if (session) session->kill();
        session.reset();
        shared.close();
        waker.detach();
      }
    } closer{*shared_, session_, *waker_};

    auto started = co_await start_and_handshake();
    if (started) {
      session_.emplace(std::move(*started));
    } else {
      stored_ = std::move(started.error());
    }
    next_ = 1;
    for (;;) {
      bool ended = false;
      auto call = shared_->pop(ended);
      if (!call) {
        if (ended) co_return;
        co_await sleep();
        continue;
      }
      auto served = serve(std::move(*call));
      co_await std::move(served);
    }
  }

 private:
  asio::awaitable<void> serve(Call call) {
    if (call.session_epoch &&
        *call.session_epoch != shared_->epoch.load(std::memory_order_acquire)) {
      clear_json(call.params);
      call.answer(std::unexpected(occupant_changed()));
      co_return;
    }
    const bool replay = !request_must_not_replay(call.method);
    std::optional<json::Value> kept;
    if (replay) kept = call.params;
    Result outcome;
    if (session_) {
      json::Value params = replay ? json::Value(*kept) : std::move(call.params);
      auto sent = transact(*session_, call.method, std::move(params), next_);
      outcome = co_await std::move(sent);
    } else {
      outcome = std::unexpected(stored_ ? *stored_ : CommandError::manager_failed());
    }
    ++next_;
    if (!outcome && outcome.error().recoverable() && !latch_) {
      auto restarted = co_await recover();
      if (!restarted) {
        outcome = std::unexpected(std::move(restarted.error()));
      } else if (replay) {
        auto replayed = transact(*session_, call.method, std::move(*kept), next_);
        outcome = co_await std::move(replayed);
        ++next_;
      }
    }
    if (kept) clear_json(*kept);
    if (outcome) {
      call.answer(ManagerReply{std::move(*outcome), shared_->epoch.load(std::memory_order_acquire)});
    } else {
      call.answer(std::unexpected(std::move(outcome.error())));
    }
  }

  // The one restart: a new session, its router state checked (and the router started when it
  // is stale or degraded). Success makes the new session current.
  asio::awaitable<std::expected<void, CommandError>> recover() {
    latch_ = true;
    if (session_) {
      shared_->epoch.fetch_add(1, std::memory_order_acq_rel);
      session_->kill();
      session_.reset();
    }
    auto failed = [&](CommandError r) -> std::expected<void, CommandError> {
      if (r.code() != "SIDECAR_MISSING" && r.code() != "SIDECAR_INVALID" && !r.stage()) {
        r = unexpected_exit();
        shared_->ring.record_error("unexpected_exit", r);
      }
      stored_ = r;
      return std::unexpected(std::move(r));
    };
    auto started = co_await start_and_handshake();
    if (!started) co_return failed(std::move(started.error()));
    LiveSession fresh(std::move(*started));
    auto probe = transact(fresh, "router.status", json::Value(json::Object{}), next_);
    auto status = co_await std::move(probe);
    if (!status) co_return failed(std::move(status.error()));
    ++next_;
    const json::Value* state = status->find("state");
    const std::string_view word = state && state->is_string() ? std::string_view(state->as_string())
                                                              : std::string_view();
    if (word == "stale" || word == "degraded") {
      json::Object owner;
      owner.push_back(json::Member{"owner", json::Value("desktop")});
      auto starting = transact(fresh, "router.start", json::Value(std::move(owner)), next_);
      auto start = co_await std::move(starting);
      if (!start) co_return failed(std::move(start.error()));
      ++next_;
    } else if (word != "absent" && word != "desktop_owned" && word != "legacy_managed" &&
               word != "external_compatible") {
      co_return failed(unexpected_exit());
    }
    session_.emplace(std::move(fresh));
    stored_.reset();
    co_return std::expected<void, CommandError>();
  }

  asio::awaitable<std::expected<LiveSession, CommandError>> start_and_handshake() {
    auto spawned = factory_->spawn();
    if (!spawned) {
      const auto& stage = spawned.error().stage();
      shared_->ring.record(stage == "sidecar_resolution" ? "sidecar_resolution" : "spawn",
                           spawned.error().code());
      co_return std::unexpected(std::move(spawned.error()));
    }
    LiveSession session(std::move(*spawned), waker_);
    auto handshake = transact(session, "manager.info", json::Value(json::Object{}), 0);
    auto info = co_await std::move(handshake);
    if (!info) co_return std::unexpected(std::move(info.error()));
    auto refuse = [&](std::string message) {
      auto e = CommandError("SIDECAR_INVALID", std::move(message)).with_stage("handshake");
      shared_->ring.record_error("handshake", e);
      return std::unexpected(std::move(e));
    };
    auto decoded = ManagerInfo::json_schema().read(*info);
    if (!decoded) co_return refuse("manager handshake is malformed");
    if (decoded->target != build::kHandshakeTarget ||
        decoded->deployment_id != build::kDeploymentId ||
        decoded->management_protocol_version != build::kManagementProtocol ||
        decoded->version != build::kVersion) {
      co_return refuse("manager version or target does not match the desktop build");
    }
    co_return std::move(session);
  }

  // One request on the session: its line written, its answer read within the method's
  // deadline. The parameters are wiped once written.
  asio::awaitable<Result> transact(LiveSession& session, std::string_view method,
                                   json::Value params, std::uint64_t number) {
    auto limit = watchdog(method);
    if (!limit) {
      clear_json(params);
      co_return std::unexpected(std::move(limit.error()));
    }
    secret::Bytes line = request_line(method, params, number);
    clear_json(params);
    auto written = session.child ? session.child->write(line.view())
                                 : std::expected<void, CommandError>(
                                       std::unexpected(CommandError::manager_failed()));
    line.clear();
    if (!written) co_return std::unexpected(std::move(written.error()));
    const auto deadline = clock_->now() + *limit;
    auto response = co_await read_response(session, number, deadline);
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return interpret_response(std::move(*response));
  }

  asio::awaitable<Result> read_response(LiveSession& session, std::uint64_t number,
                                        ActorClock::TimePoint deadline) {
    const std::string expected = request_id(number);
    const auto& ring = shared_->ring;
    std::optional<contract::manager_diagnostics::ManagerDiagnostic> pending;
    auto alarm = clock_->alarm(deadline, [weak = std::weak_ptr<Waker>(waker_)] { wake(weak); });
    auto fail = [&](CommandError e, std::string_view stage) {
      ring.record_error(stage, e);
      return std::unexpected(std::move(e));
    };
    for (;;) {
      bool ended = false;
      while (auto event = session.inbox->pop(ended)) {
        switch (event->kind) {
          case TransportEvent::Kind::StderrLine:
            if (ring.ingest_stderr(event->bytes)) pending = ring.last();
            break;
          case TransportEvent::Kind::Exited:
          case TransportEvent::Kind::Closed:
            // A last diagnostic line may lack its line feed.
            if (ring.finish_stderr()) pending = ring.last();
            if (pending) {
              co_return std::unexpected(CommandError(pending->code, "manager bootstrap failed")
                                            .as_recoverable()
                                            .with_stage(pending->stage));
            }
            co_return fail(unexpected_exit(), "unexpected_exit");
          case TransportEvent::Kind::StdoutLine: {
            json::ReadOptions options;
            options.duplicates = json::Duplicates::Keep;
            auto value = json::parse(event->bytes, options);
            if (!value) {
              co_return fail(protocol_error("manager protocol output is malformed"),
                             "protocol_parse");
            }
            const json::Value* id = value->find("id");
            if (id && id->is_string() && id->as_string() == expected) co_return std::move(*value);
            // The late answer to an earlier request of this session: not ours, not fatal.
            if (id && id->is_string() && is_earlier_request_id(id->as_string(), number)) break;
            co_return fail(protocol_error("manager response ID does not match the request"),
                           "protocol_parse");
          }
        }
      }
      if (ended) {
        (void)ring.finish_stderr();  // recorded, though an ended queue is reported as such
        co_return fail(unexpected_exit(), "unexpected_exit");
      }
      if (clock_->now() >= deadline) {
        co_return fail(CommandError("OPERATION_TIMEOUT", "manager operation timed out")
                           .as_recoverable()
                           .with_stage("watchdog_timeout"),
                       "watchdog_timeout");
      }
      co_await sleep();
    }
  }

  // Until the next wake-up; one that came since the last sleep ends it at once.
  asio::awaitable<void> sleep() {
    if (!signalled_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      auto wait = timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(wait);
    }
    signalled_ = false;
  }

  std::shared_ptr<ManagerClient::Shared> shared_;
  std::shared_ptr<transport::TransportFactory> factory_;
  std::shared_ptr<ActorClock> clock_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  Strand strand_;
  asio::steady_timer timer_;  // cancelled to wake the actor
  bool signalled_ = false;    // on the strand: a wake-up since the last sleep
  std::optional<LiveSession> session_;
  std::optional<CommandError> stored_;
  std::uint64_t next_ = 1;
  bool latch_ = false;
};

}  // namespace

// --- The client -----------------------------------------------------------------------------

ManagerClient::ManagerClient(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link,
                             std::optional<CommandError> startup_error)
    : shared_(std::move(shared)), link_(std::move(link)), startup_error_(std::move(startup_error)) {}

ManagerClient ManagerClient::start(std::shared_ptr<transport::TransportFactory> factory,
                                   asio::io_context& runtime, ClientOptions options) {
  auto shared = std::make_shared<Shared>(options.ring ? std::move(*options.ring)
                                                      : ManagerDiagnosticRing());
  auto clock = options.clock ? std::move(options.clock) : system_actor_clock(runtime);
  auto strand = asio::make_strand(runtime);
  auto actor = std::make_shared<Actor>(shared, std::move(factory), std::move(clock), strand);
  actor->attach();
  asio::co_spawn(
      strand, [actor]() -> asio::awaitable<void> { co_await actor->run(); }, asio::detached);
  auto link = std::make_shared<Link>(shared);
  return ManagerClient(std::move(shared), std::move(link), std::nullopt);
}

ManagerClient ManagerClient::failed(CommandError error, std::optional<ManagerDiagnosticRing> ring) {
  const std::string& code = error.code();
  std::string_view stage = "unexpected_exit";
  if (code == "SIDECAR_MISSING" || code == "SIDECAR_INVALID" || code == "INSTALLATION_INVALID") {
    stage = "sidecar_resolution";
  } else if (code == "INVALID_RESPONSE") {
    stage = "protocol_parse";
  } else if (code == "OPERATION_TIMEOUT") {
    stage = "watchdog_timeout";
  }
  auto shared = std::make_shared<Shared>(ring ? std::move(*ring) : ManagerDiagnosticRing());
  shared->ring.record(stage, code);
  shared->closed = true;
  auto link = std::make_shared<Link>(shared);
  return ManagerClient(std::move(shared), std::move(link), std::move(error).with_stage(stage));
}

PendingReply ManagerClient::enqueue(std::optional<std::uint64_t> epoch, std::string_view method,
                                    json::Value params) {
  auto slot = new_slot();
  Call call(epoch, method, std::move(params), slot, begin_activity());
  if (auto refused = shared_->push(std::move(call))) {
    refused->answer(std::unexpected(CommandError::manager_failed()));
  }
  return slot;
}

PendingReply ManagerClient::submit(std::string_view method, json::Value params) {
  if (startup_error_) {
    clear_json(params);
    return answered(*startup_error_);
  }
  return enqueue(std::nullopt, method, std::move(params));
}

PendingReply ManagerClient::submit_with_key(std::string_view method, secret::SecretString key,
                                            json::Value params) {
  secret::SecretString owned = std::move(key);  // wiped on every path when it goes
  if (startup_error_) {
    clear_json(params);
    return answered(*startup_error_);
  }
  if (!params.is_object()) {
    clear_json(params);
    return answered(CommandError("INVALID_PARAMS", "manager params must be an object"));
  }
  json::Value copy{std::string(owned.view())};
  if (json::Value* old = params.find("api_key")) {
    clear_json(*old);
    *old = std::move(copy);
  } else {
    params.as_object().push_back(json::Member{"api_key", std::move(copy)});
  }
  return enqueue(std::nullopt, method, std::move(params));
}

PendingReply ManagerClient::submit_for_session(std::string_view method, json::Value params,
                                               std::uint64_t epoch) {
  if (startup_error_) {
    clear_json(params);
    return answered(*startup_error_);
  }
  return enqueue(epoch, method, std::move(params));
}

std::optional<PendingReply> ManagerClient::submit_poll(std::string_view method,
                                                       json::Value params,
                                                       std::uint64_t seen_seq,
                                                       std::uint64_t* epoch) {
  const std::uint64_t now_epoch = session_epoch();
  if (epoch) *epoch = now_epoch;
  if (startup_error_) {
    clear_json(params);
    return answered(*startup_error_);
  }
  auto slot = new_slot();
  std::optional<Call> refused;
  {
    std::lock_guard activity(shared_->activity->mutex);
    const ManagerActivity seen = shared_->activity->current_locked();
    if (seen.active != 0 || seen.seq != seen_seq) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) {
      refused.emplace(std::nullopt, method, std::move(params), slot, std::nullopt);
    } else if (shared_->queue.size() >= kCallQueueCapacity || !shared_->waiting.empty()) {
      return std::nullopt;
    } else {
      shared_->queue.emplace_back(std::nullopt, method, std::move(params), slot, std::nullopt);
      shared_->notify();
    }
  }
  if (refused) refused->answer(std::unexpected(CommandError::manager_failed()));
  return slot;
}

Outcome ManagerClient::wait(PendingReply pending) {
  for (;;) {
    if (auto outcome = pending->wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
      return std::move(*outcome);
    }
  }
}

ActivityGuard ManagerClient::begin_activity() const { return ActivityGuard(shared_->activity); }

ManagerActivity ManagerClient::activity() const {
  std::lock_guard lock(shared_->activity->mutex);
  return shared_->activity->current_locked();
}

ActivityWatch ManagerClient::watch_activity() const { return ActivityWatch(shared_->activity); }

std::uint64_t ManagerClient::session_epoch() const {
  return shared_->epoch.load(std::memory_order_acquire);
}

const ManagerDiagnosticRing& ManagerClient::diagnostics() const { return shared_->ring; }

}  // namespace quorlane::desktop
