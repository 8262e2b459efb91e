// Codex is pointed at the router by a provider of its own, "quorlane", in config.toml's
// "model_providers", selected as the root "model_provider", and by API-key login in auth.json.

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/render.h"

namespace quorlane::agent {
namespace {

using modelconfig::CodexConfig;

constexpr std::string_view kAuthPathPrefix = "auth.";

// Root keys every managed write sets, whatever the section holds.
constexpr std::array<std::string_view, 3> kRootKeys = {"model_provider", "model",
                                                       "cli_auth_credentials_store"};

OperationError invalid_toml() {
  return {ErrorCode::ConfigInvalid, "Codex configuration is invalid TOML"};
}

std::expected<std::string, OperationError> encode(const TomlTable& table,
                                                  const TomlTexts& written_as = {}) {
  auto text = encode_toml(table, written_as);
  if (!text) return std::unexpected(render_failed());
  return std::move(*text);
}

std::expected<TomlTable, OperationError> decode(std::string_view text) {
  auto table = decode_toml(text);
  if (!table) return std::unexpected(invalid_toml());
  return std::move(*table);
}

}  // namespace

TomlTable codex_managed_table(const CodexConfig& section, std::string_view api_base_url) {
  TomlTable provider{
      {"name", TomlValue(kProviderName)},
      {"wire_api", TomlValue("responses")},
      {"requires_openai_auth", TomlValue(true)},
      {"base_url", TomlValue(api_base_url)},
  };
  TomlTable table;
  table.insert_or_assign("model_provider", TomlValue(kProviderId));
  table.insert_or_assign("model", TomlValue(section.model));
  table.insert_or_assign("cli_auth_credentials_store", TomlValue("file"));
  table.insert_or_assign(std::string(kCodexProviders),
                         TomlValue(TomlTable{{std::string(kProviderId), std::move(provider)}}));
  const auto text = [&table](const char* key, const std::optional<std::string>& value) {
    if (value) table.insert_or_assign(key, TomlValue(*value));
  };
  const auto integer = [&table](const char* key, const std::optional<std::uint64_t>& value) {
    if (value) table.insert_or_assign(key, TomlValue(static_cast<std::int64_t>(*value)));
  };
  text("model_reasoning_effort", section.reasoning_effort);
  text("model_reasoning_summary", section.reasoning_summary);
  text("model_verbosity", section.verbosity);
  integer("model_context_window", section.context_window);
  integer("model_auto_compact_token_limit", section.auto_compact_token_limit);
  if (section.extra.is_object()) {
    for (const json::Member& m : section.extra.as_object()) {
      table.insert_or_assign(m.key, toml_from_json(m.value));
    }
  }
  return table;
}

TomlValue toml_from_json(const JsonValue& value) {
  switch (value.type()) {
    case json::Type::Null:
      return TomlValue("");
    case json::Type::Bool:
      return TomlValue(value.as_bool());
    case json::Type::String:
      return TomlValue(value.as_string());
    case json::Type::Number: {
      const std::string& text = value.number_text();
      std::string_view digits = text;
      if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        // from_chars takes no plus sign.
        std::string_view signed_digits = text;
        if (signed_digits.starts_with('+')) signed_digits.remove_prefix(1);
        std::int64_t n = 0;
        const auto r =
            std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), n);
        if (r.ec == std::errc() && r.ptr == signed_digits.data() + signed_digits.size()) {
          return TomlValue(n);
        }
      }
      if (const auto d = modelconfig::read_number(text)) return TomlValue(*d);
      return TomlValue(text);
    }
    case json::Type::Array: {
      TomlArray out;
      out.reserve(value.as_array().size());
      for (const JsonValue& element : value.as_array()) out.push_back(toml_from_json(element));
      return out;
    }
    case json::Type::Object: {
      TomlTable out;
      for (const json::Member& m : value.as_object()) {
        out.insert_or_assign(m.key, toml_from_json(m.value));
      }
      return out;
    }
  }
  return TomlValue("");
}

std::expected<std::string, OperationError> render_codex_fragment(const CodexConfig& section,
                                                                 std::string_view api_base_url) {
  return encode(codex_managed_table(section, api_base_url));
}

