/*
 * Reads the time factor from the environment once per process and stretches durations by it.
 */
#include "support/time_factor.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace quorlane::testing {

double time_factor() {
  static const double factor = [] {
    const char* text = std::getenv("QUORLANE_TEST_TIME_FACTOR");
    if (text == nullptr || *text == '\0') return double{QUORLANE_DEFAULT_TIME_FACTOR};
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // "2x" stops strtod before the terminator, so it gets the default, as "inf" and "0" do.
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0) return double{QUORLANE_DEFAULT_TIME_FACTOR};
    return value;
  }();
  return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds quiet) {
  // Rounds up: 5 ms at 1.5 becomes 8.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::ceil(quiet.count() * time_factor())));
}

}  // namespace quorlane::testing
