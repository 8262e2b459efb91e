#pragma once
// The token-signing key: "token-signing-key.json" in the agent transaction directory, one 32-byte
// key with a generation label. Created lazily, once, by an exclusive temporary file hard-linked
// onto the key path (the link is the commit point, so concurrent creators agree on one key), and
// loaded and checked on every use. Never rotated or deleted by this system.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/secret.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

inline constexpr std::string_view kSigningKeyFileName = "token-signing-key.json";
inline constexpr std::string_view kSigningKeyTempPrefix = ".token-signing-key-";
inline constexpr std::size_t kMaxSigningKeyFileBytes = 4096;
inline constexpr std::size_t kGenerationBytes = 32;
// An unverifiable last-applied state set aside gets this name followed by the UTC time, e.g.
// "last-applied-model-config.json.unverifiable-20261212T150738Z".
inline constexpr std::string_view kSetAsideInfix = ".unverifiable-";

struct SigningKeyFile {
  std::int64_t version = 1;
  std::string generation;   // 32 lower-case hexadecimal digits as written
  secret::SecretString key;  // unpadded standard Base64 of 32 bytes
};

// Why a key file was not loaded; only `not_found` changes what callers do.
enum class KeyFileError : std::uint8_t {
  not_found,   // nothing at the path (a dangling symbolic link included)
  unsafe,      // not a regular file, size not 1 to 4,096 bytes, permission bits not 0600
  unreadable,  // status or read failed otherwise
  invalid,     // not exactly the three members, or a key, version or generation out of rule
};

// Loads the key file at `path` (a symbolic link is followed; the owner is not examined).
std::expected<SigningKeyFile, KeyFileError> load_signing_key(const std::filesystem::path& path,
                                                             fs::Os& os);

// The key of `state_dir`, or a new one. `journal_present` and `state_present` say whether a
// transaction journal and a last-applied state file exist: both hold MACs of the key in use, so
// a missing key is not simply replaced while one of them exists.
//
// A journal with no key keeps refusing. A last-applied state with no key can never be verified
// again, so it is moved aside under a dated name (owner-only, kept for diagnosis), treated as
// absent and a new key is created; `set_aside` then names the file it became, for the caller to
// report once (`set_aside_warning`). Every failure is `trust_invalid()`.
struct LoadedSigningKey {
  SigningKeyFile key;
  std::optional<std::string> set_aside;  // file name in `state_dir`
};
std::expected<LoadedSigningKey, OperationError> load_or_create_signing_key(
    const std::filesystem::path& state_dir, bool journal_present, bool state_present,
    fs::Os& os,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The warning a result carries after a state was set aside.
std::string set_aside_warning(std::string_view file_name);

// The signer of a loaded key; `trust_invalid()` when the key or generation is refused.
std::expected<modelconfig::TokenSigner, OperationError> signer_from_key(const SigningKeyFile& file);

// MODEL_STATE_INVALID "Agent model trust state is invalid".
OperationError trust_invalid();

// The rule a catalog token breaks whose signing key is gone since the discovery that issued it,
// in the error's details with the key file's path.
inline constexpr std::string_view kUnchangedSinceDiscoveryRule = "unchanged_since_discovery";
inline constexpr std::string_view kUnchangedSinceDiscoveryMessage =
    "Agent model state changed after the models were discovered; discover the models again";

// MODEL_STATE_INVALID "Agent model state changed after the models were discovered; discover the
// models again", with the path of `state_dir`'s key file and `kUnchangedSinceDiscoveryRule`: a
// new discovery makes a new key (and sets a last-applied state aside).
OperationError key_gone_since_discovery(const std::filesystem::path& state_dir);

}  // namespace quorlane::agent
