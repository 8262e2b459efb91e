/*
 * Decides whether parsed JSON or TOML settings have the form of a managed provider entry, or of
 * one particular older Codex setup. The small lookups answer null or false for a member that is
 * missing or of the wrong type, so the larger checks can chain them without reporting errors.
 * Nothing here reads files or keeps state; callers pass in values they have already decoded.
 */
#include "manager/agent/forms.h"

#include "manager/agent/types.h"
#include "manager/agent/url.h"

namespace quorlane::agent {

namespace {

constexpr std::string_view kProvider = "quorlane";

// Accepts a null or non-object parent, so a lookup can follow another without a check between
// them.
const json::Value* object_member(const json::Value* object, std::string_view key) {
  return object != nullptr && object->is_object() ? object->find(key) : nullptr;
}

const TomlTable* toml_table(const TomlTable& table, std::string_view key) {
  const TomlValue* value = toml_find(table, key);
  return value != nullptr ? value->table() : nullptr;
}

// A missing key, a false value and a value of another type, such as the string "true", all count
// as not true.
bool toml_true(const TomlTable& table, std::string_view key) {
  const TomlValue* value = toml_find(table, key);
  return value != nullptr && value->boolean() != nullptr && *value->boolean();
}

}  // namespace

// The pointer refers into the JSON value, so it must not outlive or be kept across a change of
// that value. An empty string still gives a pointer; non_empty_string is the stricter test.
const std::string* raw_string(const json::Value* value) {
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

bool json_string_equals(const json::Value* value, std::string_view expected) {
  const std::string* text = raw_string(value);
  return text != nullptr && *text == expected;
}

bool non_empty_string(const json::Value* value) {
  const std::string* text = raw_string(value);
  return text != nullptr && !text->empty();
}

bool toml_string_equals(const TomlTable& table, std::string_view key, std::string_view expected) {
  const TomlValue* value = toml_find(table, key);
  return value != nullptr && value->string() != nullptr && *value->string() == expected;
}

// Further keys in the entry do no harm, unlike in exact_historical_codex.
bool managed_codex_provider(const TomlTable& config) {
  const TomlTable* providers = toml_table(config, "model_providers");
  const TomlTable* entry = providers ? toml_table(*providers, kProvider) : nullptr;
  if (entry == nullptr) return false;
  const TomlValue* name = toml_find(*entry, "name");
  const TomlValue* base = toml_find(*entry, "base_url");
  return name != nullptr && name->string() != nullptr &&
         is_managed_provider_display_name(*name->string()) &&
         toml_string_equals(*entry, "wire_api", "responses") &&
         toml_true(*entry, "requires_openai_auth") && base != nullptr &&
         base->string() != nullptr && valid_api_value(*base->string());
}

// inspect_opencode relies on a true result meaning that options exists and is an object.
bool managed_opencode_provider(const json::Value& entry) {
  if (!entry.is_object()) return false;
  const json::Value* options = entry.find("options");
  if (options == nullptr || !options->is_object()) return false;
  const std::string* base = raw_string(options->find("baseURL"));
  const std::string* name = raw_string(entry.find("name"));
  return base != nullptr && valid_api_value(*base) && name != nullptr &&
         is_managed_provider_display_name(*name) &&
         json_string_equals(entry.find("npm"), "@ai-sdk/openai-compatible");
}

bool exact_historical_codex(const TomlTable& config, const json::Value& auth) {
  const TomlTable* providers = toml_table(config, "model_providers");
  if (providers == nullptr || providers->empty()) return false;
  const TomlTable* custom = toml_table(*providers, "custom");
  // The size has to match as well as the four keys examined next: an entry with those four and one
  // more has five and is turned down. Other providers beside this one are allowed.
  if (custom == nullptr || custom->size() != 4) return false;
  if (!toml_string_equals(*custom, "name", "3morvik") ||
      !toml_string_equals(*custom, "wire_api", "responses") ||
      !toml_true(*custom, "requires_openai_auth") ||
      !loopback_router_url(toml_find(*custom, "base_url"))) {
    return false;
  }
  if (!toml_string_equals(config, "model_provider", "custom") ||
      !toml_string_equals(config, "model", "gpt-5.5") ||
      !toml_true(config, "disable_response_storage")) {
    return false;
  }
  if (!non_empty_string(object_member(&auth, "OPENAI_API_KEY"))) return false;
  const json::Value* mode = object_member(&auth, "auth_mode");
  // An auth_mode that is absent or no string passes, and so does "apikey"; any other string fails.
  // The key_login test in inspect_codex is stricter and requires "apikey" itself.
  return mode == nullptr || !mode->is_string() || mode->as_string() == "apikey";
}

}  // namespace quorlane::agent
