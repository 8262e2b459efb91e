/*
 * Builds the errors of record reading and reads the scalar field types that the codec templates
 * rely on. A reader checks the kind of value first, then its form and range, and returns either
 * the result or an Error with an empty path. Each enclosing level then passes that Error through
 * nest, so the path grows from the innermost value outwards.
 */
#include "common/json_record.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorlane::json {

std::string found(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Number:
      return fmt::format("{} `{}`", v.is_integer() ? "integer" : "floating point", v.number_text());
    case Type::String: {
      std::string out = "string ";
      append_quoted(out, v.as_string());
      return out;
    }
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

// The two texts may differ: the vector codec passes "an array" for the detail and "a sequence" for
// the message, which for an object reads "invalid type: map, expected a sequence".
Error type_error(std::string_view expected, const Value& got, std::string_view said) {
  return Error{"", "type", 0, fmt::format("expected {}, got {}", expected, type_name(got.type())),
               fmt::format("invalid type: {}, expected {}", found(got), said.empty() ? expected : said)};
}

Error value_error(std::string detail) {
  // Copied first, because detail is moved from in the next statement.
  std::string message = detail;
  return Error{"", "value", 0, std::move(detail), std::move(message)};
}

Error invalid_value(const Value& got, std::string_view expected) {
  std::string message = fmt::format("invalid value: {}, expected {}", found(got), expected);
  return Error{"", "value", 0, message, message};
}

// The pointers refer into `object`, which must outlive them unchanged. Readers stop at the first
// failure, so this order also decides which of several faults is reported.
std::vector<const Member*> members_in_order(const Object& object, Form form) {
  std::vector<const Member*> out;
  out.reserve(object.size());
  for (const Member& m : object) out.push_back(&m);
  if (form == Form::Sorted) {
    // Stable, so of two members with one name the later still comes last and wins in read_map.
    // Keys compare as unsigned bytes, unlike utf16_less: U+FF61 comes before U+1F600 here.
    std::stable_sort(out.begin(), out.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });
  }
  return out;
}

Error nest(Error e, std::string_view key) {
  e.path = pointer("", key) + e.path;
  return e;
}

Error nest(Error e, std::size_t index) {
  e.path = pointer("", index) + e.path;
  return e;
}

namespace {

// The name a message gives an integer type, by its range.
std::string integer_name(bool is_signed, std::uint64_t max) {
  // The maximum alone tells the width, and the flag picks only the letter: 0x7F signed is i8,
  // 0xFFFF unsigned is u16. A limit that matches no case is named as 64 bits.
  switch (max) {
    case 0x7F: case 0xFF: return fmt::format("{}8", is_signed ? 'i' : 'u');
    case 0x7FFF: case 0xFFFF: return fmt::format("{}16", is_signed ? 'i' : 'u');
    case 0x7FFFFFFF: case 0xFFFFFFFF: return fmt::format("{}32", is_signed ? 'i' : 'u');
    default: return fmt::format("{}64", is_signed ? 'i' : 'u');
  }
}

Error fraction_error(const Value& v, std::string_view name) {
  return Error{"", "type", 0, "expected an integer, got a number with a fraction or exponent",
               fmt::format("invalid type: {}, expected {}", found(v), name)};
}

}  // namespace

std::expected<std::string, Error> Codec<std::string>::read(const Value& v) {
  if (!v.is_string()) return std::unexpected(type_error("a string", v));
  return v.as_string();
}

std::expected<bool, Error> Codec<bool>::read(const Value& v) {
  if (!v.is_bool()) return std::unexpected(type_error("a boolean", v));
  return v.as_bool();
}

std::expected<double, Error> Codec<double>::read(const Value& v) {
  if (!v.is_number()) return std::unexpected(type_error("a number", v));
  auto d = v.to_double();
  // The value is already known to be a number, so the rule is "value" rather than "type".
  if (!d) return std::unexpected(value_error("number is not finite"));
  return *d;
}

std::expected<std::int64_t, Error> read_integer(const Value& v, std::int64_t min,
                                                std::int64_t max) {
  const std::string name = integer_name(true, static_cast<std::uint64_t>(max));
  if (!v.is_number()) return std::unexpected(type_error("an integer", v, name));
  auto n = v.to_i64();
  // Tested before the range, so 1.5 is reported as a wrong type and not as out of range.
  if (!v.is_integer()) return std::unexpected(fraction_error(v, name));
  // An empty n must be ruled out before it is dereferenced. For an 8-bit field, 200 gives the
  // message "invalid value: integer `200`, expected i8", and the detail is replaced by the bounds
  // -128..127.
  if (!n || *n < min || *n > max) {
    Error e = invalid_value(v, name);
    e.detail = fmt::format("integer out of range {}..{}", min, max);
    return std::unexpected(std::move(e));
  }
  return *n;
}

std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max) {
  const std::string name = integer_name(false, max);
  if (!v.is_number()) return std::unexpected(type_error("an unsigned integer", v, name));
  if (!v.is_integer()) return std::unexpected(fraction_error(v, name));
  auto n = v.to_u64();
  // With a maximum of 255, 300 is named against u8 in the message and against 0..255 in the
  // detail.
  if (!n || *n > max) {
    Error e = invalid_value(v, name);
    e.detail = fmt::format("integer out of range 0..{}", max);
    return std::unexpected(std::move(e));
  }
  return *n;
}

std::expected<void, Error> read_unit_variant(const Value& v, std::string_view name) {
  const auto unknown = [&](std::string_view found_name) {
    std::string message = fmt::format("unknown variant `{}`, expected `{}`", found_name, name);
    return Error{"", "value", 0, message, message};
  };
  if (v.is_string()) {
    if (v.as_string() == name) return {};
    return std::unexpected(unknown(v.as_string()));
  }
  if (v.is_object()) {
    const Object& object = v.as_object();
    // Makes object[0] below valid, and refuses an empty object as well as the same name given
    // twice.
    if (object.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    if (object[0].key != name) return std::unexpected(unknown(object[0].key));
    if (!object[0].value.is_null()) {
      // The name is known to match by now, so the error is placed under that member; 5 in place of
      // null gives "invalid type: integer `5`, expected unit variant".
      return std::unexpected(nest(type_error("null", object[0].value, "unit variant"), name));
    }
    return {};
  }
  return std::unexpected(type_error("a string or an object", v, "string or map"));
}

}  // namespace quorlane::json
