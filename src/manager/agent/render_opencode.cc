// opencode is pointed at the router through a provider of its own under "provider" and a root
// "model" of the form "quorlane/<model id>".

#include <string>
#include <utility>

#include "manager/agent/modelconfig/merge.h"
#include "manager/agent/render.h"

namespace quorlane::agent {
namespace {

using modelconfig::OpenCodeConfig;
using modelconfig::OpenCodeModelConfig;

constexpr std::string_view kProvider = "provider";
constexpr std::string_view kModel = "model";

OperationError provider_not_object() {
  return {ErrorCode::ConfigInvalid, "opencode provider field is not an object"};
}

// A default_model of "m1" gives "quorlane/m1", the form opencode_model_of_our_provider recognises.
std::string selected_model(const OpenCodeConfig& section) {
  return std::string(kProviderId) + "/" + section.default_model;
}

json::Value string_list(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return out;
}

// Builds one entry of the provider's "models" object. Optional settings that are unset leave their
// key out, so opencode sees no value invented here; only the name has a fallback, the model id.
json::Value model_entry(const std::string& id, const OpenCodeModelConfig& model) {
  json::Value entry = json::Object{};
  entry.set("name", json::Value(model.name.value_or(id)));
  // An explicit false is written and an unset flag is not, so the two stay distinguishable in the
  // output.
  const auto flag = [&entry](const char* name, const std::optional<bool>& value) {
    if (value) entry.set(name, json::Value(*value));
  };
  flag("reasoning", model.reasoning);
  flag("attachment", model.attachment);
  flag("tool_call", model.tool_call);
  flag("temperature", model.temperature);
  if (model.limit) {
    json::Value limit = json::Object{};
    limit.set("context", json::Value(model.limit->context));
    limit.set("output", json::Value(model.limit->output));
    // Context and output go out with every limit, but input only where the section gives one.
    if (model.limit->input) limit.set("input", json::Value(*model.limit->input));
    entry.set("limit", std::move(limit));
  }
  if (model.modalities) {
    json::Value modalities = json::Object{};
    // An empty list leaves its side out. With both lists empty the entry still gets "modalities"
    // as an empty object.
    if (!model.modalities->input.empty())
      modalities.set("input", string_list(model.modalities->input));
    if (!model.modalities->output.empty()) {
      modalities.set("output", string_list(model.modalities->output));
    }
    entry.set("modalities", std::move(modalities));
  }
  if (model.interleaved) {
    // With a field named "f" this writes {"field":"f"}; an interleaved setting without a field
    // becomes plain true.
    entry.set("interleaved",
              model.interleaved->field
                  ? json::Value(json::Object{{"field", json::Value(*model.interleaved->field)}})
                  : json::Value(true));
  }
  if (model.options) entry.set("options", json_from_value(*model.options));
  if (model.variants) {
    json::Object variants;
    for (const auto& [name, variant] : *model.variants) {
      variants.push_back({name, json_from_value(variant)});
    }
    entry.set("variants", std::move(variants));
  }
  // The merge takes two objects, so an extra of another kind is passed over and the entry goes out
  // as built.
  if (model.extra && model.extra->is_object()) {
    const json::Value extra = json_from_value(*model.extra);
    return modelconfig::deep_merge(extra.as_object(), entry.as_object());
  }
  return entry;
}

}  // namespace

// Shared by the fragment and the merge, so both write the same provider block. The result holds
// the API key in plain text, which is why both callers serialise it through marshal_secret_json.
json::Value opencode_provider(const OpenCodeConfig& section, std::string_view api_base_url,
                              std::string_view api_key) {
  json::Object models;
  models.reserve(section.models.size());
  for (const auto& [id, model] : section.models) models.push_back({id, model_entry(id, model)});
  return json::Object{
      {"npm", "@ai-sdk/openai-compatible"},
      {"name", json::Value(kProviderName)},
      {"options",
       json::Object{{"baseURL", json::Value(api_base_url)}, {"apiKey", json::Value(api_key)}}},
      {"models", std::move(models)},
  };
}

// Builds a document of its own with just the root model and our provider, without looking at any
// existing configuration.
std::expected<secret::Bytes, OperationError> render_opencode_fragment(const OpenCodeConfig& section,
                                                                      std::string_view api_base_url,
                                                                      std::string_view api_key) {
  return marshal_secret_json(json::Object{
      {std::string(kModel), json::Value(selected_model(section))},
      {std::string(kProvider),
       json::Object{{std::string(kProviderId), opencode_provider(section, api_base_url, api_key)}}},
  });
}

// Works on a copy of the existing document and touches only "provider" and "model" at its root;
// other root members and other providers are carried over.
std::expected<secret::Bytes, OperationError> merge_opencode(const json::Object& existing,
                                                            const OpenCodeConfig& section,
                                                            std::string_view api_base_url,
                                                            std::string_view api_key,
                                                            bool replace_model) {
  json::Value document = existing;
  json::Value providers = json::Object{};
  // A provider field of null is handled as if it were absent. Any other non-object is an error,
  // since replacing it would discard something the user wrote.
  if (const json::Value* old = document.find(kProvider); old != nullptr && !old->is_null()) {
    if (!old->is_object()) return std::unexpected(provider_not_object());
    providers = *old;
  }
  // Our entry is set as a whole, not merged with the old one, so a model dropped from the section
  // also disappears from the file.
  providers.set(std::string(kProviderId), opencode_provider(section, api_base_url, api_key));
  document.set(std::string(kProvider), std::move(providers));
  // Without replace_model an existing selection stays, even one naming another provider; only a
  // missing "model" is filled in.
  if (replace_model || document.find(kModel) == nullptr) {
    document.set(std::string(kModel), json::Value(selected_model(section)));
  }
  return marshal_secret_json(std::move(document));
}

// "quorlane/m1" matches, while "quorlane" and "quorlanex/m1" do not. The size test comes first
// because it keeps the index of the slash within the text.
bool opencode_model_of_our_provider(std::string_view model) {
  return model.size() > kProviderId.size() && model.starts_with(kProviderId) &&
         model[kProviderId.size()] == '/';
}

// Removes our provider entry and the selectors that depend on it, and lists each removed member by
// its dotted path. The edits go to the copy's document, so an error return leaves the caller's
// object as it was.
std::expected<CleanupTransform, OperationError> cleanup_opencode(const json::Object& existing,
                                                                 bool remove_model) {
  CleanupCopy copy(existing);
  json::Value& document = copy.document();
  std::vector<std::string> removed;
  if (json::Value* providers = document.find(kProvider)) {
    if (!providers->is_object()) return std::unexpected(provider_not_object());
    if (const json::Value* entry = providers->find(kProviderId)) {
      if (!entry->is_object()) {
        return std::unexpected(
            OperationError{ErrorCode::ConfigInvalid, "opencode managed provider is not an object"});
      }
      erase_wiped(*providers, kProviderId);
      removed.push_back(std::string(kProvider) + "." + std::string(kProviderId));
      // Overrides the caller's choice: once the provider is gone, a selector still naming one of
      // its models would point at nothing.
      remove_model = true;
    }
    // Erasing the emptied object ends the life of what providers points to, so this must stay the
    // last use of that pointer.
    if (providers->as_object().empty()) document.erase(kProvider);
  }
  if (remove_model) {
    // Each selector naming a model of the provider that is gone: removed, dotted.
    std::vector<std::vector<std::string>> ours;
    // Paths are collected first and erased in a second loop, because found.value points into the
    // document that the erasing changes.
    for (Selected& found : selected_in(kOpencodeSelectors, document)) {
      if (names_our_provider(Agent::opencode, *found.value)) ours.push_back(std::move(found.member));
    }
    for (const std::vector<std::string>& member : ours) {
      // Walks to the parent of the last name, so {"a","b","model"} erases "model" inside a.b and
      // reports "a.b.model". The parents are still there, since each erase takes only the last
      // member of a path found in this same document.
      json::Value* within = &document;
      std::string dotted;
      for (std::size_t i = 0; i + 1 < member.size(); ++i) {
        within = within->find(member[i]);
        dotted += member[i] + ".";
      }
      within->erase(member.back());
      removed.push_back(dotted + member.back());
    }
  }
  return json_cleanup_transform(document, std::move(removed));
}

}  // namespace quorlane::agent
