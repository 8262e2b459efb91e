#pragma once
// The keys of the user's own that a write of an agent's files took out of them: a program that
// read such a key before the write, and reads the router's address since, would send that key
// to the local router, which must never pass it on to the relay. The agent engine records a keyed
// digest of each key it took (never the key) and publishes them here; the router looks up every
// request's credential and answers one that is withheld itself.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"

namespace quorlane::contract::withheld {

// The digest of a credential (the bytes a request carries: a bearer token, an API-key header's
// value) under `key`: base64url of HMAC-SHA-256, 43 characters.
std::string digest(std::string_view key, std::string_view credential);

// A key withheld from the relay: its digest and the display name of the program whose settings it
// was taken from ("Codex"), which the router's answer names.
struct Entry {
  std::string digest;
  std::string program;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// What the router looks the credentials up in; shared between the threads that publish (the
// manager's sessions) and the router thread. Empty until published.
class Registry {
 public:
  // Replaces what is withheld: the digests made with `key`.
  void publish(std::string_view key, const std::vector<Entry>& entries);
  // The program whose withheld key `credential` is; nothing when it is not withheld.
  std::optional<std::string> holder(std::string_view credential) const;

 private:
  mutable std::mutex mutex_;
  secret::Bytes key_;
  std::map<std::string, std::string, std::less<>> programs_;  // by digest
};

}  // namespace quorlane::contract::withheld
