#pragma once
// `openssl s_server` as a real TLS peer: started on 127.0.0.1 with a port of the system's
// choosing, and killed and reaped when the object goes away, so no test leaves it behind. The
// server is also killed when the test process dies.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorlane::testing {

class OpensslServer {
 public:
  // Runs `openssl s_server -accept 127.0.0.1:0 <args...>` and waits up to 10 s for it to
  // listen. A server that does not come up fails the current test; port() is then 0.
  explicit OpensslServer(std::vector<std::string> args);
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  pid_t pid() const noexcept { return pid_; }
  // What the server printed before it listened (for failure messages).
  const std::string& output() const noexcept { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string output_;
};

}  // namespace quorlane::testing
