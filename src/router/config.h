#pragma once
// The router's settings: three layers (host defaults, environment, command line) merged and
// checked into one RouterConfig.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "router/startup_error.h"
#include "router/url.h"

namespace quorlane::router {

// Durations as the layers write them; 64 bits of nanoseconds, never negative.
using Duration = std::chrono::duration<std::uint64_t, std::nano>;

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };

struct RouterDefaults {
  std::string listen;
  std::string upstream;
  std::string tls_min;  // "" or "tls1.2" for TLS 1.2, "tls1.3" for TLS 1.3
  std::string extra_text;
  Duration probe_timeout{};  // zero: the prober's own default
  bool extra_flag = false;
  bool refuse_start = false;
};

// Values as read from an environment; unusable ones are ignored when merging.
struct RouterEnv {
  std::optional<std::string> listen;
  std::optional<std::string> upstream;
  std::optional<std::string> tls_min;
  std::optional<std::string> probe_timeout;
  std::optional<std::string> extra_flag;
  std::optional<std::string> refuse_start;
  std::optional<std::string> extra_text;
};

// Values of a command line; an unusable duration fails the merge.
struct RouterFlags {
  std::optional<std::string> listen;
  std::optional<std::string> upstream;
  std::optional<std::string> tls_min;
  std::optional<std::string> probe_timeout;
  std::optional<std::string> extra_text;
  std::optional<bool> extra_flag;
  std::optional<bool> refuse_start;
};

struct RouterConfig {
  std::string listen;
  std::string upstream;
  std::string tls_min;
  std::string extra_text;
  Duration probe_timeout{};
  TlsVersion tls_min_version = TlsVersion::Tls12;
  bool extra_flag = false;
  bool refuse_start = false;

  friend bool operator==(const RouterConfig&, const RouterConfig&) = default;
};

// Defaults, then the environment (present, non-empty and parsable values only), then the flags
// (every present value). Fails with config_invalid on an unparsable flag duration, an
// unacceptable upstream or an unknown TLS minimum.
std::expected<RouterConfig, StartupError> load_router_config(RouterDefaults defaults,
                                                             const RouterEnv& env,
                                                             const RouterFlags& flags);

// An https URL with a non-empty host; path and query allowed. Fails with config_invalid.
std::expected<Url, StartupError> validate_upstream_url(std::string_view text);

// Decimal numbers with units ("1h30m", ".5s", "300ms", "1µs"), never negative; "0" alone is
// zero. Surrounding Unicode white space is ignored.
std::optional<Duration> parse_go_duration(std::string_view text);

// 1 t T TRUE true True, 0 f F FALSE false False; nothing else, no trimming.
std::optional<bool> parse_go_bool(std::string_view text);

}  // namespace quorlane::router
