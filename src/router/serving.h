#pragma once
// The serving side of the router, shared by the supervisor and the connection code. Brings in
// Asio: include it only from the router's .cc files.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "contract/withheld.h"
#include "router/config.h"
#include "router/handlers.h"
#include "router/probe.h"
#include "router/proxy.h"
#include "router/runtime.h"
#include "router/status.h"

namespace quorlane::router {

// A counting semaphore for the router thread, handing permits out first come, first served.
class Permits {
 public:
  explicit Permits(std::uint32_t count) : available_(count) {}

  // Waits for a permit for at most `timeout`; false when none came in time.
  boost::asio::awaitable<bool> acquire(Duration timeout);
  void release();

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  std::uint32_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// What every connection of one serving period works with. Copies share the transport, the
// permits and the access log.
struct Serving {
  ReverseProxy proxy;
  Prober prober;
  BuildInfo build;
  std::string started_at;
  std::shared_ptr<Permits> permits;
  // Out of descriptors, closes a connection that waits for a request head, so a request being
  // served can open its socket to the relay; false when there was none.
  std::function<bool()> make_room;
  // The keys of the user's own never forwarded; null: none.
  std::shared_ptr<const contract::withheld::Registry> withheld;
};

struct ConnectionTimeouts {
  Duration request;
  Duration header_read;
};

using IdleHook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class IdleConnections;

// Lets the supervisor abort a connection: closes its sockets and cancels what it waits for.
class ConnectionControl {
 public:
  explicit ConnectionControl(std::shared_ptr<IdleConnections> idle = nullptr)
      : idle_(std::move(idle)) {}
  ConnectionControl(const ConnectionControl&) = delete;
  ConnectionControl& operator=(const ConnectionControl&) = delete;

  void abort();
  bool aborted() const { return aborted_; }

  // The connection starts (true) or stops (false) waiting for a request head.
  void waiting_for_head(bool waiting);

  // The sockets to close on abort, while they exist.
  std::function<void()> close_client;
  std::function<void()> close_upstream;
  boost::asio::cancellation_signal cancel;
  bool evicted = false;  // closed to make room for another connection
  // Let in beyond the bound while every other connection was busy: it is served "/health" and
  // "/version" only, which need no descriptor for the relay and must answer whatever the load.
  bool local_only = false;

 private:
  friend class IdleConnections;
  std::shared_ptr<IdleConnections> idle_;
  IdleHook idle_hook_;  // unlinks itself when the control goes
  bool aborted_ = false;
};

// The connections waiting for a request head, longest waiting first: the ones to close when
// the number of open connections reaches its bound. Linking and unlinking allocate nothing.
class IdleConnections {
 public:
  ConnectionControl* longest_waiting() { return list_.empty() ? nullptr : &list_.front(); }

 private:
  friend class ConnectionControl;
  boost::intrusive::list<ConnectionControl,
                         boost::intrusive::member_hook<ConnectionControl, IdleHook,
                                                       &ConnectionControl::idle_hook_>,
                         boost::intrusive::constant_time_size<false>>
      list_;
};

// Serves one accepted connection until the client closes it, it fails, or it is aborted.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              Serving serving, ConnectionTimeouts timeouts,
                                              std::shared_ptr<SharedState> shared,
                                              std::shared_ptr<ConnectionControl> control,
                                              Runtime runtime);

// One probe of the relay; a cancellation ends the wait with a failure. Without a descriptor for
// its socket, `make_room` (if given) is asked for one.
boost::asio::awaitable<Prober::Result> await_probe(const Prober& prober, Runtime runtime,
                                                   std::function<bool()> make_room = {});

// What the accept loop does after a failed accept: take the next connection at once (an error
// of that one connection), wait briefly and try again (out of descriptors or memory), or give
// the listener up (it is unusable).
enum class AcceptStep : std::uint8_t { Retry, Backoff, Fail };
AcceptStep accept_step(const boost::system::error_code& error);

// How many client connections may be open at once when the setting leaves it to the router:
// half of what the open-file limit leaves after room for the process's other descriptors, so
// that every connection can also hold a connection to the relay (and a probe can open one).
std::uint32_t default_connection_bound(std::uint64_t open_file_limit);

// A steady-clock deadline `timeout` from now; none (max) when it cannot be represented.
std::chrono::steady_clock::time_point deadline_after(Duration timeout);

}  // namespace quorlane::router
