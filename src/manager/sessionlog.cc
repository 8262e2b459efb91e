/*
 * Creates the log file of a router start, records it as the newest, and appends access lines to
 * the file currently chosen. Creating and recording both derive the directory from the router's
 * log path through `session_log_parts`, so they agree on where session logs live. The path in
 * `AccessLogTarget` is the only state shared between threads. The logger asks for it at each
 * event, so setting a new path redirects the lines without rebuilding the logger.
 */
#include "manager/sessionlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/time.h"
#include "common/utf8.h"

namespace quorlane::manager::sessionlog {
namespace stdfs = std::filesystem;
namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDirectory = 0700;

std::error_code last_error() { return {errno, std::generic_category()}; }

std::string format_local(const std::tm& when, const char* pattern) {
  char buf[64];
  // `strftime` returns 0 when the text doesn't fit, which would give an empty string; the patterns
  // used here need 10 and 8 characters.
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &when);
  return std::string(buf, n);
}

// Creates `path` exclusively (0600); false when it exists already.
std::expected<bool, std::error_code> create_new(const stdfs::path& path) {
  // `O_EXCL` makes the existence test and the creation one step, so two starts in the same second
  // can't both get the same file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  kPrivateFile);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(last_error());
  }
  ::close(fd);
  return true;
}

// Joins several lambdas into one callable, so that `std::visit` picks by the type of the record. A
// record type that none of them accepts is a compile error.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

Parts session_log_parts(const stdfs::path& log_path) {
  std::string stem = log_path.stem().string();
  // A path without a usable file name, such as "/", falls back to "quorlane", giving the directory
  // "quorlane-logs". Otherwise "/var/log/router.txt" gives "/var/log/router-logs" and ".txt".
  if (stem.empty() || stem == "." || !utf8::valid(stem)) stem = "quorlane";
  std::string extension = log_path.extension().string();  // with its dot
  // A size of 1 is a lone dot, as in "router.", which counts as no extension.
  if (extension.size() <= 1 || !utf8::valid(extension)) extension = ".log";
  return {log_path.parent_path() / (stem + "-logs"), std::move(extension)};
}

std::expected<stdfs::path, std::error_code> prepare_session_log(const stdfs::path& log_path,
                                                                const std::tm& start) {
  Parts parts = session_log_parts(log_path);
  stdfs::path day = parts.directory / format_local(start, "%Y-%m-%d");
  std::error_code ec;
  stdfs::create_directories(day, ec);
  if (ec) return std::unexpected(ec);
  // Creating directories leaves the mode to the umask and doesn't touch a directory that exists,
  // so the mode is set on each start.
  if (::chmod(day.c_str(), kPrivateDirectory) != 0) return std::unexpected(last_error());
  std::string time = format_local(start, "%H-%M-%S");
  // The loop has no upper limit: it ends with the first free name, or with an error other than the
  // name being taken.
  for (unsigned n = 1;; ++n) {
    stdfs::path candidate =
        day / (n == 1 ? time + parts.extension : fmt::format("{}-{}{}", time, n, parts.extension));
    auto created = create_new(candidate);
    if (!created) return std::unexpected(created.error());
    if (*created) return candidate;
  }
}

std::expected<void, PointerError> record_latest_session(const stdfs::path& log_path,
                                                        const stdfs::path& session_log) {
  stdfs::path directory = session_log_parts(log_path).directory;
  // Prefix removal by components.
  auto dir_it = directory.begin();
  auto log_it = session_log.begin();
  // Comparing whole components keeps "quorlane-logs2" from passing as being inside
  // "quorlane-logs", which a text prefix would allow. The comparison is of the paths as written;
  // no links are resolved.
  for (; dir_it != directory.end(); ++dir_it, ++log_it) {
    if (log_it == session_log.end() || *dir_it != *log_it) {
      return std::unexpected(PointerError{std::make_error_code(std::errc::invalid_argument),
                                          "session log outside log dir"});
    }
  }
  std::vector<std::string> rest;
  for (; log_it != session_log.end(); ++log_it) rest.push_back(utf8::lossy(log_it->string()));
  // What is left must be just the day and the file: "2026-12-10/12-21-16.log" passes, while a file
  // directly in the log directory leaves one component and is refused.
  if (rest.size() != 2) {
    return std::unexpected(PointerError{std::make_error_code(std::errc::invalid_argument),
                                        "session log must be <date>/<file>"});
  }
  std::string text = rest[0] + "/" + rest[1];
  stdfs::path pointer = directory / ".latest-session";
  fs::Fd fd(::open(pointer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                   kPrivateFile));
  if (!fd) return std::unexpected(PointerError{last_error(), "open"});
  ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return std::unexpected(PointerError{last_error(), "write"});
  // A short write sets no `errno`, so it gets an error code of its own.
  if (static_cast<std::size_t>(n) != text.size()) {
    return std::unexpected(PointerError{std::make_error_code(std::errc::io_error), "write"});
  }
  return {};
}

void AccessLogTarget::set(stdfs::path path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

// Returns a copy, so the caller can open the file after the lock is released, while another thread
// sets a new path.
std::optional<stdfs::path> AccessLogTarget::get() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::string access_line(const router::ProxyLog& event, std::chrono::system_clock::time_point now) {
  // Three fractional digits give the milliseconds; the record types share this one time text.
  std::string time = time::format_rfc3339(now, 3);
  return std::visit(
      Overload{
          [&](const router::ProxyLog::Access& a) {
            return fmt::format(
                "time={} level=INFO msg=access method={} path={} status={} bytes={} "
                "latency={}ms\n",
                time, a.method, a.path, a.status, a.bytes, a.latency_ms);
          },
          [&](const router::ProxyLog::Failed& f) {
            return fmt::format(
                "time={} level=ERROR msg=\"proxy request failed\" method={} path={} status={} "
                "reason={}\n",
                time, f.method, f.path, f.status, f.reason);
          },
          [&](const router::ProxyLog::StreamFailed&) {
            return fmt::format("time={} level=ERROR msg=\"proxy stream failed\"\n", time);
          },
      },
      event.record);
}

router::AccessLog desktop_access_logger(std::shared_ptr<AccessLogTarget> target) {
  // The function shares ownership of the target, so the target lives as long as a copy of the
  // logger does.
  return std::make_shared<const std::function<void(router::ProxyLog)>>(
      [target = std::move(target)](router::ProxyLog event) {
        auto path = target->get();
        if (!path) return;
        std::string line = access_line(event, std::chrono::system_clock::now());
        // The file is opened for each line, so one that was removed is created again at the next
        // event. `O_NOFOLLOW` makes the open fail when the last component is a symbolic link, and
        // that line is dropped.
        int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        kPrivateFile);
        if (fd < 0) return;
        // One write, so that lines of concurrent writers never interleave.
        [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
      });
}

}  // namespace quorlane::manager::sessionlog
