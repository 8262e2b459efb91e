// Before a Codex merge is planned: is the existing setup one this system may take over, and
// does the write change how Codex logs in?

#include <algorithm>
#include <string>

#include "manager/agent/forms.h"
#include "manager/agent/render.h"

namespace quorlane::agent {
namespace {

// A key that is absent and a key holding something other than a string both give nullptr, so a
// wrongly typed setting is read as unset.
const std::string* string_member(const TomlTable& table, std::string_view key) {
  const TomlValue* value = toml_find(table, key);
  return value == nullptr ? nullptr : value->string();
}

}  // namespace

std::expected<CodexMergeAssessment, OperationError> assess_codex_merge(const TomlTable& config,
                                                                       const json::Object& auth) {
  // Policy is tested first: with ChatGPT login forced, no assessment is returned at all.
  if (const std::string* method = string_member(config, "forced_login_method");
      method != nullptr && *method == "chatgpt") {
    return std::unexpected(OperationError{ErrorCode::CodexAuthUnsupported,
                                          "Codex policy requires ChatGPT authentication"});
  }
  CodexMergeAssessment assessment;
  const json::Value auth_document = auth;
  assessment.historical = exact_historical_codex(config, auth_document);

  if (const TomlValue* providers = toml_find(config, kCodexProviders);
      providers != nullptr && providers->table() != nullptr) {
    if (toml_find(*providers->table(), kProviderId) != nullptr) {
      // A conflict is an entry under our id that managed_codex_provider does not accept; no entry
      // is no conflict.
      assessment.provider_conflict = !managed_codex_provider(config);
    }
  }

  const json::Value* mode = auth_document.find(kCodexAuthMode);
  // Both halves are needed: an auth_mode of "apikey" with an empty or absent key still counts as a
  // login change.
  const bool api_key_mode = mode != nullptr && *mode == json::Value("apikey") &&
                            non_empty_string(auth_document.find(kCodexApiKey));
  // Presence alone counts, even of a member holding JSON null.
  const bool other_credential =
      std::ranges::any_of(kCodexOtherCredentials, [&auth_document](std::string_view credential) {
        return auth_document.find(credential) != nullptr;
      });
  const std::string* store = string_member(config, "cli_auth_credentials_store");
  // An unset credentials store is treated like "file".
  assessment.auth_change_required =
      !api_key_mode || other_credential || (store != nullptr && *store != "file");
  // A historical setup has its auth rewritten even when the way of logging in stays the same.
  assessment.auth_rewrite = assessment.auth_change_required || assessment.historical;
  return assessment;
}

}  // namespace quorlane::agent
