#pragma once
// The agent engine's one use of its secret key: HMAC-SHA-256 tokens and file MACs, and the
// claims of the three tokens it hands out (catalog, revision, clean-up revision).
//
// A token is base64url(canonical claims) "." base64url(MAC), the MAC made with a key derived
// for the token's purpose. Only the exact RFC 8785 form of the claims verifies, so the same
// claims and key always give the same token bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "manager/agent/types.h"

namespace quorlane::agent::modelconfig {

// Carries no text: callers turn it into an OperationError of their own.
enum class TokenError : std::uint8_t {
  Invalid,   // the claims cannot be written canonically or break a rule; verification failed
  TooLarge,  // the canonical claims or the finished token exceed their limit
};
template <class T>
using TokenResult = std::expected<T, TokenError>;

inline constexpr std::string_view kTokenDomain = "quorlane-agent-modelconfig";
inline constexpr std::string_view kCatalogPurpose = "catalog-token-v1";
inline constexpr std::string_view kRevisionPurpose = "revision-token-v1";
inline constexpr std::string_view kCleanupRevisionPurpose = "cleanup-revision-token-v1";
inline constexpr std::string_view kFileRevisionPurpose = "file-revision-v1";

// The kinds of file MAC.
inline constexpr std::string_view kAgentFileKind = "agent-file";
inline constexpr std::string_view kSidecarKind = "manager-state-sidecar";
inline constexpr std::string_view kJournalEntryKind = "journal-entry";
inline constexpr std::string_view kBackupKind = "backup-verification";

inline constexpr std::size_t kMaxClaimsBytes = 393'216;
inline constexpr std::size_t kMaxCatalogTokenChars = 524'288;
inline constexpr std::size_t kMaxRevisionTokenChars = 131'072;
inline constexpr std::size_t kSigningKeyBytes = 32;
inline constexpr std::size_t kMaxTokenFieldBytes = 4096;
inline constexpr std::string_view kCanonicalization = "jcs-rfc8785-v1";

// 1 to 4,096 bytes without Unicode white space at either end.
bool valid_token_field(std::string_view text);
// A token field that starts with "/".
bool valid_absolute_path(std::string_view text);

class TokenSigner {
 public:
  // Nothing unless the key is exactly 32 bytes and the generation a token field.
  static std::optional<TokenSigner> create(std::string_view key, std::string_view generation);

  const std::string& generation() const noexcept { return generation_; }

  // HMAC of the domain label, a zero byte and the purpose, under the installation key.
  secret::Bytes derived_key(std::string_view purpose) const;

  // The token of `claims`: `Invalid` when they have no canonical form, `TooLarge` past 393,216
  // canonical bytes or when the token is longer than `max_len`.
  TokenResult<std::string> sign(std::string_view purpose, const JsonValue& claims,
                                std::size_t max_len) const;
  // The claims of a token made by `sign` for the same purpose and key; every failure `Invalid`.
  // The MAC is compared in constant time before the claims are parsed.
  TokenResult<JsonValue> verify(std::string_view purpose, std::string_view token,
                                std::size_t max_len) const;

  // The 43-character MAC of a file: kind, cleaned path and content bound together. Nothing when
  // the kind or the path is not a token field.
  std::optional<std::string> revision_mac(std::string_view kind, std::string_view path,
                                          std::string_view content) const;

 private:
  TokenSigner(secret::Bytes key, std::string generation)
      : key_(std::move(key)), generation_(std::move(generation)) {}

