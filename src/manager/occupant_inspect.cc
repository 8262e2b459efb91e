#include "manager/occupant_inspect.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/fs.h"

namespace quorlane::manager::occupant {
namespace {

constexpr std::uint8_t kListen = 0x0A;
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

struct ListenAddress {
  std::array<std::uint8_t, 16> mapped{};  // ::ffff:a.b.c.d
  std::uint16_t port = 0;
};

// IPv4 on 127/8 with a port other than 0.
std::optional<ListenAddress> parse_listen(std::string_view listen) {
  std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(listen.substr(0, colon));
  std::string_view port_text = listen.substr(colon + 1);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  ListenAddress out;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.mapped.begin());
  std::memcpy(out.mapped.data() + 12, &v4, 4);
  if (out.mapped[12] != 127) return std::nullopt;
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

template <class T>
std::optional<T> parse_hex(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) return out;
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
}

// The address of a table row: groups of eight hexadecimal digits, each a 32-bit word as the
// kernel holds it in memory, so its bytes in host order are the address's bytes in order.
std::optional<std::array<std::uint8_t, 16>> parse_address(std::string_view text, bool ipv6) {
  std::size_t groups = ipv6 ? 4 : 1;
  if (text.size() != groups * 8) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t offset = 0;
  if (!ipv6) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.begin());
    offset = 12;
  }
  for (std::size_t g = 0; g < groups; ++g) {
    auto word = parse_hex<std::uint32_t>(text.substr(g * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(out.data() + offset + g * 4, &*word, 4);
  }
  return out;
}

// 0.0.0.0, :: and ::ffff:0.0.0.0: a socket bound there also takes connections to 127.0.0.1 (for
// ::, unless IPV6_V6ONLY is set, which the table does not show).
bool wildcard(const std::array<std::uint8_t, 16>& address) {
  std::array<std::uint8_t, 16> mapped_any{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), mapped_any.begin());
  return address == std::array<std::uint8_t, 16>{} || address == mapped_any;
}

std::expected<std::string, int> read_text(const char* path) {
  fs::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct Holder {
  pid_t pid;
  std::uint64_t inode;
};

// Adds an entry for every descriptor of `pid` that links to one of the candidate inodes. A
// process whose descriptors cannot be read (gone meanwhile, another user's) adds nothing.
void scan_descriptors(int proc_fd, pid_t pid, const std::vector<std::uint64_t>& candidates,
                      std::vector<Holder>& holders) {
  std::string fd_dir = fmt::format("{}/fd", pid);
  int dir_fd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  char link[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dir_fd, entry->d_name, link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    std::string_view target(link, static_cast<std::size_t>(n));
    constexpr std::string_view prefix = "socket:[";
    if (!target.starts_with(prefix) || !target.ends_with(']')) continue;
    auto inode = parse_decimal<std::uint64_t>(
        target.substr(prefix.size(), target.size() - prefix.size() - 1));
    if (inode && std::find(candidates.begin(), candidates.end(), *inode) != candidates.end()) {
      holders.push_back({pid, *inode});
    }
  }
  ::closedir(dir);
}

}  // namespace

std::optional<std::vector<SocketRow>> read_socket_table(std::string_view text, bool ipv6,
                                                        std::uint16_t port) {
  std::vector<SocketRow> rows;
  bool header = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (header) {  // "  sl  local_address rem_address   st ..."
      header = false;
      continue;
    }
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    auto f = fields(line);
    if (f.size() < 10) return std::nullopt;
    std::string_view local = f[1];
    std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto address = parse_address(local.substr(0, colon), ipv6);
    auto row_port = parse_hex<std::uint16_t>(local.substr(colon + 1));
    auto state = parse_hex<std::uint8_t>(f[3]);
    auto inode = parse_decimal<std::uint64_t>(f[9]);
    if (!address || !row_port || !state || !inode) return std::nullopt;
    if (*row_port != port) continue;
    rows.push_back({*address, *row_port, *state, *inode});
  }
  return rows;
}

std::expected<Target, OccupantError> inspect_linux(const CallContext& context,
                                                   std::string_view listen) {
  // Identity unavailable, with the step that could not go on.
  auto give_up = [&context](std::string_view step) {
    context.give_up(step);
    return std::unexpected(OccupantError::IdentityUnavailable);
  };
  auto address = parse_listen(listen);
  if (!address) return give_up("listen_address");

  // The listening sockets on the address, from both tables.
  std::vector<std::uint64_t> candidates;
  for (bool ipv6 : {false, true}) {
    auto text = read_text(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!text) {
      if (ipv6 && text.error() == ENOENT) continue;  // IPv6 is disabled
      return give_up("socket_table");
    }
    auto rows = read_socket_table(*text, ipv6, address->port);
    if (!rows) return give_up("socket_table");
    for (const SocketRow& row : *rows) {
      if (wildcard(row.address)) return give_up("wildcard_listener");
      if (row.state != kListen || row.address != address->mapped) continue;
      if (row.inode == 0) return give_up("socket_table");
      candidates.push_back(row.inode);
    }
  }
  if (candidates.empty()) return std::unexpected(OccupantError::NotFound);

  // Who holds them.
  fs::Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return give_up("process_list");
  int listing = ::openat(proc.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return give_up("process_list");
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return give_up("process_list");
  }
  std::vector<Holder> holders;
  bool any_process = false;
  bool stopped = false;
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = parse_decimal<pid_t>(entry->d_name);
    if (!pid || *pid < 1) continue;
    any_process = true;
    if (context.stopped()) {
      stopped = true;
      break;
    }
    scan_descriptors(proc.get(), *pid, candidates, holders);
  }
  ::closedir(dir);
  if (stopped) return give_up("descriptor_scan");
  if (!any_process) return give_up("process_list");

  // A listener that no readable process shows belongs to someone we cannot see (another user,
  // another pid namespace): that is not "nothing listens".
  for (std::uint64_t inode : candidates) {
    auto held = [&](const Holder& h) { return h.inode == inode; };
    if (std::none_of(holders.begin(), holders.end(), held)) return give_up("holder_not_visible");
  }
  // Two descriptors, or two processes sharing one socket after a fork: no one process to name.
  if (holders.size() != 1) return give_up("several_holders");

  const Holder& holder = holders.front();
  auto process = contract::process::inspect(holder.pid);
  if (!process) return give_up("holder_identity");
  auto user = contract::process::process_uid(holder.pid);
  if (!user) return give_up("holder_identity");

  Target target;
  target.identity.listen = std::string(listen);
  target.identity.protocol = "tcp4";
  target.identity.socket = fmt::format("{:x}", holder.inode);
  target.identity.process = std::move(*process);
  target.identity.user = std::move(*user);
  target.listen_addr = std::string(listen);
  target.pid = holder.pid;
  target.verification_mode = VerificationMode::VerifiedIdentity;
  return target;
}

}  // namespace quorlane::manager::occupant
