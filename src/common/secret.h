#pragma once
// Secret bytes (private keys, verifiers, serialised state) are overwritten with zeros before
// their memory is released, and never appear in logs or errors.

#include <string>
#include <string_view>
#include <utility>

#include "common/json_record.h"

namespace quorlane::secret {

// Overwrites the whole buffer of the string, its capacity included, and empties it.
void wipe(std::string& s) noexcept;
// Wipes every string and member name held anywhere inside the value, and empties it.
void wipe(json::Value& v) noexcept;

// A text whose buffer is wiped whenever it is released or replaced; copies are deep and wiped
// the same way.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) {}
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }
  ~SecretString() { wipe(text_); }

  const std::string& str() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.text_ == b.text_;
  }

 private:
  std::string text_;
};

}  // namespace quorlane::secret

namespace quorlane::json {

template <>
struct Codec<secret::SecretString> {
  static std::expected<secret::SecretString, Error> read(const Value& v) {
    auto s = Codec<std::string>::read(v);
    if (!s) return std::unexpected(std::move(s.error()));
    return secret::SecretString(std::move(*s));
  }
  static Value write(const secret::SecretString& s) { return Value(s.str()); }
};

}  // namespace quorlane::json
