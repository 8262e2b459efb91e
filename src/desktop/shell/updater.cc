/*
 * Runs the two update commands and the version, record and router rules they rest on. A check
 * builds the plugin, reads the feed and reports a newer stable release. An install takes the
 * lifecycle gate, reads the feed again, downloads and verifies the package, clears the desktop's
 * router out of the way, replaces the executable, releases the gate and then quits or restarts.
 * Failures go through command_error_detail or the router preflight, which pair an UPDATE_ code
 * with its log record. The running application is reached through InstallHost.
 */
#include "desktop/shell/updater.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include "common/time.h"
#include "desktop/state/app_log.h"

namespace quorlane::desktop::updater {

namespace {

constexpr std::string_view kComponent = "updater";

struct Failure {
  std::string_view code;
  std::string_view message;
  std::string_view stage;
  std::string_view event;
  std::string_view outcome;
};

// Row 1, UPDATE_CHECK_FAILED, is also the fallback that command_error_detail takes by index, so a
// row inserted before it changes what an unknown code reports. UPDATE_CHANGED has the event
// update.check_finished because it arises in the recheck, before the download starts.
constexpr std::array kFailures = {
    Failure{"UPDATE_NOT_CONFIGURED", "online updates are unavailable in this build", "configure",
            "update.check_finished", "failure"},
    Failure{"UPDATE_CHECK_FAILED", "cannot check for updates", "check", "update.check_finished",
            "failure"},
    Failure{"UPDATE_NOT_AVAILABLE", "the update is no longer available", "recheck",
            "update.check_finished", "failure"},
    Failure{"UPDATE_CHANGED", "the available update changed; check again", "recheck",
            "update.check_finished", "failure"},
    Failure{"UPDATE_BUSY", "another lifecycle operation is in progress", "lifecycle",
            "update.install_failed", "denied"},
    Failure{"UPDATE_DOWNLOAD_FAILED", "cannot download the update", "download",
            "update.download_finished", "failure"},
    Failure{"UPDATE_SIGNATURE_FAILED", "cannot verify the update", "verify", "update.verify_failed",
            "failure"},
    Failure{"UPDATE_BLOCKED_ROUTER_STATE",
            "correlated router state could not be verified before the update", "preflight",
            "update.preflight", "failure"},
    Failure{"UPDATE_BLOCKED_LEGACY_ROUTER",
            "a correlated legacy router could not be stopped before the update", "preflight",
            "update.preflight", "failure"},
    Failure{"UPDATE_INSTALL_FAILED", "cannot install the update", "install",
            "update.install_failed", "failure"},
    Failure{"UPDATE_RESTART_BLOCKED", "restart is blocked after the update was applied", "restart",
            "update.restart_blocked", "failure"},
};

void note(std::string_view event, std::string_view stage, bool flush,
          std::vector<app_log::DetailPair> detail = {}) {
  app_log::record({.level = "info",
                   .event = event,
                   .component = kComponent,
                   .outcome = "success",
                   .stage = stage,
                   .detail = std::move(detail),
                   .flush = flush});
}

// True for empty text as well, which is why version_number and valid_identifiers test for that
// first.
bool numeric(std::string_view id) {
  return id.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros
// when `numbers_strict`.
bool valid_identifiers(std::string_view text, bool numbers_strict) {
  if (text.empty()) return false;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-';
      if (!ok) return false;
    }
    // "rc.01" is refused as a pre-release but accepted as build metadata. A lone "0" passes by its
    // size, and "0a" passes because it is not numeric.
    if (numbers_strict && numeric(id) && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> version_number(std::string_view text) {
  // Nineteen digits are the limit because 9999999999999999999 still fits in 64 unsigned bits while
  // twenty digits may not. Longer numbers are refused, so the loop below cannot overflow.
  if (text.empty() || !numeric(text) || (text.size() > 1 && text.front() == '0') ||
      text.size() > 19) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = numeric(a), bn = numeric(b);
  if (an && bn) {
    // Without leading zeros the longer number is the larger, and equal lengths compare as text: 9
    // < 10 and 10 < 12. No conversion is needed, so identifiers too long for 64 bits compare as
    // well.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a <=> b;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // Comparing the emptiness flags puts the empty side above, as true ranks over false: 1.2.0 comes
  // after 1.2.0-rc. For build metadata the order is the reverse, so compare deals with empty
  // builds before it calls this.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // none ranks above any
  while (true) {
    const std::size_t da = a.find('.'), db = b.find('.');
    if (auto c = compare_identifier(a.substr(0, da), b.substr(0, db)); c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      // The shared identifiers are equal, so the list with more left is the greater: "alpha"
      // against "alpha.1" gives false <=> true, which is less.
      return (da != std::string_view::npos) <=> (db != std::string_view::npos);
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

// --- Records ---------------------------------------------------------------------------------

json::Value UpdateInfo::to_json() const {
  // In these records an absent optional is left out rather than written as null, so a reader must
  // test for the key.
  json::Object out{{"version", json::Value(version)}};
  if (notes) out.push_back({"notes", json::Value(*notes)});
  if (published_at) out.push_back({"published_at", json::Value(*published_at)});
  return out;
}

json::Value UpdateCheckResult::to_json() const {
  json::Object out{{"available", json::Value(available)},
                   {"current_version", json::Value(current_version)}};
  if (update) out.push_back({"update", update->to_json()});
  return out;
}

json::Value UpdateProgress::to_json() const {
  json::Object out{{"downloaded", json::Value(downloaded)}};
  if (total) out.push_back({"total", json::Value(*total)});
  return out;
}

// --- Versions --------------------------------------------------------------------------------

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer out;
  // Build metadata is cut off first because it may itself hold a minus: in "1.2.3+a-b", looking
  // for the minus first would take "b" for a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    out.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(out.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const std::size_t minus = text.find('-'); minus != std::string_view::npos) {
    out.pre = std::string(text.substr(minus + 1));
    if (!valid_identifiers(out.pre, true)) return std::nullopt;
    text = text.substr(0, minus);
  }
  std::array<std::uint64_t*, 3> parts = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = version_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
  // An empty build ranks lowest, so the flags are compared the other way round than in
  // compare_pre: 1.2.0 < 1.2.0+5.
  if (a.build.empty() || b.build.empty()) return b.build.empty() <=> a.build.empty();
  return compare_pre(a.build, b.build);
}

std::string to_string(const SemVer& version) {
  std::string out = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre.empty()) out += "-" + version.pre;
  if (!version.build.empty()) out += "+" + version.build;
  return out;
}

// Text that does not parse, on either side, means no update rather than an error. The running
// version may be a pre-release: 1.3.0 is an update for 1.3.0-rc, but not for 1.3.0. As the
// plugin's comparator this also decides whether its check hands back a release at all.
bool is_update(std::string_view current, std::string_view release) {
  const auto running = parse_semver(current);
  const auto offered = parse_semver(release);
  return running && offered && offered->pre.empty() && offered->build.empty() &&
         compare(*offered, *running) > 0;
}

std::optional<std::string> stable_version_text(std::string_view text) {
  const auto version = parse_semver(text);
  if (!version || !version->pre.empty() || !version->build.empty()) return std::nullopt;
  return to_string(*version);
}

std::expected<SemVer, CommandError> parse_expected_version(std::string_view text) {
  const auto version = parse_semver(text);
  if (!version) return std::unexpected(CommandError("INVALID_PARAMS", "version must be valid SemVer"));
  if (!version->pre.empty() || !version->build.empty()) {
    return std::unexpected(
        CommandError("INVALID_PARAMS", "version must identify a stable release"));
  }
  return *version;
}

std::optional<std::string> published_at(std::string_view text) {
  const auto instant = time::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  // The date is printed in its own zone, not in UTC: "2026-10-26T19:06:54+02:00" has the offset
  // 7200 and comes out as "2026-10-26 19:06:54.0 +02:00:00".
  std::int64_t offset = 0;
  char sign = '+';
  if (text.back() != 'Z' && text.back() != 'z') {
    // parse_rfc3339 has accepted the text, so without a "Z" its last six characters are the zone,
    // as in "+02:00". The dereferences below rely on that check.
    const std::string_view zone = text.substr(text.size() - 6);
    sign = zone.front();
    offset = (*time::digits(zone, 1, 2) * 3600 + *time::digits(zone, 4, 2) * 60) *
             (sign == '-' ? -1 : 1);
    if (offset == 0) sign = '+';
  }
  const std::int64_t local = instant->seconds + offset;
  // Rounds down before 1970 too, where plain division would round towards zero: local = -1 gives
  // day -1 and second 86399, which is 1969-12-31 23:59:59.
  const std::int64_t day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const std::int64_t second = local - day * 86400;
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day))};
  const std::int64_t magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), second / 3600, second % 3600 / 60,
                     second % 60, instant->fraction.empty() ? "0" : instant->fraction, sign,
                     magnitude / 3600, magnitude % 3600 / 60);
}

