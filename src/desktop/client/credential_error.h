#pragma once
// The credential store's failure and the command error each kind becomes.

#include <string>

#include "contract/error.h"

namespace quorlane::desktop {

struct CredentialError {
  enum class Kind { NotFound, Invalid, Io, LockTimeout };
  // Why a file is invalid, where a caller acts on it: a file of a later format is set aside,
  // never removed.
  enum class Reason { Other, UnsupportedVersion };
  Kind kind = Kind::Io;
  // Invalid: what is wrong with the file; Io: the system's error text. Neither reaches the
  // command error.
  std::string message;
  Reason reason = Reason::Other;

  static CredentialError not_found() { return {Kind::NotFound, {}}; }
  static CredentialError invalid(std::string why) { return {Kind::Invalid, std::move(why)}; }
  static CredentialError io(std::string why) { return {Kind::Io, std::move(why)}; }
  static CredentialError lock_timeout() { return {Kind::LockTimeout, {}}; }
  static CredentialError unsupported_version() {
    return {Kind::Invalid, "unsupported schema version", Reason::UnsupportedVersion};
  }

  contract::CommandError to_command_error() const;
};

}  // namespace quorlane::desktop
