#pragma once
// The credential store's failure and the command error each kind becomes.

#include <string>

#include "contract/error.h"

namespace quorlane::desktop {

struct CredentialError {
  enum class Kind { NotFound, Invalid, Io, LockTimeout };
  Kind kind = Kind::Io;
  // Invalid: what is wrong with the file; Io: the system's error text. Neither reaches the
  // command error.
  std::string message;

  static CredentialError not_found() { return {Kind::NotFound, {}}; }
  static CredentialError invalid(std::string why) { return {Kind::Invalid, std::move(why)}; }
  static CredentialError io(std::string why) { return {Kind::Io, std::move(why)}; }
  static CredentialError lock_timeout() { return {Kind::LockTimeout, {}}; }

  contract::CommandError to_command_error() const;
};

}  // namespace quorlane::desktop
