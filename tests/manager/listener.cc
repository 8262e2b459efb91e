/*
 * Runs a listening TCP socket in a child process and tells the parent its port. The child opens
 * the socket, sends one line of the form "port N" over the channel and then waits; the constructor
 * blocks on that line, so a Listener with a nonzero port is already listening.
 */
#include "manager/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace quorlane::testing {
namespace {

// Returns the listening descriptor, or -1 when a step fails. Port 0 lets the kernel choose one,
// which bound_port then reads back.
int listen_socket(Bind bind, std::uint16_t port) {
  bool v6 = bind == Bind::Mapped6 || bind == Bind::DualStackAny;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The zero turns IPV6_V6ONLY off, which both IPv6 kinds need to take IPv4 connections.
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, bind == Bind::Mapped6 ? "::ffff:127.0.0.1" : "::", &a.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(bind == Bind::Any4 ? INADDR_ANY : INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 8) != 0) return -1;
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
  // The address family tells which structure the kernel filled in; the port is in network byte
  // order in both.
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace

Listener::Listener(ListenerOptions options)
    : child_(ChildProcess::start(
          [options](ChildChannel& channel) {
            int fd = listen_socket(options.bind, options.port);
            if (fd < 0) {
              channel.send("port 0");
              return 1;
            }
            // The forked process inherits the open socket and holds it as long as it lives; the
            // death signal ends it along with its parent.
            if (options.shared && ::fork() == 0) {
              ::prctl(PR_SET_PDEATHSIG, SIGKILL);
              for (;;) ::pause();
            }
            channel.send("port " + std::to_string(bound_port(fd)));
            // Lives until the test ends it (or closes the channel).
            while (channel.receive(std::chrono::hours(1))) {
            }
            return 0;
          },
          options.child)) {
  // No line within ten seconds, or "port 0", leaves port_ at 0. The five skipped characters are
  // "port ".
  if (auto line = child_.receive(std::chrono::seconds(10)); line && line->starts_with("port ")) {
    port_ = static_cast<std::uint16_t>(std::stoul(line->substr(5)));
  }
}

}  // namespace quorlane::testing
