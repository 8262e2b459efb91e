#pragma once
// Does something accept TCP connections on a numeric address? One connection attempt, bounded.

#include <chrono>
#include <optional>
#include <string_view>

namespace quorlane::manager {

// "a.b.c.d:port" or "[v6]:port"; nothing for any other text.
struct ProbeResult {
  bool parsed = false;
  bool open = false;
};

// Connects once within `timeout` and closes the connection at once.
ProbeResult probe_port(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace quorlane::manager
