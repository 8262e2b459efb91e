/*
 * Turns a parsed JSON value into its canonical text by walking the tree and appending to one
 * string. Members are ordered through pointers with utf16_less; numbers pass through a double,
 * unless the exact-integer option keeps their digits. The first fault ends the walk and is handed
 * up through each level of append_canonical, and canonical then drops the partial text.
 */
#include "common/json_canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace quorlane::json {

namespace {

// The UTF-16 code units of one scalar, high unit first; the second is 0 for the BMP.
std::pair<char16_t, char16_t> utf16_units(char32_t cp) {
  if (cp < 0x10000) return {static_cast<char16_t>(cp), 0};
  // A surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose top bits 0x3D give 0xD83D and low ten
  // bits 0x200 give 0xDE00.
  cp -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
}

}  // namespace

bool utf16_less(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    // Equal bytes are equal units; ASCII alone decides without decoding.
    if (a[i] == b[j] && static_cast<unsigned char>(a[i]) < 0x80) {
      ++i, ++j;
      continue;
    }
    // Text that is not UTF-8 has no canonical form and never reaches the writer's output;
    // comparing its bytes keeps the order total.
    auto x = utf8::decode(a, i);
    auto y = utf8::decode(b, j);
    if (!x || !y) return a.substr(i) < b.substr(j);
    if (x->code_point != y->code_point) {
      // Units and code points order differently: U+1F600 starts with 0xD83D and so sorts before
      // U+FF61, although its code point is larger.
      return utf16_units(x->code_point) < utf16_units(y->code_point);
    }
    i += x->length;
    j += y->length;
  }
  // A proper prefix sorts first; equal texts give false, as std::stable_sort needs of its
  // comparison.
  return i == a.size() && j < b.size();
}

void append_canonical_string(std::string& out, std::string_view text) { append_quoted(out, text); }

std::optional<double> read_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this test "+-1" would lose its plus and be read as -1.
    if (text.starts_with('-')) return std::nullopt;
  }
  return parse_double(text);
}

std::string number_to_string(double value) {
  if (value == 0) return "0";
  char buf[40];
  // Given no precision, to_chars writes the fewest digits that read back as the same double, at
  // most 17, so the buffer is ample. The value must be finite: "inf" has no exponent to split off.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-d.ddde+XX"

  std::string out;
  if (sci.starts_with('-')) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars takes no plus sign; left in, it would leave the exponent at 0.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // With k significant digits and the decimal point after the n-th: the value is
  // 0.d1d2..dk * 10^n.
  const int k = static_cast<int>(digits.size());
  // For 150 the text is 1.5e+02: digits 15, k = 2, n = 3, so one zero is appended.
  const int n = exponent + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.5 has digits 125 and n = 2.
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 1e-06 has n = -5 and becomes 0.000001; 1e-07 has n = -6 and takes the exponent form below.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    // The sign is already written, and the padding of to_chars is gone: e-07 becomes e-7.
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::expected<void, CanonicalFault> append_canonical(std::string& out, const Value& value,
                                                     const CanonicalOptions& options) {
  switch (value.type()) {
    case Type::Null: out += "null"; return {};
    case Type::Bool: out += value.as_bool() ? "true" : "false"; return {};
    case Type::Number: {
      // A double would turn 9007199254740993 into 9007199254740992. The unsigned parse takes
      // integers above the signed range; text that both refuse falls through to the double.
      if (options.exact_integers) {
        if (auto n = parse_i64(value.number_text())) {
          out += std::to_string(*n);
          return {};
        }
        if (auto n = parse_u64(value.number_text())) {
          out += std::to_string(*n);
          return {};
        }
      }
      auto d = read_number(value.number_text());
      if (!d) return std::unexpected(CanonicalFault("number"));
      out += number_to_string(*d);
      return {};
    }
    case Type::String:
      if (!utf8::valid(value.as_string())) return std::unexpected(CanonicalFault("utf8"));
      append_canonical_string(out, value.as_string());
      return {};
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = append_canonical(out, element, options); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case Type::Object: {
      std::vector<const Member*> members;
      members.reserve(value.as_object().size());
      for (const Member& m : value.as_object()) {
        // Every name is checked before the sort, so utf16_less compares decoded text only.
        if (!utf8::valid(m.key)) return std::unexpected(CanonicalFault("utf8"));
        members.push_back(&m);
      }
      // Stable, so members of one name keep the order the value holds them in.
      std::stable_sort(members.begin(), members.end(),
                       [](const Member* a, const Member* b) {
                         return utf16_less(a->key, b->key);
                       });
      out.push_back('{');
      bool first = true;
      for (const Member* m : members) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical_string(out, m->key);
        out.push_back(':');
        if (auto r = append_canonical(out, m->value, options); !r) return r;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

std::expected<std::string, CanonicalFault> canonical(const Value& value,
                                                     const CanonicalOptions& options) {
  std::string out;
  if (auto r = append_canonical(out, value, options); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace quorlane::json
