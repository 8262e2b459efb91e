/*
 * Turns credentials into keyed digests and looks them up in a table guarded by a mutex. Publishing
 * swaps key and table under one lock, so a look-up never digests with one key and searches digests
 * made with another.
 */
#include "contract/withheld.h"

#include "common/base64.h"
#include "common/crypto.h"

namespace quorlane::contract::withheld {

std::string digest(std::string_view key, std::string_view credential) {
  const secret::Bytes mac = crypto::hmac_sha256(key, credential);
  return base64::encode_url(mac.view());
}

void Registry::publish(std::string_view key, const std::vector<Entry>& entries) {
  std::map<std::string, std::string, std::less<>> programs;
  // A digest listed twice keeps the program of its last entry.
  for (const Entry& entry : entries) programs.insert_or_assign(entry.digest, entry.program);
  std::lock_guard lock(mutex_);
  key_ = secret::Bytes(key);
  programs_ = std::move(programs);
}

std::optional<std::string> Registry::holder(std::string_view credential) const {
  std::lock_guard lock(mutex_);
  if (programs_.empty() || credential.empty()) return std::nullopt;
  const auto found = programs_.find(digest(key_.view(), credential));
  if (found == programs_.end()) return std::nullopt;
  return found->second;
}

}  // namespace quorlane::contract::withheld
