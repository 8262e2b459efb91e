/*
 * Tests a numeric address in two steps: the text is turned into a socket address, then one
 * non-blocking connect is started and its outcome awaited. A malformed address yields `parsed`
 * false before a socket is made. Once the address parses, each failure, local ones such as having
 * no descriptor included, reads as not open.
 */
#include "manager/port_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "common/fs.h"

namespace quorlane::manager {
namespace {

std::optional<sockaddr_storage> parse(std::string_view address, socklen_t& length) {
  // The last colon splits host from port, so "[::1]:80" gives "[::1]" and "80".
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // `from_chars` stops at the first non-digit, so the end check is what refuses "80x". 70000 fits
  // an `unsigned` and needs the explicit bound.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::nullopt;
  }
  sockaddr_storage out{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string text(host.substr(1, host.size() - 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return out;
  }
  std::string text(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  length = sizeof(sockaddr_in);
  return out;
}

}  // namespace

ProbeResult probe_port(std::string_view address, std::chrono::milliseconds timeout) {
  socklen_t length = 0;
  auto target = parse(address, length);
  if (!target) return {};
  fs::Fd fd(::socket(target->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {true, false};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*target), length) == 0) {
    return {true, true};
  }
  if (errno != EINPROGRESS) return {true, false};
  pollfd p{fd.get(), POLLOUT, 0};
  int ready;
  do {
    // A negative timeout would make `poll` wait without limit, so -5 becomes 0.
    ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return {true, false};
  // A refused connection also wakes `poll`; only a `SO_ERROR` of 0 means connected.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return {true, false};
  }
  return {true, true};
}

}  // namespace quorlane::manager
