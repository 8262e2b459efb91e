/*
 * Makes and checks signed tokens of the form claims.mac, both parts in base64url, where the claims
 * are canonical JSON and the MAC is an HMAC-SHA256 over their bytes. `TokenSigner` handles this
 * envelope; the functions for each kind of token turn typed claims into a JSON value and pass it
 * on with a purpose that selects the key. Signing fills in and validates the claims before it
 * writes them. Verifying goes the other way: MAC, canonical form, member names, member types, and
 * then the same validator that signing used. Failures come back as `TokenError::Invalid`, except
 * that signing reports `TooLarge` for an excess of size.
 */
#include "manager/agent/modelconfig/token.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/utf8.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"

namespace quorlane::agent::modelconfig {

namespace {

// An HMAC-SHA256 value has 32 bytes, which is 256 bits; at 6 bits a character that takes 43
// characters without padding.
constexpr std::size_t kMacTextChars = 43;

std::unexpected<TokenError> invalid() { return std::unexpected(TokenError::Invalid); }

bool one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

JsonValue agents_value(std::span<const Agent> agents) {
  json::Array out;
  out.reserve(agents.size());
  for (Agent a : agents) out.emplace_back(agent_id(a));
  return JsonValue(std::move(out));
}

JsonValue strings_value(std::span<const std::string> texts) {
  return JsonValue(json::Array(texts.begin(), texts.end()));
}

// One unknown name refuses the whole list. Order and repeats are kept as read, which lets
// `verify_catalog` notice a list that is not in normal form.
TokenResult<std::vector<Agent>> read_agents(std::span<const std::string> names) {
  std::vector<Agent> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto agent = parse_agent(name);
    if (!agent) return invalid();
    out.push_back(*agent);
  }
  return out;
}

// Stable sort of `items` by the agent order (the enumeration's order).
template <class T>
void sort_by_agent(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.agent < b.agent; });
}

}  // namespace

// The length is counted in bytes, not characters. Comparing sizes after trimming refuses white
// space at either end but lets it stand inside: "a b" passes and " a" does not.
bool valid_token_field(std::string_view text) {
  return !text.empty() && text.size() <= kMaxTokenFieldBytes &&
         utf8::trim_white_space(text).size() == text.size();
}

// `front` needs a text that is not empty, and `valid_token_field` has to run first to ensure that.
bool valid_absolute_path(std::string_view text) {
  return valid_token_field(text) && text.front() == '/';
}

// --- Signer ----------------------------------------------------------------------------------

std::optional<TokenSigner> TokenSigner::create(std::string_view key, std::string_view generation) {
  // The generation must pass the same test that the claim validators apply to `key_generation`; a
  // signer with an unfit one could not sign a catalog or a revision.
  if (key.size() != kSigningKeyBytes || !valid_token_field(generation)) return std::nullopt;
  return TokenSigner(secret::Bytes(key), std::string(generation));
}

// Gives each purpose its own key by taking the HMAC of domain, zero byte and purpose under the
// signing key. A MAC made for one purpose therefore does not match when the same claims are
// checked under another, so a catalog token cannot pass as a clean-up token.
secret::Bytes TokenSigner::derived_key(std::string_view purpose) const {
  secret::Bytes message;
  message.reserve(kTokenDomain.size() + 1 + purpose.size());
  message.append(kTokenDomain);
  // The length is given because a "\0" literal without one would read as an empty text and the
  // separator would be lost.
  message.append(std::string_view("\0", 1));
  message.append(purpose);
  return crypto::hmac_sha256(key_, message);
}

// The MAC covers the canonical bytes themselves, not their base64url text, and `verify` decodes
// before it computes its own. A change to what is covered has to be made in both methods.
TokenResult<std::string> TokenSigner::sign(std::string_view purpose, const JsonValue& claims,
                                           std::size_t max_len) const {
  std::string canonical_claims;
  if (!append_jcs(canonical_claims, claims)) return invalid();
  // Both limits, this one on the claims and the later one on the finished token, are tested again
  // in `verify`, so a token that could not be read back under the same `max_len` is not given out.
  if (canonical_claims.size() > kMaxClaimsBytes) return std::unexpected(TokenError::TooLarge);
  const secret::Bytes mac = crypto::hmac_sha256(derived_key(purpose), canonical_claims);
  std::string token = base64::encode_url(canonical_claims);
  token += '.';
  token += base64::encode_url(mac);
  if (token.size() > max_len) return std::unexpected(TokenError::TooLarge);
  return token;
}

