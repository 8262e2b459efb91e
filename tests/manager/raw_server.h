#pragma once
// A plain TCP server on 127.0.0.1 with a fresh port, for tests that need exact bytes on the
// wire: it accepts connections one after another, reads each request head and answers with the
// bytes a handler gives (nothing: close the connection). Records every connection and head.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorlane::testing {

class RawServer {
 public:
  struct Head {
    int connection;    // 0 for the first connection accepted
    std::string text;  // the request head, blank line included
  };
  // The answer to a request head on connection `connection`; nothing closes the connection.
  using Handler = std::function<std::optional<std::string>(const std::string& head, int connection)>;

  explicit RawServer(Handler handler);
  // Answers every request with the same bytes and keeps the connection open.
  explicit RawServer(std::string reply);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const;
  std::vector<Head> heads() const;
  // Every byte received, heads or not.
  std::string received() const;

 private:
  void run();

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> current_{-1};
  mutable std::mutex mutex_;
  int connections_ = 0;
  std::vector<Head> heads_;
  std::string received_;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound once and released).
std::uint16_t free_port();

// A socket connected to 127.0.0.1:`port`, for the caller to close; -1 when nothing accepts there.
int connect_loopback(std::uint16_t port);

}  // namespace quorlane::testing
