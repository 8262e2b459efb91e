#pragma once
// Codex's config.toml as a table of values ordered by key: reading (`decode_toml`) and writing
// (`encode_toml`). A user's file is read into a table and written back whole; comments and
// layout are not kept, every value is.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"

namespace quorlane::agent {

class TomlValue;
using TomlArray = std::vector<TomlValue>;
// Keys in ascending byte order.
using TomlTable = std::map<std::string, TomlValue, std::less<>>;

enum class TomlDateTimeKind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

// A date-time, kept as its TOML text (for example 1979-05-27T07:32:00Z, 1979-05-27T07:32:00,
// 1979-05-27 or 07:32:00.5); `decode_toml` produces one normal form per value, so two readings of
// the same value compare equal.
struct TomlDateTime {
  TomlDateTimeKind kind = TomlDateTimeKind::LocalDate;
  std::string text;
  friend bool operator==(const TomlDateTime&, const TomlDateTime&) = default;
};

class TomlValue {
 public:
  using Variant =
      std::variant<std::string, std::int64_t, double, bool, TomlDateTime, TomlArray, TomlTable>;

  TomlValue() : data_(TomlTable{}) {}
  TomlValue(std::string s) : data_(std::move(s)) {}
  TomlValue(std::string_view s) : data_(std::string(s)) {}
  TomlValue(const char* s) : data_(std::string(s)) {}
  TomlValue(std::int64_t n) : data_(n) {}
  TomlValue(int n) : data_(std::int64_t{n}) {}
  TomlValue(double d) : data_(d) {}
  TomlValue(bool b) : data_(b) {}
  TomlValue(TomlDateTime d) : data_(std::move(d)) {}
  TomlValue(TomlArray a) : data_(std::move(a)) {}
  TomlValue(TomlTable t) : data_(std::move(t)) {}

  const Variant& data() const noexcept { return data_; }
  Variant& data() noexcept { return data_; }

  const std::string* string() const { return std::get_if<std::string>(&data_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&data_); }
  const double* floating() const { return std::get_if<double>(&data_); }
  const bool* boolean() const { return std::get_if<bool>(&data_); }
  const TomlDateTime* date_time() const { return std::get_if<TomlDateTime>(&data_); }
  const TomlArray* array() const { return std::get_if<TomlArray>(&data_); }
  const TomlTable* table() const { return std::get_if<TomlTable>(&data_); }
  TomlTable* table() { return std::get_if<TomlTable>(&data_); }

  // Floats compare by bit pattern, so a table that holds nan still equals its own copy.
  friend bool operator==(const TomlValue& a, const TomlValue& b);

 private:
  Variant data_;
};

// The member of a table, or null.
const TomlValue* toml_find(const TomlTable& table, std::string_view key);

inline constexpr std::size_t kMaxTomlInputBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxTomlOutputBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kTomlOutputTooLarge = "TOML output exceeds limit";

// Values nest at most this deep (each dotted key segment, array of tables, inline array and
// inline table is a level); deeper documents are refused.
inline constexpr std::size_t kMaxTomlDepth = 128;

// The document's table; why not when the bytes are over 16 MiB, not UTF-8 or not TOML. Before
// the TOML library parses a document, a lexical check refuses nesting past kMaxTomlDepth, a
// character outside ASCII or a control character outside strings and comments, and control
// characters (tab and line breaks aside) within them.
std::expected<TomlTable, std::string> decode_toml(std::string_view bytes);

// The document text: in every table its plain members first (keys in byte order), then its
// sub-tables and arrays of tables depth first under dotted headers; integers in decimal; a final
// line feed (an empty table is "\n"). "TOML output exceeds limit" past 2 MiB.
//
// `written_as` gives root members to write with a text of their own rather than their value's
// normal form (`+nan`, `1e3`, `0xff`, `1979-05-27 07:32:00Z`): each text must be one value on one
// line that reads as the member's value (`decode_toml_value`), or the encoding fails.
using TomlTexts = std::map<std::string, std::string, std::less<>>;
std::expected<std::string, std::string> encode_toml(const TomlTable& table,
                                                    const TomlTexts& written_as = {});

// One value's text as `encode_toml` writes it after `key = `, whatever its size; why not when a
// string in it is not UTF-8.
std::expected<std::string, std::string> encode_toml_value(const TomlValue& value);

// The value a text stands for as the right side of `key = <text>`: nothing unless it is exactly
// one value on one line (a comment after it aside).
std::optional<TomlValue> decode_toml_value(std::string_view text);

// Sets root member `key` of `table` to the value `text` stands for (`decode_toml_value`) and,
// where the text is not that value's normal form, gives it in `written_as`, so that `encode_toml`
// writes the member with it; false, and nothing changed, where the text is no value.
bool put_toml_text(TomlTable& table, TomlTexts& written_as, const std::string& key,
                   std::string_view text);

// The text a root member of the document holds its value with, as the user wrote it, where it is
// a number, a boolean or a date-time (`+inf`, `1e3`, `1_000`, `1979-05-27 07:32:00Z`); nothing
// for any other member, or one not found, or a document that does not read.
std::optional<std::string> toml_root_text(std::string_view bytes, std::string_view key);

// The value as JSON: strings and date-times (their TOML text) as strings, integers as their
// decimal text, floats as the shortest positional decimal that reads back as the same double
// (NaN, inf and -inf for the values without one, which canonical writing refuses), booleans,
// arrays and tables member by member.
json::Value toml_value_to_json(const TomlValue& value);

// True when the value is a string that is exactly this system's router API address.
bool loopback_router_url(const TomlValue* value);

}  // namespace quorlane::agent