// The order of the steps matters: the length is bounded before anything is decoded, and the MAC is
// compared before the claims are parsed, so `decode_value` sees only bytes that carry a matching
// MAC. Each failure gives the same `Invalid`, which does not tell the caller which step refused
// the token.
TokenResult<JsonValue> TokenSigner::verify(std::string_view purpose, std::string_view token,
                                           std::size_t max_len) const {
  if (token.empty() || token.size() > max_len) return invalid();
  const auto dot = token.find('.');
  // Exactly one dot is accepted: "a.b" goes on, while "ab" and "a.b.c" are refused.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) {
    return invalid();
  }
  const auto claims = base64::decode_url(token.substr(0, dot));
  if (!claims || claims->empty() || claims->size() > kMaxClaimsBytes) return invalid();
  const auto mac = base64::decode_url(token.substr(dot + 1));
  // With the length settled here, the comparison below works on two values of equal size.
  if (!mac || mac->size() != crypto::kHmacSha256Bytes) return invalid();
  const secret::Bytes expected = crypto::hmac_sha256(derived_key(purpose), *claims);
  // An ordinary comparison stops at the first differing byte, and its duration would show how much
  // of a guessed MAC was right.
  if (!crypto::equal_constant_time(expected, *mac)) return invalid();
  auto value = decode_value(*claims);
  if (!value) return invalid();
  // Writing the parsed value again must give the same bytes. Claims such as {"b":1,"a":2} are
  // refused even with a matching MAC, because the canonical text has "a" first; one value thus has
  // one accepted text.
  const auto again = marshal_jcs(*value);
  if (!again || *again != *claims) return invalid();
  return std::move(*value);
}

// Gives a bare MAC for the content of a file instead of a token. `kind` goes into the key through
// the purpose, while path and content form the message, so equal content under another path or
// kind gives another MAC. Empty content is allowed; an unfit kind or path gives nothing.
std::optional<std::string> TokenSigner::revision_mac(std::string_view kind, std::string_view path,
                                                     std::string_view content) const {
  if (!valid_token_field(kind) || !valid_token_field(path)) return std::nullopt;
  std::string purpose(kFileRevisionPurpose);
  // Appended as a single character, so the zero byte does become part of the text and parts the
  // fixed purpose from `kind`.
  purpose += '\0';
  purpose += kind;
  secret::Bytes message;
  message.reserve(path.size() + 1 + content.size());
  message.append(path);
  message.append(std::string_view("\0", 1));
  message.append(content);
  std::string mac = base64::encode_url(crypto::hmac_sha256(derived_key(purpose), message));
  if (mac.size() != kMacTextChars) return std::nullopt;
  return mac;
}

// --- Claim readers ---------------------------------------------------------------------------

namespace {

TokenResult<std::int64_t> read_int(const JsonValue& value) {
  if (!value.is_number()) return invalid();
  // JSON number texts have no "+"; what remains to refuse is a fraction, an exponent and
  // anything out of the signed 64-bit range.
  auto n = value.to_i64();
  if (!n) return invalid();
  return *n;
}

// Nothing is converted: the number 1 or the text "true" is refused.
TokenResult<bool> read_bool(const JsonValue& value) {
  if (!value.is_bool()) return invalid();
  return value.as_bool();
}

TokenResult<std::string> read_string(const JsonValue& value) {
  if (!value.is_string()) return invalid();
  return value.as_string();
}

// An empty array is accepted, and one item that is no string refuses all of it. Callers that need
// at least one entry check that in their validator.
TokenResult<std::vector<std::string>> read_string_array(const JsonValue& value) {
  if (!value.is_array()) return invalid();
  std::vector<std::string> out;
  out.reserve(value.as_array().size());
  for (const JsonValue& item : value.as_array()) {
    if (!item.is_string()) return invalid();
    out.push_back(item.as_string());
  }
  return out;
}

// Reads member `key` of `object` with `read`; an absent member gives `fallback`, or `Invalid`
// when there is none.
template <class T>
TokenResult<T> read_member(const JsonValue& object, std::string_view key,
                           std::optional<T> fallback, TokenResult<T> (*read)(const JsonValue&)) {
  if (!object.is_object()) return invalid();
  const JsonValue* value = object.find(key);
  // Absent means that the name is not there. A member that is present with the value null goes on
  // to `read`, which refuses it, so null does not bring in the fallback.
  if (value == nullptr) {
    if (fallback) return std::move(*fallback);
    return invalid();
  }
  return read(*value);
}

}  // namespace

TokenResult<std::int64_t> required_int(const JsonValue& object, std::string_view key) {
  return read_member<std::int64_t>(object, key, std::nullopt, read_int);
}

// The fallback 0 pairs with `revision_state_to_value`, which leaves out a size or mode of zero.
// Changing one side alone would break the round trip.
TokenResult<std::int64_t> optional_int(const JsonValue& object, std::string_view key) {
  return read_member<std::int64_t>(object, key, 0, read_int);
}

TokenResult<bool> required_bool(const JsonValue& object, std::string_view key) {
  return read_member<bool>(object, key, std::nullopt, read_bool);
}

// An absent member reads as false, matching writers such as `catalog_to_value` that put a flag in
// only when it is true.
TokenResult<bool> optional_bool(const JsonValue& object, std::string_view key) {
  return read_member<bool>(object, key, false, read_bool);
}

TokenResult<std::string> required_string(const JsonValue& object, std::string_view key) {
  return read_member<std::string>(object, key, std::nullopt, read_string);
}

