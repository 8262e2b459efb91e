// The strict JSON reader under the strictest limits any caller sets: a value that reads is
// written back and read again unchanged, in every writer layout, and a failure names one of the
// reader's rules at a position inside the text.
#include <algorithm>
#include <array>
#include <string>

#include "common/json.h"
#include "common/utf8.h"
#include "fuzz.h"

namespace quorlane::fuzz {

void json_strict(std::string_view input) {
  constexpr std::string_view kName = "json_strict";
  const json::ReadOptions options{.max_bytes = 2 * 1024 * 1024,
                                  .max_depth = 64,
                                  .max_string_bytes = 16384,
                                  .max_array_elements = 1024,
                                  .duplicates = json::Duplicates::Refuse,
                                  .bom = json::Bom::Refuse};
  auto value = json::parse(input, options);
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
