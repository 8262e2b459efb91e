#include "common/json_record.h"

#include <fmt/format.h>

namespace quorlane::json {

Error type_error(std::string_view expected, const Value& got) {
  return Error{"", "type", 0, fmt::format("expected {}, got {}", expected, type_name(got.type()))};
}

Error value_error(std::string detail) { return Error{"", "value", 0, std::move(detail)}; }

Error nest(Error e, std::string_view key) {
  e.path = pointer("", key) + e.path;
  return e;
}

Error nest(Error e, std::size_t index) {
  e.path = pointer("", index) + e.path;
  return e;
}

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
  if (!d) return std::unexpected(value_error("number is not finite"));
  return *d;
}

std::expected<std::int64_t, Error> read_integer(const Value& v, std::int64_t min,
                                                std::int64_t max) {
  if (!v.is_number()) return std::unexpected(type_error("an integer", v));
  auto n = v.to_i64();
  if (!v.is_integer()) return std::unexpected(Error{"", "type", 0, "expected an integer, got a number with a fraction or exponent"});
  if (!n || *n < min || *n > max) {
    return std::unexpected(value_error(fmt::format("integer out of range {}..{}", min, max)));
  }
  return *n;
}

std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max) {
  if (!v.is_number()) return std::unexpected(type_error("an unsigned integer", v));
  if (!v.is_integer()) return std::unexpected(Error{"", "type", 0, "expected an integer, got a number with a fraction or exponent"});
  auto n = v.to_u64();
  if (!n || *n > max) {
    return std::unexpected(value_error(fmt::format("integer out of range 0..{}", max)));
  }
  return *n;
}

}  // namespace quorlane::json
