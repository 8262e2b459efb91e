#pragma once
// The update commands: "update_check" asks the feed whether a newer stable release exists;
// "update_install" rechecks it against the version the user agreed to, downloads and verifies
// the package, makes sure no router of the desktop runs while the executable is replaced,
// installs it and restarts the application. Every "UPDATE_" failure writes its own application
// log record; other errors pass through unchanged for the command-error conversion to record.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/json.h"
#include "contract/error.h"
#include "desktop/client/records.h"
#include "desktop/shell/updater_plugin.h"

namespace quorlane::desktop::updater {

using contract::CommandError;

inline constexpr std::string_view kProgressEvent = "update-download-progress";
inline constexpr std::chrono::seconds kCheckTimeout{15};
inline constexpr std::chrono::seconds kInstallTimeout{300};

// --- Records ---------------------------------------------------------------------------------

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes = {};         // left out when absent or only white space
  std::optional<std::string> published_at = {};  // "2026-10-26 17:06:54.0 +00:00:00"
  json::Value to_json() const;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

struct UpdateCheckResult {
  bool available = false;
  std::string current_version;
  std::optional<UpdateInfo> update = {};
  json::Value to_json() const;
  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total = {};
  json::Value to_json() const;
  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

// --- Versions --------------------------------------------------------------------------------

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers joined by ".", empty when none
  std::string build;  // build identifiers joined by ".", empty when none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Semantic Versioning 2.0.0, strictly (no leading zeros, no "v", no white space).
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence, then build metadata (an empty one lowest) to break remaining ties.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
std::string to_string(const SemVer& version);

// The release is an update only when it is stable (no pre-release, no build) and strictly newer.
bool is_update(std::string_view current, std::string_view release);
// The canonical text of a stable version; nothing for anything else.
std::optional<std::string> stable_version_text(std::string_view text);
// The stable version, or "INVALID_PARAMS" "version must be valid SemVer" / "version must
// identify a stable release".
std::expected<SemVer, CommandError> parse_expected_version(std::string_view text);

// An RFC 3339 date as the page shows it ("2026-10-26 17:06:54.0 +00:00:00"); nothing when it
// does not parse.
std::optional<std::string> published_at(std::string_view rfc3339);
UpdateInfo update_info(const Release& release);

// --- Errors and records ----------------------------------------------------------------------

// Writes the failure record of an "UPDATE_" code (event per code, level "error", flushed) and
// returns the command error with its message and stage.
CommandError command_error_detail(std::string_view code);
// The "UPDATE_" code of a failed download or verification.
std::string_view download_failure(PluginFault fault);

struct Preflight {
  bool stop_first = false;
};
// The router preflight table; writes the "update.preflight" record. Blocked:
// "UPDATE_BLOCKED_ROUTER_STATE" (the preflight record is its only record).
std::expected<Preflight, CommandError> update_router_preflight(const RouterStatus& status);

// --- The application around an install -----------------------------------------------------

// What "update_install" needs of the application: the manager's router status, the router's
// stop and start, the lifecycle gate, the quit and restart, and the page's progress events.
class InstallHost {
 public:
  virtual ~InstallHost() = default;
  // "router.status" through the manager client.
  virtual std::expected<RouterStatus, CommandError> router_status() = 0;
  virtual std::expected<void, CommandError> stop_router() = 0;
  // Starts the router again after a failed install; the outcome is not looked at.
  virtual void start_router() = 0;
  // Takes the lifecycle gate; false when it is refused.
  virtual bool try_begin_operation() = 0;
  // Releases the gate; true when a quit requested meanwhile is now approved.
  virtual bool finish_operation() = 0;
  // Approves the exit for a restart; false when a quit negotiation blocks it.
  virtual bool prepare_restart() = 0;
  // Starts the approved quit.
  virtual void execute_quit() = 0;
  // Restarts into the installed executable; returns only in tests.
  virtual void restart() = 0;
  // Sends "update-download-progress" to every window; failures are ignored.
  virtual void emit_progress(const UpdateProgress& progress) = 0;
};

// --- The commands ----------------------------------------------------------------------------

struct Settings {
  std::string feed;        // empty: online updates are unavailable
  std::string public_key;  // Base64 of a minisign public key file; empty: unavailable
  std::uint64_t max_package_bytes = 0;
  std::string current_version;
  fs::Path executable;  // the installed executable the update replaces
  std::chrono::milliseconds check_timeout = kCheckTimeout;
  std::chrono::milliseconds install_timeout = kInstallTimeout;
  fs::Os* os = &fs::Os::system();

  // The build's feed, key, package limit and version, for the executable at `executable`.
  static Settings from_build(fs::Path executable);
};

std::expected<UpdateCheckResult, CommandError> update_check(const Settings& settings);

// Null when a quit deferred during the install ends the application instead of a restart, and
// after a restart that returned (only a test's host returns).
std::expected<json::Value, CommandError> update_install(const Settings& settings,
                                                        InstallHost& host,
                                                        std::string_view version);

}  // namespace quorlane::desktop::updater
