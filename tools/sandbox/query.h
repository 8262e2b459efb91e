#pragma once
// The query of a stand-in route's target: "name=value" pairs joined by "&", taken as written
// (no percent-decoding; the stand-ins' own parameters never need it).

#include <charconv>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorlane::sandbox {

class Query {
 public:
  explicit Query(std::string_view query) {
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      params_.emplace(std::string(pair.substr(0, eq)),
                      eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
    }
  }

  // A decimal number in [0, max]; `fallback` when the parameter is absent.
  std::expected<std::uint64_t, std::string> number(const std::string& name, std::uint64_t max,
                                                   std::optional<std::uint64_t> fallback = {}) const {
    const auto it = params_.find(name);
    if (it == params_.end()) {
      if (fallback) return *fallback;
      return std::unexpected("missing query parameter " + name);
    }
    return parse_number(name, it->second, max);
  }

  // The parameter's text; nothing when it is absent.
  std::optional<std::string_view> text(std::string_view name) const {
    const auto it = params_.find(name);
    if (it == params_.end()) return std::nullopt;
    return it->second;
  }

  bool flag(const std::string& name) const {
    const auto it = params_.find(name);
    return it != params_.end() && (it->second == "1" || it->second == "true");
  }

  static std::expected<std::uint64_t, std::string> parse_number(std::string_view name,
                                                                std::string_view text,
                                                                std::uint64_t max) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
      return std::unexpected(std::string(name) + " must be a whole number from 0 to " +
                             std::to_string(max));
    }
    return value;
  }

 private:
  std::map<std::string, std::string, std::less<>> params_;
};

// The path of a request target and its query.
inline std::pair<std::string_view, Query> split_target(std::string_view target) {
  const auto question = target.find('?');
  return {target.substr(0, question),
          Query(question == std::string_view::npos ? std::string_view()
                                                   : target.substr(question + 1))};
}

}  // namespace quorlane::sandbox
