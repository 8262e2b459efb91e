#pragma once
// RFC 3339 timestamps: the one reader and writer of the system's "YYYY-MM-DDTHH:MM:SSZ" texts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::time {

// An instant read from RFC 3339: whole seconds since the epoch (rounded down) and the fraction's
// digits without trailing zeros, so that equal instants compare equal at any precision. The
// fraction views the text that was parsed.
struct Instant {
  std::int64_t seconds = 0;
  std::string_view fraction;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" in lower case too); nothing
// for any other text, an impossible date or time, or a leap second.
std::optional<Instant> parse_rfc3339(std::string_view text);

// Digits from `pos`, `count` of them, as a number; nothing unless they are all decimal digits.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count);

// The day of a civil date; nothing for an impossible one.
std::optional<std::chrono::sys_days> civil_date(int year, int month, int day);

// Seconds since the epoch of a civil date and time in UTC; nothing for an impossible date.
std::optional<std::int64_t> civil_seconds(int year, int month, int day, int hour, int minute,
                                          int second);

// `time` in UTC as RFC 3339 with "Z" and `fraction_digits` (0, 3, 6 or 9) digits after the
// seconds; years outside 0000-9999 are clamped to that range.
std::string format_rfc3339(std::chrono::system_clock::time_point time, int fraction_digits = 0);

// The same for whole seconds and nanoseconds since the epoch.
std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanoseconds, int fraction_digits);

// `time` in UTC as RFC 3339 with the offset "+00:00" and a fraction only when it is not zero,
// in the fewest of 3, 6 or 9 digits that hold it exactly.
std::string format_rfc3339_offset(std::chrono::system_clock::time_point time);

}  // namespace quorlane::time
