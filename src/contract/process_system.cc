#include "contract/process_system.h"

#include "common/fs.h"
#include "common/never_destroyed.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace quorlane::contract::process {
namespace {

std::expected<std::string, int> read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, int> read_file_at(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  fs::Fd guard(fd);
  return read_all(fd);
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The value of the line "<key>\t..." (or "<key> ...") of a /proc text, leading blanks skipped.
std::optional<std::string_view> line_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with(key)) {
      std::string_view rest = line.substr(key.size());
      std::size_t first = rest.find_first_not_of(" \t");
      return first == std::string_view::npos ? std::string_view() : rest.substr(first);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// The n-th (0-based) blank-separated field of a line.
std::optional<std::string_view> field(std::string_view line, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0;; ++i) {
    pos = line.find_first_not_of(" \t\n", pos);
    if (pos == std::string_view::npos) return std::nullopt;
    std::size_t end = line.find_first_of(" \t\n", pos);
    if (end == std::string_view::npos) end = line.size();
    if (i == n) return line.substr(pos, end - pos);
    pos = end;
  }
}

// The NUL-terminated strings of a /proc text (cmdline, environ); a last one left without its NUL
// (a process that rewrote its arguments) counts too.
std::vector<std::string> nul_separated(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// The target of a link, read relative to `dirfd`.
std::expected<std::string, int> link_target(int dirfd, const char* name) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    if (buf.size() >= 1 << 16) return std::unexpected(ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

// Seconds since the epoch at which the system booted.
std::expected<std::int64_t, int> boot_time() {
  int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  fs::Fd guard(fd);
  auto text = read_all(fd);
  if (!text) return std::unexpected(text.error());
  auto value = line_value(*text, "btime ");
  if (!value) return std::unexpected(ENODATA);
  auto seconds = parse_number<std::int64_t>(*value);
  if (!seconds) return std::unexpected(ENODATA);
  return *seconds;
}

// glibc 2.36 declares these wrappers without C linkage, so the system calls are made directly.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int pidfd_send_signal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0u));
}

int openat2(int dirfd, const char* path, const open_how& how) {
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// An address of /proc/net/tcp ("0100007F") or tcp6 (32 digits): 32-bit words in the host's
// byte order, each printed as eight hexadecimal digits.
std::optional<std::array<std::uint8_t, 16>> proc_address(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t at = 0;
  if (hex.size() == 8) {
    out[10] = 0xFF;
    out[11] = 0xFF;
    at = 12;
  }
  for (std::size_t i = 0; i < hex.size(); i += 8, at += 4) {
    std::uint32_t word = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 8, word, 16);
    if (ec != std::errc() || end != hex.data() + i + 8) return std::nullopt;
    std::memcpy(out.data() + at, &word, 4);
  }
  return out;
}

// "ADDRESS:PORT" of /proc/net/tcp{,6}.
std::optional<TcpEndpoint> proc_endpoint(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.size() - colon - 1 != 4) return std::nullopt;
  auto address = proc_address(text.substr(0, colon));
  std::uint16_t port = 0;
  std::string_view port_text = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + 4, port, 16);
  if (!address || ec != std::errc() || end != port_text.data() + 4) return std::nullopt;
  return TcpEndpoint{*address, port};
}

// The status of the process whose /proc folder is `dir`, `pid` its id.
std::expected<ProcessStatus, int> status_at(int dir, pid_t pid) {
  auto status_text = read_file_at(dir, "status");
  if (!status_text) return std::unexpected(status_text.error());
  // /proc also answers for the pid of every thread; only a thread group's leader is a process.
  auto tgid = line_value(*status_text, "Tgid:");
  if (!tgid || parse_number<pid_t>(*tgid) != pid) return std::unexpected(ESRCH);
  auto uid_line = line_value(*status_text, "Uid:");
  if (!uid_line) return std::unexpected(ENODATA);
  // Real, effective, saved and file-system user ids, in that order.
  auto euid_text = field(*uid_line, 1);
  auto euid = euid_text ? parse_number<std::uint32_t>(*euid_text) : std::nullopt;
  if (!euid) return std::unexpected(ENODATA);

  auto stat_text = read_file_at(dir, "stat");
  if (!stat_text) return std::unexpected(stat_text.error());
  // The command name in parentheses may hold blanks and parentheses itself, so the fields are
  // counted from the last ')': the state is field 3 of the line and the start time field 22.
  std::size_t paren = stat_text->rfind(')');
  if (paren == std::string::npos) return std::unexpected(ENODATA);
  std::string_view after_name = std::string_view(*stat_text).substr(paren + 1);
  auto state = field(after_name, 0);
  if (!state || state->size() != 1) return std::unexpected(ENODATA);
  // Field 9 holds the kernel's task flags.
  constexpr std::uint64_t kPfExiting = 0x4;
  auto flags_text = field(after_name, 9 - 3);
  auto flags = flags_text ? parse_number<std::uint64_t>(*flags_text) : std::nullopt;
  if (!flags) return std::unexpected(ENODATA);
  auto ticks_text = field(after_name, 22 - 3);
  auto ticks = ticks_text ? parse_number<std::uint64_t>(*ticks_text) : std::nullopt;
  if (!ticks) return std::unexpected(ENODATA);

  auto booted = boot_time();
  if (!booted) return std::unexpected(booted.error());
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::unexpected(ENODATA);
  auto per_second = static_cast<std::uint64_t>(hz);
  if (*ticks / per_second > static_cast<std::uint64_t>(INT64_MAX - *booted)) {
    return std::unexpected(ERANGE);
  }
  ProcessStatus out;
  out.effective_uid = *euid;
  out.state = state->front();
  out.exiting = (*flags & kPfExiting) != 0;
  out.start_ticks = *ticks;
  out.start_seconds = *booted + static_cast<std::int64_t>(*ticks / per_second);
  out.start_microseconds = static_cast<std::uint32_t>(*ticks % per_second * 1'000'000 / per_second);
  return out;
}

