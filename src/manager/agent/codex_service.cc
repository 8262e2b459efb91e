#include "manager/agent/codex_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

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

// `text` as one word of the shell: as it is when it holds nothing the shell reads otherwise, else
// in single quotes, each single quote of its own closed, escaped and opened again.
std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

stdfs::path codex_service_record(const stdfs::path& home) {
  return home / "app-server-daemon" / "daemon.pid";
}

std::string codex_service_command(const std::string& home, const std::string& default_home,
                                  fs::Os& os) {
  constexpr std::string_view kStop = "codex app-server daemon stop";
  if (!default_home.empty() && same_file_path(home, default_home, os)) return std::string(kStop);
  return "CODEX_HOME=" + shell_word(home) + " " + std::string(kStop);
}

CodexServiceSignal signal_codex_service(const std::string& home, std::string command, fs::Os& os,
                                        const contract::process::ProcessSystem& processes) {
  const stdfs::path path = codex_service_record(home);
  CodexServiceSignal out;
  const auto said = [&](CodexService service) {
    out.stop = CodexServiceStop{service, path_text(path), std::move(command)};
    return std::move(out);
  };
  const auto none = [] { return CodexServiceSignal{}; };
  auto bytes = read_record(path, os);
  if (!bytes) return said(CodexService::running);
  if (!*bytes) return none();
  const std::optional<Record> record = decode_record((*bytes)->view());
  if (!record) return said(CodexService::running);

  // A record of an earlier boot names no process of this one.
  auto boot = processes.boot_id();
  if (!boot) return said(CodexService::running);
  if (*boot != record->boot_id) return none();
  // Pinned first, and every fact read through the handle: of the process the signal reaches, once
  // it is found still running after they were read.
  auto handle = processes.open(record->pid);
  if (!handle) return gone(handle.error()) ? none() : said(CodexService::running);
  auto status = (*handle)->status();
  if (!status) return gone(status.error()) ? none() : said(CodexService::running);
  if (status->ended()) return none();
  // Another process has the pid since.
  if (record->start_ticks && *record->start_ticks != status->start_ticks) return none();
  // Another account's process is never this user's service, whatever a record names.
  if (status->effective_uid != ::geteuid()) return said(CodexService::running);
  auto executable = (*handle)->executable();
  if (!executable) {
    return gone(executable.error()) || executable.error() == ENODATA ? none()
                                                                      : said(CodexService::running);
  }
  auto packages = processes.canonical_path(path_text(stdfs::path(home) / "packages"));
  if (!packages || !within(*executable, *packages)) return said(CodexService::running);
  if (auto alive = (*handle)->alive(); !alive || !*alive) {
    return alive ? none() : said(CodexService::running);
  }

  if (auto sent = (*handle)->send_signal(SIGTERM); !sent) {
    return gone(sent.error()) ? none() : said(CodexService::running);
  }
  out.process = std::move(*handle);
  return said(CodexService::stopping);
}

std::vector<CodexServiceStop> await_codex_services(std::vector<CodexServiceSignal> signalled,
                                                   std::chrono::steady_clock::time_point until) {
  std::vector<CodexServiceStop> out;
  for (CodexServiceSignal& stop : signalled) {
    if (stop.stop.service == CodexService::none) continue;
    if (stop.process && ended_by(*stop.process, until)) stop.stop.service = CodexService::stopped;
    out.push_back(std::move(stop.stop));
  }
  return out;
}

}  // namespace quorlane::agent
