#include "manager/agent/toml.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/utf8.h"
#include "manager/agent/url.h"

namespace quorlane::agent {
namespace {

// --- Lexical check ----------------------------------------------------------------------------

// One linear pass over a document before the TOML library sees it. It refuses what no valid
// document holds and the library does not survive well: nesting deeper than kMaxTomlDepth (the
// library and the conversion below recurse once per level), a character outside ASCII or a
// control character where only syntax may stand, and control characters in strings and
// comments. It is no validator: what it lets through, the library still judges.
//
// Nesting counts the levels a value sits under: each segment of a header's or a key's dotted
// name, the element of an array of tables, and each inline array or table. A value's depth is
// its table's plus its key's segments; an array's elements sit one deeper than the array.
class LexicalCheck {
 public:
  explicit LexicalCheck(std::string_view text) : s_(text) {}

  // Why the document is refused; nothing when it may be parsed.
  std::optional<std::string> run() {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte-order mark, which the library skips
    while (blank(true)) {
      if (at_end()) return std::nullopt;
      if (!(peek() == '[' ? header() : key_value()) || !line_end()) break;
    }
    return std::move(error_);
  }

 private:
  struct Open {
    char close;         // ']' or '}'
    std::size_t depth;  // of the container itself
  };

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  bool next_is(std::string_view text) const { return s_.substr(pos_, text.size()) == text; }

  bool fail(std::string_view what) {
    const auto line = 1 + std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n');
    error_ = fmt::format("{} at line {}", what, line);
    return false;
  }

  bool control(unsigned char c) {
    if (c == '\r') return fail("a carriage return without a line feed");
    return fail(fmt::format("control character U+{:04X}", static_cast<unsigned>(c)));
  }

  static bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

  // Refuses the byte at the position; what it is decides the reason.
  bool unexpected() {
    if (at_end()) return fail("unexpected end of the document");
    const auto c = static_cast<unsigned char>(peek());
    if (c >= 0x80) return fail("a character outside ASCII outside a string or comment");
    if (c == '\n') return fail("unexpected line break");
    if (is_control(c)) return control(c);
    return fail(fmt::format("unexpected character '{}'", static_cast<char>(c)));
  }

  bool deeper_than_allowed(std::size_t depth) {
    if (depth <= kMaxTomlDepth) return false;
    fail(fmt::format("nesting deeper than {} levels", kMaxTomlDepth));
    return true;
  }

  // A line feed, or a carriage return and a line feed.
  bool newline() {
    if (next_is("\n")) {
      pos_ += 1;
    } else if (next_is("\r\n")) {
      pos_ += 2;
    } else {
      return false;
    }
    return true;
  }

  void spaces() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  // Spaces, comments and, with `lines`, line breaks; false on a bad comment.
  bool blank(bool lines) {
    while (!at_end()) {
      if (peek() == ' ' || peek() == '\t') {
        ++pos_;
      } else if (peek() == '#') {
        if (!comment()) return false;
      } else if (!lines || !newline()) {
        break;
      }
    }
    return true;
  }

  // A comment, up to its line break.
  bool comment() {
    for (++pos_; !at_end() && !next_is("\n") && !next_is("\r\n"); ++pos_) {
      if (is_control(static_cast<unsigned char>(peek()))) {
        return control(static_cast<unsigned char>(peek()));
      }
    }
    return true;
  }

  // After a statement: spaces and a comment, then a line break or the end.
  bool line_end() {
    if (!blank(false)) return false;
    if (at_end() || newline()) return true;
    return unexpected();
  }

