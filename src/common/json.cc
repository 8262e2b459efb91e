/*
 * Reads JSON text into a tree of values and writes such a tree back as text. Numbers stay in their
 * literal form, so one that was read is written back digit for digit; the conversions to integer
 * and double work on that text. Reading is recursive descent over a single position, with a path
 * of open containers that becomes a JSON pointer when a step fails, and the first failure ends the
 * read. One array picked by the options can go to a byte buffer instead of the tree. Writing walks
 * the tree recursively and appends to one string.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.h"

namespace quorlane::json {

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return "boolean";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "unknown";
}

// --- Numbers -----------------------------------------------------------------------------------

std::string Value::signed_text(std::int64_t n) {
  // Room to spare: the longest results, the smallest signed and the largest unsigned 64-bit
  // numbers, take 20 characters each.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

std::string Value::unsigned_text(std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

Value::Value(double d) {
  if (!std::isfinite(d)) return;  // stays null
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double; at
  // most 24 characters, as in "-1.7976931348623157e+308".
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, r.ptr);
  // Keep a float recognisable as one: 1.0 rather than 1.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  data_ = NumberText{std::move(text)};
}

// Takes the text as it is, without checking it. The writer emits it verbatim, so a caller must
// pass a valid literal (`is_number_text`) or the output is no longer JSON.
Value Value::number_text(std::string text) {
  Value v;
  v.data_ = NumberText{std::move(text)};
  return v;
}

namespace {

// Length of the number literal at the start of `s` (0 when there is none), RFC 8259 grammar.
std::size_t scan_number(std::string_view s) {
  std::size_t i = 0;
  const auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return 0;
  // A leading zero stands alone: for "012" the result is 1, which `is_number_text` then rejects
  // because the whole text was not used.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A point without a digit after it spoils the whole literal: "1." gives 0, not the length of
    // "1". The exponent below follows the same rule.
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  return i;
}

// Judges the spelling, not the value: "1.0" and "1e2" are not integers here, while "-0" is.
bool integer_form(std::string_view s) {
  return !s.empty() && s.find_first_of(".eE") == std::string_view::npos;
}

// For a literal that std::from_chars reports out of range: true when its magnitude is huge
// (overflow), false when it is tiny (underflow). Compares the decimal exponent of the first
// significant digit with zero; the exponent saturates, so no literal can overflow it.
bool overflows(std::string_view s) {
  // The sum at the end is the decimal position of the first significant digit. "1e400" has one
  // integer digit, first significant index 0 and exponent 400, so 401 > 0 means overflow;
  // "0.001e-400" gives 1 - 3 - 400 = -402, an underflow.
  std::size_t i = s.starts_with('-') ? 1 : 0;
  long long int_digits = 0;
  long long first_significant = -1;  // index among all mantissa digits
  long long index = 0;
  bool in_fraction = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++int_digits;
    if (first_significant < 0 && s[i] != '0') first_significant = index;
    ++index;
  }
  long long exponent = 0;
  if (i < s.size()) {
    ++i;
    bool negative = false;
    // The literal has already passed the number grammar, so at least one digit follows the "e" and
    // its optional sign, and reading s[i] here stays inside the text.
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    for (; i < s.size(); ++i) {
      exponent = std::min<long long>(exponent * 10 + (s[i] - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  return int_digits - first_significant + exponent > 0;
}

}  // namespace

bool is_number_text(std::string_view text) {
  return !text.empty() && scan_number(text) == text.size();
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!integer_form(s)) return std::nullopt;
  std::int64_t v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks are needed: the error code catches a number that does not fit, such as
  // "9223372036854775808", and the end pointer catches text left over, as in "12x".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // A minus sign is refused outright, so even "-0" has no unsigned value.
  if (!integer_form(s) || s.starts_with('-')) return std::nullopt;
  std::uint64_t v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view s) {
  if (!is_number_text(s)) return std::nullopt;
  double v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports too large and too small alike. Too large gives nothing, while too small
  // becomes a zero that keeps its sign: "1e400" fails, "-1e-400" is -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(s)) return std::nullopt;
    return s.starts_with('-') ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// True does not promise that the number fits: "99999999999999999999" is an integer by form, yet
// `to_i64` and `to_u64` both give nothing for it.
bool Value::is_integer() const { return is_number() && integer_form(number_text()); }

std::optional<std::int64_t> Value::to_i64() const {
  if (!is_number()) return std::nullopt;
  return parse_i64(number_text());
}

std::optional<std::uint64_t> Value::to_u64() const {
  if (!is_number()) return std::nullopt;
  return parse_u64(number_text());
}

std::optional<double> Value::to_double() const {
  if (!is_number()) return std::nullopt;
  return parse_double(number_text());
}

// --- Objects -----------------------------------------------------------------------------------

const Value* Value::find(std::string_view key) const {
  // A value that is not an object simply has no members, so lookups can be chained after a null
  // check alone. When a name occurs more than once, the first occurrence is returned.
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // The const overload does the search; casting const away is allowed because this object is not
  // const here.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// An existing member keeps its place and only its value changes; a new one goes to the end. The
// search is linear, so building a large object this way takes quadratic time.
void Value::set(std::string key, Value value) {
  Object& obj = as_object();
  for (Member& m : obj) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  obj.push_back(Member{std::move(key), std::move(value)});
}

// Removes the first member of that name only and keeps the order of the others.
bool Value::erase(std::string_view key) {
  Object& obj = as_object();
  auto it = std::find_if(obj.begin(), obj.end(), [&](const Member& m) { return m.key == key; });
  if (it == obj.end()) return false;
  obj.erase(it);
  return true;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Null: return true;
    case Type::Bool: return a.as_bool() == b.as_bool();
    // Numbers are equal only when spelled alike: 1, 1.0 and 1e0 all differ from one another.
    case Type::Number: return a.number_text() == b.number_text();
    case Type::String: return a.as_string() == b.as_string();
    case Type::Array: return a.as_array() == b.as_array();
    case Type::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      // Member order does not count. With unique names, equal sizes make the one-way lookup below
      // sufficient, since no extra member of the other object can go unnoticed.
      if (x.size() != y.size()) return false;
      for (const Member& m : x) {
        const Value* other = b.find(m.key);
        if (other == nullptr || !(*other == m.value)) return false;
      }
      return true;
    }
  }
  return false;
}

// --- Pointers ----------------------------------------------------------------------------------

std::string pointer(std::string_view parent, std::string_view name) {
  std::string out;
  out.reserve(parent.size() + name.size() + 1);
  out.append(parent);
  out.push_back('/');
  // JSON pointer escaping in one pass, so the "~" of an escape is never escaped again: "a/b~c"
  // under "/x" becomes "/x/a~1b~0c".
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string pointer(std::string_view parent, std::size_t index) {
  return fmt::format("{}/{}", parent, index);
}

// --- Reader ------------------------------------------------------------------------------------

std::string Error::describe() const {
  // An empty pointer denotes the root, which would leave a gap in the message.
  std::string where = path.empty() ? "the document" : path;
  if (!detail.empty()) return fmt::format("{} at {}: {}", rule, where, detail);
  return fmt::format("{} at {} (byte {})", rule, where, offset);
}

namespace {

// Where the reader is inside the document: one segment per open container. The pointer of a
// failure is built from it only when a failure happens.
struct Segment {
  // Borrowed from a local of `read_object`, so the segment must be popped before that string is
  // moved or destroyed. After a failure the segments stay behind, but the pointer text has been
  // built by then and the path is not read again.
  const std::string* key;  // member name, or null for an array element
  std::size_t index;
};

class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options) : s_(text), o_(options) {}

  std::expected<Value, Error> run() {
    // The limit counts a byte order mark too, as it is tested before the mark is skipped. Offsets
    // in errors likewise count from the very start of the text.
    if (s_.size() > o_.max_bytes) return std::unexpected(Error{"", "size", 0, {}});
    if (o_.bom == Bom::Skip && s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    Value v;
    skip_ws();
    // Every reading step that returns false has gone through `fail` first; a new step must do the
    // same, or this dereferences an empty optional.
    if (!read_value(v)) return std::unexpected(std::move(*error_));
    skip_ws();
    // A literal or number stops at its last character without looking further, so leftovers such
    // as the second value in "1 2" are caught here, at offset 2.
    if (pos_ != s_.size()) return std::unexpected(Error{"", "trailing_json", pos_, {}});
    return v;
  }

 private:
  // Failure at the value or container that is being read.
  bool fail(std::string_view rule) {
    // Builds the pointer at once, while the names that the path refers to are still alive.
    error_ = Error{pointer_of_path(), std::string(rule), pos_, {}};
    return false;
  }
  // Failure at the enclosing container of the innermost segment.
  bool fail_at_parent(std::string_view rule) {
    // Takes the innermost segment off just while the pointer is built, so that an error in the
    // array or object itself is not blamed on one of its elements or members.
    Segment last = path_.back();
    path_.pop_back();
    fail(rule);
    path_.push_back(last);
    return false;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Callers must rule out the end of the text first.
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool read_value(Value& out) {
    skip_ws();
    if (at_end()) return fail("json");
    switch (peek()) {
      case '"': {
        std::string str;
        if (!read_string(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case '[': return read_array(out);
      case '{': return read_object(out);
      case 't': return read_literal("true", Value(true), out);
      case 'f': return read_literal("false", Value(false), out);
      case 'n': return read_literal("null", Value(), out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return read_number(out);
        return fail("json");
    }
  }

  bool read_literal(std::string_view word, Value v, Value& out) {
    // substr shortens at the end of the text, so a cut-off "tru" merely compares unequal. Letters
    // that follow, as in "truex", are refused by whichever container or final check comes next.
    if (s_.substr(pos_, word.size()) != word) return fail("json");
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  bool read_number(Value& out) {
    std::size_t n = scan_number(s_.substr(pos_));
    if (n == 0) return fail("json");
    std::string_view literal = s_.substr(pos_, n);
    // The conversion serves only as a range check: "1e400" is refused, but "1e-400" passes and
    // keeps its spelling, as do integers with more digits than a double can hold.
    if (!parse_double(literal)) return fail("number");
    pos_ += n;
    out = Value::number_text(std::string(literal));
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads "\uXXXX" at pos_ (pointing at the backslash); -1 when it is not one.
  int read_u_escape() {
    // The length test comes first because the others index ahead. On -1 the position has not
    // moved, so an error points at the backslash.
    if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      int h = hex(s_[pos_ + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    pos_ += 6;
    return v;
  }

  bool read_string(std::string& out) {
    if (at_end() || peek() != '"') return fail("json");
    ++pos_;
    // Escapes only shorten the text, so the bytes up to the closing quote are enough room. The
    // buffer then never grows: a grown buffer would release the old one, and any secret in it,
    // unwiped.
    std::size_t end = pos_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    // A backslash as the last byte pushes `end` one past the text, hence the min.
    out.reserve(std::min(end, s_.size()) - pos_);
    for (;;) {
      // Copy the run of plain bytes in one go.
      std::size_t start = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) {
          // A length of 0 marks an ill-formed sequence; the position still stands on its first
          // byte, which becomes the error's offset.
          std::size_t len = utf8::sequence_length(s_, pos_);
          if (len == 0) {
            out.append(s_.substr(start, pos_ - start));
            return fail("utf8");
          }
          pos_ += len;
        } else {
          ++pos_;
        }
      }
      out.append(s_.substr(start, pos_ - start));
      if (at_end()) return fail("json");
      char c = peek();
      if (c == '"') {
        ++pos_;
        // The limit applies to the decoded text, not to its escaped form, and to member names as
        // well, since they are read here too.
        if (out.size() > o_.max_string_bytes) return fail("string_size");
        return true;
      }
      if (c != '\\') return fail("json");  // raw control character
      if (pos_ + 1 >= s_.size()) return fail("json");
      char e = s_[pos_ + 1];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int unit = read_u_escape();
          if (unit < 0) return fail("json");
          char32_t cp = static_cast<char32_t>(unit);
          // A low surrogate is valid only after a high one, so it is refused when it comes first.
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("json");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            int low = read_u_escape();
            if (low < 0xDC00 || low > 0xDFFF) return fail("json");
            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                 (static_cast<char32_t>(low) - 0xDC00);
          }
          utf8::append(out, cp);
          continue;  // pos_ already moved past the escape(s)
        }
        default: return fail("json");
      }
      pos_ += 2;
    }
  }

  bool enter() {
    // Exactly `max_depth` nested containers are allowed, which also bounds the recursion. Callers
    // enter before consuming the bracket, so the error points at the container that went too deep.
    if (++depth_ > o_.max_depth) return fail("depth");
    return true;
  }

  // Within an array (its segment last on the path), before element `count`: its closing
  // bracket consumed (End), a failure noted (Fail), or pos_ where the element begins.
  enum class Next : std::uint8_t { Element, End, Fail };
  Next next_element(std::size_t count) {
    const auto failed = [&](std::string_view rule) {
      fail_at_parent(rule);
      return Next::Fail;
    };
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return Next::End;
    }
    if (count != 0) {
      if (at_end() || peek() != ',') return failed("json");
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == ']') return failed("json");  // trailing comma
    }
    // Tested only when a further element is due, so an array of exactly the maximum length still
    // reaches its closing bracket.
    if (count >= o_.max_array_elements) return failed("array_size");
    // Set before the element is read, so that a failure inside it names the right index.
    path_.back().index = count;
    return Next::Element;
  }

  // Whether the array about to be read sits at one of the byte-array pointers.
  bool at_byte_array() const {
    // `at` is filled in by the first match, so later matches, and arrays nested in the chosen one,
    // are read as ordinary arrays. The root array never qualifies because its path is empty.
    if (o_.byte_array == nullptr || !o_.byte_array->at.empty() || path_.empty()) return false;
    for (std::string_view pattern : o_.byte_arrays) {
      std::string_view rest = pattern;
      bool same = true;
      for (const Segment& seg : path_) {
        if (!rest.starts_with('/')) {
          same = false;
          break;
        }
        rest.remove_prefix(1);
        const std::string_view token = rest.substr(0, rest.find('/'));
        rest.remove_prefix(token.size());
        const bool digits = !token.empty() && token.find_first_not_of("0123456789") == std::string_view::npos;
        // A token of digits matches only an array index and any other token only a member name:
        // "/files/0/data" fits element 0 of an array "files", not a member called "0".
        if (seg.key != nullptr ? digits || *seg.key != token : !digits || token != std::to_string(seg.index)) {
          same = false;
          break;
        }
      }
      // The pattern must be used up as well, otherwise "/a/b" would already match the array at
      // "/a".
      if (same && rest.empty()) return true;
    }
    return false;
  }

  // The number at pos_ when it is an integer from 0 to 255 written as a value would read it
  // (plain digits: no sign, fraction or exponent), consumed; false, pos_ unmoved, otherwise.
  bool take_byte(char& out) {
    const char* const text = s_.data();
    const std::size_t size = s_.size();
    const auto digit = [&](std::size_t k) { return k < size && text[k] >= '0' && text[k] <= '9'; };
    std::size_t end = pos_;
    if (!digit(end)) return false;
    unsigned value = static_cast<unsigned>(text[end++] - '0');
    // After a leading 0 no digit is taken, so "07" fails the digit test below. Four digits at most
    // are read, which is enough to exceed 255 and too few to overflow.
    if (value != 0) {
      while (end - pos_ < 4 && digit(end)) value = value * 10 + static_cast<unsigned>(text[end++] - '0');
    }
    if (value > 255 || digit(end)) return false;
    if (end < size && (text[end] == '.' || text[end] == 'e' || text[end] == 'E')) return false;
    pos_ = end;
    out = static_cast<char>(value);
    return true;
  }

  // After a byte value, the run of ",<byte value>" that follows, read in one go (what a page
  // sends); it stops, pos_ on the comma it did not take, wherever anything else comes.
  void take_byte_run(std::string& bytes, std::size_t& count) {
    const char* const text = s_.data();
    const std::size_t size = s_.size();
    char chunk[4096];
    std::size_t held = 0;
    std::size_t i = pos_;
    // Stopping at the element limit leaves the next comma to `next_element`, which then reports
    // the array as too large.
    while (count < o_.max_array_elements && i + 1 < size && text[i] == ',') {
      std::size_t j = i + 1;
      // Unsigned subtraction wraps for characters below "0", so the single comparison with 9
      // rejects everything that is not a digit.
      unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(text[j])) - '0';
      if (digit > 9) break;
      unsigned value = digit;
      ++j;
      while (value != 0 && j < size && j - i <= 3 &&
             (digit = static_cast<unsigned>(static_cast<unsigned char>(text[j])) - '0') <= 9) {
        value = value * 10 + digit;
        ++j;
      }
      // Leaves `i` on the comma before the refused number. In ",12,300,7" the 12 is taken, then
      // the main loop consumes that comma and reads 300 as a stray.
      if (value > 255) break;
      if (j < size) {
        const char next = text[j];
        if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') break;
      }
      chunk[held++] = static_cast<char>(value);
      if (held == sizeof chunk) {
        bytes.append(chunk, held);
        held = 0;
      }
      ++count;
      i = j;
    }
    bytes.append(chunk, held);
    pos_ = i;
  }

  // The elements of the array at pos_ go to the byte buffer; anything else in them is read as a
  // value (so every text rule holds) and the first such is kept as the stray.
  bool read_byte_array(Value& out) {
    ByteArray& into = *o_.byte_array;
    if (!enter()) return false;
    // Recorded before the elements are read, because a filled `at` is what keeps arrays inside a
    // stray from being sent to the same buffer.
    into.at = pointer_of_path();
    ++pos_;  // '['
    path_.push_back(Segment{nullptr, 0});
    std::size_t count = 0;
    for (;;) {
      const Next next = next_element(count);
      if (next == Next::Fail) return false;
      if (next == Next::End) break;
      skip_ws();
      char byte;
      if (take_byte(byte)) {
        into.bytes.push_back(byte);
        ++count;
        take_byte_run(into.bytes, count);
        continue;
      }
      Value element;
      if (!read_value(element)) return false;
      // Strays leave no gap in the bytes, so once there is one, a position in the buffer no longer
      // equals the element's index; the stray carries its own index.
      if (!into.stray) into.stray.emplace(count, std::move(element));
      ++count;
    }
    path_.pop_back();
    --depth_;
    // The tree gets an empty array as a placeholder; the content is found only in the byte buffer.
    out = Value(Array{});
    return true;
  }

  std::string pointer_of_path() const {
    std::string path;
    for (const Segment& seg : path_) path = seg.key ? pointer(path, *seg.key) : pointer(path, seg.index);
    return path;
  }

  bool read_array(Value& out) {
    if (at_byte_array()) return read_byte_array(out);
    if (!enter()) return false;
    ++pos_;  // '['
    Array arr;
    // One segment serves all elements, with its index updated by `next_element`. It must be in
    // place before that call, which writes to the last segment.
    path_.push_back(Segment{nullptr, 0});
    for (;;) {
      const Next next = next_element(arr.size());
      if (next == Next::Fail) return false;
      if (next == Next::End) break;
      Value element;
      if (!read_value(element)) return false;
      arr.push_back(std::move(element));
    }
    path_.pop_back();
    --depth_;
    out = Value(std::move(arr));
    return true;
  }

  bool read_object(Value& out) {
    if (!enter()) return false;
    ++pos_;  // '{'
    Object obj;
    // Up to 16 members a scan of the vector finds duplicates; beyond that the set avoids quadratic
    // time on large objects.
    std::unordered_set<std::string> names;  // used once the object grows large
    constexpr std::size_t kLinearLimit = 16;
    for (;;) {
      // Between members the path ends at the object itself, so plain `fail` names the object,
      // whereas arrays need `fail_at_parent`.
      skip_ws();
      if (at_end()) return fail("json");
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (!obj.empty()) {
        if (peek() != ',') return fail("json");
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') return fail("json");  // trailing comma
      }
      std::string name;
      if (!read_string(name)) return false;

      // Look for an earlier member of the same name.
      std::size_t existing = obj.size();
      if (o_.duplicates == Duplicates::Keep) {
        // Every occurrence stands on its own.
      } else if (obj.size() < kLinearLimit) {
        for (std::size_t i = 0; i < obj.size(); ++i) {
          if (obj[i].key == name) {
            existing = i;
            break;
          }
        }
      } else {
        // Filled once from the members read so far and kept current by the insert further down. An
        // empty set therefore means it is not in use yet.
        if (names.empty()) {
          for (const Member& m : obj) names.insert(m.key);
        }
        if (names.contains(name)) {
          for (std::size_t i = 0; i < obj.size(); ++i) {
            if (obj[i].key == name) {
              existing = i;
              break;
            }
          }
        }
      }

      // Pushed before the duplicate test so that the error's pointer includes the repeated name.
      path_.push_back(Segment{&name, 0});
      if (existing != obj.size() && o_.duplicates == Duplicates::Refuse) {
        return fail("duplicate_key");
      }
      skip_ws();
      if (at_end() || peek() != ':') return fail_at_parent("json");
      ++pos_;
      Value v;
      if (!read_value(v)) return false;
      // Must come before the move of `name` below, since the segment still points at it.
      path_.pop_back();

      if (existing != obj.size()) {
        // The later value takes the earlier member's place: {"a":1,"b":2,"a":3} yields a = 3, then
        // b = 2.
        obj[existing].value = std::move(v);
      } else {
        if (!names.empty()) names.insert(name);
        obj.push_back(Member{std::move(name), std::move(v)});
      }
    }
    --depth_;
    out = Value(std::move(obj));
    return true;
  }

  std::string_view s_;
  // Held by reference, as the text is held by view: both must outlive the reader, which `parse`
  // ensures by finishing within one expression.
  const ReadOptions& o_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::vector<Segment> path_;
  std::optional<Error> error_;
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options) {
  return Reader(text, options).run();
}

// --- Writer ------------------------------------------------------------------------------------

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes from `start` up to `i` need no change and are copied in one go when an escape or the end
  // comes.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::sequence_length(text, i);
      if (n != 0) {
        // One less than the length, because the loop adds the last step.
        i += n - 1;
        continue;
      }
      // A byte that begins no well-formed sequence: JSON text is UTF-8 throughout.
      out.append(text.substr(start, i - start));
      start = i + 1;
      // U+FFFD in UTF-8, once for each such byte, so the output stays well formed whatever the
      // input held.
      out += "\xEF\xBF\xBD";
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(start));
  out.push_back('"');
}

namespace {

void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void write_value(std::string& out, const Value& v, const WriteOptions& o, int level) {
  switch (v.type()) {
    case Type::Null: out += "null"; return;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Type::Number: out += v.number_text(); return;
    case Type::String: append_quoted(out, v.as_string()); return;
    case Type::Array: {
      const Array& arr = v.as_array();
      out.push_back('[');
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (o.indent) newline(out, level + 1);
        write_value(out, arr[i], o, level + 1);
      }
      // Skipped for an empty array, which stays "[]" even when indenting.
      if (o.indent && !arr.empty()) newline(out, level);
      out.push_back(']');
      return;
    }
    case Type::Object: {
      const Object& obj = v.as_object();
      // Sorting pointers leaves the value itself untouched and copies no members. The stable sort
      // keeps members of the same name in their original order.
      std::vector<const Member*> members;
      members.reserve(obj.size());
      for (const Member& m : obj) members.push_back(&m);
      if (o.sort_keys) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
      }
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (o.indent) newline(out, level + 1);
        append_quoted(out, members[i]->key);
        out += o.indent ? ": " : ":";
        write_value(out, members[i]->value, o, level + 1);
      }
      if (o.indent && !members.empty()) newline(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Appends, so whatever `out` already holds stays in front.
void write_to(std::string& out, const Value& value, const WriteOptions& options) {
  write_value(out, value, options, 0);
}

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  write_to(out, value, options);
  return out;
}

}  // namespace quorlane::json
