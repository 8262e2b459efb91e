#pragma once
// JSON that carries secrets: records with `SecretString` fields, and wiping of parsed or built
// trees once the secret has been taken out of them or written from them.

#include "common/json_record.h"
#include "common/secret.h"

namespace quorlane::secret {

// Wipes every string and member name held anywhere inside the value, and empties it.
void wipe(json::Value& value) noexcept;

// A JSON value that may hold a secret (a parsed configuration file with an API key in it):
// wiped when released. Move-only.
class WipedJson {
 public:
  WipedJson() = default;
  explicit WipedJson(json::Value value) : value_(std::move(value)) {}
  WipedJson(WipedJson&& other) noexcept : value_(std::move(other.value_)) { wipe(other.value_); }
  WipedJson& operator=(WipedJson&& other) noexcept;
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  ~WipedJson() { wipe(value_); }

  const json::Value& value() const noexcept { return value_; }

 private:
  json::Value value_;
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