TokenResult<std::string> optional_string(const JsonValue& object, std::string_view key) {
  return read_member<std::string>(object, key, std::string(), read_string);
}

TokenResult<std::vector<std::string>> required_string_array(const JsonValue& object,
                                                            std::string_view key) {
  return read_member<std::vector<std::string>>(object, key, std::nullopt, read_string_array);
}

TokenResult<std::vector<std::string>> optional_string_array(const JsonValue& object,
                                                            std::string_view key) {
  return read_member<std::vector<std::string>>(object, key, std::vector<std::string>(),
                                               read_string_array);
}

// Looks for surplus members only. A missing one goes unnoticed here and is caught by the
// `required_` readers, so a full check needs both.
bool has_only_keys(const JsonValue& value, std::span<const std::string_view> allowed) {
  if (!value.is_object()) return false;
  return std::ranges::all_of(value.as_object(), [&](const json::Member& m) {
    return std::ranges::find(allowed, m.key) != allowed.end();
  });
}

std::vector<Agent> normalize_agents(std::span<const Agent> agents) {
  std::vector<Agent> out;
  // Building the list from `kAgents` sorts it and removes repeats in one pass: codex, claude,
  // codex comes out as those two agents, once each.
  for (Agent a : kAgents) {
    if (std::ranges::find(agents, a) != agents.end()) out.push_back(a);
  }
  return out;
}

// --- Catalog token ---------------------------------------------------------------------------

CatalogClaims normalize_catalog_claims(CatalogClaims claims) {
  // Sorting has to come first, since `std::unique` drops only equal neighbours: b, a, b becomes a,
  // b, b and then a, b.
  std::ranges::sort(claims.models);
  claims.models.erase(std::unique(claims.models.begin(), claims.models.end()),
                      claims.models.end());
  claims.agents = normalize_agents(claims.agents);
  return claims;
}

// Expects the version and the canonicalization to be filled in already, as `sign_catalog` does
// before its call. It does not test the order of the lists or look for repeats; `verify_catalog`
// does that with a comparison of its own.
TokenResult<void> validate_catalog_claims(const CatalogClaims& claims) {
  if (claims.version != 1 || claims.canonicalization != kCanonicalization) return invalid();
  if (claims.models.empty() || claims.models.size() > kMaxCatalogModels) return invalid();
  if (claims.agents.empty()) return invalid();
  if (claims.owner != "desktop" && claims.owner != "cli") return invalid();
  if (!std::ranges::all_of(claims.models, valid_token_field)) return invalid();
  // Pointers avoid copying the strings into the list. A new text field of the claims belongs in
  // this list as well, or it is signed and accepted without a check of its form.
  for (const std::string* field :
       {&claims.owner, &claims.router_base_url, &claims.deployment_id, &claims.protocol_version,
        &claims.canonicalization, &claims.key_generation}) {
    if (!valid_token_field(*field)) return invalid();
  }
  return {};
}

// This one conversion serves signing, the normal-form test in `verify_catalog` and
// `catalog_identity`. A change to the members it writes therefore changes the identity of a
// catalog as well as its token.
JsonValue catalog_to_value(const CatalogClaims& claims) {
  json::Object out;
  out.push_back({"version", JsonValue(claims.version)});
  out.push_back({"models", strings_value(claims.models)});
  out.push_back({"agents", agents_value(claims.agents)});
  out.push_back({"owner", JsonValue(claims.owner)});
  out.push_back({"router_base_url", JsonValue(claims.router_base_url)});
  out.push_back({"deployment_id", JsonValue(claims.deployment_id)});
  out.push_back({"protocol_version", JsonValue(claims.protocol_version)});
  // False is expressed by leaving the member out, so the claims have the same text as they would
  // without the flag.
  if (claims.simplify) out.push_back({"simplify", JsonValue(true)});
  out.push_back({"canonicalization", JsonValue(claims.canonicalization)});
  out.push_back({"key_generation", JsonValue(claims.key_generation)});
  return JsonValue(std::move(out));
}

// Defaults are filled before the validation, which then sees the values that will be signed. Lists
// are normalized first, so the same models in another order, or given twice, lead to the same
// token, and the limit on their number counts distinct models.
TokenResult<std::string> sign_catalog(const TokenSigner& signer, CatalogClaims claims) {
  claims = normalize_catalog_claims(std::move(claims));
  // Only an unset version is replaced. A 2 stays a 2 and is refused by the validator rather than
  // corrected.
  if (claims.version == 0) claims.version = 1;
  if (claims.canonicalization.empty()) claims.canonicalization = kCanonicalization;
  // Overwrites whatever the caller put there, because the claim has to name the key that really
  // signs.
  claims.key_generation = signer.generation();
  if (auto ok = validate_catalog_claims(claims); !ok) return std::unexpected(ok.error());
  return signer.sign(kCatalogPurpose, catalog_to_value(claims), kMaxCatalogTokenChars);
}

