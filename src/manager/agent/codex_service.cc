#include "manager/agent/codex_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>

#include "manager/agent/paths.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;

// Codex writes a few hundred bytes.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// What the record names.
struct Record {
  pid_t pid = 0;
  std::string boot_id;
  std::optional<std::uint64_t> start_ticks;
};

// The record's file: nothing when there is none; an error when it cannot be read as the effective
// user's own regular file.
std::expected<std::optional<secret::Bytes>, int> read_record(const stdfs::path& path, fs::Os& os) {
  // Non-blocking, so that a pipe in the record's place fails instead of waiting for a writer.
  fs::Fd fd(os.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(EPERM);
  auto bytes = fs::read_all(fd.get(), kMaxRecordBytes, static_cast<std::size_t>(st.st_size), path, os);
  if (!bytes) return std::unexpected(bytes.error().fault == fs::Fault::TooLarge ? EFBIG : bytes.error().code);
  return std::optional<secret::Bytes>(std::move(*bytes));
}

// The pid and the process identity; nothing when the record does not tell them.
std::optional<Record> decode_record(std::string_view bytes) {
  const auto object = decode_object(bytes);
  if (!object) return std::nullopt;
  const json::Value* pid = object->find("pid");
  const json::Value* identity = object->find("processIdentity");
  const json::Value* boot = identity ? identity->find("bootId") : nullptr;
  const std::optional<std::int64_t> number = pid ? pid->to_i64() : std::nullopt;
  if (!number || *number < 1 || *number > std::numeric_limits<pid_t>::max() || !boot ||
      !boot->is_string() || boot->as_string().empty()) {
    return std::nullopt;
  }
  Record record{static_cast<pid_t>(*number), boot->as_string(), std::nullopt};
  if (const json::Value* ticks = identity->find("startTicks")) {
    record.start_ticks = ticks->to_u64();
    if (!record.start_ticks) return std::nullopt;
  }
  return record;
}

bool gone(int error) { return error == ESRCH || error == ENOENT; }

}  // namespace

stdfs::path codex_service_record(const stdfs::path& home) {
  return home / "app-server-daemon" / "daemon.pid";
}

CodexServiceStop stop_codex_service(const stdfs::path& home, fs::Os& os,
                                    const contract::process::ProcessSystem& processes,
                                    std::chrono::milliseconds wait) {
  const stdfs::path path = codex_service_record(home);
  const CodexServiceStop none{};
  const CodexServiceStop running{CodexService::running, path_text(path)};
  auto bytes = read_record(path, os);
  if (!bytes) return running;
  if (!*bytes) return none;
  const std::optional<Record> record = decode_record((*bytes)->view());
  if (!record) return running;

  // A record of an earlier boot names no process of this one.
  auto boot = processes.boot_id();
  if (!boot) return running;
  if (*boot != record->boot_id) return none;
  // Pinned first: every check below is of the process the signal reaches, or the signal fails.
  auto handle = processes.open(record->pid);
  if (!handle) return gone(handle.error()) ? none : running;
  auto status = processes.status(record->pid);
  if (!status) return gone(status.error()) ? none : running;
  if (status->ended()) return none;
  // Another process has the pid since.
  if (record->start_ticks && *record->start_ticks != status->start_ticks) return none;
  auto executable = processes.executable(record->pid);
  if (!executable) return gone(executable.error()) || executable.error() == ENODATA ? none : running;
  auto packages = processes.canonical_path(path_text(home / "packages"));
  if (!packages || !within(*executable, *packages)) return running;

  if (auto sent = (*handle)->send_signal(SIGTERM); !sent) {
    return gone(sent.error()) ? none : running;
  }
  auto ended = (*handle)->wait_for_exit(wait);
  return ended && *ended ? CodexServiceStop{CodexService::stopped, path_text(path)} : running;
}

}  // namespace quorlane::agent
