/*
 * Maps a credential store failure to its command error by kind alone.
 */
#include "desktop/client/credential_error.h"

namespace quorlane::desktop {

// `reason` is dropped, so an unsupported version reads as plain credential_invalid.
contract::CommandError CredentialError::to_command_error() const {
  switch (kind) {
    case Kind::NotFound: return contract::CommandError::credential_not_found();
    case Kind::Invalid: return contract::CommandError::credential_invalid();
    case Kind::Io: return contract::CommandError::credential_io();
    case Kind::LockTimeout: return contract::CommandError::credential_lock_timeout();
  }
  // Reached only if `kind` holds no named enumerator; flowing off the end would be undefined.
  return contract::CommandError::credential_io();
}

}  // namespace quorlane::desktop