UpdateInfo update_info(const Release& release) {
  UpdateInfo info{.version = release.version};
  if (release.notes && !blank(*release.notes)) info.notes = release.notes;
  if (release.pub_date) info.published_at = published_at(*release.pub_date);
  return info;
}

// --- Errors and records ----------------------------------------------------------------------

CommandError command_error_detail(std::string_view code) {
  const auto it = std::find_if(kFailures.begin(), kFailures.end(),
                               [&](const Failure& f) { return f.code == code; });
  // An unknown code is reported as UPDATE_CHECK_FAILED; the returned error carries the code of the
  // row, not the one passed in.
  const Failure& failure = it != kFailures.end() ? *it : kFailures[1];
  app_log::record({.level = "error",
                   .event = failure.event,
                   .component = kComponent,
                   .outcome = failure.outcome,
                   .code = failure.code,
                   .stage = failure.stage,
                   .flush = true});
  return CommandError(std::string(failure.code), std::string(failure.message))
      .with_stage(failure.stage);
}

std::string_view download_failure(PluginFault fault) {
  switch (fault) {
    case PluginFault::SignatureBase64:
    case PluginFault::SignatureText:
    case PluginFault::Signature:
      return "UPDATE_SIGNATURE_FAILED";
    // A new signature fault has to be listed above, or it would be reported as a failed download.
    default:
      return "UPDATE_DOWNLOAD_FAILED";
  }
}

