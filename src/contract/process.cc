#include "contract/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.h"

namespace quorlane::contract::process {
namespace {

ProcessError classify(int error) {
  switch (error) {
    case ESRCH:
    case ENOENT:
      return ProcessError::NotFound;
    case EPERM:
    case EACCES:
      return ProcessError::PermissionDenied;
    default:
      return ProcessError::Unavailable;
  }
}

// --- Start instants ----------------------------------------------------------------------------

// An instant read from RFC 3339: whole seconds since the epoch (rounded down) and the fraction's
// digits without trailing zeros, so that equal instants compare equal at any precision.
struct Instant {
  std::int64_t seconds = 0;
  std::string_view fraction;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// A wall-clock time read from "%a %b %e %H:%M:%S %Y", in no particular time zone.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<std::chrono::sys_days> civil_date(int year, int month, int day) {
  std::chrono::year_month_day date{std::chrono::year{year},
                                   std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

std::int64_t seconds_of(std::chrono::sys_days date, int hour, int minute, int second) {
  return static_cast<std::int64_t>(date.time_since_epoch().count()) * 86400 + hour * 3600 +
         minute * 60 + second;
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  auto date = civil_date(*year, *month, *day);
  if (!date) return std::nullopt;

  std::size_t pos = 19;
  std::string_view fraction;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t end = pos + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == pos + 1) return std::nullopt;
    fraction = text.substr(pos + 1, end - pos - 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    pos = end;
  }

  int offset = 0;
  if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    offset = 0;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':') {
    auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * 60 * (text[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return Instant{seconds_of(*date, *hour, *minute, *second) - offset, fraction};
}

constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<LocalTime> parse_ctime(std::string_view text) {
  // "Wed May  1 10:20:30 2024": the day is padded with a space to two characters.
  if (text.size() != 24 || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':' || text[19] != ' ') {
    return std::nullopt;
  }
  int weekday = -1, month = -1;
  for (int i = 0; i < 7; ++i) {
    if (text.substr(0, 3) == kWeekdays[i]) weekday = i;
  }
  for (int i = 0; i < 12; ++i) {
    if (text.substr(4, 3) == kMonths[i]) month = i + 1;
  }
  auto day = text[8] == ' ' ? digits(text, 9, 1) : digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  auto year = digits(text, 20, 4);
  if (weekday < 0 || month < 0 || !day || !hour || !minute || !second || !year) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  auto date = civil_date(*year, month, *day);
  if (!date || std::chrono::weekday(*date).c_encoding() != static_cast<unsigned>(weekday)) {
    return std::nullopt;
  }
  return LocalTime{*year, month, *day, *hour, *minute, *second};
}

// The one instant (whole seconds) at which the machine's clock showed `local`; nothing when it
// never did (a daylight-saving gap) or did twice (an overlap).
std::optional<std::int64_t> local_to_instant(const LocalTime& local) {
  ::tzset();
  std::int64_t naive = seconds_of(*civil_date(local.year, local.month, local.day), local.hour,
                                  local.minute, local.second);
  // Each offset in force within a day of the wall-clock time is a candidate; the candidates
  // whose instant shows exactly that wall-clock time are its readings.
  std::vector<std::int64_t> found;
  for (std::int64_t probe : {naive - 86400, naive, naive + 86400}) {
    std::time_t at = static_cast<std::time_t>(probe);
    std::tm tm{};
    if (::localtime_r(&at, &tm) == nullptr) continue;
    std::time_t candidate = static_cast<std::time_t>(naive - tm.tm_gmtoff);
    std::tm shown{};
    if (::localtime_r(&candidate, &shown) == nullptr) continue;
    LocalTime back{shown.tm_year + 1900, shown.tm_mon + 1, shown.tm_mday,
                   shown.tm_hour,        shown.tm_min,     shown.tm_sec};
    if (back == local && std::find(found.begin(), found.end(), candidate) == found.end()) {
      found.push_back(candidate);
    }
  }
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

using Start = std::variant<Instant, LocalTime>;

std::optional<Start> parse_start(std::string_view text) {
  if (auto instant = parse_rfc3339(text)) return Start(*instant);
  if (auto local = parse_ctime(text)) return Start(*local);
  return std::nullopt;
}

enum class Comparison : std::uint8_t { Same, Different, Unknown };

// Whether two readable starts are the same, provably different, or cannot be told apart.
Comparison compare(const Start& a, const Start& b) {
  const auto* ia = std::get_if<Instant>(&a);
  const auto* ib = std::get_if<Instant>(&b);
  if (ia && ib) return *ia == *ib ? Comparison::Same : Comparison::Different;
  if (!ia && !ib) {
    return std::get<LocalTime>(a) == std::get<LocalTime>(b) ? Comparison::Same
                                                             : Comparison::Different;
  }
  const Instant& instant = ia ? *ia : *ib;
  auto local = local_to_instant(std::get<LocalTime>(ia ? b : a));
  if (!local) return Comparison::Unknown;
  return *local == instant.seconds ? Comparison::Same : Comparison::Different;
}

std::optional<std::string> format_start(std::int64_t seconds, std::uint32_t microseconds) {
  if (microseconds >= 1'000'000) return std::nullopt;
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  std::int64_t in_day = seconds - days * 86400;
  // RFC 3339 has four-digit years only.
  constexpr std::int64_t first_day = -719528;        // 0000-01-01
  constexpr std::int64_t last_day = 2932896;         // 9999-12-31
  if (days < first_day || days > last_day) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}000Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     in_day / 3600, in_day / 60 % 60, in_day % 60, microseconds);
}

bool complete(const Identity& identity) {
  return identity.pid >= 1 && !identity.started_at.empty() && !identity.executable.empty();
}

}  // namespace

std::string clean_path(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::expected<std::string, ProcessError> normalize_executable(std::string_view path,
                                                              const ProcessSystem& system) {
  std::string_view trimmed = utf8::trim_white_space(path);
  if (trimmed.empty()) return std::unexpected(ProcessError::Unavailable);
  std::string absolute;
  if (trimmed.starts_with('/')) {
    absolute = trimmed;
  } else {
    auto cwd = system.current_directory();
    if (!cwd) return std::unexpected(ProcessError::Unavailable);
    absolute = *cwd + "/" + std::string(trimmed);
  }
  std::string cleaned = clean_path(absolute);
  // Links in the directories above are resolved; the last component is kept as named.
  std::size_t slash = cleaned.rfind('/');
  if (cleaned != "/" && slash != std::string::npos) {
    std::string parent = slash == 0 ? "/" : cleaned.substr(0, slash);
    if (auto canonical = system.canonical_path(parent)) {
      cleaned = clean_path(*canonical + "/" + cleaned.substr(slash + 1));
    }
  }
  return utf8::lossy(cleaned);
}

bool same_start_identity(std::string_view recorded, std::string_view observed) {
  auto seen = parse_rfc3339(observed);
  if (!seen) return false;
  auto start = parse_start(recorded);
  return start && compare(*start, Start(*seen)) == Comparison::Same;
}

bool start_identities_distinct(std::string_view recorded, std::string_view observed) {
  if (recorded.empty() || observed.empty()) return false;
  auto a = parse_start(recorded);
  auto b = parse_start(observed);
  return a && b && compare(*a, *b) == Comparison::Different;
}

std::expected<Identity, ProcessError> inspect(std::int32_t pid, const ProcessSystem& system) {
  if (pid < 1) return std::unexpected(ProcessError::NotFound);
  auto status = system.status(pid);
  if (!status) return std::unexpected(classify(status.error()));
  auto executable = system.executable(pid);
  if (!executable) return std::unexpected(classify(executable.error()));
  if (executable->empty() || !utf8::valid(*executable)) {
    return std::unexpected(ProcessError::Unavailable);
  }
  auto started_at = format_start(status->start_seconds, status->start_microseconds);
  if (!started_at) return std::unexpected(ProcessError::Unavailable);
  auto normalized = normalize_executable(*executable, system);
  if (!normalized) return std::unexpected(ProcessError::Unavailable);
  return Identity{pid, std::move(*started_at), std::move(*normalized)};
}

std::expected<Status, ProcessError> validate(const Identity& identity, std::string_view executable,
                                             const ProcessSystem& system) {
  if (!complete(identity) || executable.empty()) return Status::Changed;
  auto seen = inspect(identity.pid, system);
  if (!seen) {
    if (seen.error() == ProcessError::NotFound) return Status::Gone;
    return std::unexpected(seen.error());
  }
  auto recorded = normalize_executable(identity.executable, system);
  auto given = normalize_executable(executable, system);
  if (!recorded || !given) return Status::Changed;
  bool same = same_start_identity(identity.started_at, seen->started_at) &&
              *recorded == seen->executable && *recorded == *given;
  return same ? Status::Same : Status::Changed;
}

std::expected<void, ProcessError> signal(const Identity& identity, std::string_view executable,
                                         bool force, const ProcessSystem& system) {
  if (!complete(identity) || executable.empty()) {
    return std::unexpected(ProcessError::IdentityChanged);
  }
  // Pin the process first, then check it: whatever is validated is what the signal reaches.
  auto handle = system.open(identity.pid);
  if (!handle) {
    if (handle.error() == ESRCH) return std::unexpected(ProcessError::IdentityChanged);
    return std::unexpected(classify(handle.error()));
  }
  auto status = validate(identity, executable, system);
  if (!status) return std::unexpected(status.error());
  if (*status != Status::Same) return std::unexpected(ProcessError::IdentityChanged);
  if (auto sent = (*handle)->send_signal(force ? SIGKILL : SIGINT); !sent) {
    return std::unexpected(classify(sent.error()));
  }
  return {};
}

std::expected<void, ProcessError> signal_identity(const Identity& identity,
                                                  const ProcessSystem& system) {
  return signal(identity, identity.executable, true, system);
}

std::expected<bool, ProcessError> same_identity(const Identity& recorded, const Identity& observed,
                                                const ProcessSystem& system) {
  if (!complete(recorded) || !complete(observed)) return false;
  auto a = normalize_executable(recorded.executable, system);
  if (!a) return std::unexpected(a.error());
  auto b = normalize_executable(observed.executable, system);
  if (!b) return std::unexpected(b.error());
  return recorded.pid == observed.pid &&
         same_start_identity(recorded.started_at, observed.started_at) && *a == *b;
}

std::expected<std::string, ProcessError> process_uid(std::int32_t pid, const ProcessSystem& system) {
  if (pid < 1) return std::unexpected(ProcessError::NotFound);
  auto status = system.status(pid);
  if (!status) return std::unexpected(classify(status.error()));
  return std::to_string(status->effective_uid);
}

}  // namespace quorlane::contract::process
