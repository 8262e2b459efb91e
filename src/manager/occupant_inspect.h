#pragma once
// Which process listens on the router's listen address, read from /proc: the kernel's socket
// tables name the listening socket's inode, and the descriptor links of every process name its
// holder. Anything ambiguous is "identity unavailable", never a guess.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "manager/occupant.h"

namespace quorlane::manager::occupant {

// One row of /proc/net/tcp or /proc/net/tcp6 on the port asked for. An IPv4 row's address is
// given in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so both tables read alike.
struct SocketRow {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint8_t state = 0;  // 0x0A is LISTEN
  std::uint64_t inode = 0;
  friend bool operator==(const SocketRow&, const SocketRow&) = default;
};

// The rows of one table whose local port is `port`; nothing for a table that does not read
// (a row without the fields, an address of the wrong length, a field that is not hexadecimal).
std::optional<std::vector<SocketRow>> read_socket_table(std::string_view text, bool ipv6,
                                                        std::uint16_t port);

// The one listener on `listen` ("127.x.y.z:port"). Not found only when no socket on the port
// listens on that address; identity unavailable for anything else that does not name exactly
// one readable process: an unusable address, a socket on the port bound to a wildcard address
// (which takes loopback connections too), several holders, a holder no readable process shows,
// a passed deadline or cancellation.
std::expected<Target, OccupantError> inspect_linux(const CallContext& context,
                                                   std::string_view listen);

}  // namespace quorlane::manager::occupant