TokenResult<CatalogClaims> verify_catalog(const TokenSigner& signer, std::string_view token) {
  // Must hold each name that `catalog_to_value` writes. A member added there but not here would
  // make `verify_catalog` refuse tokens that `sign_catalog` has just made.
  static constexpr std::array<std::string_view, 10> kKeys = {
      "version",          "models",          "agents",   "owner",
      "router_base_url",  "deployment_id",   "protocol_version",
      "simplify",         "canonicalization", "key_generation"};
  auto value = signer.verify(kCatalogPurpose, token, kMaxCatalogTokenChars);
  if (!value) return std::unexpected(value.error());
  if (!has_only_keys(*value, kKeys)) return invalid();
  CatalogClaims claims;
  auto version = required_int(*value, "version");
  auto models = required_string_array(*value, "models");
  auto agent_names = required_string_array(*value, "agents");
  // Tested at once because the names are dereferenced in the next step; the remaining results are
  // gathered and tested together further down.
  if (!version || !models || !agent_names) return invalid();
  auto agents = read_agents(*agent_names);
  if (!agents) return invalid();
  auto owner = required_string(*value, "owner");
  auto router = required_string(*value, "router_base_url");
  auto deployment = required_string(*value, "deployment_id");
  auto protocol = required_string(*value, "protocol_version");
  auto simplify = optional_bool(*value, "simplify");
  auto canonicalization = required_string(*value, "canonicalization");
  auto generation = required_string(*value, "key_generation");
  if (!owner || !router || !deployment || !protocol || !simplify || !canonicalization ||
      !generation) {
    return invalid();
  }
  claims.version = *version;
  claims.models = std::move(*models);
  claims.agents = std::move(*agents);
  claims.owner = std::move(*owner);
  claims.router_base_url = std::move(*router);
  claims.deployment_id = std::move(*deployment);
  claims.protocol_version = std::move(*protocol);
  claims.simplify = *simplify;
  claims.canonicalization = std::move(*canonicalization);
  claims.key_generation = std::move(*generation);
  if (!validate_catalog_claims(claims)) return invalid();
  // The generation in the claims has to be that of the signer at hand, a condition separate from
  // the MAC.
  if (claims.key_generation != signer.generation()) return invalid();
  // Claims that are not in normal form are refused rather than put right. Models b, a would
  // normalize to a, b, the two values would differ, and the token fails; the same goes for repeats
  // and for agents out of order.
  if (catalog_to_value(normalize_catalog_claims(claims)) != catalog_to_value(claims)) {
    return invalid();
  }
  return claims;
}

// The hash covers the claims as they are, without normalizing them, so the same models in another
// order give another identity. Claims from `verify_catalog` are already in normal form.
std::string catalog_identity(const CatalogClaims& claims) {
  std::string bytes;
  // A failed write may leave part of the text behind, which must not enter the hash.
  if (!append_jcs(bytes, catalog_to_value(claims))) bytes.clear();
  return crypto::sha256_hex(bytes);
}

// --- Revision states -------------------------------------------------------------------------

bool valid_revision_state(const FileRevision& revision) {
  // A state that does not exist must have all its other fields empty. `revision_state_to_value`
  // writes just `exists` for it, so a leftover size or digest would be lost without notice.
  if (!revision.exists) return revision.size == 0 && revision.mode == 0 && revision.digest.empty();
  return revision.size >= 0 && revision.size <= kMaxRevisionSize &&
         valid_token_field(revision.digest);
}

// The strict comparison of neighbours covers order and repeats together: a, b passes, while b, a
// and a, a both fail. An empty list passes, so a caller that needs entries has to ask for them
// itself.
bool valid_sorted_unique_token_fields(std::span<const std::string> fields) {
  if (fields.size() > kMaxRemovedPaths) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!valid_token_field(fields[i])) return false;
    if (i > 0 && !(fields[i - 1] < fields[i])) return false;
  }
  return true;
}

// A missing state becomes {"exists":false}. For an existing one, zero and empty fields are left
// out, and `revision_state_from_value` restores them through its fallbacks.
JsonValue revision_state_to_value(const FileRevision& revision) {
  json::Object out;
  out.push_back({"exists", JsonValue(revision.exists)});
  if (revision.exists) {
    if (revision.size != 0) out.push_back({"size", JsonValue(revision.size)});
    if (revision.mode != 0) out.push_back({"mode", JsonValue(revision.mode)});
    if (!revision.digest.empty()) out.push_back({"digest", JsonValue(revision.digest)});
  }
  return JsonValue(std::move(out));
}

