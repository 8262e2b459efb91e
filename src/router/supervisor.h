#pragma once
// The router's own thread, "quorlane-core", and the handle through which other threads start
// and stop the router on it and read its status.
//
// The thread runs a single-threaded runtime on which one actor owns the listener, the serving
// context and every connection. Commands reach it over a bounded queue, each with a one-shot
// reply; the status is shared through `SharedState`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "contract/protocol.h"
#include "contract/withheld.h"
#include "router/config.h"
#include "router/handlers.h"
#include "router/mtls_transport.h"
#include "router/proxy.h"
#include "router/startup_error.h"
#include "router/status.h"

namespace quorlane::router {

// The thread's full name; it fits the 15 bytes a thread name may have.
inline constexpr char kRouterThreadName[] = "quorlane-core";

struct SupervisorConfig {
  RouterDefaults defaults;
  TlsMaterials tls;
  BuildInfo build;
  RouterEnv env;
  RouterFlags flags;
  Duration command_timeout = std::chrono::seconds(15);
  Duration request_timeout = std::chrono::seconds(120);
  Duration drain_timeout = std::chrono::seconds(5);
  Duration header_read_timeout = std::chrono::seconds(10);
  std::size_t command_queue = 8;      // 0 is taken as 1
  std::uint32_t request_permits = 32;  // 0 is taken as 1
  AccessLog access_log;
  // Client connections open at once; at the bound the one that has waited longest for a request
  // head is closed to admit a new one. 0: derived from the open-file limit at each start.
  std::uint32_t client_connections = 0;
  // One line about the router's own resources (the open-file limit at spawn); unset: standard
  // error.
  std::function<void(const std::string&)> notice;
  // The keys of the user's own that are never forwarded: a request carrying one is answered by
  // the router itself. Unset: none.
  std::shared_ptr<const contract::withheld::Registry> withheld;
};

struct SupervisorError {
  struct Startup {
    StartupError error;
    friend bool operator==(const Startup&, const Startup&) = default;
  };
  struct Failure {
    std::uint8_t stage = 0;
    contract::protocol::ErrorCode code{};
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  struct AlreadyRunning {
    friend bool operator==(const AlreadyRunning&, const AlreadyRunning&) = default;
  };
  struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct Gone {
    friend bool operator==(const Gone&, const Gone&) = default;
  };

  std::variant<Startup, Failure, AlreadyRunning, TimedOut, Gone> error;
  friend bool operator==(const SupervisorError&, const SupervisorError&) = default;
};

class RouterSupervisor {
 public:
  // Starts the router thread and returns once its shared status exists. The router is stopped.
  static RouterSupervisor spawn(SupervisorConfig config);

  RouterSupervisor(RouterSupervisor&&) noexcept;
  RouterSupervisor& operator=(RouterSupervisor&&) noexcept;
  // Closes the command queue; the router thread aborts its connections and ends.
  ~RouterSupervisor();

  // Binds and starts serving; the bound address ("address:port", IPv6 in brackets).
  std::expected<std::string, SupervisorError> start();
  // Stops accepting, lets connections finish for the drain time, then aborts the rest.
  std::expected<void, SupervisorError> stop();
  // Never waits for the router thread.
  RuntimeStatus status() const;

  struct Channel;

 private:
  RouterSupervisor() = default;
  void close();

  Duration command_timeout_{};
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<Channel> commands_;
  std::thread thread_;
};

}  // namespace quorlane::router
