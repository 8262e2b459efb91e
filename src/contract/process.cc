/*
 * Decides whether a recorded process is still the one that holds its pid, and signals it only when
 * it is. `inspect` builds an identity from the system's answers, `validate` compares it with the
 * recorded one, and `signal` places that check between opening a handle and sending through it.
 * Start texts become either an instant or a local time without a zone, and a mixed pair is
 * compared by converting the local one through the machine's time zone. A start that cannot be
 * resolved counts neither as the same nor as distinct.
 */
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

#include "common/time.h"
#include "common/utf8.h"

namespace quorlane::contract::process {
namespace {

// A missing process shows up as ENOENT when its /proc folder is opened and as ESRCH from the pid
// system calls, so both mean NotFound.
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

using time::Instant;
using time::civil_date;
using time::digits;
using time::parse_rfc3339;

// A wall-clock time read from "%a %b %e %H:%M:%S %Y", in no particular time zone.
struct LocalTime {
  // The year is the full year and the month counts from 1, unlike the fields of `std::tm`.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// Sunday comes first so that an index equals `c_encoding()` of a `std::chrono::weekday`, which
// counts Sunday as 0.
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
  // With a space in column 8 the day is the single digit in column 9.
  auto day = text[8] == ' ' ? digits(text, 9, 1) : digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  auto year = digits(text, 20, 4);
  if (weekday < 0 || month < 0 || !day || !hour || !minute || !second || !year) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // The weekday has to agree with the date: 1 May 2024 was a Wednesday, so "Thu May  1 10:20:30
  // 2024" is refused.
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
  // The wall-clock reading taken as if it were UTC. The dereference relies on `parse_ctime` having
  // checked the date and the time of day.
  std::int64_t naive =
      *time::civil_seconds(local.year, local.month, local.day, local.hour, local.minute, local.second);
  // Each offset in force within a day of the wall-clock time is a candidate; the candidates
  // whose instant shows exactly that wall-clock time are its readings.
  std::vector<std::int64_t> found;
  for (std::int64_t probe : {naive - 86400, naive, naive + 86400}) {
    std::time_t at = static_cast<std::time_t>(probe);
    std::tm tm{};
    if (::localtime_r(&at, &tm) == nullptr) continue;
    // `tm_gmtoff` is seconds east of UTC, hence the subtraction: 12:00 at +3600 is 11:00 UTC.
    std::time_t candidate = static_cast<std::time_t>(naive - tm.tm_gmtoff);
    std::tm shown{};
    if (::localtime_r(&candidate, &shown) == nullptr) continue;
    LocalTime back{shown.tm_year + 1900, shown.tm_mon + 1, shown.tm_mday,
                   shown.tm_hour,        shown.tm_min,     shown.tm_sec};
    // On an ordinary day the three probes give the same candidate; without the duplicate check it
    // would be counted more than once and rejected below.
    if (back == local && std::find(found.begin(), found.end(), candidate) == found.end()) {
      found.push_back(candidate);
    }
  }
  // Suppose the offset goes from +1h to +2h at 01:00 UTC: 02:30 yields 01:30 and 00:30 UTC, which
  // show 03:30 and 01:30, so none is found. When it goes back at 01:00 UTC, 00:30 and 01:30 UTC
  // both show 02:30, so two are found.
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
  // Two instants are compared with their fractions, two local times field by field without
  // consulting the time zone.
  if (ia && ib) return *ia == *ib ? Comparison::Same : Comparison::Different;
  if (!ia && !ib) {
    return std::get<LocalTime>(a) == std::get<LocalTime>(b) ? Comparison::Same
                                                             : Comparison::Different;
  }
  const Instant& instant = ia ? *ia : *ib;
  auto local = local_to_instant(std::get<LocalTime>(ia ? b : a));
  if (!local) return Comparison::Unknown;
  // The local form has no fraction, so only whole seconds count: 10:20:30.75 matches a local time
  // that resolves to 10:20:30.
  return *local == instant.seconds ? Comparison::Same : Comparison::Different;
}

std::optional<std::string> format_start(std::int64_t seconds, std::uint32_t microseconds) {
  // Keeps the nanoseconds passed on below one second: 999,999 microseconds become 999,999,000.
  if (microseconds >= 1'000'000) return std::nullopt;
  // RFC 3339 has four-digit years only.
  constexpr std::int64_t first = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t last = 253402300799;   // 9999-12-31T23:59:59Z
  if (seconds < first || seconds > last) return std::nullopt;
  return time::format_rfc3339(seconds, microseconds * 1000, 9);
}

// An identity lacking any of the three parts proves nothing; `validate` answers Changed for it,
// `signal` IdentityChanged and `same_identity` false.
bool complete(const Identity& identity) {
  return identity.pid >= 1 && !identity.started_at.empty() && !identity.executable.empty();
}

}  // namespace

// Walks the components and keeps a stack of those that remain: "/a//b/../c/" pushes "a" and "b",
// pops "b" at "..", pushes "c" and gives "/a/c".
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
  // Here ".." goes before any link is resolved, so "/a/link/../b" becomes "/a/b" wherever the link
  // leads.
  std::string cleaned = clean_path(absolute);
  // Links in the directories above are resolved; the last component is kept as named.
  std::size_t slash = cleaned.rfind('/');
  if (cleaned != "/" && slash != std::string::npos) {
    std::string parent = slash == 0 ? "/" : cleaned.substr(0, slash);
    // If /opt/cur links to /opt/v2, "/opt/cur/bin/app" becomes "/opt/v2/bin/app". A parent that
    // cannot be resolved is no error: the lexically cleaned path stands.
    if (auto canonical = system.canonical_path(parent)) {
      // A parent of "/" makes "//app", which the second cleaning reduces to "/app".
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

// Not the negation of `same_start_identity`: for unreadable texts, or a local time without a
// single reading, both return false.
bool start_identities_distinct(std::string_view recorded, std::string_view observed) {
  if (recorded.empty() || observed.empty()) return false;
  auto a = parse_start(recorded);
  auto b = parse_start(observed);
  return a && b && compare(*a, *b) == Comparison::Different;
}

std::expected<Identity, ProcessError> inspect(std::int32_t pid, const ProcessSystem& system) {
  if (pid < 1) return std::unexpected(ProcessError::NotFound);
  auto status = system.status(pid);
  // The status is asked first, so a pid without a process ends here as NotFound.
  if (!status) return std::unexpected(classify(status.error()));
  auto executable = system.executable(pid);
  if (!executable) return std::unexpected(classify(executable.error()));
  // A path that is not UTF-8 is refused before normalising, whose lossy conversion could make
  // different paths look alike.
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
    // A process that has ended but is not yet reaped by its parent has no executable any more:
    // it is gone all the same (and its pid is not reused before it is reaped).
    if (auto status = system.status(identity.pid); status && status->ended()) return Status::Gone;
    return std::unexpected(seen.error());
  }
  // The observed path left `inspect` normalised; the other two get the same treatment, so that
  // spellings through different directory links compare equal.
  auto recorded = normalize_executable(identity.executable, system);
  auto given = normalize_executable(executable, system);
  if (!recorded || !given) return Status::Changed;
  // The start and both paths must agree; a recorded start that cannot be resolved therefore gives
  // Changed, not an error.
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
  // This looks the pid up again, yet the signal goes through the handle: should the pinned process
  // end and its pid be reused in between, the send fails instead of reaching the newcomer.
  auto status = validate(identity, executable, system);
  if (!status) return std::unexpected(status.error());
  if (*status != Status::Same) return std::unexpected(ProcessError::IdentityChanged);
  // A process that ends after the check yields ESRCH here, reported as NotFound and not as
  // IdentityChanged.
  if (auto sent = (*handle)->send_signal(force ? SIGKILL : SIGINT); !sent) {
    return std::unexpected(classify(sent.error()));
  }
  return {};
}

std::expected<void, ProcessError> signal_identity(const Identity& identity,
                                                  const ProcessSystem& system) {
  // Passing the identity's own path makes the recorded and given paths agree, which leaves the
  // start and the observed path to decide.
  return signal(identity, identity.executable, true, system);
}

// The arguments are not interchangeable: the recorded start may be in local-time form, the
// observed one must be RFC 3339.
std::expected<bool, ProcessError> same_identity(const Identity& recorded, const Identity& observed,
                                                const ProcessSystem& system) {
  if (!complete(recorded) || !complete(observed)) return false;
  // Both paths are normalised before the pids are compared, so a path that cannot be normalised is
  // an error even when the pids differ.
  auto a = normalize_executable(recorded.executable, system);
  if (!a) return std::unexpected(a.error());
  auto b = normalize_executable(observed.executable, system);
  if (!b) return std::unexpected(b.error());
  return recorded.pid == observed.pid &&
         same_start_identity(recorded.started_at, observed.started_at) && *a == *b;
}

// Goes by the pid alone, without an identity check, so the answer concerns whichever process holds
// the pid now.
std::expected<std::string, ProcessError> process_uid(std::int32_t pid, const ProcessSystem& system) {
  if (pid < 1) return std::unexpected(ProcessError::NotFound);
  auto status = system.status(pid);
  if (!status) return std::unexpected(classify(status.error()));
  return std::to_string(status->effective_uid);
}

}  // namespace quorlane::contract::process