// Checks the shape and the types, not whether the fields fit together. Callers follow it with
// `valid_revision_state`, which refuses a negative size or an existing state without a digest.
TokenResult<FileRevision> revision_state_from_value(const JsonValue& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"exists", "size", "mode", "digest"};
  if (!has_only_keys(value, kKeys)) return invalid();
  auto exists = required_bool(value, "exists");
  auto size = optional_int(value, "size");
  auto mode = optional_int(value, "mode");
  auto digest = optional_string(value, "digest");
  if (!exists || !size || !mode || !digest) return invalid();
  // The range is tested before the cast, which would otherwise turn -1 into 4294967295 and
  // 4294967296 into 0.
  if (*mode < 0 || *mode > std::numeric_limits<std::uint32_t>::max()) return invalid();
  return FileRevision{*exists, *size, static_cast<std::uint32_t>(*mode), std::move(*digest)};
}

// --- Revision token --------------------------------------------------------------------------

namespace {

// The members a revision file and a clean-up file share.
template <class File>
json::Object file_members(const File& file) {
  json::Object out;
  out.push_back({"role", JsonValue(file.role)});
  out.push_back({"source_path", JsonValue(file.source_path)});
  out.push_back({"target_path", JsonValue(file.target_path)});
  out.push_back({"operation", JsonValue(file.operation)});
  out.push_back({"backup_required", JsonValue(file.backup_required)});
  // Left out when empty, which `cleanup_file_from_value` reads back as an empty text through
  // `optional_string`.
  if (!file.backup_source.empty()) out.push_back({"backup_source", JsonValue(file.backup_source)});
  out.push_back({"source_revision", revision_state_to_value(file.source_revision)});
  out.push_back({"target_revision", revision_state_to_value(file.target_revision)});
  return out;
}

}  // namespace

JsonValue revision_file_to_value(const RevisionFile& file) {
  json::Object out = file_members(file);
  out.push_back({"agent", JsonValue(agent_id(file.agent))});
  out.push_back({"format", JsonValue(file.format)});
  if (file.companion_exists) out.push_back({"companion_exists", JsonValue(true)});
  return JsonValue(std::move(out));
}

namespace {

// Accepts a file only if role, operation, paths, backup and both revisions tell one consistent
// story. The cases are settled in turn: an unchanged file returns early, a copy gets extra
// conditions, and the rest share the tests below, which end in a split between writing in place
// and writing to another path.
bool valid_revision_file(const RevisionFile& file) {
  if (!one_of(file.role, {"config", "auth", kCopyRole}) ||
      !one_of(file.format, {"json", "toml", "jsonc"}) ||
      !one_of(file.operation, {"create", "replace", "unchanged"})) {
    return false;
  }
  // A file left byte for byte as it is exists where it is, and nothing is backed up.
  if (file.operation == "unchanged") {
    return file.source_path == file.target_path && file.source_revision.exists &&
           file.source_revision == file.target_revision && !file.backup_required &&
           file.backup_source.empty() && valid_token_field(file.source_path) &&
           valid_revision_state(file.source_revision);
  }
  // A copy is cleaned where it is: it exists, and nothing is created for it.
  if (file.role == kCopyRole && (file.operation != "replace" ||
                                 file.source_path != file.target_path || file.companion_exists)) {
    return false;
  }
  if (!valid_token_field(file.source_path) || !valid_token_field(file.target_path)) return false;
  // A backup is required exactly when there is a source to save: an existing source without one is
  // refused, and so is a missing source with one.
  if (file.backup_required != file.source_revision.exists) return false;
  // Refuses the two mixed cases, a required backup without a source and a named source without a
  // required backup. The next test then ties that source to the file's own source path.
  if (file.backup_required == file.backup_source.empty()) return false;
  if (!file.backup_source.empty() && file.backup_source != file.source_path) return false;
  if (!valid_revision_state(file.source_revision) || !valid_revision_state(file.target_revision)) {
    return false;
  }
  // Creating needs a target that is not there, and any other operation reaching this point needs
  // one that is.
  if ((file.operation == "create") == file.target_revision.exists) return false;
  // In place there is one file, so both revisions must be equal, and the operation follows from
  // them: replace if it exists, create if it does not.
  if (file.source_path == file.target_path) {
    return (file.operation == "replace") == file.source_revision.exists &&
           file.source_revision == file.target_revision;
  }
  // With two paths only a new target is allowed. For example, an existing /d/x.jsonc and a missing
  // /d/x.json pass as a create, with /d/x.jsonc as the backup source.
  return file.operation == "create";
}

// The files of one agent match what the agent writes.
bool valid_agent_files(Agent agent, std::span<const RevisionFile* const> files) {
  switch (agent) {
    case Agent::claude:
      return files.size() == 1 && files[0]->role == "config" && files[0]->format == "json" &&
             !files[0]->companion_exists;
    case Agent::opencode:
      return files.size() == 1 && files[0]->role == "config" &&
             one_of(files[0]->format, {"json", "jsonc"}) && !files[0]->companion_exists;
    case Agent::codex: {
      if (files.size() != 2) return false;
      // The two files may come in either order. If neither has the role "config", `config` points
      // to the second and the role test below refuses the pair; two of them fail on the role of
      // `auth`.
      const RevisionFile* config = files[0]->role == "config" ? files[0] : files[1];
      const RevisionFile* auth = files[0]->role == "config" ? files[1] : files[0];
      // Each file's `companion_exists` describes the other one. If the config file exists and the
      // auth file does not, the flag is false on the config file and true on the auth file.
      return config->role == "config" && config->format == "toml" && auth->role == "auth" &&
             auth->format == "json" &&
             config->companion_exists == auth->source_revision.exists &&
             auth->companion_exists == config->source_revision.exists;
    }
  }
  // Reached for a value outside the cases above, which is refused.
  return false;
}

// Checks each part by itself and then the parts against each other: plans, files, files for each
// planned agent, and the configuration text. The set of planned agents has to be complete before
// the files are looked at, because a file of an agent without a plan is refused.
TokenResult<void> validate_revision_claims(const RevisionClaims& claims) {
  if (claims.version != 1 || claims.canonicalization != kCanonicalization) return invalid();
  if (claims.agent_plans.empty() || claims.agent_plans.size() > 3) return invalid();
  if (claims.canonical_config.empty() || claims.files.size() > kMaxTokenFiles) return invalid();
  for (const std::string* field : {&claims.catalog_identity, &claims.router_base_url,
                                   &claims.deployment_id, &claims.protocol_version,
                                   &claims.key_generation}) {
    if (!valid_token_field(*field)) return invalid();
  }
  if (!valid_revision_state(claims.sidecar_revision)) return invalid();
  std::set<Agent> planned;
  for (const RevisionAgent& plan : claims.agent_plans) {
    // `insert` reports false for an agent that is already there, so two plans for one agent are
    // refused.
    if (!planned.insert(plan.agent).second) return invalid();
    if (!one_of(plan.mode, {"merge", "rebuild"})) return invalid();
  }
  std::set<std::pair<Agent, std::string>> roles;
  std::set<std::string> copies;
  for (const RevisionFile& file : claims.files) {
    if (!planned.contains(file.agent)) return invalid();
    if (!valid_revision_file(file)) return invalid();
    // Copies are told apart by target path across all agents, and the other files by agent and
    // role. An agent may thus have several copies but just one config file.
    const bool unique = file.role == kCopyRole ? copies.insert(file.target_path).second
                                               : roles.emplace(file.agent, file.role).second;
    if (!unique) return invalid();
  }
  for (Agent agent : planned) {
    std::vector<const RevisionFile*> files;
    for (const RevisionFile& file : claims.files) {
      // Copies are left out, since `valid_agent_files` expects an exact number of files. It also
      // refuses an empty list, so a plan without files of its own does not pass.
      if (file.agent == agent && file.role != kCopyRole) files.push_back(&file);
    }
    if (!valid_agent_files(agent, files)) return invalid();
  }
  auto config = decode_value(claims.canonical_config);
  if (!config) return invalid();
  // The text must already be canonical. It is signed as a parsed value, and the canonical writer
  // then reproduces these very bytes inside the claims.
  const auto again = marshal_jcs(*config);
  if (!again || *again != claims.canonical_config) return invalid();
  return {};
}

}  // namespace

