#pragma once
// The port occupant service: describes the process that holds the router's listen port and,
// after the user confirmed with a single-use token minted less than 30 s earlier for exactly
// that process, kills it and waits for the port to be released. Every effect on the system is a
// dependency, so the decisions run against substitutes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manager/occupant.h"

namespace quorlane::manager::occupant {

struct OccupantConfig {
  std::string listen = "127.0.0.1:19099";
  contract::process::Identity manager_identity;  // the process the manager runs in
  // Router state records whose router is protected: the desktop's and the command line's.
  std::vector<std::filesystem::path> state_files;
  std::chrono::milliseconds release_wait{2000};  // zero means the default
  std::chrono::milliseconds poll_interval{50};   // zero means the default
  std::function<bool(const Target&)> identity_guard;
  std::function<bool(std::int32_t)> pid_guard;
  std::int32_t desktop_pid = 0;
};

template <class T>
using Result = std::expected<T, OccupantError>;

// Each missing one takes its default.
struct Dependencies {
  // The router status state ("unknown_occupant", "absent", ...); no default.
  std::function<Result<std::string>(const CallContext&)> discover_state;
  // Default: `inspect_linux`.
  std::function<Result<Target>(const CallContext&, std::string_view listen)> inspect;
  // The pid-only route, for a platform whose inspection cannot verify an identity. Defaults:
  // no, and identity unavailable.
  std::function<bool()> supports_pid_only;
  std::function<Result<std::int32_t>(const CallContext&, std::string_view listen)> listener_pid;
  std::function<Result<void>(std::int32_t pid)> signal_pid;
  // The effective user id in decimal.
  std::function<Result<std::string>()> current_user;
  std::function<Result<bool>(const contract::process::Identity&,
                             const contract::process::Identity&)>
      same_identity;
  std::function<Result<contract::process::Status>(const contract::process::Identity&,
                                                  std::string_view executable)>
      validate;
  // SIGKILL after validating the identity again.
  std::function<Result<void>(const contract::process::Identity&)> signal_identity;
  // Success when something accepts a TCP connection on the address (50 ms); else not found.
  std::function<Result<void>(const CallContext&, std::string_view protocol,
                             std::string_view listen)>
      port_open;
  // Fills the buffer with random bytes.
  std::function<Result<void>(std::span<std::uint8_t>)> random;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<Result<void>(const CallContext&, std::chrono::milliseconds)> sleep;
  // The router a state record names (its pid, start and executable); nothing when the file is
  // missing or unreadable. Default: the record read from the file.
  std::function<std::optional<contract::process::Identity>(const std::filesystem::path&)>
      recorded_router;
};

class OccupantService {
 public:
  OccupantService(OccupantConfig config, Dependencies dependencies);

  // `state` is the router status state that discovery found just before.
  Result<Inspection> inspect_for(const CallContext& context, std::string_view state);
  // `token` exactly as the caller sent it; without a state, `discover_state` gives it.
  Result<TerminateResult> force_terminate_inner(const CallContext& context, std::string_view token,
                                                std::optional<std::string_view> state);

  const OccupantConfig& config() const { return config_; }

 private:
  struct TokenRecord {
    std::string token;
    Target target;
    std::chrono::system_clock::time_point expires_at;
  };

  bool pid_protected(std::int32_t pid) const;
  bool own_process(std::int32_t pid) const;
  bool state_protects_identity(const Target& target) const;
  bool complete(const Target& target) const;
  Result<TerminateResult> force_terminate_verified(const CallContext& work,
                                                   const CallContext& request, const Target& stored);
  Result<TerminateResult> force_terminate_pid_only(const CallContext& work,
                                                   const CallContext& request, const Target& stored);
  Result<TerminateResult> wait_released(const CallContext& request, const Target& target);
  CallContext wait_context(const CallContext& request) const;

  OccupantConfig config_;
  Dependencies deps_;
  bool listener_pid_supplied_ = false;
  bool signal_pid_supplied_ = false;
  std::mutex token_mutex_;
  std::optional<TokenRecord> token_;
};

}  // namespace quorlane::manager::occupant
