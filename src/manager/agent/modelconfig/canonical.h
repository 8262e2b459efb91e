#pragma once
// Canonical JSON (RFC 8785): the one text of a value that the engine signs, compares and
// stores, and the canonical form of a validated model configuration.

#include <expected>
#include <string>
#include <string_view>

#include "common/json_canonical.h"
#include "manager/agent/modelconfig/types.h"
#include "manager/agent/types.h"

namespace quorlane::agent::modelconfig {

// The canonical bytes of a value: no whitespace, members sorted by `utf16_less`, numbers in
// the ECMAScript form. Fails with (empty, "number") for a number text that does not read as a
// finite double, and with (empty, "utf8") for a string or member name that is not UTF-8.
std::expected<std::string, ValidationError> marshal_jcs(const JsonValue& value);
// Appends the canonical text of `value`; on failure `out` holds a partial text to discard.
std::expected<void, ValidationError> append_jcs(std::string& out, const JsonValue& value);
// The common writer's pieces (common/json_canonical.h), in RFC 8785 form: numbers go through
// their double, also integers.
inline void append_string(std::string& out, std::string_view text) {
  json::append_canonical_string(out, text);
}
using json::number_to_string;
using json::read_number;
using json::utf16_less;

JsonValue model_to_value(const Model& model);
JsonValue role_to_value(const Role& role);
JsonValue config_to_value(const Config& config);
// `config_to_value` written canonically.
std::expected<std::string, ValidationError> canonical(const Config& config);

}  // namespace quorlane::agent::modelconfig