// Takes the claims by value so that it can sort them. Plans, drifted agents and files are put into
// a fixed order first, which makes the token independent of the order in which the caller gathered
// them.
TokenResult<std::string> sign_revision(const TokenSigner& signer, RevisionClaims claims) {
  sort_by_agent(claims.agent_plans);
  claims.drifted_agents = normalize_agents(claims.drifted_agents);
  std::stable_sort(claims.files.begin(), claims.files.end(),
                   [](const RevisionFile& a, const RevisionFile& b) {
                     // Agent and role do not separate several copies of one agent, so the target
                     // path is needed as the last key.
                     return std::tie(a.agent, a.role, a.target_path) <
                            std::tie(b.agent, b.role, b.target_path);
                   });
  if (claims.version == 0) claims.version = 1;
  if (claims.canonicalization.empty()) claims.canonicalization = kCanonicalization;
  claims.key_generation = signer.generation();
  if (auto ok = validate_revision_claims(claims); !ok) return std::unexpected(ok.error());

  // Decoded again because the validator keeps its parsed value to itself. The configuration goes
  // into the claims as a JSON value, not as a quoted text.
  auto config = decode_value(claims.canonical_config);
  if (!config) return invalid();
  json::Array plans;
  for (const RevisionAgent& plan : claims.agent_plans) {
    plans.push_back(JsonValue(json::Object{{"agent", JsonValue(agent_id(plan.agent))},
                                           {"mode", JsonValue(plan.mode)}}));
  }
  json::Array files;
  for (const RevisionFile& file : claims.files) files.push_back(revision_file_to_value(file));
  json::Object out;
  out.push_back({"version", JsonValue(claims.version)});
  out.push_back({"agent_plans", JsonValue(std::move(plans))});
  out.push_back({"canonical_config", std::move(*config)});
  out.push_back({"catalog_identity", JsonValue(claims.catalog_identity)});
  out.push_back({"sidecar_revision", revision_state_to_value(claims.sidecar_revision)});
  out.push_back({"router_base_url", JsonValue(claims.router_base_url)});
  out.push_back({"deployment_id", JsonValue(claims.deployment_id)});
  out.push_back({"protocol_version", JsonValue(claims.protocol_version)});
  out.push_back({"canonicalization", JsonValue(claims.canonicalization)});
  out.push_back({"key_generation", JsonValue(claims.key_generation)});
  out.push_back({"managed_drift", JsonValue(claims.managed_drift)});
  out.push_back({"requires_codex_auth_approval", JsonValue(claims.requires_codex_auth_approval)});
  out.push_back({"drifted_agents", agents_value(claims.drifted_agents)});
  out.push_back({"files", JsonValue(std::move(files))});
  return signer.sign(kRevisionPurpose, JsonValue(std::move(out)), kMaxRevisionTokenChars);
}

