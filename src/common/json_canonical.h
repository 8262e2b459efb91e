#pragma once
// Canonical JSON (RFC 8785, the JSON Canonicalization Scheme): the one text of a value, for
// signing, comparing and export. No whitespace; object members sorted by their names as UTF-16
// code units; numbers in the ECMAScript form.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quorlane::json {

struct CanonicalOptions {
  // A number written as an integer literal within the signed or unsigned 64-bit range is
  // written with all its digits (18446744073709551615 stays so) rather than through a double.
  bool exact_integers = false;
};

// Why no canonical text exists: "number" (a number text that does not read as a finite double)
// or "utf8" (a string or member name that is not UTF-8).
using CanonicalFault = std::string_view;

std::expected<std::string, CanonicalFault> canonical(const Value& value,
                                                     const CanonicalOptions& options = {});
// Appends the canonical text of `value`; on failure `out` holds a partial text to discard.
std::expected<void, CanonicalFault> append_canonical(std::string& out, const Value& value,
                                                     const CanonicalOptions& options = {});
// Appends a canonical JSON string literal, quotes included.
void append_canonical_string(std::string& out, std::string_view text);
// True when `a` sorts strictly before `b` as sequences of UTF-16 code units.
bool utf16_less(std::string_view a, std::string_view b);
// The ECMAScript text of a finite double (1e+21, 1e-7, 0.1, 100; minus zero is 0).
std::string number_to_string(double value);
// Reads a number text as a double: an optional sign ("+" included) and a JSON number literal.
// Underflow reads as zero; overflow and every other text give nothing.
std::optional<double> read_number(std::string_view text);

}  // namespace quorlane::json