// Decides from owner and state whether the install may go on. `result` stays empty for a pair that
// is not listed, so an unknown state or owner blocks the update. Without an owner only "absent"
// passes. The state "degraded" asks for a stop when the owner is "desktop", but passes without one
// when it is "cli".
std::expected<Preflight, CommandError> update_router_preflight(const RouterStatus& status) {
  const std::string& state = status.state;
  const std::optional<std::string>& owner = status.owner;
  std::optional<Preflight> result;
  if (!owner) {
    if (state == "absent") result = Preflight{};
  } else if (*owner == "desktop") {
    if (state == "degraded" || state == "desktop_owned" || state == "legacy_managed") {
      result = Preflight{.stop_first = true};
    } else if (state == "start_failed") {
      result = Preflight{};
    }
  } else if (*owner == "cli") {
    if (state == "degraded" || state == "external_compatible") result = Preflight{};
  }
  std::vector<app_log::DetailPair> detail{{"state", state}};
  if (owner) detail.push_back({"owner", *owner});
  if (result) {
    note("update.preflight", "preflight", true, std::move(detail));
    return *result;
  }
  // Written here and not through command_error_detail, whose record carries no state or owner and
  // would be a second one for the same failure.
  app_log::record({.level = "error",
                   .event = "update.preflight",
                   .component = kComponent,
                   .outcome = "failure",
                   .code = "UPDATE_BLOCKED_ROUTER_STATE",
                   .stage = "preflight",
                   .detail = std::move(detail),
                   .flush = true});
  return std::unexpected(
      CommandError("UPDATE_BLOCKED_ROUTER_STATE",
                   "correlated router state could not be verified before the update")
          .with_stage("preflight"));
}

// --- The commands ----------------------------------------------------------------------------

namespace {

std::optional<UpdaterPlugin> build_plugin(const Settings& settings,
                                          std::chrono::milliseconds timeout) {
  // With is_update as the comparator, a release the plugin returns is already stable and newer
  // than the running version. The timeout differs between checking and installing.
  return UpdaterPlugin::build({.feed = settings.feed,
                               .public_key = settings.public_key,
                               .max_package_bytes = settings.max_package_bytes,
                               .timeout = timeout},
                              is_update);
}

// Progress of one download: the events to the page and at most three milestone records.
class DownloadProgress {
 public:
  explicit DownloadProgress(InstallHost& host) : host_(host) {}

  void chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    downloaded_ = length > kMax - downloaded_ ? kMax : downloaded_ + length;
    host_.emit_progress({.downloaded = downloaded_, .total = total});
    if (!total || *total == 0) return;
    const std::uint64_t times_four = downloaded_ > kMax / 4 ? kMax : downloaded_ * 4;
    // Whole quarters done so far: with a total of 1000, 250 bytes give 1 and 800 give 3.
    const std::uint64_t quarter = times_four / *total;
    if (next_milestone_ <= quarter && quarter <= 3) {
      const std::string downloaded = std::to_string(downloaded_);
      const std::string size = std::to_string(*total);
      note("update.download_milestone", "download", false,
           {{"downloaded", downloaded}, {"total", size}});
      // A jump over several quarters writes one record: from 250 to 800 of 1000 the quarter goes
      // from 1 to 3 and the next becomes 4, which the test above does not admit. The end of the
      // download has its own record.
      next_milestone_ = quarter + 1;
    }
  }

 private:
  InstallHost& host_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t next_milestone_ = 1;
};

