#pragma once
// The strict reader of the model configuration document: text to values under fixed limits,
// reporting the first problem as a JSON Pointer and a rule name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "manager/agent/modelconfig/types.h"
#include "manager/agent/types.h"

namespace quorlane::agent::modelconfig {

inline constexpr std::size_t kMaxDocumentBytes = 2 * 1024 * 1024;  // "size"
inline constexpr std::size_t kMaxStringBytes = 16384;              // "string_size"
inline constexpr std::size_t kMaxArrayElements = 1024;             // "array_size"
// Arrays and objects nest at most this deep ("depth"). A valid configuration nests 21 levels;
// the documents that embed one (the last-applied state, tokens) add a few.
inline constexpr std::size_t kMaxDepth = 64;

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

// The pointer of a member ("~" written "~0", then "/" written "~1") or an element.
using json::pointer;

}  // namespace quorlane::agent::modelconfig
