/*
 * Answers questions about processes from /proc and signals them through pidfds, with failures
 * returned as errno values. `status` and `executable` open the process's directory once and read
 * relative to that descriptor, so what they read belongs to one process even if its pid is reused
 * in between. The small text helpers cut lines and fields out of what was read, and `status` adds
 * the boot time to turn clock ticks since boot into a time since the epoch.
 */
#include "platform/process_system.h"

#include "common/fs.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace quorlane::platform {
namespace {

// Reads until `read` returns 0 instead of asking for a size first, because /proc files report a
// size of zero. An interrupted read is repeated; another error drops what was read so far.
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

// The whole text must be the number: "42" parses, while "42 kB", " 42", an empty text and a value
// out of range for `T` give nothing.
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
    // A plain prefix match at the start of a line, so callers include the delimiter in the key, as
    // in "btime " or "Uid:". The first matching line wins.
    if (line.starts_with(key)) {
      std::string_view rest = line.substr(key.size());
      std::size_t first = rest.find_first_not_of(" \t");
      // A key without a value gives an empty view, which differs from the nothing returned for a
      // missing key.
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
    // Runs of blanks count as one separator, so there are no empty fields; a line with too few
    // fields gives nothing.
    pos = line.find_first_not_of(" \t\n", pos);
    if (pos == std::string_view::npos) return std::nullopt;
    std::size_t end = line.find_first_of(" \t\n", pos);
    if (end == std::string_view::npos) end = line.size();
    if (i == n) return line.substr(pos, end - pos);
    pos = end;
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
  // With a null siginfo the kernel fills in the same details as for `kill`.
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0u));
}

class PidFdHandle final : public ProcessHandle {
 public:
  // Takes over `fd`. A pidfd stands for the process and not for its number, so a signal sent after
  // the process has ended fails instead of reaching a later process with the same pid.
  explicit PidFdHandle(int fd) : fd_(fd) {}
  std::expected<void, int> send_signal(int signo) override {
    if (pidfd_send_signal(fd_.get(), signo) != 0) return std::unexpected(errno);
    return {};
  }

 private:
  fs::Fd fd_;
};

class ProcFs final : public ProcessSystem {
 public:
  std::expected<ProcessStatus, int> status(pid_t pid) const override {
    auto dir = open_process_dir(pid);
    if (!dir) return std::unexpected(dir.error());
    fs::Fd guard(*dir);

    auto status_text = read_file_at(*dir, "status");
    if (!status_text) return std::unexpected(status_text.error());
    // /proc also answers for the pid of every thread; only a thread group's leader is a process.
    auto tgid = line_value(*status_text, "Tgid:");
    // For thread 4243 of process 4242 the line reads 4242, so the call fails with ESRCH. A value
    // that does not parse compares unequal too and ends the same way.
    if (!tgid || parse_number<pid_t>(*tgid) != pid) return std::unexpected(ESRCH);
    auto uid_line = line_value(*status_text, "Uid:");
    if (!uid_line) return std::unexpected(ENODATA);
    // Real, effective, saved and file-system user ids, in that order.
    auto euid_text = field(*uid_line, 1);
    auto euid = euid_text ? parse_number<std::uint32_t>(*euid_text) : std::nullopt;
    if (!euid) return std::unexpected(ENODATA);

    auto stat_text = read_file_at(*dir, "stat");
    if (!stat_text) return std::unexpected(stat_text.error());
    // The command name in parentheses may hold blanks and parentheses itself, so the fields are
    // counted from the last ')': the state is field 3 of the line and the start time field 22.
    std::size_t paren = stat_text->rfind(')');
    if (paren == std::string::npos) return std::unexpected(ENODATA);
    // What follows starts at field 3, so field k of the line has index k - 3 here: the state is 0,
    // the flags are 6 and the start time is 19.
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
    // The start time is counted in clock ticks since boot, and this is the number of ticks per
    // second.
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::unexpected(ENODATA);
    auto per_second = static_cast<std::uint64_t>(hz);
    // Compared by subtraction, because adding the two first could already overflow the signed
    // result.
    if (*ticks / per_second > static_cast<std::uint64_t>(INT64_MAX - *booted)) {
      return std::unexpected(ERANGE);
    }
    ProcessStatus out;
    out.effective_uid = *euid;
    out.state = state->front();
    out.exiting = (*flags & kPfExiting) != 0;
    out.start_seconds = *booted + static_cast<std::int64_t>(*ticks / per_second);
    // With 100 ticks per second, 12345 ticks are 123 whole seconds and 45 ticks left over, giving
    // 450000 microseconds. Multiplying before dividing keeps the fraction.
    out.start_microseconds = static_cast<std::uint32_t>(*ticks % per_second * 1'000'000 / per_second);
    return out;
  }

  std::expected<std::string, int> executable(pid_t pid) const override {
    auto dir = open_process_dir(pid);
    if (!dir) return std::unexpected(dir.error());
    fs::Fd guard(*dir);
    std::vector<char> buf(256);
    for (;;) {
      ssize_t n = ::readlinkat(*dir, "exe", buf.data(), buf.size());
      if (n < 0) {
        // Saved at once, since `faccessat` below may overwrite `errno`.
        int error = errno;
        // A zombie or a kernel thread has no executable while its directory is still there.
        if (error == ENOENT && ::faccessat(*dir, "stat", F_OK, 0) == 0) return std::unexpected(ENODATA);
        return std::unexpected(error);
      }
      // `readlinkat` neither terminates the text nor reports truncation, so a completely filled
      // buffer may hold a cut path. Only a shorter result is accepted; otherwise the buffer
      // doubles from 256 up to 65536 bytes before the call gives up.
      if (static_cast<std::size_t>(n) < buf.size()) {
        std::string path(buf.data(), static_cast<std::size_t>(n));
        // The file was removed or replaced since the process started it.
        constexpr std::string_view deleted = " (deleted)";
        if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
        return path;
      }
      if (buf.size() >= 1 << 16) return std::unexpected(ENAMETOOLONG);
      buf.resize(buf.size() * 2);
    }
  }

  std::expected<std::unique_ptr<ProcessHandle>, int> open(pid_t pid) const override {
    int fd = pidfd_open(pid);
    if (fd < 0) return std::unexpected(errno);
    return std::make_unique<PidFdHandle>(fd);
  }

  std::expected<std::string, int> current_directory() const override {
    std::vector<char> buf(256);
    for (;;) {
      if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
      // ERANGE is the one error a larger buffer can cure; others are returned at once.
      if (errno != ERANGE || buf.size() >= 1 << 16) return std::unexpected(errno);
      buf.resize(buf.size() * 2);
    }
  }

  std::expected<std::string, int> canonical_path(const std::string& path) const override {
    // Given a null buffer, `realpath` allocates the result with `malloc`, hence the `free` below.
    // It resolves symbolic links and fails when a component of the path does not exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
  }

 private:
  // Returns a bare descriptor that the caller must wrap and close. A pid below 1 gives ESRCH, but
  // a process that does not exist gives the ENOENT of `open`, so callers can meet either error for
  // a missing process.
  static std::expected<int, int> open_process_dir(pid_t pid) {
    if (pid < 1) return std::unexpected(ESRCH);
    std::string path = "/proc/" + std::to_string(pid);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }
};

}  // namespace

const ProcessSystem& process_system() {
  // Built on the first call, with initialization that is thread-safe by the language, and shared
  // by all callers; it holds no state of its own.
  static const ProcFs instance;
  return instance;
}

}  // namespace quorlane::platform
