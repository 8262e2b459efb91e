#include "manager/agent/replaced.h"

#include <algorithm>
#include <utility>

#include "common/json_secret.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/paths.h"
#include "manager/agent/toml.h"

namespace quorlane::agent {

namespace {

constexpr std::string_view kEnvPrefix = "env.";
constexpr std::string_view kAuthPrefix = "auth.";

OperationError restore_failed() {
  return OperationError(ErrorCode::ConfigInvalid, "Agent configuration value cannot be restored");
}

std::optional<secret::WipedJson> json_document(std::string_view content, Format format) {
  std::optional<json::Value> value;
  if (format == Format::jsonc) {
    auto stripped = strip_jsonc(content);
    if (!stripped) return std::nullopt;
    value = decode_object(*stripped);
    secret::wipe(*stripped);
  } else {
    value = decode_object(content);
  }
  if (!value) return std::nullopt;
  return secret::WipedJson(std::move(*value));
}

std::optional<secret::SecretString> jcs_text(const json::Value& value) {
  if (!value.is_string() && !value.is_number() && !value.is_bool()) return std::nullopt;
  std::string text;
  if (!modelconfig::append_jcs(text, value)) return std::nullopt;
  return secret::SecretString(std::move(text));
}

// The TOML form of a stored scalar: integers stay integers.
std::optional<TomlValue> toml_scalar(const json::Value& value) {
  if (value.is_string()) return TomlValue(value.as_string());
  if (value.is_bool()) return TomlValue(value.as_bool());
  if (value.is_number()) {
    if (auto whole = value.to_i64()) return TomlValue(*whole);
    if (auto real = value.to_double()) return TomlValue(*real);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> owned_member(Agent agent, std::string_view role,
                                                     std::string_view owned_path) {
  switch (agent) {
    case Agent::claude:
      if (role != "config" || !owned_path.starts_with(kEnvPrefix)) return std::nullopt;
      return std::vector<std::string>{"env", std::string(owned_path.substr(kEnvPrefix.size()))};
    case Agent::opencode:
      if (role != "config" || owned_path != "model") return std::nullopt;
      return std::vector<std::string>{"model"};
    case Agent::codex:
      if (owned_path.starts_with(kAuthPrefix)) {
        if (role != "auth") return std::nullopt;
        return std::vector<std::string>{std::string(owned_path.substr(kAuthPrefix.size()))};
      }
      if (role != "config" || owned_path.find('.') != std::string_view::npos) return std::nullopt;
      return std::vector<std::string>{std::string(owned_path)};
  }
  return std::nullopt;
}

std::optional<secret::SecretString> scalar_at(std::string_view content, Format format,
                                              std::span<const std::string> member) {
  if (member.empty()) return std::nullopt;
  if (format == Format::toml) {
    if (member.size() != 1) return std::nullopt;
    auto table = decode_toml(content);
    if (!table) return std::nullopt;
    const TomlValue* found = toml_find(*table, member.front());
    std::optional<secret::SecretString> out;
    if (found == nullptr) return out;
    if (const std::string* text = found->string()) {
      out = jcs_text(json::Value(*text));
    } else if (const std::int64_t* whole = found->integer()) {
      out = jcs_text(json::Value(*whole));
    } else if (const bool* flag = found->boolean()) {
      out = jcs_text(json::Value(*flag));
    }
    return out;
  }
  auto document = json_document(content, format);
  if (!document) return std::nullopt;
  const json::Value* at = &document->value();
  for (const std::string& name : member) {
    at = at->find(name);
    if (at == nullptr) return std::nullopt;
  }
  return jcs_text(*at);
}

std::expected<void, OperationError> restore_scalars(CleanupTransform& cleaned, Format format,
                                                    std::span<const ScalarRestore> restores) {
  if (restores.empty()) return {};
  if (format == Format::toml) {
    TomlTable table;
    if (!cleaned.delete_file) {
      auto decoded = decode_toml(cleaned.content);
      if (!decoded) return std::unexpected(restore_failed());
      table = std::move(*decoded);
    }
    for (const ScalarRestore& restore : restores) {
      auto value = modelconfig::decode_value(restore.value.view());
      std::optional<TomlValue> scalar = value ? toml_scalar(*value) : std::nullopt;
      if (!scalar || restore.member.size() != 1) return std::unexpected(restore_failed());
      table.insert_or_assign(restore.member.front(), std::move(*scalar));
    }
    auto text = encode_toml(table);
    if (!text) return std::unexpected(restore_failed());
    secret::wipe(cleaned.content);
    cleaned.content = std::move(*text);
  } else {
    std::optional<secret::WipedJson> parsed;
    if (!cleaned.delete_file) {
      parsed = json_document(cleaned.content, Format::json);
      if (!parsed) return std::unexpected(restore_failed());
    }
    json::Value document = parsed ? parsed->value() : json::Value(json::Object{});
    for (const ScalarRestore& restore : restores) {
      auto value = modelconfig::decode_value(restore.value.view());
      if (!value || restore.member.empty()) {
        secret::wipe(document);
        return std::unexpected(restore_failed());
      }
      json::Value* parent = &document;
      for (std::size_t i = 0; i + 1 < restore.member.size(); ++i) {
        json::Value* next = parent->find(restore.member[i]);
        if (next == nullptr) {
          parent->set(restore.member[i], json::Value(json::Object{}));
          next = parent->find(restore.member[i]);
        }
        if (!next->is_object()) {
          secret::wipe(document);
          return std::unexpected(restore_failed());
        }
        parent = next;
      }
      parent->set(restore.member.back(), std::move(*value));
    }
    auto text = marshal_cleanup_json(document);
    secret::wipe(document);
    if (!text) return std::unexpected(restore_failed());
    secret::wipe(cleaned.content);
    cleaned.content = std::move(*text);
  }
  cleaned.delete_file = false;
  for (const ScalarRestore& restore : restores) cleaned.removed.push_back(restore.owned_path);
  std::ranges::sort(cleaned.removed);
  cleaned.removed.erase(std::ranges::unique(cleaned.removed).begin(), cleaned.removed.end());
  return {};
}

}  // namespace quorlane::agent