// The executable of the process whose /proc folder is `dir`.
std::expected<std::string, int> executable_at(int dir) {
  auto path = link_target(dir, "exe");
  if (!path) {
    // A zombie or a kernel thread has no executable while its directory is still there.
    if (path.error() == ENOENT && ::faccessat(dir, "stat", F_OK, 0) == 0) return std::unexpected(ENODATA);
    return path;
  }
  // The file was removed or replaced since the process started it.
  constexpr std::string_view deleted = " (deleted)";
  if (path->ends_with(deleted)) path->resize(path->size() - deleted.size());
  return path;
}

// The file `path` names as the process whose /proc folder is `dir` opens it.
std::expected<FileIdentity, int> file_identity_at(int dir, const std::string& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  const bool absolute = path.front() == '/';
  const int from = ::openat(dir, absolute ? "root" : "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (from < 0) return std::unexpected(errno);
  fs::Fd start(from);
  // Within the process's root, as the process itself resolves the path: a link to "/x" leads
  // to its root's "/x". A kernel before openat2 (5.6) follows the path from the root folder
  // as it is, its absolute links from this process's root.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = absolute ? RESOLVE_IN_ROOT : 0;
  int fd = openat2(from, path.c_str(), how);
  if (fd < 0 && errno == ENOSYS) {
    const std::size_t skip = path.find_first_not_of('/');
    fd = ::openat(from, skip == std::string::npos ? "." : path.c_str() + skip, O_PATH | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(errno);
  fs::Fd file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The NUL-separated strings of the file `name` of the /proc folder `dir`.
std::expected<std::vector<std::string>, int> strings_at(int dir, const char* name) {
  auto text = read_file_at(dir, name);
  if (!text) return std::unexpected(text.error());
  return nul_separated(*text);
}

class PidFdHandle final : public ProcessHandle {
 public:
  PidFdHandle(int fd, pid_t pid, int dir) : fd_(fd), pid_(pid), dir_(dir) {}
  std::expected<void, int> send_signal(int signo) override {
    if (pidfd_send_signal(fd_.get(), signo) != 0) return std::unexpected(errno);
    return {};
  }
  std::expected<bool, int> wait_for_exit(std::chrono::milliseconds timeout) override {
    // A pidfd turns readable when its process ends.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  std::expected<ProcessStatus, int> status() const override { return status_at(dir_.get(), pid_); }
  std::expected<std::string, int> executable() const override { return executable_at(dir_.get()); }
  std::expected<std::vector<std::string>, int> command_line() const override {
    return strings_at(dir_.get(), "cmdline");
  }
  std::expected<std::vector<std::string>, int> environment() const override {
    return strings_at(dir_.get(), "environ");
  }
  std::expected<FileIdentity, int> file_identity(const std::string& path) const override {
    return file_identity_at(dir_.get(), path);
  }
  std::expected<bool, int> alive() const override {
    // A pidfd turns readable once its process has ended.
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, 0);
      if (n >= 0) return n == 0;
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

 private:
  fs::Fd fd_;
  pid_t pid_;
  // The process's folder of /proc, opened after the pidfd.
  fs::Fd dir_;
};

class ProcFs final : public ProcessSystem {
 public:
  std::expected<ProcessStatus, int> status(pid_t pid) const override {
    auto dir = open_process_dir(pid);
    if (!dir) return std::unexpected(dir.error());
    fs::Fd guard(*dir);

    return status_at(*dir, pid);
  }

  std::expected<std::string, int> executable(pid_t pid) const override {
    auto dir = open_process_dir(pid);
    if (!dir) return std::unexpected(dir.error());
    fs::Fd guard(*dir);
    return executable_at(*dir);
  }

  std::expected<std::unique_ptr<ProcessHandle>, int> open(pid_t pid) const override {
    int fd = pidfd_open(pid);
    if (fd < 0) return std::unexpected(errno);
    fs::Fd pinned(fd);
    // After the pidfd: while the pinned process runs, its pid leads to no other process's folder.
    const std::string path = "/proc/" + std::to_string(pid);
    const int dir = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(errno);
    return std::make_unique<PidFdHandle>(pinned.release(), pid, dir);
  }

  std::expected<std::string, int> boot_id() const override {
    int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    fs::Fd guard(fd);
    auto text = read_all(fd);
    if (!text) return std::unexpected(text.error());
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (text->empty()) return std::unexpected(ENODATA);
    return std::move(*text);
  }

  std::expected<std::string, int> current_directory() const override {
    std::vector<char> buf(256);
    for (;;) {
      if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
      if (errno != ERANGE || buf.size() >= 1 << 16) return std::unexpected(errno);
      buf.resize(buf.size() * 2);
    }
  }

  std::expected<std::string, int> canonical_path(const std::string& path) const override {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
  }

  std::expected<std::uint64_t, int> tcp_socket_inode(const TcpEndpoint& local,
                                                     const TcpEndpoint& remote) const override {
    int last_error = ENOENT;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      int fd = ::open(table, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        last_error = errno;
        continue;
      }
      fs::Fd guard(fd);
      auto text = read_all(fd);
      if (!text) return std::unexpected(text.error());
      std::string_view rest = *text;
      rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the column titles
      while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        auto own = field(line, 1);
        auto peer = field(line, 2);
        auto inode_text = field(line, 9);
        if (!own || !peer || !inode_text) continue;
        auto own_end = proc_endpoint(*own);
        auto peer_end = proc_endpoint(*peer);
        auto inode = parse_number<std::uint64_t>(*inode_text);
        if (!own_end || !peer_end || !inode || *inode == 0) continue;
        if (*own_end == local && *peer_end == remote) return *inode;
      }
    }
    return std::unexpected(last_error);
  }

  std::expected<bool, int> holds_socket(pid_t pid, std::uint64_t inode) const override {
    auto dir = open_process_dir(pid);
    if (!dir) return std::unexpected(dir.error());
    int fds = ::openat(*dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int saved = errno;
    ::close(*dir);
    if (fds < 0) return std::unexpected(saved);
    DIR* listing = ::fdopendir(fds);
    if (listing == nullptr) {
      saved = errno;
      ::close(fds);
      return std::unexpected(saved);
    }
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    char target[64];
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
        found = true;
        break;
      }
      errno = 0;
    }
    saved = errno;
    ::closedir(listing);
    if (!found && saved != 0) return std::unexpected(saved);
    return found;
  }

  std::expected<std::vector<pid_t>, int> pids() const override {
    DIR* listing = ::opendir("/proc");
    if (listing == nullptr) return std::unexpected(errno);
    std::vector<pid_t> out;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      if (auto pid = parse_number<pid_t>(entry->d_name); pid && *pid > 0) out.push_back(*pid);
      errno = 0;
    }
    const int saved = errno;
    ::closedir(listing);
    if (saved != 0) return std::unexpected(saved);
    return out;
  }

  std::expected<std::vector<std::string>, int> command_line(pid_t pid) const override {
    return strings_of(pid, "cmdline");
  }

  std::expected<std::vector<std::string>, int> environment(pid_t pid) const override {
    return strings_of(pid, "environ");
  }

  std::expected<std::string, int> working_directory(pid_t pid) const override {
    auto dir = open_process_dir(pid);
    if (!dir) return std::unexpected(dir.error());
    fs::Fd guard(*dir);
    return link_target(*dir, "cwd");
  }

  std::expected<FileIdentity, int> file_identity(pid_t pid, const std::string& path) const override {
    if (path.empty()) return std::unexpected(ENOENT);
    auto dir = open_process_dir(pid);
    if (!dir) return std::unexpected(dir.error());
    fs::Fd guard(*dir);
    return file_identity_at(*dir, path);
  }

  std::expected<std::uint64_t, int> ticks_now() const override {
    // The kernel counts a process's start on the boot clock, which goes on while the system is
    // suspended (the monotonic clock stops then, and would put an earlier start after now).
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::unexpected(errno);
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::unexpected(ENODATA);
    const auto per_second = static_cast<std::uint64_t>(hz);
    return static_cast<std::uint64_t>(now.tv_sec) * per_second +
           static_cast<std::uint64_t>(now.tv_nsec) * per_second / 1'000'000'000u;
  }

 private:
  static std::expected<int, int> open_process_dir(pid_t pid) {
    if (pid < 1) return std::unexpected(ESRCH);
    std::string path = "/proc/" + std::to_string(pid);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }

  static std::expected<std::vector<std::string>, int> strings_of(pid_t pid, const char* name) {
    auto dir = open_process_dir(pid);
    if (!dir) return std::unexpected(dir.error());
    fs::Fd guard(*dir);
    return strings_at(*dir, name);
  }
};

}  // namespace

const ProcessSystem& process_system() {
  // Never destroyed: a manager session's detached thread may still inspect processes while the
  // process exits.
  static const ProcFs& instance = never_destroyed<ProcFs>();
  return instance;
}

}  // namespace quorlane::contract::process
