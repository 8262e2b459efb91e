#include "manager/occupant_inspect.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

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

// A buffer for one directory's entries as the kernel hands them out: 64 KiB, aligned for them.
using EntryBuffer = std::vector<std::uint64_t>;
EntryBuffer entry_buffer() { return EntryBuffer(65536 / sizeof(std::uint64_t)); }

// Calls `each` with the name of every entry of the open directory `dir` but "." and "..", read
// with getdents64 into `buffer`, until it returns false: no stream to allocate and no second
// descriptor, which counts when it runs once per process on the system. False when the
// directory could not be read.
template <class Each>
bool each_name(int dir, EntryBuffer& buffer, Each&& each) {
  char* bytes = reinterpret_cast<char*>(buffer.data());
  const std::size_t size = buffer.size() * sizeof(std::uint64_t);
  for (;;) {
    ssize_t n = ::getdents64(dir, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(bytes + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!each(name)) return true;
    }
  }
}

// Adds an entry for every descriptor of `pid` that links to one of the candidate inodes. A
// process whose descriptors cannot be read (gone meanwhile, another user's) adds nothing, at
// the cost of one failed open or link read. All of a holder's descriptors are read: one
// process holding the socket twice is as ambiguous as two.
void scan_descriptors(int proc_fd, pid_t pid, const std::vector<std::uint64_t>& candidates,
                      EntryBuffer& buffer, std::vector<Holder>& holders) {
  char fd_dir[32];
  auto [end, ec] = std::to_chars(fd_dir, fd_dir + sizeof fd_dir - sizeof "/fd", pid);
  if (ec != std::errc()) return;
  std::memcpy(end, "/fd", sizeof "/fd");
  fs::Fd dir(::openat(proc_fd, fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  constexpr std::string_view prefix = "socket:[";
  char link[64];
  each_name(dir.get(), buffer, [&](const char* name) {
    ssize_t n = ::readlinkat(dir.get(), name, link, sizeof link);
    // Refused once is refused for every descriptor of the process: it may not be inspected.
    if (n < 0 && (errno == EACCES || errno == EPERM)) return false;
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return true;
    std::string_view target(link, static_cast<std::size_t>(n));
    if (!target.starts_with(prefix) || !target.ends_with(']')) return true;
    auto inode = parse_decimal<std::uint64_t>(
        target.substr(prefix.size(), target.size() - prefix.size() - 1));
    if (inode && std::find(candidates.begin(), candidates.end(), *inode) != candidates.end()) {
      holders.push_back({pid, *inode});
    }
    return true;
  });
}

// The holders among the descriptors of `pids`. Reading a descriptor's link is a system call of
// its own, and a machine with browsers and compilers open holds hundreds of thousands of
// descriptors: on one thread of a busy machine that outlasts the call. So a scan that is still
// running after 20 ms calls in up to three more threads, and each thread takes the next pid in
// turn. (A quick scan stays on one thread: starting threads would cost it more than it saves.)
class ProcessScan {
 public:
  ProcessScan(int proc_fd, const std::vector<pid_t>& pids,
              const std::vector<std::uint64_t>& candidates, const CallContext& context)
      : proc_fd_(proc_fd), pids_(pids), candidates_(candidates), context_(context) {}

  // Nothing when the context stops first.
  std::optional<std::vector<Holder>> run() {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    found_.resize(std::min(kMostThreads, cores));
    alone_until_ = std::chrono::steady_clock::now() + kAlone;
    work(0);
    for (std::thread& helper : helpers_) helper.join();
    if (stopped_) return std::nullopt;
    std::vector<Holder> holders;
    for (const auto& part : found_) holders.insert(holders.end(), part.begin(), part.end());
    return holders;
  }

 private:
  static constexpr unsigned kMostThreads = 4;
  static constexpr std::chrono::milliseconds kAlone{20};

  // Scans the next pids into part `slot` until none is left or the context stops.
  void work(std::size_t slot) {
    EntryBuffer buffer = entry_buffer();
    for (std::size_t i = next_++; i < pids_.size() && !stopped_; i = next_++) {
      if (context_.stopped()) {
        stopped_ = true;
        return;
      }
      if (slot == 0 && helpers_.empty() && found_.size() > 1 &&
          std::chrono::steady_clock::now() >= alone_until_) {
        call_helpers();
      }
      scan_descriptors(proc_fd_, pids_[i], candidates_, buffer, found_[slot]);
    }
  }

  void call_helpers() {
    for (std::size_t slot = 1; slot < found_.size(); ++slot) {
      try {
        helpers_.emplace_back(&ProcessScan::work, this, slot);
      } catch (const std::system_error&) {
        return;  // no thread to be had: the ones started share the work
      }
    }
  }

  const int proc_fd_;
  const std::vector<pid_t>& pids_;
  const std::vector<std::uint64_t>& candidates_;
  const CallContext& context_;
  std::chrono::steady_clock::time_point alone_until_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::vector<std::vector<Holder>> found_;  // one part per thread
  std::vector<std::thread> helpers_;
};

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

  // Who holds them: every process whose descriptors may be read.
  fs::Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return give_up("process_list");
  std::vector<pid_t> pids;
  EntryBuffer listing = entry_buffer();
  bool listed = each_name(proc.get(), listing, [&](const char* name) {
    if (name[0] < '1' || name[0] > '9') return true;  // not a process
    if (auto pid = parse_decimal<pid_t>(name)) pids.push_back(*pid);
    return true;
  });
  if (!listed || pids.empty()) return give_up("process_list");
  auto scanned = ProcessScan(proc.get(), pids, candidates, context).run();
  if (!scanned) return give_up("descriptor_scan");
  const std::vector<Holder>& holders = *scanned;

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
