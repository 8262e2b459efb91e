#pragma once
// Why a start of the router failed.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorlane::router {

// The kinds of start-up failure, numbered as they are reported.
enum class StartupKind : std::uint8_t {
  ArgumentsInvalid = 0,
  ConfigInvalid = 1,
  BackendStartFailed = 2,
  LogOpenFailed = 3,
  TlsMaterialInvalid = 4,
  ProbeSetupFailed = 5,
  UpstreamProbeFailed = 6,
  ListenFailed = 7,
  ShutdownFailed = 8,
  RouterFailure = 9,
};

// "arguments_invalid", "config_invalid", ... as the lifecycle manager reports the kind.
std::string_view startup_kind_name(StartupKind kind);

struct StartupError {
  StartupKind kind;
  // The operating system's error number, only when the failure was one with a positive number.
  std::optional<int> os_error;

  friend bool operator==(const StartupError&, const StartupError&) = default;
};

}  // namespace quorlane::router
