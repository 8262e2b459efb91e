/*
 * Converts between RFC 3339 text and seconds since the epoch, reading fields at fixed columns and
 * leaving calendar rules to std::chrono. Parsing goes from digit fields to a calendar check to a
 * count of seconds, and subtracts the offset last. Writing funnels the other formatters into the
 * one that takes seconds and nanoseconds, so clamping and layout are decided there. Nothing is
 * kept between calls, but a parsed fraction still points into the caller's text, which must
 * outlive it.
 */
#include "common/time.h"

#include <fmt/format.h>

namespace quorlane::time {

std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Refusing a short text here lets the parser ask for fixed columns without measuring the text
  // first.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Callers here read at most four digits; a count of ten or more could overflow the int.
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<std::chrono::sys_days> civil_date(int year, int month, int day) {
  std::chrono::year_month_day date{std::chrono::year{year},
                                   std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 and month 0 do not.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

std::optional<std::int64_t> civil_seconds(int year, int month, int day, int hour, int minute,
                                          int second) {
  auto date = civil_date(year, month, day);
  if (!date) return std::nullopt;
  auto days = date->time_since_epoch().count();
  // Widened before multiplying so that far dates fit. Hour, minute and second are not
  // range-checked here; the parser does that before calling.
  return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // The digit checks must come first: a value in `second` proves that the text has at least 19
  // bytes, so the separator reads stay in bounds.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  auto seconds = civil_seconds(*year, *month, *day, *hour, *minute, *second);
  if (!seconds) return std::nullopt;

  std::size_t pos = 19;
  std::string_view fraction;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t end = pos + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == pos + 1) return std::nullopt;
    // ".500" is kept as "5", and ".000" as an empty view, the same as no fraction at all.
    fraction = text.substr(pos + 1, end - pos - 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    pos = end;
  }

  int offset = 0;
  // The length test also refuses anything after the zone.
  if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    offset = 0;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':') {
    auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * 60 * (text[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Local time minus offset is UTC: "+02:30" gives 9000 seconds, so 12:00:00+02:30 becomes
  // 09:30:00Z.
  return Instant{*seconds - offset, fraction};
}

std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanoseconds, int fraction_digits) {
  constexpr std::int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  // The nanoseconds move with the clamp, so the result is the very first or last instant of the
  // range.
  if (seconds < kMin) seconds = kMin, nanoseconds = 0;
  if (seconds > kMax) seconds = kMax, nanoseconds = 999'999'999;
  // Rounds down, where plain division would round towards zero: -1 gives day -1 and rest 86399,
  // which is 1969-12-31T23:59:59.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  std::int64_t rest = seconds - days * 86400;
  std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()),
                                 static_cast<unsigned>(date.day()), rest / 3600, rest / 60 % 60,
                                 rest % 60);
  if (fraction_digits > 0) {
    if (fraction_digits > 9) fraction_digits = 9;
    // Padding to nine places keeps leading zeros; the cut below truncates and never rounds up into
    // the next second.
    std::string nine = fmt::format("{:09}", nanoseconds % 1'000'000'000u);
    text += '.';
    text.append(nine, 0, static_cast<std::size_t>(fraction_digits));
  }
  text += 'Z';
  return text;
}

std::string format_rfc3339(std::chrono::system_clock::time_point time, int fraction_digits) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Rounds down too, so the remainder is never negative: -1 ns becomes second -1 with 999999999
  // ns.
  std::int64_t seconds = since >= 0 ? since / 1'000'000'000 : (since - 999'999'999) / 1'000'000'000;
  auto nanos = static_cast<std::uint32_t>(since - seconds * 1'000'000'000);
  return format_rfc3339(seconds, nanos, fraction_digits);
}

}  // namespace quorlane::time

namespace quorlane::time {

std::string format_rfc3339_offset(std::chrono::system_clock::time_point time) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  auto nanos = static_cast<std::uint32_t>(((since % 1'000'000'000) + 1'000'000'000) % 1'000'000'000);
  // 250000000 ns needs 3 digits, 1000 ns needs 6 and 1500 ns needs 9.
  int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  std::string text = format_rfc3339(time, digits);
  text.pop_back();  // the "Z"
  text += "+00:00";
  return text;
}

}  // namespace quorlane::time
