/*
 * Builds the router's settings by letting each layer overwrite the one before, and checks the
 * upstream and the TLS minimum only on the merged result. A bad text for either in an early layer
 * therefore does no harm once a later layer replaces it. The parsers report failure as an empty
 * optional and leave its meaning to the merge: environment text is skipped, while a flag duration
 * ends the merge.
 */
#include "router/config.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "common/utf8.h"

namespace quorlane::router {
namespace {

constexpr StartupError kConfigInvalid{StartupKind::ConfigInvalid, std::nullopt};

struct Unit {
  std::string_view name;
  double nanoseconds;
};

// Longer units first, so "ms" is not read as "m" followed by "s".
constexpr std::array<Unit, 8> kUnits{{
    {"\xC2\xB5s", 1e3},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1e3},  // U+03BC GREEK SMALL LETTER MU
    {"ns", 1.0},
    {"us", 1e3},
    {"ms", 1e6},
    {"s", 1e9},
    {"m", 6e10},
    {"h", 3.6e12},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void replace_if_set(std::string& target, const std::optional<std::string>& value) {
  if (value && !value->empty()) target = *value;
}

}  // namespace

// Adds up number-and-unit pairs in nanoseconds: "1h30m" gives 1 * 3.6e12, then 30 * 6e10 = 1.8e12,
// in total 5.4e12. Units may repeat and come in any order.
std::optional<Duration> parse_go_duration(std::string_view text) {
  text = utf8::trim_white_space(text);
  if (text.empty() || text.front() == '-') return std::nullopt;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  // The one number accepted without a unit. "+0" arrives here too, its sign already removed, while
  // "00" goes on to the loop and fails there for want of a unit.
  if (text == "0") return Duration{0};

  std::uint64_t total = 0;
  while (!text.empty()) {
    std::size_t int_digits = 0;
    while (int_digits < text.size() && is_digit(text[int_digits])) ++int_digits;
    std::size_t end = int_digits;
    std::size_t frac_digits = 0;
    if (end < text.size() && text[end] == '.') {
      ++end;
      while (end < text.size() && is_digit(text[end])) {
        ++end;
        ++frac_digits;
      }
    }
    // Refuses a lone "." and a unit without a number, as in "h". A sign inside the text ends here
    // as well: "1h-5m" fails at "-5m".
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    std::string_view number = text.substr(0, end);
    text.remove_prefix(end);

    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (text.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(unit->name.size());

    // from_chars wants digits before or after the point; "5." and ".5" both have some.
    std::string digits(number);
    if (digits.back() == '.') digits.push_back('0');
    double value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;

    // Each term is rounded on its own, before the sum, so "0.5ns0.5ns" gives 1 + 1 = 2 and not 1.
    double nanos = std::round(value * unit->nanoseconds);        // halves away from zero
    // The range has to be tested while the value is still a double, because converting one that
    // does not fit in 64 bits is undefined.
    if (!(nanos < 18446744073709551616.0)) return std::nullopt;  // 2^64; also catches inf
    std::uint64_t term = static_cast<std::uint64_t>(nanos);
    // Terms that fit singly can still overflow together: "3000000h" is 1.08e19, below the limit of
    // about 1.84e19, but writing it twice is not.
    if (__builtin_add_overflow(total, term, &total)) return std::nullopt;
  }
  return Duration{total};
}

std::optional<bool> parse_go_bool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::expected<Url, StartupError> validate_upstream_url(std::string_view text) {
  if (text.empty()) return std::unexpected(kConfigInvalid);
  std::optional<Url> url = parse_url(text);
  if (!url || url->scheme != "https" || !url->host || url->host->empty()) {
    return std::unexpected(kConfigInvalid);
  }
  return std::move(*url);
}

std::expected<RouterConfig, StartupError> load_router_config(RouterDefaults defaults,
                                                             const RouterEnv& env,
                                                             const RouterFlags& flags) {
  RouterConfig config;
  config.listen = std::move(defaults.listen);
  config.upstream = std::move(defaults.upstream);
  config.tls_min = std::move(defaults.tls_min);
  config.extra_text = std::move(defaults.extra_text);
  config.probe_timeout = defaults.probe_timeout;
  config.extra_flag = defaults.extra_flag;
  config.refuse_start = defaults.refuse_start;

  // The environment: only present, non-empty values that parse; the rest is ignored.
  replace_if_set(config.listen, env.listen);
  replace_if_set(config.upstream, env.upstream);
  replace_if_set(config.tls_min, env.tls_min);
  replace_if_set(config.extra_text, env.extra_text);
  if (env.probe_timeout && !env.probe_timeout->empty()) {
    if (auto d = parse_go_duration(*env.probe_timeout)) config.probe_timeout = *d;
  }
  if (env.extra_flag && !env.extra_flag->empty()) {
    if (auto b = parse_go_bool(*env.extra_flag)) config.extra_flag = *b;
  }
  if (env.refuse_start && !env.refuse_start->empty()) {
    if (auto b = parse_go_bool(*env.refuse_start)) config.refuse_start = *b;
  }

  // The command line: every present value counts, an empty text included.
  if (flags.listen) config.listen = *flags.listen;
  if (flags.upstream) config.upstream = *flags.upstream;
  // An empty flag is not the same as an absent one: here it selects TLS 1.2 even over "tls1.3"
  // from the environment, and an empty upstream flag fails the check below instead of falling
  // back.
  if (flags.tls_min) config.tls_min = *flags.tls_min;
  if (flags.extra_text) config.extra_text = *flags.extra_text;
  // An empty text fails here, unlike in the environment, where it counts as unset.
  if (flags.probe_timeout) {
    auto d = parse_go_duration(*flags.probe_timeout);
    if (!d) return std::unexpected(kConfigInvalid);
    config.probe_timeout = *d;
  }
  if (flags.extra_flag) config.extra_flag = *flags.extra_flag;
  if (flags.refuse_start) config.refuse_start = *flags.refuse_start;

  // Only the verdict is used; the parsed URL is dropped and the config keeps the text.
  if (!validate_upstream_url(config.upstream)) return std::unexpected(kConfigInvalid);

  // The text is kept as given, possibly empty, so tls_min_version and not tls_min tells which
  // minimum is in force.
  if (config.tls_min.empty() || config.tls_min == "tls1.2") {
    config.tls_min_version = TlsVersion::Tls12;
  } else if (config.tls_min == "tls1.3") {
    config.tls_min_version = TlsVersion::Tls13;
  } else {
    return std::unexpected(kConfigInvalid);
  }
  return config;
}

}  // namespace quorlane::router
