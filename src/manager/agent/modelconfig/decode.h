#pragma once
// The strict reader of the model configuration document: text to values under fixed limits
// (validate.h), reporting the first problem as a JSON Pointer and a rule name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "manager/agent/modelconfig/types.h"
#include "manager/agent/modelconfig/validate.h"
#include "manager/agent/types.h"

namespace quorlane::agent::modelconfig {

// Any JSON text (RFC 8259, repeated member names refused) to a value. Failures: "json",
// "trailing_json", "number", "string_size", "array_size", "duplicate_key", "depth", and "utf8"
// for a string that is not UTF-8.
std::expected<JsonValue, ValidationError> decode_value(std::string_view text);

// The members of a document's top-level object. Checks, in order, each at the empty path:
// "size", "utf8", "unicode" (a bad \u escape anywhere, found before parsing), then the
// failures of `decode_value`, then "object".
std::expected<json::Object, ValidationError> decode_config_object(std::string_view bytes);

// A configuration the system itself wrote or carries: the agents in scope are the sections the
// document holds, and model ids are checked for their form only.
std::expected<Config, ValidationError> decode_structural(std::string_view bytes);

// A configuration from a request: `agents` as the request gave them, model ids checked against
// `catalog`.
std::expected<Config, ValidationError> decode(std::string_view bytes, std::span<const Agent> agents,
                                              std::span<const std::string> catalog);

// The four hexadecimal digits at `index` as a 16-bit value; nothing when fewer than four bytes
// remain or one is no hexadecimal digit.
std::optional<std::uint16_t> hex_quad(std::string_view text, std::size_t index);

}  // namespace quorlane::agent::modelconfig
