// The strict JSON reader under the strictest limits any caller sets: a value that reads is
// written back and read again unchanged, in every writer layout, and a failure names one of the
// reader's rules at a position inside the text.
#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/utf8.h"
#include "fuzz.h"

namespace quorlane::fuzz {

namespace {

// Reading an array at a pointer into bytes changes nothing else: the same failure, or the same
// value with that array empty, its byte values in the buffer and its first other element kept.
void byte_arrays_agree(std::string_view input, json::ReadOptions options,
                       const std::expected<json::Value, json::Error>& plain) {
  constexpr std::string_view kName = "json_strict";
  static constexpr std::string_view kAt[] = {"/0", "/b"};
  json::ByteArray bytes;
  options.byte_arrays = kAt;
  options.byte_array = &bytes;
  auto taken = json::parse(input, options);
  require(taken.has_value() == plain.has_value(), kName, "reading bytes changes whether the text reads", input);
  if (!plain) {
    require(taken.error().path == plain.error().path && taken.error().rule == plain.error().rule &&
                taken.error().offset == plain.error().offset,
            kName, "reading bytes changes the failure", input);
    return;
  }
  json::Value expected = *plain;
  json::Value* place = nullptr;
  if (bytes.at == "/0" && expected.is_array() && !expected.as_array().empty()) place = &expected.as_array()[0];
  if (bytes.at == "/b") place = expected.find("b");
  require(bytes.at.empty() || (place != nullptr && place->is_array()), kName, "bytes taken from no array", input);
  if (place == nullptr) {
    require(*taken == expected, kName, "reading bytes changes a value it took none from", input);
    return;
  }
  std::string values;
  std::optional<std::pair<std::size_t, json::Value>> stray;
  const json::Array& elements = place->as_array();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const json::Value& e = elements[i];
    auto n = e.is_number() && e.is_integer() ? e.to_u64() : std::nullopt;
    if (n && *n <= 255) {
      values.push_back(static_cast<char>(*n));
    } else if (!stray) {
      stray.emplace(i, e);
    }
  }
  require(values == bytes.bytes && stray == bytes.stray, kName, "the bytes taken differ from the array", input);
  *place = json::Array{};
  require(*taken == expected, kName, "the value around the bytes taken differs", input);
}

}  // namespace

void json_strict(std::string_view input) {
  constexpr std::string_view kName = "json_strict";
  const json::ReadOptions options{.max_bytes = 2 * 1024 * 1024,
                                  .max_depth = 64,
                                  .max_string_bytes = 16384,
                                  .max_array_elements = 1024,
                                  .duplicates = json::Duplicates::Refuse,
                                  .bom = json::Bom::Refuse};
  auto value = json::parse(input, options);
  byte_arrays_agree(input, options, value);
  if (!value) {
    static constexpr std::array<std::string_view, 9> kRules = {
        "size", "json", "trailing_json", "utf8", "number", "string_size", "array_size",
        "duplicate_key", "depth"};
    require(std::ranges::find(kRules, value.error().rule) != kRules.end(), kName,
            "a failure names an unknown rule: " + value.error().rule, input);
    require(value.error().offset <= input.size(), kName, "a failure offset lies past the text",
            input);
    return;
  }
  for (const json::WriteOptions layout :
       {json::WriteOptions{}, json::WriteOptions{.sort_keys = true},
        json::WriteOptions{.sort_keys = true, .indent = true}}) {
    const std::string text = json::write(*value, layout);
    require(utf8::valid(text), kName, "the written text is not UTF-8", input);
    auto again = json::parse(text, options);
    require(again.has_value(), kName, "the written text does not read back", input);
    require(*again == *value, kName, "the value read back differs", input);
    require(json::write(*again, layout) == text, kName, "writing again gives other bytes", input);
  }
}

}  // namespace quorlane::fuzz
