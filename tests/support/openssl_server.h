#pragma once
// `openssl s_server` as a real TLS peer: started on 127.0.0.1 with a port of the system's
// choosing, and killed and reaped when the object goes away, so no test leaves it behind.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorlane::testing {

class SpawnedProcess;

class OpensslServer {
 public:
  // Runs `openssl s_server -accept 127.0.0.1:0 <args...>` and waits up to 10 s for it to
  // listen. A server that does not come up fails the current test; port() is then 0.
  explicit OpensslServer(const std::vector<std::string>& args);
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }

 private:
  std::unique_ptr<SpawnedProcess> server_;
  std::uint16_t port_ = 0;
};

}  // namespace quorlane::testing
