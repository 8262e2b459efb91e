/*
 * Walks a JSON tree depth first, zeroing strings and member names before their memory is released;
 * move assignment does this to the value it replaces and to whatever the move leaves in the
 * source.
 */
#include "common/json_secret.h"

namespace quorlane::secret {

void wipe(json::Value& value) noexcept {
  switch (value.type()) {
    case json::Type::String:
      wipe(value.as_string());
      break;
    case json::Type::Array:
      for (json::Value& item : value.as_array()) wipe(item);
      break;
    case json::Type::Object:
      for (json::Member& member : value.as_object()) {
        wipe(member.key);
        wipe(member.value);
      }
      break;
    default:
      break;
  }
  // Dropped last: the recursion above needs the nodes alive.
  value = json::Value();
}

WipedJson& WipedJson::operator=(WipedJson&& other) noexcept {
  if (this != &other) {
    wipe(value_);
    value_ = std::move(other.value_);
    wipe(other.value_);
  }
  return *this;
}

}  // namespace quorlane::secret