  secret::Bytes key_;
  std::string generation_;
};

// --- Claim readers ---------------------------------------------------------------------------
// Each reads one member of `object` (which must be an object) and fails with `Invalid`.

TokenResult<std::int64_t> required_int(const JsonValue& object, std::string_view key);
TokenResult<std::int64_t> optional_int(const JsonValue& object, std::string_view key);
TokenResult<bool> required_bool(const JsonValue& object, std::string_view key);
TokenResult<bool> optional_bool(const JsonValue& object, std::string_view key);
TokenResult<std::string> required_string(const JsonValue& object, std::string_view key);
TokenResult<std::string> optional_string(const JsonValue& object, std::string_view key);
TokenResult<std::vector<std::string>> required_string_array(const JsonValue& object,
                                                            std::string_view key);
TokenResult<std::vector<std::string>> optional_string_array(const JsonValue& object,
                                                            std::string_view key);
// True when `value` is an object whose member names are all in `allowed`.
bool has_only_keys(const JsonValue& value, std::span<const std::string_view> allowed);

// The agents present, once each, in the order claude, opencode, codex.
std::vector<Agent> normalize_agents(std::span<const Agent> agents);

// --- Catalog token ---------------------------------------------------------------------------

struct CatalogClaims {
  std::int64_t version = 0;
  std::vector<std::string> models;  // signed sorted by bytes, without duplicates
  std::vector<Agent> agents;        // signed in the order claude, opencode, codex
  std::string owner;                // "desktop" or "cli"
  std::string router_base_url;
  std::string deployment_id;
  std::string protocol_version;
  bool simplify = false;
  std::string canonicalization;
  std::string key_generation;
  friend bool operator==(const CatalogClaims&, const CatalogClaims&) = default;
};

inline constexpr std::size_t kMaxCatalogModels = 1000;

CatalogClaims normalize_catalog_claims(CatalogClaims claims);
TokenResult<void> validate_catalog_claims(const CatalogClaims& claims);
JsonValue catalog_to_value(const CatalogClaims& claims);
// Normalises, fills version and canonicalization when empty, sets the signer's generation,
// validates and signs.
TokenResult<std::string> sign_catalog(const TokenSigner& signer, CatalogClaims claims);
// The claims of a catalog token; a token whose claims are not already normalised is refused.
TokenResult<CatalogClaims> verify_catalog(const TokenSigner& signer, std::string_view token);
// Lower-case hexadecimal SHA-256 of the canonical claims.
std::string catalog_identity(const CatalogClaims& claims);

// --- Revision and clean-up revision tokens ---------------------------------------------------

inline constexpr std::int64_t kMaxRevisionSize = 1'073'741'824;
inline constexpr std::size_t kMaxTokenFiles = 16;
inline constexpr std::size_t kMaxRemovedPaths = 256;

// Absent with every other field zero or empty, or present with a size up to 1 GiB and a digest
// that is a token field.
bool valid_revision_state(const FileRevision& revision);
// At most 256 token fields, each strictly greater by bytes than the one before.
bool valid_sorted_unique_token_fields(std::span<const std::string> fields);
JsonValue revision_state_to_value(const FileRevision& revision);
TokenResult<FileRevision> revision_state_from_value(const JsonValue& value);

struct RevisionAgent {
  Agent agent = Agent::claude;
  std::string mode;  // "merge" or "rebuild"
  friend bool operator==(const RevisionAgent&, const RevisionAgent&) = default;
};

// The role of a file a write cleans beside those it writes for an agent: a copy of what an earlier
// write wrote, in another file the agent merges its configuration from. An agent may have several,
// each replaced, each at a path of its own.
inline constexpr std::string_view kCopyRole = "copy";

struct RevisionFile {
  Agent agent = Agent::claude;
  std::string role;    // "config", "auth" or kCopyRole
  std::string format;  // "json", "jsonc" or "toml"
  std::string source_path;
  std::string target_path;
  std::string operation;  // "create" or "replace"
  bool backup_required = false;
  std::string backup_source;
  FileRevision source_revision;
  FileRevision target_revision;
  bool companion_exists = false;
  friend bool operator==(const RevisionFile&, const RevisionFile&) = default;
};
JsonValue revision_file_to_value(const RevisionFile& file);

struct RevisionClaims {
  std::int64_t version = 0;
  std::vector<RevisionAgent> agent_plans;
  std::string canonical_config;  // RFC 8785 text; enters the token as the value itself
  std::string catalog_identity;
  FileRevision sidecar_revision;
  std::string router_base_url;
  std::string deployment_id;
  std::string protocol_version;
  std::string canonicalization;
  std::string key_generation;
  bool managed_drift = false;
  bool requires_codex_auth_approval = false;
  std::vector<Agent> drifted_agents;
  std::vector<RevisionFile> files;
  friend bool operator==(const RevisionClaims&, const RevisionClaims&) = default;
};

// Sorts agent plans and files (stably), normalises the drifted agents, fills the defaults, sets
// the signer's generation, validates and signs. No operation reads a revision token back.
TokenResult<std::string> sign_revision(const TokenSigner& signer, RevisionClaims claims);

struct CleanupRevisionFile {
  std::string role;  // "config" or "auth"
  std::string source_path;
  std::string target_path;  // equal to source_path
  std::string operation;    // "delete" or "replace"
  bool backup_required = false;
  std::string backup_source;
  FileRevision source_revision;
  FileRevision target_revision;  // equal to source_revision
  std::vector<std::string> removed_paths;
  friend bool operator==(const CleanupRevisionFile&, const CleanupRevisionFile&) = default;
};
JsonValue cleanup_file_to_value(const CleanupRevisionFile& file);
TokenResult<CleanupRevisionFile> cleanup_file_from_value(const JsonValue& value);

struct CleanupRevisionClaims {
  Agent agent = Agent::claude;
  std::vector<CleanupRevisionFile> files;  // in the caller's order
  std::string state_operation;             // "delete" or "replace"
  FileRevision state_revision;             // must exist
  bool managed_config_drift = false;
  // Codex: what becomes of the sign-in a write set aside ("given_back", "sign_in_again"); empty
  // when nothing does, and then not written.
  std::string sign_in;
  // The recorded files on a volume nothing tells from the one written, which the clean-up takes
  // for the written ones once approved (the approval asked), each followed, where the system
  // reported it, by " on " and what it reported of the mount there; empty when none, and then not
  // written.
  std::vector<std::string> untold = {};
  friend bool operator==(const CleanupRevisionClaims&, const CleanupRevisionClaims&) = default;
};

TokenResult<void> validate_cleanup_revision_claims(const CleanupRevisionClaims& claims);
TokenResult<std::string> sign_cleanup_revision(const TokenSigner& signer,
                                               const CleanupRevisionClaims& claims);
TokenResult<CleanupRevisionClaims> verify_cleanup_revision(const TokenSigner& signer,
                                                           std::string_view token);

}  // namespace quorlane::agent::modelconfig
