/*
 * Serves connections one at a time on a background thread, cutting what arrives into request heads
 * at each blank line and sending back what the handler returns. The listening socket exists before
 * the thread starts, so a test can connect as soon as the constructor returns. Counts and records
 * are shared with the test's thread under `mutex_`, while the atomics `stop_` and `current_` let
 * the destructor end a blocked read.
 */
#include "manager/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorlane::testing {
namespace {

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 16);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  // The address was bound with port 0, so the kernel picked the port; it is read back here and
  // turned into host order.
  port = ntohs(address.sin_port);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the test
    // process. A short send is continued by the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = listen_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

RawServer::RawServer(std::string reply)
    : RawServer([reply](const std::string&, int) { return std::optional<std::string>(reply); }) {}

RawServer::~RawServer() {
  // Set before `current_` is read, while `run` stores `current_` before it reads `stop_`.
  // Whichever side comes second sees the other's write, so `recv` cannot hold up the join.
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (int c = current_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

int RawServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<RawServer::Head> RawServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

std::string RawServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void RawServer::run() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = 0;
    {
      std::lock_guard lock(mutex_);
      index = connections_++;
    }
    current_ = fd;
    if (stop_) ::shutdown(fd, SHUT_RDWR);
    std::string pending;
    for (;;) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(n));
      }
      bool keep = true;
      // One read may hold several heads or part of one; an unfinished head stays in `pending` for
      // the next read.
      for (auto end = pending.find("\r\n\r\n"); keep && end != std::string::npos; end = pending.find("\r\n\r\n")) {
        std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        {
          std::lock_guard lock(mutex_);
          heads_.push_back({index, head});
        }
        // Called without the lock, so a handler may itself use `heads()` or `received()`.
        auto reply = handler_(head, index);
        keep = reply && send_all(fd, *reply);
      }
      if (!keep) break;
    }
    current_ = -1;
    ::close(fd);
  }
}

std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(port));
  return port;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace quorlane::testing
