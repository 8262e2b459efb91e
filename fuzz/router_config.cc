// The router's configuration layers. The input is cut at NUL bytes into fields. The first field
// goes through each value reader on its own: booleans are exactly the twelve spellings,
// durations add up when two are written one after the other, and an accepted upstream URL is
// an https URL with a host. Then the fields fill the environment and the command line in turn,
// and a merged configuration always holds an accepted upstream and TLS minimum.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "fuzz.h"
#include "router/config.h"

namespace quorlane::fuzz {

namespace {

// Splits one input into positional fields and uses them twice. The first two go straight to the
// value readers in values; then fields 0 to 6 become the environment and 7 to 13 the flags, over
// fixed defaults, for one call of load_router_config. A refused merge ends the run quietly, while
// an accepted one has its upstream and TLS minimum checked again.
constexpr std::string_view kName = "router_config";

// The result has one more field than the input has NUL bytes, so it is never empty: "a", NUL, NUL,
// "b" gives "a", "" and "b". The views point into the input and are good only while it lives.
std::vector<std::string_view> fields(std::string_view input) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    // For the last field end is npos, and the huge count is cut by substr to what remains.
    out.push_back(input.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A duration that can stand first or second in a concatenation.
bool plain_duration_text(std::string_view text) {
  // A sign may stand only at the front of a whole duration, and a bare 0 needs no unit only when
  // it is the whole text: "5s" followed by "0" would make "5s0", whose last number lacks a unit.
  // Outer white space would end up in the middle.
  return !text.empty() && text == utf8::trim_white_space(text) && text.front() != '+' &&
         text != "0";
}

void values(std::string_view text, std::string_view second, std::string_view input) {
  static constexpr std::array<std::string_view, 12> kBools = {
      "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"};
  const bool listed = std::ranges::find(kBools, text) != kBools.end();
  // Comparing the two booleans checks both directions at once: a listed spelling must parse, and
  // an unlisted one must not.
  require(router::parse_go_bool(text).has_value() == listed, kName,
          "a boolean outside the twelve spellings, or one of them refused", input);

  const auto a = router::parse_go_duration(text);
  const auto b = router::parse_go_duration(second);
  if (a && b && plain_duration_text(text) && plain_duration_text(second)) {
    const auto both = router::parse_go_duration(std::string(text) + std::string(second));
    const std::uint64_t x = a->count();
    const std::uint64_t y = b->count();
    // Tests for overflow without overflowing. Within range, "1h" and "30m" must read as "1h30m"
    // with the summed count; beyond it nothing is required of the joined text.
    if (x <= std::numeric_limits<std::uint64_t>::max() - y) {
      require(both.has_value() && both->count() == x + y, kName,
              "two durations in a row do not add up", input);
    }
  }

  // Validation and plain parsing must agree on the same text. A URL that parses but is refused as
  // an upstream still goes through the header and path helpers, with their results ignored.
  if (auto url = router::validate_upstream_url(text)) {
    auto parsed = router::parse_url(text);
    require(parsed.has_value() && *parsed == *url, kName, "an accepted upstream does not parse",
            input);
    require(url->scheme == "https" && url->host && !url->host->empty(), kName,
            "an accepted upstream is not https with a host", input);
    require(router::upstream_host_header(*url).has_value(), kName,
            "an accepted upstream has no Host header", input);
    (void)router::origin_form_path(*url);
  } else if (auto parsed = router::parse_url(text)) {
    (void)router::upstream_host_header(*parsed);
    (void)router::origin_form_path(*parsed);
  }
}

// A field past the end is unset, while a present but empty one is an empty string, so both cases
// reach the loader.
std::optional<std::string> field(const std::vector<std::string_view>& all, std::size_t i) {
  if (i >= all.size()) return std::nullopt;
  return std::string(all[i]);
}

// Unlike in field, an empty field also counts as unset here. Otherwise the lowest bit of the first
// byte decides: "1" (0x31) is true, "0" (0x30) is false.
std::optional<bool> flag(const std::vector<std::string_view>& all, std::size_t i) {
  if (i >= all.size() || all[i].empty()) return std::nullopt;
  return (static_cast<unsigned char>(all[i][0]) & 1) != 0;
}

}  // namespace

void router_config(std::string_view input) {
  const std::vector<std::string_view> all = fields(input);
  values(all[0], all.size() > 1 ? all[1] : std::string_view(), input);

  router::RouterDefaults defaults{.listen = "127.0.0.1:19099",
                                  .upstream = "https://relay.example.com",
                                  .tls_min = "",
                                  .extra_text = "",
                                  .probe_timeout = {},
                                  .extra_flag = false,
                                  .refuse_start = false};
  // Positions are the input format: moving an index changes what existing corpus files exercise.
  // Fields 0 and 1 were already read on their own by values.
  const router::RouterEnv env{.listen = field(all, 0),
                              .upstream = field(all, 1),
                              .tls_min = field(all, 2),
                              .probe_timeout = field(all, 3),
                              .extra_flag = field(all, 4),
                              .refuse_start = field(all, 5),
                              .extra_text = field(all, 6)};
  // An input of seven fields or fewer leaves every flag unset.
  const router::RouterFlags flags{.listen = field(all, 7),
                                  .upstream = field(all, 8),
                                  .tls_min = field(all, 9),
                                  .probe_timeout = field(all, 10),
                                  .extra_text = field(all, 11),
                                  .extra_flag = flag(all, 12),
                                  .refuse_start = flag(all, 13)};
  auto config = router::load_router_config(defaults, env, flags);
  if (!config) return;
  require(router::validate_upstream_url(config->upstream).has_value(), kName,
          "a merged configuration holds an upstream that is not accepted", input);
  require(config->tls_min.empty() || config->tls_min == "tls1.2" || config->tls_min == "tls1.3",
          kName, "a merged configuration holds an unknown TLS minimum", input);
}

}  // namespace quorlane::fuzz