// Steps from building the updater to the install, inside the lifecycle gate.
std::expected<void, CommandError> install_gated(const Settings& settings, InstallHost& host,
                                                const SemVer& expected) {
  auto plugin = build_plugin(settings, settings.install_timeout);
  if (!plugin) return std::unexpected(command_error_detail("UPDATE_NOT_CONFIGURED"));
  // The feed is read again because the version the user agreed to comes from an earlier check and
  // may have been replaced since.
  auto found = plugin->check(settings.current_version);
  if (!found) return std::unexpected(command_error_detail("UPDATE_CHECK_FAILED"));
  if (!*found) return std::unexpected(command_error_detail("UPDATE_NOT_AVAILABLE"));
  const Release& release = **found;
  auto offered = parse_expected_version(release.version);
  if (!offered) return std::unexpected(offered.error());
  if (*offered != expected) return std::unexpected(command_error_detail("UPDATE_CHANGED"));

  note("update.download_started", "download", true);
  DownloadProgress progress(host);
  auto bytes = plugin->download(release, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    progress.chunk(length, total);
  });
  if (!bytes) return std::unexpected(command_error_detail(download_failure(bytes.error())));
  // The buffer verified here is the one installed below, and the package is not written to disk
  // before this test passes.
  if (auto verified = plugin->verify(release, *bytes); !verified) {
    return std::unexpected(command_error_detail(download_failure(verified.error())));
  }
  note("update.download_finished", "download", true);

  // The router is looked at only after download and verification, so a failure in either leaves it
  // untouched.
  auto status = host.router_status();
  if (!status) return std::unexpected(status.error());
  auto preflight = update_router_preflight(*status);
  if (!preflight) return std::unexpected(preflight.error());
  bool stopped = false;
  if (preflight->stop_first) {
    if (auto stop = host.stop_router(); !stop) return std::unexpected(stop.error());
    // A successful stop is not enough: the status is read again and must now pass without asking
    // for another stop. A router still "desktop_owned" gives stop_first once more and blocks the
    // install.
    auto again = host.router_status();
    if (!again) return std::unexpected(again.error());
    auto second = update_router_preflight(*again);
    if (!second || second->stop_first) {
      return std::unexpected(command_error_detail("UPDATE_BLOCKED_LEGACY_ROUTER"));
    }
    stopped = true;
  }

  if (!install_executable(settings.executable, *bytes, *settings.os)) {
    // Only a router that this call stopped is started again.
    if (stopped) host.start_router();
    return std::unexpected(command_error_detail("UPDATE_INSTALL_FAILED"));
  }
  return {};
}

}  // namespace

std::expected<UpdateCheckResult, CommandError> update_check(const Settings& settings) {
  note("update.check_started", "check", false);
  auto plugin = build_plugin(settings, settings.check_timeout);
  if (!plugin) return std::unexpected(command_error_detail("UPDATE_NOT_CONFIGURED"));
  auto found = plugin->check(settings.current_version);
  if (!found) return std::unexpected(command_error_detail("UPDATE_CHECK_FAILED"));
  if (!*found) {
    note("update.check_finished", "check", false);
    return UpdateCheckResult{.available = false, .current_version = settings.current_version};
  }
  if (auto version = stable_version_text((*found)->version)) {
    note("update.available", "check", false, {{"version", *version}});
  }
  return UpdateCheckResult{.available = true,
                           .current_version = settings.current_version,
                           .update = update_info(**found)};
}

std::expected<json::Value, CommandError> update_install(const Settings& settings,
                                                        InstallHost& host,
                                                        std::string_view version) {
  const auto operation = app_log::begin_operation();
  note("update.install_requested", "install", true);
  auto expected = parse_expected_version(version);
  // The version is parsed before the gate is taken, so wrong input leaves no operation to finish.
  if (!expected) return std::unexpected(expected.error());
  if (!host.try_begin_operation()) return std::unexpected(command_error_detail("UPDATE_BUSY"));
  // install_gated returns its failures as values, so finish_operation below runs once after
  // success and failure alike. An early return placed between the two would leave the gate held.
  const auto outcome = install_gated(settings, host, *expected);
  if (host.finish_operation()) {
    // A quit requested during the install was deferred: it ends the application, and the new
    // version runs at the next launch.
    if (outcome) {
      note("update.succeeded", "install", true);
      // Flushed before the quit begins, since the process may end before a later write.
      app_log::flush();
    }
    host.execute_quit();
    // The quit goes ahead after a failed install too; the caller still gets the error.
    if (!outcome) return std::unexpected(outcome.error());
    return json::Value(nullptr);
  }
  if (!outcome) return std::unexpected(outcome.error());
  // The executable has already been replaced here. A refusal therefore means that the new version
  // is installed but not yet running, and update.succeeded is not written.
  if (!host.prepare_restart()) {
    return std::unexpected(command_error_detail("UPDATE_RESTART_BLOCKED"));
  }
  note("update.succeeded", "install", true);
  app_log::flush();
  host.restart();
  return json::Value(nullptr);
}

}  // namespace quorlane::desktop::updater
