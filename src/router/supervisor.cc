#include "router/supervisor.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/descriptors.h"
#include "router/serving.h"
#include "router/upstream_io.h"

namespace quorlane::router {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using contract::protocol::ErrorCode;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr unsigned kBlockingThreads = 1;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

using Reply = std::expected<std::string, SupervisorError>;

struct Command {
  enum class Kind : std::uint8_t { Start, Stop };
  Kind kind;
  std::promise<Reply> reply;
};

SupervisorError startup(StartupError error) { return {SupervisorError::Startup{error}}; }

std::optional<int> os_error(const error_code& error) {
  if (error && error.category() == boost::system::system_category() && error.value() > 0) {
    return error.value();
  }
  return std::nullopt;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// "host:port", the host possibly an IPv6 literal in brackets.
std::optional<std::pair<std::string, std::string>> split_listen(std::string_view listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = listen.substr(0, colon);
  std::string_view port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

struct Prepared {
  RouterConfig config;
  MtlsTransport transport;
};

// The soft open-file limit now.
std::uint64_t open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

// Raises the soft open-file limit to the hard one, as servers do at start: a router holds two
// descriptors per forwarded request. Tells `notice` the limit it ends with.
void raise_open_file_limit(const std::function<void(const std::string&)>& notice) {
  auto limit = descriptors::raise_open_file_limit();
  if (!limit) return;
  std::string line;
  if (limit->raised) {
    line = fmt::format("quorlane router: open-file limit {} (raised from {})", limit->hard,
                       limit->before);
  } else if (limit->failed) {
    line = fmt::format("quorlane router: open-file limit {} (could not be raised to {})",
                       limit->before, limit->hard);
  } else {
    line = fmt::format("quorlane router: open-file limit {}", limit->before);
  }
  if (notice) {
    notice(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Takes the connections waiting on a listener and closes them, from a thread with a descriptor
// table of its own that holds nothing but its copy of the listener. Out of descriptors, the
// process can still turn waiting clients away at once instead of leaving them in the queue, and
// the descriptor that needs is one no other thread of the process can take meanwhile: their
// descriptors are counted in the process's table, this thread's in its own. Made at the first
// need; ended, with its copy of the listener, before the listener closes.
class Refuser {
 public:
  explicit Refuser(int listener) : listener_(listener), thread_("quorlane-refuse", listener) {
    thread_.call([this] {
      int flags = ::fcntl(listener_, F_GETFL);
      nonblocking_ = flags >= 0 && ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK) == 0;
    });
  }

  // Closes the connections waiting now: how many, or nothing when the thread cannot take any
  // (it has no table of its own, or the system is out of descriptors or memory).
  std::optional<int> refuse_waiting() {
    if (!thread_.own_table() || !nonblocking_) return std::nullopt;
    std::optional<int> refused;
    thread_.call([&] { refused = refuse(); });
    return refused;
  }

 private:
  static constexpr int kAtMost = 64;  // per request, so the router thread is not held long

  std::optional<int> refuse() const {
    int refused = 0;
    while (refused < kAtMost) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
        ++refused;
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (refused == 0) return std::nullopt;
      break;
    }
    return refused;
  }

  const int listener_;
  bool nonblocking_ = false;  // the listener will not wait for a client
  descriptors::TableThread thread_;
};

}  // namespace

AcceptStep accept_step(const error_code& error) {
  if (error.category() != boost::system::system_category()) return AcceptStep::Fail;
  switch (error.value()) {
    // The connection went wrong before it was taken; the next one may be fine.
    case ECONNABORTED: case EPROTO: case EPERM: case EINTR: case EAGAIN: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH: case ECONNRESET: case ETIMEDOUT:
      return AcceptStep::Retry;
    // Out of descriptors or memory: that passes once other connections close.
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return AcceptStep::Backoff;
    default:
      return AcceptStep::Fail;
  }
}

struct RouterSupervisor::Channel {
  explicit Channel(std::size_t capacity) : capacity(std::max<std::size_t>(1, capacity)) {}

  std::mutex mutex;
  std::condition_variable room;
  std::deque<Command> queue;
  const std::size_t capacity;
  bool closed = false;         // the handle let go
  bool receiver_gone = false;  // the actor ended
  std::function<void()> wake;  // tells the actor a command or the close is there
  std::atomic<bool> thread_ended{false};
};

namespace {

using Channel = RouterSupervisor::Channel;

class Actor {
 public:
  Actor(SupervisorConfig config, std::shared_ptr<Channel> channel,
        std::shared_ptr<SharedState> shared, asio::io_context& io, asio::thread_pool& blocking)
      : config_(std::move(config)),
        channel_(std::move(channel)),
        shared_(std::move(shared)),
        io_(io),
        runtime_{io, blocking},
        command_ready_(io),
        connections_changed_(io) {}

  void wake() { command_ready_.cancel(); }

  asio::awaitable<void> run() {
    for (;;) {
      std::optional<Command> command;
      bool closed = false;
      {
        std::lock_guard lock(channel_->mutex);
        if (channel_->closed) {
          closed = true;
        } else if (!channel_->queue.empty()) {
          command.emplace(std::move(channel_->queue.front()));
          channel_->queue.pop_front();
          channel_->room.notify_one();
        }
      }
      if (closed) break;
      if (!command) {
        command_ready_.expires_at(std::chrono::steady_clock::time_point::max());
        [[maybe_unused]] auto [error] = co_await command_ready_.async_wait(kAwait);
        continue;
      }
      Reply reply;
      if (command->kind == Command::Kind::Start) {
        auto start = start_router();
        reply = co_await std::move(start);
      } else {
        auto stop = stop_router();
        reply = co_await std::move(stop);
      }
      command->reply.set_value(std::move(reply));  // a caller that gave up no longer looks
    }
    // Every handle is gone: no drain.
    close_listener();
    serving_.reset();
    auto abort = abort_connections();
    co_await std::move(abort);
  }

 private:
  asio::awaitable<std::expected<Prepared, StartupError>> prepare_startup() {
    auto config = load_router_config(config_.defaults, config_.env, config_.flags);
    if (!config) co_return std::unexpected(config.error());
    if (config->refuse_start) {
      co_return std::unexpected(StartupError{StartupKind::BackendStartFailed, std::nullopt});
    }
    auto transport = MtlsTransport::create(config_.tls, config->tls_min_version);
    if (!transport) co_return std::unexpected(transport.error());
    auto url = validate_upstream_url(config->upstream);
    if (!url) co_return std::unexpected(StartupError{StartupKind::ProbeSetupFailed, std::nullopt});
    if (!transport->store_backed()) {
      // The prober bounds itself by the probe timeout (zero: 5 s).
      Prober prober(*transport, *url, config->probe_timeout);
      auto probe = await_probe(prober, runtime_);
      Prober::Result probed = co_await std::move(probe);
      if (!probed) co_return std::unexpected(probed.error());
    }
    co_return Prepared{std::move(*config), std::move(*transport)};
  }

  std::expected<Serving, StartupError> serving_from_prepared(const Prepared& prepared) {
    auto proxy_url = validate_upstream_url(prepared.config.upstream);
    if (!proxy_url) return std::unexpected(proxy_url.error());
    auto probe_url = validate_upstream_url(prepared.config.upstream);
    if (!probe_url) return std::unexpected(probe_url.error());
    return Serving{ReverseProxy{std::move(*proxy_url), prepared.transport, config_.access_log},
                   Prober(prepared.transport, std::move(*probe_url), prepared.config.probe_timeout),
                   config_.build, rfc3339_now(),
                   std::make_shared<Permits>(std::max<std::uint32_t>(1, config_.request_permits)),
                   [this] { return evict_idle(1) == 1; }, config_.withheld};
  }

  Reply listen_failure(std::optional<int> error) {
    shared_->set_phase(Phase::StartFailed, std::nullopt, false,
                       ErrorPair{kStageListening, ErrorCode::RouterStartFailed},
                       StartupKind::ListenFailed);
    return std::unexpected(startup(StartupError{StartupKind::ListenFailed, error}));
  }

  asio::awaitable<Reply> start_router() {
    if (listener_) co_return std::unexpected(SupervisorError{SupervisorError::AlreadyRunning{}});
    shared_->set_phase(Phase::Starting, std::nullopt, false, std::nullopt, std::nullopt);

    auto prepare = prepare_startup();
    auto prepared = co_await std::move(prepare);
    if (!prepared) {
      shared_->set_phase(Phase::StartFailed, std::nullopt, false, std::nullopt,
                         prepared.error().kind);
      co_return std::unexpected(startup(prepared.error()));
    }

    auto parts = split_listen(prepared->config.listen);
    if (!parts) co_return listen_failure(std::nullopt);
    tcp::resolver resolver(io_);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(parts->first, parts->second, kAwait);
    if (resolve_error) co_return listen_failure(os_error(resolve_error));
    if (endpoints.empty()) co_return listen_failure(std::nullopt);

    auto acceptor = std::make_shared<tcp::acceptor>(io_);
    error_code failure;
    bool bound = false;
    for (const auto& entry : endpoints) {
      error_code error;
      acceptor->open(entry.endpoint().protocol(), error);
      if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
      if (!error) acceptor->bind(entry.endpoint(), error);
      if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
      if (!error) {
        bound = true;
        break;
      }
      failure = error;
      error_code ignored;
      acceptor->close(ignored);
    }
    if (!bound) co_return listen_failure(os_error(failure));
    error_code address_error;
    tcp::endpoint local = acceptor->local_endpoint(address_error);
    if (address_error) {
      error_code ignored;
      acceptor->close(ignored);
      co_return listen_failure(os_error(address_error));
    }
    std::string address = endpoint_text(local);

    auto serving = serving_from_prepared(*prepared);
    if (!serving) {
      error_code ignored;
      acceptor->close(ignored);
      shared_->set_phase(Phase::StartFailed, std::nullopt, false, std::nullopt,
                         serving.error().kind);
      co_return std::unexpected(startup(serving.error()));
    }
    serving_ = std::move(*serving);
    listener_ = acceptor;
    connection_bound_ = config_.client_connections != 0
                            ? config_.client_connections
                            : default_connection_bound(open_file_limit());
    shared_->set_phase(Phase::Running, address, true, std::nullopt, std::nullopt);
    asio::co_spawn(io_, accept_loop(acceptor), asio::detached);
    co_return address;
  }

  asio::awaitable<Reply> stop_router() {
    close_listener();
    serving_.reset();
    bool timed_out = false;
    if (!connections_.empty()) {
      connections_changed_.expires_at(deadline_after(config_.drain_timeout));
      while (!connections_.empty()) {
        [[maybe_unused]] auto [error] = co_await connections_changed_.async_wait(kAwait);
        if (!error) break;  // the drain time ran out
      }
      timed_out = !connections_.empty();
    }
    auto abort = abort_connections();
    co_await std::move(abort);
    shared_->set_phase(Phase::Stopped, std::nullopt, false, std::nullopt, std::nullopt);
    if (timed_out) {
      shared_->set_phase(Phase::Stopped, std::nullopt, false,
                         ErrorPair{kStageStopping, ErrorCode::OperationTimeout},
                         StartupKind::ShutdownFailed);
      co_return std::unexpected(
          SupervisorError{SupervisorError::Failure{kStageStopping, ErrorCode::OperationTimeout}});
    }
    co_return std::string();
  }

  void close_listener() {
    refuser_.reset();
    if (!listener_) return;
    error_code ignored;
    listener_->close(ignored);
    listener_.reset();
  }

  asio::awaitable<void> abort_connections() {
    std::vector<std::shared_ptr<ConnectionControl>> live;
    for (auto& [id, control] : connections_) live.push_back(control);
    for (auto& control : live) control->abort();
    while (!connections_.empty()) {
      connections_changed_.expires_at(std::chrono::steady_clock::time_point::max());
      [[maybe_unused]] auto [error] = co_await connections_changed_.async_wait(kAwait);
    }
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    asio::steady_timer backoff(io_);
    for (;;) {
      auto [error, socket] = co_await acceptor->async_accept(kAwait);
      if (listener_ != acceptor) co_return;  // stopped meanwhile
      if (error) {
        AcceptStep step = accept_step(error);
        if (step == AcceptStep::Retry) continue;
        if (step == AcceptStep::Backoff) {
          if (upstream::out_of_descriptors(error)) {
            // Accepting fails before it looks at the queue: with nobody waiting, the next try
            // waits for a client rather than follow at once.
            if (!client_waiting(*acceptor)) {
              [[maybe_unused]] auto [waited] =
                  co_await acceptor->async_wait(tcp::acceptor::wait_read, kAwait);
              continue;
            }
            // Idle connections give way, as at the bound: room for the client and for its
            // connection to the relay.
            if (evict_idle(2) > 0) continue;
            // Every connection is busy: the waiting clients get a prompt close instead of a hang
            // in the queue.
            std::optional<int> refused = refuse_waiting(*acceptor);
            if (refused) continue;
          }
          backoff.expires_after(kAcceptBackoff);
          [[maybe_unused]] auto [waited] = co_await backoff.async_wait(kAwait);
          continue;
        }
        // The listener itself is unusable.
        shared_->set_phase(Phase::StartFailed, std::nullopt, false,
                           ErrorPair{kStageListening, ErrorCode::RouterStartFailed},
                           StartupKind::ListenFailed);
        close_listener();
        serving_.reset();
        co_return;
      }
      if (!serving_) continue;
      bool bounded = admit();
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      spawn_connection(std::move(socket), !bounded);
    }
  }

  std::optional<int> refuse_waiting(tcp::acceptor& acceptor) {
    if (!refuser_) {
      try {
        refuser_ = std::make_unique<Refuser>(acceptor.native_handle());
      } catch (const std::system_error&) {
        return std::nullopt;  // no thread to be had now
      }
    }
    return refuser_->refuse_waiting();
  }

  // Room for one more connection: at the bound, the one that has waited longest for a request
  // head is closed. False when every open connection is busy with a request: the new one is
  // then let in beyond the bound for the local routes alone.
  bool admit() {
    if (connections_.size() - evicted_ < connection_bound_) return true;
    return evict_idle(1) == 1;
  }

  // Closes up to `count` connections that wait for a request head, longest waiting first; how
  // many. Their descriptors are free when it returns.
  int evict_idle(int count) {
    int evicted = 0;
    for (; evicted < count; ++evicted) {
      ConnectionControl* idle = idle_->longest_waiting();
      if (idle == nullptr) break;
      idle->evicted = true;
      idle->abort();
      ++evicted_;
    }
    return evicted;
  }

  static bool client_waiting(tcp::acceptor& acceptor) {
    pollfd ready{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }

  void spawn_connection(tcp::socket socket, bool local_only) {
    auto control = std::make_shared<ConnectionControl>(idle_);
    control->local_only = local_only;
    std::uint64_t id = next_connection_++;
    connections_.emplace(id, control);
    ConnectionTimeouts timeouts{config_.request_timeout, config_.header_read_timeout};
    asio::co_spawn(
        io_, serve_connection(std::move(socket), *serving_, timeouts, shared_, control, runtime_),
        asio::bind_cancellation_slot(control->cancel.slot(),
                                     [this, id, control](std::exception_ptr failure) {
                                       if (failure && !control->aborted()) shared_->mark_degraded();
                                       if (control->evicted) --evicted_;
                                       connections_.erase(id);
                                       connections_changed_.cancel();
                                     }));
  }

  SupervisorConfig config_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<SharedState> shared_;
  asio::io_context& io_;
  Runtime runtime_;
  asio::steady_timer command_ready_;
  asio::steady_timer connections_changed_;
  std::shared_ptr<tcp::acceptor> listener_;
  std::optional<Serving> serving_;
  std::map<std::uint64_t, std::shared_ptr<ConnectionControl>> connections_;
  std::uint64_t next_connection_ = 0;
  std::shared_ptr<IdleConnections> idle_ = std::make_shared<IdleConnections>();
  std::uint32_t connection_bound_ = 0;
  std::size_t evicted_ = 0;  // closed to admit others, their tasks not yet ended
  std::unique_ptr<Refuser> refuser_;  // while out of descriptors, for the current listener
};

void router_thread(SupervisorConfig config, std::shared_ptr<Channel> channel,
                   std::promise<std::shared_ptr<SharedState>> handback) {
  pthread_setname_np(pthread_self(), kRouterThreadName);
  auto shared = std::make_shared<SharedState>(this_thread_number());
  {
    asio::io_context io(1);
    asio::thread_pool blocking(kBlockingThreads);
    {
      Actor actor(std::move(config), channel, shared, io, blocking);
      {
        std::lock_guard lock(channel->mutex);
        channel->wake = [&io, &actor] { asio::post(io, [&actor] { actor.wake(); }); };
      }
      handback.set_value(shared);
      asio::co_spawn(io, actor.run(), asio::detached);
      io.run();
      std::lock_guard lock(channel->mutex);
      channel->wake = nullptr;
      channel->receiver_gone = true;
      channel->queue.clear();  // their callers hear Gone
      channel->room.notify_all();
    }
    blocking.join();
  }
  channel->thread_ended.store(true);
}

// Waits on `cv` until `ready` or the timeout; a timeout too long for the clock waits forever.
template <class Ready>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration timeout,
              Ready ready) {
  auto deadline = deadline_after(timeout);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, deadline, ready);
}

}  // namespace

RouterSupervisor RouterSupervisor::spawn(SupervisorConfig config) {
  raise_open_file_limit(config.notice);
  RouterSupervisor handle;
  handle.command_timeout_ = config.command_timeout;
  handle.commands_ = std::make_shared<Channel>(config.command_queue);
  std::promise<std::shared_ptr<SharedState>> handback;
  auto shared = handback.get_future();
  handle.thread_ = std::thread(router_thread, std::move(config), handle.commands_,
                               std::move(handback));
  handle.shared_ = shared.get();
  return handle;
}

RouterSupervisor::RouterSupervisor(RouterSupervisor&&) noexcept = default;

RouterSupervisor& RouterSupervisor::operator=(RouterSupervisor&& other) noexcept {
  if (this != &other) {
    close();
    command_timeout_ = other.command_timeout_;
    shared_ = std::move(other.shared_);
    commands_ = std::move(other.commands_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

RouterSupervisor::~RouterSupervisor() { close(); }

void RouterSupervisor::close() {
  if (commands_) {
    std::lock_guard lock(commands_->mutex);
    commands_->closed = true;
    commands_->room.notify_all();
    if (commands_->wake) commands_->wake();
  }
  commands_.reset();
  if (thread_.joinable()) thread_.join();
}

namespace {

std::expected<std::string, SupervisorError> exchange(const std::shared_ptr<Channel>& channel,
                                                     Duration timeout, Command::Kind kind) {
  using Gone = SupervisorError::Gone;
  using TimedOut = SupervisorError::TimedOut;
  if (!channel) return std::unexpected(SupervisorError{Gone{}});
  Command command{kind, {}};
  auto reply = command.reply.get_future();
  {
    std::unique_lock lock(channel->mutex);
    bool room = wait_for(channel->room, lock, timeout, [&] {
      return channel->receiver_gone || channel->closed ||
             channel->queue.size() < channel->capacity;
    });
    if (channel->receiver_gone || channel->closed) return std::unexpected(SupervisorError{Gone{}});
    if (!room) return std::unexpected(SupervisorError{TimedOut{}});
    channel->queue.push_back(std::move(command));
    if (channel->wake) channel->wake();
  }
  auto deadline = deadline_after(timeout);
  if (deadline != std::chrono::steady_clock::time_point::max() &&
      reply.wait_until(deadline) != std::future_status::ready) {
    return std::unexpected(SupervisorError{TimedOut{}});
  }
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(SupervisorError{Gone{}});
  }
}

}  // namespace

std::expected<std::string, SupervisorError> RouterSupervisor::start() {
  return exchange(commands_, command_timeout_, Command::Kind::Start);
}

std::expected<void, SupervisorError> RouterSupervisor::stop() {
  auto reply = exchange(commands_, command_timeout_, Command::Kind::Stop);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

RuntimeStatus RouterSupervisor::status() const {
  RuntimeStatus status = shared_->snapshot();
  if (commands_ && commands_->thread_ended.load() && status.phase != Phase::Stopped) {
    status.phase = Phase::Failed;
    status.error = ErrorPair{kStageRunning, ErrorCode::RouterDegraded};
    status.accepting = false;
  }
  return status;
}

}  // namespace quorlane::router
