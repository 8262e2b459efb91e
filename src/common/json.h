#pragma once
// The project's one JSON layer: a value type, a reader with per-use limits and policies, and
// writers. Every subsystem reads and writes JSON through here.
//
// Numbers keep the exact text they were read or built with; they become machine numbers only
// when a caller asks for one (`to_i64`, `to_u64`, `to_double`), so integers up to 2^64-1 and
// texts such as 1.50 survive a round trip unchanged. Objects keep their members in insertion
// order (document order when read); writers may sort them.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorlane::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array" or "object".
std::string_view type_name(Type type);

class Value {
 public:
  // The constructors are defined below `Member`: building the variant needs it complete.
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I n);
  // The shortest text that reads back as the same double; a value that is not finite has no
  // JSON form and becomes null.
  Value(double d);

  // A number from its literal text. The text must follow the JSON number grammar
  // (`is_number_text`); callers that cannot vouch for it check first.
  static Value number_text(std::string text);

  Type type() const noexcept { return static_cast<Type>(data_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_number() const noexcept { return type() == Type::Number; }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  // Accessors; each requires the matching type.
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const std::string& number_text() const { return std::get<NumberText>(data_).text; }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Object member lookup; null when this is not an object or has no such member.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets a member of an object, replacing an existing one in place. Requires an object.
  void set(std::string key, Value value);
  // Removes a member of an object; false when there was none. Requires an object.
  bool erase(std::string_view key);

  // True for a number written without fraction or exponent.
  bool is_integer() const;
  // Integers (no fraction, no exponent) within the range of the type.
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;
  // Any finite number, correctly rounded.
  std::optional<double> to_double() const;

  // Same type and: same boolean, byte-identical string or number text, equal elements in
  // order, or the same member names with equal values (member order does not matter).
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberText {
    std::string text;
  };
  template <std::integral I>
  static std::string integer_text(I n) {
    if constexpr (std::is_signed_v<I>) {
      return signed_text(static_cast<std::int64_t>(n));
    } else {
      return unsigned_text(static_cast<std::uint64_t>(n));
    }
  }
  static std::string signed_text(std::int64_t n);
  static std::string unsigned_text(std::uint64_t n);

  // The index of each alternative equals its `Type`.
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
Value::Value(I n) : data_(NumberText{integer_text(n)}) {}

// True when the text is one JSON number literal (RFC 8259 grammar).
bool is_number_text(std::string_view text);

// Exact integer readings of a number literal (no fraction, no exponent, in range).
std::optional<std::int64_t> parse_i64(std::string_view number_text);
std::optional<std::uint64_t> parse_u64(std::string_view number_text);
// Correctly rounded double of a number literal. Overflow gives nothing; underflow gives a
// signed zero.
std::optional<double> parse_double(std::string_view number_text);

// --- Reading ---------------------------------------------------------------------------------

enum class Duplicates : std::uint8_t {
  Refuse,    // a member name repeated in one object fails with "duplicate_key"
  LastWins,  // the last value wins; the member keeps the place of its first occurrence
  Keep,      // every occurrence is kept as a member of its own, in document order
};

enum class Bom : std::uint8_t {
  Refuse,  // a leading byte-order mark is a syntax error
  Skip,    // a leading byte-order mark is ignored
};

// An array of byte values read straight into one buffer (`ReadOptions::byte_arrays`): a long
// array of small integers costs one byte an element here, where values would cost tens.
struct ByteArray {
  std::string at;     // the JSON Pointer of the array read; empty when none was
  std::string bytes;  // its elements that are integers from 0 to 255, in order
  // The first element that is not such an integer, as read, with its index: whoever reads the
  // bytes reports it as it would report that element in a value.
  std::optional<std::pair<std::size_t, Value>> stray;
};

struct ReadOptions {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();           // "size"
  std::size_t max_depth = 128;                                                 // "depth"
  std::size_t max_string_bytes = std::numeric_limits<std::size_t>::max();    // "string_size"
  std::size_t max_array_elements = std::numeric_limits<std::size_t>::max();  // "array_size"
  Duplicates duplicates = Duplicates::Refuse;
  Bom bom = Bom::Refuse;
  // The first array met at one of these pointers (below the root) is read into `*byte_array`, and the value
  // holds an empty array in its place. A reference token of digits names an array element, any
  // other a member. Text, depth and length rules apply to the array as to any other.
  std::span<const std::string_view> byte_arrays = {};
  ByteArray* byte_array = nullptr;
};

// The first failure met while reading a text or a record, in document order.
//
// `path` is the JSON Pointer (RFC 6901) of the value or container being read (empty for the
// whole document); `rule` names what was violated. Reading text:
//   "size"          the text is longer than max_bytes (checked before anything else)
//   "json"          a syntax error, an empty text included
//   "trailing_json" something other than whitespace follows the top-level value
//   "utf8"          a string holds bytes that are not well-formed UTF-8
//   "number"        a number overflows a double
//   "string_size"   a string's unescaped form is longer than max_string_bytes (the path of a
//                   member name is its object's)
//   "array_size"    an element past max_array_elements would begin
//   "duplicate_key" a member name repeats (path of the repeated member)
//   "depth"         arrays and objects nest deeper than max_depth
// Reading records (json_record.h): "type", "missing", "unknown", "length", "value".
struct Error {
  std::string path;
  std::string rule;
  std::size_t offset = 0;  // byte position where a text failure was noticed
  std::string detail;      // for developers: which record and member, what was expected
  // The reader's sentence about the failure, as callers may pass it on to a person: what was
  // found and what was expected ("invalid type: string \"x\", expected a sequence", "missing
  // field `version`", "invalid length 0, expected struct ModelConfig with 4 elements"). Set by
  // the record readers; empty for failures of the text reader.
  std::string message = {};

  std::string describe() const;
};

std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options = {});

// --- JSON Pointer ------------------------------------------------------------------------------

// The pointer of member `name` under `parent`: "~" becomes "~0", then "/" becomes "~1".
std::string pointer(std::string_view parent, std::string_view name);
// The pointer of element `index` under `parent`.
std::string pointer(std::string_view parent, std::size_t index);

// --- Writing -----------------------------------------------------------------------------------

struct WriteOptions {
  bool sort_keys = false;  // members sorted by the bytes of their names, at every depth
  bool indent = false;     // two spaces per level, one member or element per line
};

std::string write(const Value& value, const WriteOptions& options = {});
void write_to(std::string& out, const Value& value, const WriteOptions& options = {});

// Appends a JSON string literal: escapes the quotation mark, the backslash and the control
// characters (\b \f \n \r \t, others as \u00xx in lower case); every other character is
// written as its raw UTF-8 bytes. Each byte that begins no well-formed UTF-8 sequence is written
// as U+FFFD, so the output is always valid JSON text. The value writers quote through here.
void append_quoted(std::string& out, std::string_view text);

}  // namespace quorlane::json