// --- Clean-up revision token -----------------------------------------------------------------

JsonValue cleanup_file_to_value(const CleanupRevisionFile& file) {
  json::Object out = file_members(file);
  // Written even when empty, while the reader accepts its absence too.
  out.push_back({"removed_paths", strings_value(file.removed_paths)});
  return JsonValue(std::move(out));
}

// Reads the shape only; which roles, operations and paths are allowed is decided by
// `validate_cleanup_revision_claims`, once the whole token has been read.
TokenResult<CleanupRevisionFile> cleanup_file_from_value(const JsonValue& value) {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "role",          "source_path",     "target_path",     "operation",    "backup_required",
      "backup_source", "source_revision", "target_revision", "removed_paths"};
  if (!has_only_keys(value, kKeys)) return invalid();
  auto role = required_string(value, "role");
  auto source = required_string(value, "source_path");
  auto target = required_string(value, "target_path");
  auto operation = required_string(value, "operation");
  auto backup_required = required_bool(value, "backup_required");
  auto backup_source = optional_string(value, "backup_source");
  auto removed = optional_string_array(value, "removed_paths");
  if (!role || !source || !target || !operation || !backup_required || !backup_source ||
      !removed) {
    return invalid();
  }
  // `find` needs an object, which `has_only_keys` has confirmed above.
  const JsonValue* source_revision = value.find("source_revision");
  const JsonValue* target_revision = value.find("target_revision");
  if (source_revision == nullptr || target_revision == nullptr) return invalid();
  auto source_state = revision_state_from_value(*source_revision);
  auto target_state = revision_state_from_value(*target_revision);
  if (!source_state || !target_state) return invalid();
  // The values are matched to the fields by position. Several neighbours are strings, so swapping
  // two of them would still compile and mix up, say, source and target.
  return CleanupRevisionFile{std::move(*role),         std::move(*source),
                             std::move(*target),       std::move(*operation),
                             *backup_required,         std::move(*backup_source),
                             std::move(*source_state), std::move(*target_state),
                             std::move(*removed)};
}

// Used on both paths, before signing and after reading, so the two accept the same claims. Unlike
// the checks of a plain revision, it has each file cleaned where it is: source and target must
// agree in path and in state.
TokenResult<void> validate_cleanup_revision_claims(const CleanupRevisionClaims& claims) {
  if (claims.files.size() > kMaxTokenFiles) return invalid();
  if (!one_of(claims.state_operation, {"delete", "replace"})) return invalid();
  if (!one_of(claims.sign_in, {"", "given_back", "sign_in_again"})) return invalid();
  for (const std::string& path : claims.untold) {
    if (!valid_absolute_path(path)) return invalid();
  }
  // The state file itself must exist, even if the files listed below may be missing.
  if (!claims.state_revision.exists || !valid_revision_state(claims.state_revision)) return invalid();
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const CleanupRevisionFile& file : claims.files) {
    // A file that is already gone may be listed only as a delete without backup or removed paths,
    // and only when the claims report drift. An entry for a missing file without that flag is
    // refused.
    const bool no_op = !file.source_revision.exists;
    if (no_op && (file.operation != "delete" || file.backup_required ||
                  !file.backup_source.empty() || !file.removed_paths.empty() ||
                  !claims.managed_config_drift)) {
      return invalid();
    }
    // The set holds views into `claims.files`, which stays unchanged while the loop runs. The same
    // path may appear under two different roles.
    if (!seen.emplace(file.role, file.target_path).second) return invalid();
    if (!one_of(file.role, {"config", "auth"}) || !one_of(file.operation, {"delete", "replace"})) {
      return invalid();
    }
    if (!valid_absolute_path(file.source_path) || file.target_path != file.source_path) {
      return invalid();
    }
    if (file.source_revision != file.target_revision ||
        !valid_revision_state(file.source_revision)) {
      return invalid();
    }
    // The tests above hold for missing files too; those below ask for a backup, which a missing
    // file cannot have.
    if (no_op) continue;
    if (!file.backup_required || file.backup_source != file.source_path) return invalid();
    // Without removed paths the operation has to be a delete, since a replace would have nothing
    // to take out. With them either operation is allowed, provided the list is sorted and free of
    // repeats.
    if (file.removed_paths.empty()) {
      if (file.operation != "delete") return invalid();
    } else if (!valid_sorted_unique_token_fields(file.removed_paths)) {
      return invalid();
    }
  }
  return {};
}

