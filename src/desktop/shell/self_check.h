#pragma once
// The two self-checks a packaging or installation step runs without a window:
// "--verify-app-startup" builds the application once and drops it; "--verify-manager-handshake"
// brings up an embedded manager in a throw-away directory and checks that it answers the
// handshake with exactly the values this build was made with. Neither touches the user's data
// directory or the instance lock.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/client/manager.h"

namespace quorlane::desktop::shell {

inline constexpr std::string_view kVerifyAppStartup = "--verify-app-startup";
inline constexpr std::string_view kVerifyManagerHandshake = "--verify-manager-handshake";
inline constexpr std::string_view kHandshakeDirPrefix = "quorlane-handshake-";
inline constexpr std::chrono::seconds kHandshakeTimeout{3};

enum class EntryMode { Run, VerifyAppStartup, VerifyManagerHandshake, TooManyArguments };

struct Entry {
  EntryMode mode = EntryMode::Run;
  std::string_view flag;  // the recognised flag, for the usage message
};

// Only the first argument is looked at, byte for byte; anything else runs the application.
Entry entry_mode(const std::vector<std::string_view>& args);

// The success line of each check (without its line feed).
std::string app_startup_success_line();
std::string handshake_success_line();

// "manager.info" through `client`, bounded by `timeout`, compared with this build's constants.
// An error text (a command error's display form, or the time-out text) on failure.
std::expected<void, std::string> check_handshake(ManagerClient& client,
                                                 std::chrono::milliseconds timeout = kHandshakeTimeout);

// The whole handshake check: a fresh "quorlane-handshake-<uuid>" directory under `temp_dir`
// (the system's when empty), the embedded manager in it, `check_handshake`, then the directory
// removed on every path.
std::expected<void, std::string> verify_manager_handshake(std::string temp_dir = {});

}  // namespace quorlane::desktop::shell
