#pragma once
// Canonical JSON (RFC 8785): the one text of a value that the engine signs, compares and
// stores, and the canonical form of a validated model configuration.

#include <expected>
#include <string>
#include <string_view>

#include "manager/agent/modelconfig/types.h"
#include "manager/agent/types.h"

namespace quorlane::agent::modelconfig {

// The canonical bytes of a value: no whitespace, members sorted by `utf16_less`, numbers in
// the ECMAScript form. Fails with (empty, "number") for a number text that does not read as a
// finite double, and with (empty, "utf8") for a string or member name that is not UTF-8.
std::expected<std::string, ValidationError> marshal_jcs(const JsonValue& value);
// Appends the canonical text of `value`; on failure `out` holds a partial text to discard.
std::expected<void, ValidationError> append_jcs(std::string& out, const JsonValue& value);
// Appends a canonical JSON string literal, quotes included.
void append_string(std::string& out, std::string_view text);
// True when `a` sorts strictly before `b` as sequences of UTF-16 code units.
bool utf16_less(std::string_view a, std::string_view b);
// The ECMAScript text of a finite double (1e+21, 1e-7, 0.1, 100; minus zero is 0).
std::string number_to_string(double value);
// Reads a number text as a double: an optional sign ("+" included) and a JSON number literal.
// Underflow reads as zero; overflow and every other text give nothing.
std::optional<double> read_number(std::string_view text);

JsonValue model_to_value(const Model& model);
JsonValue role_to_value(const Role& role);
JsonValue config_to_value(const Config& config);
// `config_to_value` written canonically.
std::expected<std::string, ValidationError> canonical(const Config& config);

}  // namespace quorlane::agent::modelconfig