// Files and `untold` are written in the order given, without sorting, so the same files in another
// order make another token.
TokenResult<std::string> sign_cleanup_revision(const TokenSigner& signer,
                                               const CleanupRevisionClaims& claims) {
  if (auto ok = validate_cleanup_revision_claims(claims); !ok) return std::unexpected(ok.error());
  json::Array files;
  for (const CleanupRevisionFile& file : claims.files) files.push_back(cleanup_file_to_value(file));
  json::Object inner;
  inner.push_back({"agent", JsonValue(agent_id(claims.agent))});
  inner.push_back({"files", JsonValue(std::move(files))});
  inner.push_back({"state_operation", JsonValue(claims.state_operation)});
  inner.push_back({"state_revision", revision_state_to_value(claims.state_revision)});
  inner.push_back({"managed_config_drift", JsonValue(claims.managed_config_drift)});
  // The empty text stands for no value and is left out; the reader turns the absence back into an
  // empty text.
  if (!claims.sign_in.empty()) inner.push_back({"sign_in", JsonValue(claims.sign_in)});
  if (!claims.untold.empty()) inner.push_back({"untold", strings_value(claims.untold)});
  // The version and the key generation sit around the claims proper, in an outer object whose
  // member names `verify_cleanup_revision` checks separately from the inner ones.
  json::Object outer;
  outer.push_back({"version", JsonValue(1)});
  outer.push_back({"canonicalization", JsonValue(kCanonicalization)});
  outer.push_back({"key_generation", JsonValue(signer.generation())});
  outer.push_back({"claims", JsonValue(std::move(inner))});
  return signer.sign(kCleanupRevisionPurpose, JsonValue(std::move(outer)),
                     kMaxRevisionTokenChars);
}

// Reads everything into typed claims first and judges the values at the end. The claims are handed
// out only after the validator has passed, so a caller does not see a partly filled result.
TokenResult<CleanupRevisionClaims> verify_cleanup_revision(const TokenSigner& signer,
                                                           std::string_view token) {
  static constexpr std::array<std::string_view, 4> kOuterKeys = {"claims", "version",
                                                                 "key_generation",
                                                                 "canonicalization"};
  // Together with the outer list this has to match what `sign_cleanup_revision` writes; a new
  // member must be added on both sides.
  static constexpr std::array<std::string_view, 7> kInnerKeys = {
      "agent",   "files", "state_revision", "state_operation", "managed_config_drift",
      "sign_in", "untold"};
  auto value = signer.verify(kCleanupRevisionPurpose, token, kMaxRevisionTokenChars);
  if (!value) return std::unexpected(value.error());
  if (!has_only_keys(*value, kOuterKeys)) return invalid();
  auto version = required_int(*value, "version");
  auto canonicalization = required_string(*value, "canonicalization");
  auto generation = required_string(*value, "key_generation");
  if (!version || !canonicalization || !generation) return invalid();
  const JsonValue* inner = value->find("claims");
  if (inner == nullptr || !has_only_keys(*inner, kInnerKeys)) return invalid();
  auto agent_name = required_string(*inner, "agent");
  if (!agent_name) return invalid();
  auto agent = parse_agent(*agent_name);
  if (!agent) return invalid();
  const JsonValue* files = inner->find("files");
  if (files == nullptr || !files->is_array()) return invalid();
  CleanupRevisionClaims claims;
  claims.agent = *agent;
  for (const JsonValue& item : files->as_array()) {
    auto file = cleanup_file_from_value(item);
    if (!file) return invalid();
    claims.files.push_back(std::move(*file));
  }
  auto operation = required_string(*inner, "state_operation");
  const JsonValue* state = inner->find("state_revision");
  auto drift = required_bool(*inner, "managed_config_drift");
  auto sign_in = optional_string(*inner, "sign_in");
  auto untold = optional_string_array(*inner, "untold");
  // The null test has to come before `state` is dereferenced below.
  if (!operation || state == nullptr || !drift || !sign_in || !untold) return invalid();
  auto state_revision = revision_state_from_value(*state);
  if (!state_revision) return invalid();
  claims.state_operation = std::move(*operation);
  claims.state_revision = std::move(*state_revision);
  claims.managed_config_drift = *drift;
  claims.sign_in = std::move(*sign_in);
  claims.untold = std::move(*untold);
  if (*version != 1 || *canonicalization != kCanonicalization ||
      *generation != signer.generation()) {
    return invalid();
  }
  // Repeats the checks made at signing, because reading the members has confirmed only their
  // types.
  if (!validate_cleanup_revision_claims(claims)) return invalid();
  return claims;
}

}  // namespace quorlane::agent::modelconfig
