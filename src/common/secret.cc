#include "common/secret.h"

#include <openssl/crypto.h>

namespace quorlane::secret {

void wipe(std::string& s) noexcept {
  // data() spans capacity() + 1 bytes, the short-string buffer included.
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

void wipe(json::Value& v) noexcept {
  switch (v.type()) {
    case json::Type::String:
      wipe(v.as_string());
      break;
    case json::Type::Array:
      for (json::Value& item : v.as_array()) wipe(item);
      break;
    case json::Type::Object:
      for (json::Member& m : v.as_object()) {
        wipe(m.key);
        wipe(m.value);
      }
      break;
    default:
      break;
  }
  v = json::Value();
}

}  // namespace quorlane::secret