  // A string of any kind; one of several lines only where a value stands.
  bool string(bool value) {
    const char quote = peek();
    const std::string_view triple = quote == '"' ? R"(""")" : R"(''')";
    const bool lines = value && next_is(triple);
    pos_ += lines ? 3 : 1;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '\\' && quote == '"') {
        // An escaped quote or backslash ends nothing; the escapes themselves are the library's.
        ++pos_;
        if (next_is("\"") || next_is("\\")) ++pos_;
      } else if (c == static_cast<unsigned char>(quote)) {
        if (!lines) {
          ++pos_;
          return true;
        }
        if (next_is(triple)) {
          pos_ += 3;
          // Up to two more quotes belong to the text.
          for (int extra = 0; extra < 2 && !at_end() && peek() == quote; ++extra) ++pos_;
          return true;
        }
        ++pos_;
      } else if (c == '\n' || c == '\r') {
        if (!lines) return fail("a line break inside a one-line string");
        if (!newline()) return control(c);
      } else if (is_control(c)) {
        return control(c);
      } else {
        ++pos_;
      }
    }
    return fail("unterminated string");
  }

  static bool bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }

  // A dotted key; `depth` rises by one per segment.
  bool key(std::size_t& depth) {
    while (true) {
      spaces();
      if (at_end()) return unexpected();
      if (peek() == '"' || peek() == '\'') {
        if (!string(false)) return false;
      } else if (bare_key_char(peek())) {
        while (!at_end() && bare_key_char(peek())) ++pos_;
      } else {
        return unexpected();
      }
      if (deeper_than_allowed(++depth)) return false;
      spaces();
      if (!next_is(".")) return true;
      ++pos_;
    }
  }

  bool expect(char c) {
    spaces();
    if (at_end() || peek() != c) return unexpected();
    ++pos_;
    return true;
  }

  // [a.b] or [[a.b]]; the keys that follow fill the table it names.
  bool header() {
    const bool array = next_is("[[");
    pos_ += array ? 2 : 1;
    std::size_t depth = array ? 1 : 0;  // the element of an array of tables sits under the array
    if (!key(depth) || !expect(']') || (array && !expect(']'))) return false;
    table_depth_ = depth;
    return true;
  }

  bool key_value() {
    std::size_t depth = table_depth_;
    return key(depth) && expect('=') && value(depth);
  }

  static bool scalar_char(char c) {
    return bare_key_char(c) || c == '+' || c == '.' || c == ':';
  }

  // A number, boolean or date-time ("1979-05-27 07:32:00" holds a space).
  bool scalar() {
    const std::size_t start = pos_;
    while (!at_end() && scalar_char(peek())) ++pos_;
    if (pos_ == start) return unexpected();
    const std::string_view text = s_.substr(start, pos_ - start);
    const bool date = text.size() == 10 && text[4] == '-' && text[7] == '-';
    if (date && pos_ + 1 < s_.size() && s_[pos_] == ' ' && s_[pos_ + 1] >= '0' &&
        s_[pos_ + 1] <= '9') {
      ++pos_;
      while (!at_end() && scalar_char(peek())) ++pos_;
    }
    return true;
  }

  // One value at `depth`, inline arrays and tables included, walked without recursion.
  bool value(std::size_t depth) {
    std::vector<Open> open;
    bool expecting = true;  // a value, or what follows one
    while (true) {
      if (expecting) {
        if (!blank(!open.empty())) return false;
        if (at_end()) return unexpected();
        const char c = peek();
        if (c == '[' || c == '{') {
          if (deeper_than_allowed(depth)) return false;
          open.push_back({c == '[' ? ']' : '}', depth});
          ++pos_;
          if (!blank(true)) return false;
          if (next_is(c == '[' ? "]" : "}")) {
            ++pos_;
            open.pop_back();
            expecting = false;
          } else if (c == '[') {
            ++depth;
          } else if (!key(depth) || !expect('=')) {
            return false;
          }
          continue;
        }
        if (c == '"' || c == '\'' ? !string(true) : !scalar()) return false;
        expecting = false;
        continue;
      }
      if (open.empty()) return true;
      if (!blank(true)) return false;
      const Open top = open.back();
      if (!at_end() && peek() == top.close) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (!expect(',')) return false;
      if (top.close == '}') {
        depth = top.depth;
        if (!key(depth) || !expect('=')) return false;
      } else {
        if (!blank(true)) return false;
        if (next_is("]")) continue;  // a trailing comma
        depth = top.depth + 1;
      }
      expecting = true;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t table_depth_ = 0;  // of the table the last header named; 0 for the root
  std::string error_;
};

// --- Reading -----------------------------------------------------------------------------------

std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string fraction = fmt::format("{:09}", t.nanosecond);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  return out;
}

std::string date_text(const toml::date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

TomlDateTime date_time_of(const toml::date_time& dt) {
  std::string text = date_text(dt.date) + 'T' + time_text(dt.time);
  if (!dt.offset) return {TomlDateTimeKind::LocalDateTime, std::move(text)};
  const int minutes = dt.offset->minutes;
  if (minutes == 0) {
    text += 'Z';
  } else {
    const int magnitude = minutes < 0 ? -minutes : minutes;
    text += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return {TomlDateTimeKind::OffsetDateTime, std::move(text)};
}

// The library's tree as our own; arrays of tables can nest deeper than the lexical check counts,
// so the depth is bounded here as well.
class Conversion {
 public:
  std::expected<TomlTable, std::string> run(const toml::table& root) {
    TomlTable out = table(root, 0);
    if (too_deep_) return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxTomlDepth));
    return out;
  }

  // One value of the root.
  TomlValue value(const toml::node& node) { return convert(node, 1); }

 private:
  // `depth` is the table's own; its members sit one deeper.
  TomlTable table(const toml::table& in, std::size_t depth) {
    TomlTable out;
    for (const auto& [key, value] : in) out.insert_or_assign(std::string(key.str()), convert(value, depth + 1));
    return out;
  }

  TomlValue convert(const toml::node& node, std::size_t depth) {
    if (depth > kMaxTomlDepth) too_deep_ = true;
    if (too_deep_) return TomlTable{};
    switch (node.type()) {
      case toml::node_type::table:
        return table(*node.as_table(), depth);
      case toml::node_type::array: {
        TomlArray out;
        out.reserve(node.as_array()->size());
        for (const auto& element : *node.as_array()) out.push_back(convert(element, depth + 1));
        return out;
      }
      case toml::node_type::string:
        return TomlValue(node.as_string()->get());
      case toml::node_type::integer:
        return TomlValue(node.as_integer()->get());
      case toml::node_type::floating_point:
        return TomlValue(node.as_floating_point()->get());
      case toml::node_type::boolean:
        return TomlValue(node.as_boolean()->get());
      case toml::node_type::date:
        return TomlDateTime{TomlDateTimeKind::LocalDate, date_text(node.as_date()->get())};
      case toml::node_type::time:
        return TomlDateTime{TomlDateTimeKind::LocalTime, time_text(node.as_time()->get())};
      case toml::node_type::date_time:
        return date_time_of(node.as_date_time()->get());
      case toml::node_type::none:
        break;
    }
    return TomlTable{};
  }

  bool too_deep_ = false;
};

// The shortest decimal digits that read back as the same finite double, written without an
// exponent: 1e300 is a 1 and three hundred zeros, 1.0 is 1.
std::string positional_text(double d) {
  std::array<char, 64> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d,
                                 std::chars_format::scientific)
                       .ptr;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.<digits> * 10^(exponent + 1).
  const long point = exponent + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// Reads the document with the library after the checks above and hands its tree to `use`; why
// not when the bytes are refused. No exception leaves it.
template <class Use>
std::optional<std::string> parsed(std::string_view bytes, Use&& use) {
  if (bytes.size() > kMaxTomlInputBytes) return "the document is larger than 16 MiB";
  if (!utf8::valid(bytes)) return "the document is not UTF-8";
  if (auto refused = LexicalCheck(bytes).run()) return std::move(*refused);
  try {
    const toml::table table = toml::parse(bytes);
    use(table);
    return std::nullopt;
  } catch (const toml::parse_error& error) {
    return std::string(error.description());
  } catch (const std::exception&) {  // memory exhaustion: no exception leaves this module
    return "the document could not be read";
  }
}

// The byte offset of a place the library names by line and column (both from 1, the column
// counted in characters); nothing past the document or its line.
std::optional<std::size_t> offset_of(std::string_view bytes, const toml::source_position& at) {
  std::size_t pos = 0;
  for (toml::source_index line = 1; line < at.line; ++line) {
    pos = bytes.find('\n', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
  }
  for (toml::source_index column = 1; column < at.column; ++column) {
    if (pos >= bytes.size() || bytes[pos] == '\n') return std::nullopt;
    const std::size_t length = utf8::sequence_length(bytes, pos);
    pos += length == 0 ? 1 : length;
  }
  return pos;
}

// --- Writing -----------------------------------------------------------------------------------

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_array_of_tables(const TomlValue& value) {
  const TomlArray* array = value.array();
  if (array == nullptr || array->empty()) return false;
  for (const auto& element : *array) {
    if (element.table() == nullptr) return false;
  }
  return true;
}

// Written under a header of its own rather than as a key = value line.
bool is_section(const TomlValue& value) {
  return value.table() != nullptr || is_array_of_tables(value);
}

class Writer {
 public:
  explicit Writer(const TomlTexts* written_as = nullptr) : written_as_(written_as) {}

  std::expected<std::string, std::string> finish(const TomlTable& root) {
    section(root, Header::None);
    if (!error_.empty()) return std::unexpected(std::move(error_));
    if (out_.size() > kMaxTomlOutputBytes) return std::unexpected(std::string(kTomlOutputTooLarge));
    return std::move(out_);
  }

  std::expected<std::string, std::string> value_text(const TomlValue& value) {
    inline_value(value);
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return std::move(out_);
  }

 private:
  enum class Header { None, Table, ArrayElement };

  bool failed() {
    if (error_.empty() && out_.size() > kMaxTomlOutputBytes) error_ = kTomlOutputTooLarge;
    return !error_.empty();
  }

  void fail(std::string_view text) {
    if (error_.empty()) error_ = text;
  }

  void key(std::string_view k) {
    if (is_bare_key(k)) {
      out_ += k;
    } else {
      string(k);
    }
  }

  void string(std::string_view s) {
    if (!utf8::valid(s)) return fail("TOML text is not valid UTF-8");
    out_ += '"';
    for (const char c : s) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out_ += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  void floating(double d) {
    std::array<char, 64> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d).ptr;
    const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    out_ += text;
    // Keep it a float when read back: 1 must be written 1.0.
    if (text.find_first_of(".eEn") == std::string_view::npos) out_ += ".0";
  }

  void date_time(const TomlDateTime& dt) {
    const bool plausible =
        !dt.text.empty() && dt.text.find_first_not_of("0123456789-:.TtZz+ ") == std::string::npos;
    if (!plausible) return fail("TOML date-time is malformed");
    out_ += dt.text;
  }

  void inline_value(const TomlValue& value) {
    std::visit(
        [this](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            string(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out_ += fmt::format("{}", v);
          } else if constexpr (std::is_same_v<T, double>) {
            floating(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out_ += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, TomlDateTime>) {
            date_time(v);
          } else if constexpr (std::is_same_v<T, TomlArray>) {
            out_ += '[';
            for (std::size_t i = 0; i < v.size() && !failed(); ++i) {
              if (i != 0) out_ += ", ";
              inline_value(v[i]);
            }
            out_ += ']';
          } else {
            out_ += '{';
            bool first = true;
            for (const auto& [k, member] : v) {
              if (failed()) break;
              out_ += first ? " " : ", ";
              first = false;
              key(k);
              out_ += " = ";
              inline_value(member);
            }
            out_ += first ? "}" : " }";
          }
        },
        value.data());
  }

  void header(Header kind) {
    if (!out_.empty()) out_ += '\n';
    out_ += kind == Header::ArrayElement ? "[[" : "[";
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i != 0) out_ += '.';
      key(path_[i]);
    }
    out_ += kind == Header::ArrayElement ? "]]\n" : "]\n";
  }

  void section(const TomlTable& table, Header kind) {
    bool has_plain = false;
    for (const auto& [k, value] : table) has_plain = has_plain || !is_section(value);
    // A table of sub-tables only is declared by their headers; an empty one needs its own, or
    // it would vanish from the document.
    if (kind == Header::ArrayElement || (kind == Header::Table && (has_plain || table.empty()))) {
      header(kind);
    }
    for (const auto& [k, value] : table) {
      const std::string* text = own_text(k, value);
      if (is_section(value) && text == nullptr) continue;
      if (failed()) return;
      key(k);
      out_ += " = ";
      if (text != nullptr) {
        out_ += *text;
      } else {
        inline_value(value);
      }
      out_ += '\n';
    }
    for (const auto& [k, value] : table) {
      if (!is_section(value) || own_text(k, value) != nullptr) continue;
      if (failed()) return;
      path_.push_back(k);
      if (const TomlTable* sub = value.table()) {
        section(*sub, Header::Table);
      } else {
        for (const auto& element : *value.array()) {
          if (failed()) break;
          section(*element.table(), Header::ArrayElement);
        }
      }
      path_.pop_back();
    }
  }

  // A root member's own text where `written_as` gives one: one value on one line that reads as
  // the member's value.
  const std::string* own_text(std::string_view k, const TomlValue& value) {
    if (written_as_ == nullptr || !path_.empty()) return nullptr;
    const auto found = written_as_->find(k);
    if (found == written_as_->end()) return nullptr;
    const auto read = decode_toml_value(found->second);
    if (!read || !(*read == value)) fail("TOML text given for a value does not read as it");
    return &found->second;
  }

  const TomlTexts* written_as_ = nullptr;
  std::string out_;
  std::string error_;
  std::vector<std::string_view> path_;
};

}  // namespace

bool operator==(const TomlValue& a, const TomlValue& b) {
  if (a.data_.index() != b.data_.index()) return false;
  if (const double* x = a.floating()) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.floating());
  }
  return a.data_ == b.data_;
}

const TomlValue* toml_find(const TomlTable& table, std::string_view key) {
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

std::expected<TomlTable, std::string> decode_toml(std::string_view bytes) {
  std::expected<TomlTable, std::string> out;
  const auto refused = parsed(bytes, [&](const toml::table& table) { out = Conversion().run(table); });
  if (refused) return std::unexpected(*refused);
  return out;
}

std::expected<std::string, std::string> encode_toml(const TomlTable& table,
                                                    const TomlTexts& written_as) {
  auto text = Writer(&written_as).finish(table);
  // Even a document without a line ends with a line feed.
  if (text && text->empty()) *text = "\n";
  return text;
}

std::expected<std::string, std::string> encode_toml_value(const TomlValue& value) {
  return Writer().value_text(value);
}

std::optional<TomlValue> decode_toml_value(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string document = "v = ";
  document += text;
  document += '\n';
  auto table = decode_toml(document);
  if (!table || table->size() != 1 || !table->contains("v")) return std::nullopt;
  return std::move(table->begin()->second);
}

bool put_toml_text(TomlTable& table, TomlTexts& written_as, const std::string& key,
                   std::string_view text) {
  auto value = decode_toml_value(text);
  if (!value) return false;
  // A value in its normal form is written as any other: a table stays a section.
  if (encode_toml_value(*value) == text) {
    written_as.erase(key);
  } else {
    written_as.insert_or_assign(key, std::string(text));
  }
  table.insert_or_assign(key, std::move(*value));
  return true;
}

std::optional<std::string> toml_root_text(std::string_view bytes, std::string_view key) {
  std::optional<std::string> out;
  const auto refused = parsed(bytes, [&](const toml::table& table) {
    const toml::node* node = table.get(key);
    if (node == nullptr || !(node->is_number() || node->is_boolean() || node->is_date() ||
                             node->is_time() || node->is_date_time())) {
      return;
    }
    const auto begin = offset_of(bytes, node->source().begin);
    const auto end = offset_of(bytes, node->source().end);
    if (!begin || !end || *end <= *begin) return;
    std::string text(bytes.substr(*begin, *end - *begin));
    // The library's reading of the place is trusted only where the text reads back as the
    // value found there.
    const auto value = decode_toml_value(text);
    if (value && *value == Conversion().value(*node)) out = std::move(text);
  });
  if (refused) return std::nullopt;
  return out;
}

json::Value toml_value_to_json(const TomlValue& value) {
  return std::visit(
      [](const auto& v) -> json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return json::Value(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return json::Value(v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(v)) return json::Value::number_text("NaN");
          if (std::isinf(v)) return json::Value::number_text(v < 0 ? "-inf" : "inf");
          return json::Value::number_text(positional_text(v));
        } else if constexpr (std::is_same_v<T, bool>) {
          return json::Value(v);
        } else if constexpr (std::is_same_v<T, TomlDateTime>) {
          return json::Value(v.text);
        } else if constexpr (std::is_same_v<T, TomlArray>) {
          json::Array out;
          out.reserve(v.size());
          for (const auto& element : v) out.push_back(toml_value_to_json(element));
          return out;
        } else {
          json::Object out;
          out.reserve(v.size());
          for (const auto& [key, member] : v) out.push_back({key, toml_value_to_json(member)});
          return out;
        }
      },
      value.data());
}

bool loopback_router_url(const TomlValue* value) {
  const std::string* s = value == nullptr ? nullptr : value->string();
  if (s == nullptr) return false;
  std::string_view r = *s;
  if (r.size() >= 3 && r.ends_with("/v1")) r.remove_suffix(3);
  const auto api = api_url(r);
  if (!api) return false;
  std::string_view trimmed = *s;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return *api == trimmed;
}

}  // namespace quorlane::agent