std::expected<std::string, OperationError> merge_codex(
    std::string_view existing, const CodexConfig& section, std::string_view api_base_url,
    std::span<const std::string> obsolete_keys, bool historical, const json::Object& given_back) {
  TomlTable root;
  if (!existing.empty()) {
    auto decoded = decode(existing);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    root = std::move(*decoded);
  }
  for (const std::string_view key : kRootKeys) root.erase(std::string(key));
  // Only the provider entry of "model_providers" is ever owned: the user's other providers stay
  // whatever the list says.
  for (const std::string& key : obsolete_keys) {
    if (key != kCodexProviders) root.erase(key);
  }
  if (historical) root.erase("disable_response_storage");
  TomlTexts written_as;
  for (const json::Member& value : given_back) {
    if (value.key == kCodexProviders) continue;
    if (!value.value.is_string() || !put_toml_text(root, written_as, value.key, value.value.as_string())) {
      return std::unexpected(render_failed());
    }
  }

  TomlTable providers;
  if (const TomlValue* old = toml_find(root, kCodexProviders); old != nullptr && old->table()) {
    providers = *old->table();
  }
  if (historical) providers.erase("custom");

  TomlTable managed = codex_managed_table(section, api_base_url);
  const auto managed_providers = managed.extract(std::string(kCodexProviders));
  for (auto& [id, entry] : *managed_providers.mapped().table()) {
    providers.insert_or_assign(id, std::move(entry));
  }
  root.insert_or_assign(std::string(kCodexProviders), TomlValue(std::move(providers)));
  for (auto& [key, value] : managed) {
    written_as.erase(key);
    root.insert_or_assign(key, std::move(value));
  }
  return encode(root, written_as);
}

std::expected<secret::Bytes, OperationError> render_codex_auth_fragment(
    std::string_view api_key, const json::Object* existing) {
  json::Value document = existing != nullptr ? json::Value(*existing) : json::Value(json::Object{});
  for (const std::string_view key : kCodexOtherCredentials) document.erase(key);
  document.set(std::string(kCodexAuthMode), json::Value("apikey"));
  document.set(std::string(kCodexApiKey), json::Value(api_key));
  return marshal_secret_json(std::move(document));
}

std::expected<CleanupTransform, OperationError> cleanup_codex_config(
    std::string_view existing, const CodexConfig& recorded, std::span<const std::string> keep) {
  auto decoded = decode(existing);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  TomlTable& root = *decoded;
  std::vector<std::string> removed;
  const auto remove = [&](std::string key) {
    if (std::ranges::find(keep, key) != keep.end()) return;
    if (root.erase(key) > 0) removed.push_back(std::move(key));
  };
  for (const std::string_view key : kRootKeys) remove(std::string(key));
  for (const auto& entry : codex_managed_table(recorded, "")) {
    if (entry.first == kCodexProviders) continue;
    remove(entry.first);  // the fixed root keys are gone already
  }
  if (const auto found = root.find(kCodexProviders); found != root.end()) {
    TomlTable* providers = found->second.table();
    if (providers == nullptr) {
      return std::unexpected(
          OperationError{ErrorCode::ConfigInvalid, "Codex model providers setting is not a table"});
    }
    if (const auto entry = providers->find(kProviderId); entry != providers->end()) {
      if (entry->second.table() == nullptr) {
        return std::unexpected(
            OperationError{ErrorCode::ConfigInvalid, "Codex managed provider is not a table"});
      }
      providers->erase(entry);
      removed.push_back(std::string(kCodexProviders) + "." + std::string(kProviderId));
    }
    if (providers->empty()) root.erase(found);
  }
  // A profile of the user's that selects the provider that is gone would stop `codex --profile`
  // with an unknown provider: its selection goes, the rest of the profile stays.
  if (const auto profiles = root.find("profiles"); profiles != root.end() && profiles->second.table()) {
    for (auto& [name, profile] : *profiles->second.table()) {
      TomlTable* table = profile.table();
      if (table == nullptr) continue;
      const auto selected = table->find("model_provider");
      if (selected == table->end() || selected->second != TomlValue(kProviderId)) continue;
      table->erase(selected);
      removed.push_back("profiles." + name + ".model_provider");
    }
  }
  auto content = encode(root);
  if (!content) return std::unexpected(std::move(content.error()));
  return new_cleanup_transform(std::move(*content), root.empty(), std::move(removed));
}

std::expected<CleanupTransform, OperationError> cleanup_codex_auth(
    const json::Object& existing, std::span<const std::string> keep) {
  CleanupCopy copy(existing);
  json::Value& document = copy.document();
  std::vector<std::string> removed;
  for (const std::string_view key : {kCodexAuthMode, kCodexApiKey}) {
    std::string owned = std::string(kAuthPathPrefix) + std::string(key);
    if (std::ranges::find(keep, owned) != keep.end()) continue;
    if (erase_wiped(document, key)) removed.push_back(std::move(owned));
  }
  return json_cleanup_transform(document, std::move(removed));
}

}  // namespace quorlane::agent
