// Claude Code is steered only through the "env" object of its settings.json.

#include <array>
#include <string>
#include <utility>
#include <variant>

#include "common/json_secret.h"
#include "manager/agent/render.h"

namespace quorlane::agent {
namespace {

using modelconfig::ClaudeConfig;
using modelconfig::Model;

constexpr std::string_view kEnv = "env";
constexpr std::string_view kEnvPathPrefix = "env.";

// The names every managed write owns, whatever the section holds, beside the provider switches
// (`kClaudeProviderSwitches`).
constexpr std::array<std::string_view, 13> kFixedOwnedKeys = {
    kClaudeBaseUrl,
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_CUSTOM_MODEL_OPTION",
    "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "ENABLE_TOOL_SEARCH",
    "DISABLE_AUTOUPDATER",
};

OperationError env_not_object() {
  return {ErrorCode::ConfigInvalid, "Claude Code env setting is not an object"};
}

std::string rendered_id(const Model& model) {
  return model.context ? model.model + "[1m]" : model.model;
}

json::Value env_object(const std::map<std::string, std::string>& env) {
  json::Object out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back({name, json::Value(value)});
  return out;
}

}  // namespace

RoleModel role_model(const modelconfig::Role& role, const Model& primary) {
  const Model& model = std::holds_alternative<Model>(role) ? std::get<Model>(role) : primary;
  return {rendered_id(model), model.name};
}

std::map<std::string, std::string> claude_managed_env(const ClaudeConfig& section,
                                                      std::string_view router_base_url,
                                                      std::string_view api_key) {
  std::map<std::string, std::string> env;
  const auto put_model = [&env](const std::string& name, const RoleModel& model) {
    env.insert_or_assign(name, model.id);
    if (model.name) env.insert_or_assign(name + "_NAME", *model.name);
  };
  env.insert_or_assign(std::string(kClaudeBaseUrl), std::string(router_base_url));
  env.insert_or_assign("ANTHROPIC_AUTH_TOKEN", std::string(api_key));
  const RoleModel primary{rendered_id(section.primary), section.primary.name};
  env.insert_or_assign("ANTHROPIC_MODEL", primary.id);
  put_model("ANTHROPIC_CUSTOM_MODEL_OPTION", primary);
  put_model("ANTHROPIC_DEFAULT_HAIKU_MODEL", role_model(section.haiku, section.primary));
  put_model("ANTHROPIC_DEFAULT_SONNET_MODEL", role_model(section.sonnet, section.primary));
  put_model("ANTHROPIC_DEFAULT_OPUS_MODEL", role_model(section.opus, section.primary));
  if (section.fable) {
    put_model("ANTHROPIC_DEFAULT_FABLE_MODEL", role_model(*section.fable, section.primary));
  }
  env.insert_or_assign("ENABLE_TOOL_SEARCH", "true");
  env.insert_or_assign("DISABLE_AUTOUPDATER", "1");
  for (const std::string_view name : kClaudeProviderSwitches) {
    env.insert_or_assign(std::string(name), std::string(kClaudeSwitchOff));
  }
  if (section.context_window) {
    env.insert_or_assign("CLAUDE_CODE_MAX_CONTEXT_TOKENS", std::to_string(*section.context_window));
  }
  if (section.max_output_tokens) {
    env.insert_or_assign("CLAUDE_CODE_MAX_OUTPUT_TOKENS",
                         std::to_string(*section.max_output_tokens));
  }
  for (const auto& [name, text] : section.extra) env.insert_or_assign(name, text);
  return env;
}

std::vector<std::string> claude_base_url_member() {
  return {std::string(kEnv), std::string(kClaudeBaseUrl)};
}

std::vector<std::string> claude_owned_env_keys(const ClaudeConfig& section) {
  std::vector<std::string> keys(kFixedOwnedKeys.begin(), kFixedOwnedKeys.end());
  keys.insert(keys.end(), kClaudeProviderSwitches.begin(), kClaudeProviderSwitches.end());
  if (section.context_window) keys.emplace_back("CLAUDE_CODE_MAX_CONTEXT_TOKENS");
  if (section.max_output_tokens) keys.emplace_back("CLAUDE_CODE_MAX_OUTPUT_TOKENS");
  if (section.fable) {
    keys.emplace_back("ANTHROPIC_DEFAULT_FABLE_MODEL");
    keys.emplace_back("ANTHROPIC_DEFAULT_FABLE_MODEL_NAME");
  }
  for (const auto& entry : section.extra) keys.push_back(entry.first);
  return keys;
}

std::expected<secret::Bytes, OperationError> render_claude_fragment(
    const RenderInput& input, std::string_view router_base_url, std::string_view api_key) {
  if (!input.config.claude) return std::unexpected(render_failed());
  auto env = claude_managed_env(*input.config.claude, router_base_url, api_key);
  json::Value document = json::Object{{std::string(kEnv), env_object(env)}};
  for (auto& entry : env) secret::wipe(entry.second);
  return marshal_secret_json(std::move(document));
}

std::expected<secret::Bytes, OperationError> merge_claude(
    const json::Object& existing, const RenderInput& input, std::string_view router_base_url,
    std::string_view api_key, std::span<const std::string> obsolete_keys,
    const json::Object& given_back) {
  if (!input.config.claude) return std::unexpected(render_failed());
  const ClaudeConfig& section = *input.config.claude;
  json::Value document = existing;

  json::Value env = json::Object{};
  if (const json::Value* old = document.find(kEnv); old != nullptr && !old->is_null()) {
    if (!old->is_object()) return std::unexpected(env_not_object());
    env = *old;
  }
  for (const std::string& name : claude_owned_env_keys(section)) env.erase(name);
  for (const std::string& name : obsolete_keys) env.erase(name);
  for (const json::Member& value : given_back) env.set(value.key, value.value);
  auto managed = claude_managed_env(section, router_base_url, api_key);
  for (auto& [name, value] : managed) {
    env.set(name, json::Value(value));
    secret::wipe(value);
  }
  document.set(std::string(kEnv), std::move(env));
  return marshal_secret_json(std::move(document));
}

std::expected<CleanupTransform, OperationError> cleanup_claude(
    const json::Object& existing, std::span<const std::string> owned_paths) {
  CleanupCopy copy(existing);
  json::Value& document = copy.document();
  std::vector<std::string> removed;
  if (json::Value* env = document.find(kEnv)) {
    if (!env->is_object()) return std::unexpected(env_not_object());
    for (const std::string& path : owned_paths) {
      if (!path.starts_with(kEnvPathPrefix)) continue;
      if (erase_wiped(*env, std::string_view(path).substr(kEnvPathPrefix.size()))) {
        removed.push_back(path);
      }
    }
    if (env->as_object().empty()) document.erase(kEnv);
  }
  return json_cleanup_transform(document, std::move(removed));
}

}  // namespace quorlane::agent
