/*
 * Turns a model configuration into the text fragments of each chosen agent, and JSON trees into
 * the text that writes and clean-ups use. Rendering checks an agent's target paths first, then
 * calls that agent's own renderer, and counts every fragment towards one size limit; the first
 * error discards all fragments made so far. Serialising refuses a tree that would not come out as
 * valid JSON, and sorts members so that their order in the tree does not show in the text. Trees
 * that may hold a key are wiped once they have been used.
 */
#include "manager/agent/render.h"

#include <algorithm>
#include <utility>

#include "common/json_secret.h"
#include "common/utf8.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/paths.h"
#include "manager/agent/url.h"

namespace quorlane::agent {
namespace {

// True when the writer's text of the value is JSON: every string and member name UTF-8 and
// every number a JSON literal.
bool writable(const json::Value& value) {
  switch (value.type()) {
    case json::Type::Null:
    case json::Type::Bool:
      return true;
    // A number is kept as its literal text, which the writer's output depends on, so the text
    // itself has to be checked.
    case json::Type::Number:
      return json::is_number_text(value.number_text());
    case json::Type::String:
      return utf8::valid(value.as_string());
    case json::Type::Array:
      return std::ranges::all_of(value.as_array(), writable);
    case json::Type::Object:
      return std::ranges::all_of(value.as_object(), [](const json::Member& m) {
        return utf8::valid(m.key) && writable(m.value);
      });
  }
  return false;
}

// Checks the whole tree before writing any of it, so a caller gets either complete text ending in
// a newline or render_failed, never a part.
std::expected<std::string, OperationError> marshal(const json::Value& value, bool indent) {
  if (!writable(value)) return std::unexpected(render_failed());
  std::string out = json::write(value, {.sort_keys = true, .indent = indent});
  out.push_back('\n');
  return out;
}

// A number literal as the JSON reader reads it and the writer writes it back: an integer
// within 64 bits keeps its decimal form, anything else becomes the shortest double.
json::Value reread_number(const std::string& text) {
  // The order matters: signed, then unsigned, then double. 9223372036854775808 is one too large
  // for the signed type but fits the unsigned one and keeps its digits, where a double could round
  // a neighbouring value. Text that is no JSON number, or that no parser takes, becomes null.
  if (!json::is_number_text(text)) return nullptr;
  if (const auto n = json::parse_i64(text)) return json::Value(*n);
  if (const auto n = json::parse_u64(text)) return json::Value(*n);
  if (const auto d = json::parse_double(text)) return json::Value(*d);
  return nullptr;
}

// Rebuilds the tree from the leaves up, with numbers reread and members ordered by key at every
// depth. The sort is stable, so members with the same key keep their relative order. Arrays keep
// their order, as it carries meaning.
json::Value convert(const json::Value& value) {
  switch (value.type()) {
    case json::Type::Number:
      return reread_number(value.number_text());
    case json::Type::Array: {
      json::Array out;
      out.reserve(value.as_array().size());
      for (const json::Value& element : value.as_array()) out.push_back(convert(element));
      return out;
    }
    case json::Type::Object: {
      json::Object out;
      out.reserve(value.as_object().size());
      for (const json::Member& m : value.as_object()) out.push_back({m.key, convert(m.value)});
      std::ranges::stable_sort(out, {}, &json::Member::key);
      return out;
    }
    default:
      return value;
  }
}

// A target path fit to be named in a fragment: absolute and free of control characters
// (below U+0020 and U+007F to U+009F).
bool safe_target_path(std::string_view path) {
  // Works on code points, not bytes: É is C3 89 in UTF-8, and a test of single bytes would take 89
  // for a control character. Text that does not decode is refused, which also guarantees that the
  // loop moves forward by a real length.
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size();) {
    const auto decoded = utf8::decode(path, i);
    if (!decoded) return false;
    const char32_t c = decoded->code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    i += decoded->length;
  }
  return true;
}

OperationError paths_unavailable() {
  return {ErrorCode::ConfigInvalid, "Agent target paths are unavailable"};
}

// The fragments of one agent: its configuration file, then Codex's auth.json.
std::expected<std::vector<Fragment>, OperationError> render_agent(Agent agent, const State& state,
                                                                  const RenderInput& input) {
  const modelconfig::Config& config = input.config;
  std::vector<Fragment> out;
  // Fragments are shown, so the input holds the placeholder, never the key.
  const auto add = [&]<class Content>(std::string role, const std::string& path, Format format,
                                      std::expected<Content, OperationError> content) {
    // The text is copied into the fragment through string_view, so one lambda serves renderers
    // with different result types. Only success adds a fragment; an error is handed on for the
    // caller to return.
    if (content) {
      out.push_back(
          {agent, std::move(role), path, format, std::string(std::string_view(*content))});
    }
    return content.has_value() ? std::expected<void, OperationError>()
                               : std::unexpected(std::move(content.error()));
  };
  // Starts as a failure, so an agent that was asked for but has no section in the configuration
  // ends in render_failed instead of an empty list.
  std::expected<void, OperationError> done = std::unexpected(render_failed());
  switch (agent) {
    case Agent::claude:
      if (config.claude) {
        // Claude's fragment is given the router's address as it is, while the other two agents get
        // the API address.
        done = add("config", state.path, Format::json,
                   render_claude_fragment(input, input.router_base_url, input.api_key.view()));
      }
      break;
    case Agent::opencode:
      if (config.opencode) {
        done = add(
            "config", state.path, Format::json,
            render_opencode_fragment(*config.opencode, input.api_base_url, input.api_key.view()));
      }
      break;
    case Agent::codex:
      if (config.codex) {
        done = add("config", state.path, Format::toml,
                   render_codex_fragment(*config.codex, input.api_base_url));
        // auth.json is rendered only after config.toml succeeded. If it then fails, the return
        // below drops the finished config fragment too, so Codex never gets one without the other.
        if (done) {
          done = add("auth", state.auth_path, Format::json,
                     render_codex_auth_fragment(input.api_key.view()));
        }
      }
      break;
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

std::expected<std::string, OperationError> api_base_url(std::string_view router_base_url) {
  if (auto api = api_url(router_base_url)) return std::move(*api);
  return std::unexpected(
      OperationError(ErrorCode::ModelCatalogStale, "model catalog router address is invalid"));
}

OperationError render_failed() {
  return {ErrorCode::ModelConfigInvalid, "Agent managed fragment could not be rendered"};
}

std::expected<std::string, OperationError> marshal_indented_json(const json::Value& value) {
  return marshal(value, true);
}

std::expected<secret::Bytes, OperationError> marshal_secret_json(json::Value value) {
  // Room for any configuration file up front, so that no grown-out buffer is freed unwiped.
  constexpr std::size_t kRoom = 256 * 1024;
  // The verdict is kept in a variable because the tree has to be wiped on both paths, before the
  // error is returned as well. The parameter is taken by value for the same reason; a caller that
  // passes a copy still has its own tree to wipe.
  const bool ok = writable(value);
  std::string out;
  if (ok) {
    out.reserve(kRoom);
    json::write_to(out, value, {.sort_keys = true, .indent = true});
    out.push_back('\n');
  }
  secret::wipe(value);
  if (!ok) return std::unexpected(render_failed());
  return secret::Bytes::adopt(std::move(out));
}

std::expected<std::string, OperationError> marshal_cleanup_json(const json::Value& value) {
  return marshal(value, false);
}

CleanupTransform new_cleanup_transform(std::string content, bool delete_file,
                                       std::vector<std::string> removed) {
  // unique drops only neighbours that are equal, so the sort must come first: b, a, b becomes a,
  // b. Content is emptied when the file is to be deleted, so a result never carries both a
  // deletion and text to write.
  std::ranges::stable_sort(removed);
  const auto repeats = std::ranges::unique(removed);
  removed.erase(repeats.begin(), repeats.end());
  if (delete_file) content.clear();
  return {std::move(content), std::move(removed), delete_file};
}

std::expected<CleanupTransform, OperationError> json_cleanup_transform(
    const json::Value& document, std::vector<std::string> removed) {
  auto content = marshal_cleanup_json(document);
  if (!content) return std::unexpected(std::move(content.error()));
  // Only an empty object means that nothing is left and the file can go. An empty array or null at
  // the root is kept as content.
  const bool delete_file = document.is_object() && document.as_object().empty();
  return new_cleanup_transform(std::move(*content), delete_file, std::move(removed));
}

CleanupCopy::~CleanupCopy() { secret::wipe(document_); }

bool erase_wiped(json::Value& object, std::string_view key) {
  json::Value* member = object.find(key);
  if (member == nullptr) return false;
  // The wipe has to come before the erase, which would otherwise release the member's memory with
  // its text still in it. The pointer must not be used after the erase.
  secret::wipe(*member);
  return object.erase(key);
}

json::Value json_from_value(const JsonValue& value) { return convert(value); }

// A selector without a table names a member of the root; one with a table names that member in
// every entry of the table. With table "agent" and member "model", {"agent":{"x":{"model":"p/m"}}}
// gives the path agent, x, model. Results follow the selectors' order, then the document's, and
// are built from pointers into the document, which must outlive them unchanged.
std::vector<Selected> selected_in(std::span<const Selector> selectors, const json::Value& document) {
  std::vector<Selected> out;
  for (const Selector& selector : selectors) {
    if (selector.table.empty()) {
      if (const json::Value* value = document.find(selector.member)) {
        out.push_back(Selected{{std::string(selector.member)}, value});
      }
      continue;
    }
    const json::Value* entries = document.find(selector.table);
    // A table that is absent or not an object holds no entries to select from, so it is passed
    // over without an error.
    if (entries == nullptr || !entries->is_object()) continue;
    for (const json::Member& entry : entries->as_object()) {
      if (const json::Value* value = entry.value.find(selector.member)) {
        out.push_back(
            Selected{{std::string(selector.table), entry.key, std::string(selector.member)}, value});
      }
    }
  }
  return out;
}

// Codex's value must equal the provider's id exactly, while opencode's is a model name judged by
// its own helper. Claude has no such selector, so the answer for it is false.
bool names_our_provider(Agent agent, const json::Value& value) {
  if (!value.is_string()) return false;
  switch (agent) {
    case Agent::codex: return value.as_string() == kProviderId;
    case Agent::opencode: return opencode_model_of_our_provider(value.as_string());
    case Agent::claude: break;
  }
  return false;
}

JsonValue value_from_json(const json::Value& value) { return convert(value); }

std::optional<secret::WipedJson> provider_entry_as_written(Agent agent,
                                                           const modelconfig::Config& config,
                                                           std::string_view api_base_url,
                                                           std::string_view api_key) {
  if (agent == Agent::opencode && config.opencode) {
    return secret::WipedJson(opencode_provider(*config.opencode, api_base_url, api_key));
  }
  if (agent != Agent::codex || !config.codex) return std::nullopt;
  // Codex's entry is taken out of the full managed table instead of being built separately, so it
  // follows whatever that table sets. The key plays no part here: api_key is used for opencode
  // alone.
  const TomlTable table = codex_managed_table(*config.codex, api_base_url);
  const TomlValue* providers = toml_find(table, kCodexProviders);
  const TomlValue* entry = providers != nullptr && providers->table() != nullptr
                               ? toml_find(*providers->table(), kProviderId)
                               : nullptr;
  if (entry == nullptr || entry->table() == nullptr) return std::nullopt;
  return secret::WipedJson(toml_value_to_json(*entry));
}

std::expected<std::vector<Fragment>, OperationError> render_fragments(
    std::span<const Agent> agents, const std::map<Agent, State>& states, const RenderInput& input) {
  // The limit covers the configuration's canonical text as well as the fragments, so the count
  // starts from that size, or from zero where no canonical text can be made.
  std::size_t total = 0;
  if (const auto text = modelconfig::canonical(input.config)) total = text->size();
  std::vector<Fragment> fragments;
  // Asking for no agents succeeds with an empty list even without states, so this test must stay
  // ahead of the next one.
  if (agents.empty()) return fragments;
  if (states.empty()) return std::unexpected(paths_unavailable());

  for (const Agent agent : agents) {
    const auto found = states.find(agent);
    if (found == states.end()) return std::unexpected(paths_unavailable());
    const State& state = found->second;
    if (auto absolute = absolute_variable(state); !absolute) {
      return std::unexpected(std::move(absolute.error()));
    }
    // Codex's auth.json is a fragment of its own, so its path must be usable too.
    const bool check_auth = agent == Agent::codex || !state.auth_path.empty();
    // Codex needs a usable auth path, so an empty one fails. For another agent an empty auth path
    // is fine, but one that is set must pass the same check.
    if (!safe_target_path(state.path) || (check_auth && !safe_target_path(state.auth_path))) {
      return std::unexpected(
          OperationError{ErrorCode::ConfigInvalid, "Agent target path contains unsafe characters"});
    }

    auto rendered = render_agent(agent, state, input);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    for (Fragment& fragment : *rendered) {
      // Path and content both count, in bytes, and the sum runs on across agents. A total of
      // exactly kMaxRenderBytes still passes.
      total += fragment.path.size() + fragment.content.size();
      if (total > kMaxRenderBytes) {
        return std::unexpected(OperationError{ErrorCode::ModelConfigInvalid,
                                              "Agent render output exceeds the size limit"});
      }
      fragments.push_back(std::move(fragment));
    }
  }
  return fragments;
}

}  // namespace quorlane::agent
