#pragma once
// The manager's one HTTP client: plain HTTP/1.1 GET on loopback under an absolute deadline,
// with strict framing and size limits. Every failure (bad input, timeout, refused connection,
// malformed, oversized or late answer) is the same: no response.
//
// Sockets are blocking; the connect is made non-blocking and waited for with poll. Before every
// read and write the socket's receive and send timeouts are set afresh to the time left, rounded
// up to at least 1 ms (a zero timeout would wait for ever). The header block and chunk lines are
// read one byte at a time, so nothing after the response is consumed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"

namespace quorlane::manager::httpget {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr std::size_t kMaxHeaderBytes = 65536;  // the blank line that ends it included
inline constexpr std::size_t kMaxLineBytes = 1024;     // a chunk line with its CR LF

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // at most the caller's limit
  // The connection must not carry another request: the server said it will close it, or the
  // body was left unread.
  bool close = false;
};

// Connects to a numeric "host:port" ("[v6]:port" for IPv6) within the deadline; no name
// service is asked. The socket has TCP_NODELAY and its timeouts set.
std::optional<fs::Fd> connect(std::string_view address, Deadline deadline);

// Sends one GET on a connected stream and reads one response. The host and path must be
// non-empty without space, CR or LF, the path must start with "/", the authorization value must
// hold no CR or LF; otherwise nothing is sent. A Content-Length above `limit` is not read: the
// body is then `limit` zero bytes and `close` is set. The stream stays open.
std::optional<HttpResponse> request(int fd, std::string_view host, std::string_view path,
                                    std::optional<std::string_view> authorization, Deadline deadline,
                                    std::size_t limit);

// The authority ("host:port" as written) of an "http" URL with a host, no user information,
// no query or fragment, and exactly the expected path.
std::optional<std::string> parse_exact_http_url(std::string_view url, std::string_view expected_path);

// Sets the socket's receive and send timeouts to the time left; false once none is left.
bool apply_deadline(int fd, Deadline deadline);
// One line ending in CR LF (without it), valid UTF-8, at most kMaxLineBytes with its CR LF.
std::optional<std::string> read_line(int fd, Deadline deadline);
// Appends exactly `n` bytes to `out`.
bool read_exact(int fd, std::size_t n, Deadline deadline, std::string& out);

}  // namespace quorlane::manager::httpget

namespace quorlane::manager {

// Sends GET requests without saying how the connection was made.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual std::optional<httpget::HttpResponse> get(std::string_view path,
                                                   std::optional<std::string_view> authorization,
                                                   httpget::Deadline deadline, std::size_t limit) = 0;
};

}  // namespace quorlane::manager
