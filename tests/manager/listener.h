#pragma once
// A TCP listener in a child process of the test, so that it can be inspected, killed and seen
// as a zombie like any other process that holds the router's port.

#include <cstdint>
#include <optional>

#include "manager/raw_server.h"  // free_port
#include "support/child_process.h"

namespace quorlane::testing {

enum class Bind : std::uint8_t {
  Loopback4,     // 127.0.0.1
  Mapped6,       // ::ffff:127.0.0.1 on an AF_INET6 socket
  DualStackAny,  // [::] without IPV6_V6ONLY
  Any4,          // 0.0.0.0
};

struct ListenerOptions {
  Bind bind = Bind::Loopback4;
  std::uint16_t port = 0;  // 0: any free port
  bool shared = false;     // a forked second process holds the same socket
  ChildOptions child;
};

class Listener {
 public:
  // Starts the child and waits until it listens; `port()` is 0 when that failed.
  explicit Listener(ListenerOptions options);
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  ChildProcess& child() { return child_; }

 private:
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

}  // namespace quorlane::testing
