#pragma once
// Rendering of the managed configuration of each coding agent: the fresh documents this system
// writes, their merge into a user's existing files, and their removal on clean-up. Everything
// here only computes; no file is read or written.
//
// JSON documents are json::Value trees written with sorted member names: the indented form
// (two spaces per level) for fragments and merges, the compact form for clean-ups, both ending
// in one line feed.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_secret.h"
#include "common/secret.h"
#include "manager/agent/modelconfig/types.h"
#include "manager/agent/toml.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// What renders and previews show wherever the API key will be written.
inline constexpr std::string_view kRedactedApiKey = "<redacted-api-key>";

// The provider this system declares for Codex and opencode, and its display name.
inline constexpr std::string_view kProviderId = "quorlane";
inline constexpr std::string_view kProviderName = "HalverineRouter";

// Everything a renderer needs besides the agents' existing files.
struct RenderInput {
  modelconfig::Config config;
  std::string router_base_url;  // Claude Code is pointed here
  std::string api_base_url;     // "<router_base_url>/v1": Codex and opencode are pointed here
  secret::SecretString api_key;  // the key itself for writes, kRedactedApiKey otherwise
  bool replace_opencode_model = false;  // an opencode merge always sets the root "model"
  friend bool operator==(const RenderInput&, const RenderInput&) = default;
};

// One rendered file.
struct Fragment {
  Agent agent = Agent::claude;
  std::string role;              // "config", or "auth" for Codex's auth.json
  std::string path;              // absolute path of the file the content is meant for
  Format format = Format::json;  // never jsonc
  std::string content;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

// The result of a clean-up rendering.
struct CleanupTransform {
  std::string content;               // the document to store; empty when the file goes
  std::vector<std::string> removed;  // owned paths that were present, byte order, no repeats
  bool delete_file = false;          // nothing is left: remove the file instead of rewriting it
  friend bool operator==(const CleanupTransform&, const CleanupTransform&) = default;
};

// The router's API address for the base URL that came with the trusted model catalog; an
// unusable address means the catalog must be fetched again: ModelCatalogStale "model catalog
// router address is invalid".
std::expected<std::string, OperationError> api_base_url(std::string_view router_base_url);

// --- Shared output rules -----------------------------------------------------------------------

// MODEL_CONFIG_INVALID "Agent managed fragment could not be rendered".
OperationError render_failed();

// Sorted members, two-space indentation, one member or element per line, final line feed.
std::expected<std::string, OperationError> marshal_indented_json(const json::Value& value);
// The indented form of a document that may hold the API key, in a buffer that is wiped when
// released; every string of `value` is wiped too.
std::expected<secret::Bytes, OperationError> marshal_secret_json(json::Value value);
// Sorted members, no whitespace between tokens, final line feed.
std::expected<std::string, OperationError> marshal_cleanup_json(const json::Value& value);

// Sorts and de-duplicates `removed`; an empty content when `delete_file` is set.
CleanupTransform new_cleanup_transform(std::string content, bool delete_file,
                                       std::vector<std::string> removed);

// The clean-up result of a JSON document: its compact form, and deletion when no member is left.
std::expected<CleanupTransform, OperationError> json_cleanup_transform(
    const json::Value& document, std::vector<std::string> removed);

// A clean-up's working copy of a user's document, which holds the API key until the managed
// members are gone: wiped when released, and so is every member it drops.
class CleanupCopy {
 public:
  explicit CleanupCopy(const json::Object& existing) : document_(existing) {}
  CleanupCopy(const CleanupCopy&) = delete;
  CleanupCopy& operator=(const CleanupCopy&) = delete;
  ~CleanupCopy();
  json::Value& document() noexcept { return document_; }

 private:
  json::Value document_;
};
// Wipes the member `key` of `object` and removes it; false when there is none.
bool erase_wiped(json::Value& object, std::string_view key);

// A stored value as an agent document value: numbers are re-read and written in the writer's
// form (1.50 becomes 1.5, 1e2 becomes 100.0, an unreadable text null); objects come out sorted.
json::Value json_from_value(const JsonValue& value);
// An agent document value as a stored value, numbers in the writer's form.
JsonValue value_from_json(const json::Value& value);

// --- Claude Code: settings.json ----------------------------------------------------------------

struct RoleModel {
  std::string id;                   // the model id, with "[1m]" appended for the 1M context
  std::optional<std::string> name;  // display name
};
RoleModel role_model(const modelconfig::Role& role, const modelconfig::Model& primary);

// Where Claude Code's settings carry the router's address: the owned path, the "env" member's
// name, and its names from the root.
inline constexpr std::string_view kClaudeBaseUrlPath = "env.ANTHROPIC_BASE_URL";
inline constexpr std::string_view kClaudeBaseUrl = kClaudeBaseUrlPath.substr(4);
std::vector<std::string> claude_base_url_member();

// Claude Code's provider switches of "env": each, turned on ("1", "true", ...), sends Claude Code
// to another provider whatever its router address says. A write pins each off, owning it: the
// written "env" wins over the shell's variables and over "env" of `~/.claude.json`, so that no
// switch exported in the user's shell profile takes Claude Code past the write. Checked against
// the pinned Claude Code, which reads `kClaudeSwitchOff` as off for each of them.
inline constexpr std::array<std::string_view, 6> kClaudeProviderSwitches = {
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD",
    "CLAUDE_CODE_USE_MANTLE",
};
inline constexpr std::string_view kClaudeSwitchOff = "0";

// The managed "env" members; the caller wipes the values (one is the API key).
std::map<std::string, std::string> claude_managed_env(const modelconfig::ClaudeConfig& section,
                                                      std::string_view router_base_url,
                                                      std::string_view api_key);
// The "env" member names this system owns for the section, in their fixed order (the provider
// switches among the fixed ones).
std::vector<std::string> claude_owned_env_keys(const modelconfig::ClaudeConfig& section);

// A document holding only the managed "env". Requires a Claude Code section.
std::expected<secret::Bytes, OperationError> render_claude_fragment(const RenderInput& input,
                                                                  std::string_view router_base_url,
                                                                  std::string_view api_key);
// The user's document with the managed "env" members replaced, the owned and `obsolete_keys`
// members removed first, the user's own values of `given_back` (members this system no longer
// sets, by name) put back, and everything else kept. Requires a Claude Code section.
std::expected<secret::Bytes, OperationError> merge_claude(
    const json::Object& existing, const RenderInput& input, std::string_view router_base_url,
    std::string_view api_key, std::span<const std::string> obsolete_keys,
    const json::Object& given_back = json::Object{});
// Removes the "env" members named by the owned paths ("env.<name>").
std::expected<CleanupTransform, OperationError> cleanup_claude(
    const json::Object& existing, std::span<const std::string> owned_paths);

// --- Codex: config.toml and auth.json ----------------------------------------------------------

inline constexpr std::string_view kCodexProviders = "model_providers";
// The auth.json members this system owns, and the credentials of the other login modes that
// switching Codex to API-key login removes.
inline constexpr std::string_view kCodexAuthMode = "auth_mode";
inline constexpr std::string_view kCodexApiKey = "OPENAI_API_KEY";
inline constexpr std::array<std::string_view, 5> kCodexOtherCredentials = {
    "tokens", "last_refresh", "agent_identity", "personal_access_token", "bedrock_api_key"};

// The root keys this system writes into config.toml, the provider entry under
// "model_providers"."quorlane" included.
TomlTable codex_managed_table(const modelconfig::CodexConfig& section,
                              std::string_view api_base_url);
// null becomes "", integer texts within 64 bits integers, other numbers floats.
TomlValue toml_from_json(const JsonValue& value);

// A fresh config.toml: the managed table encoded.
std::expected<std::string, OperationError> render_codex_fragment(
    const modelconfig::CodexConfig& section, std::string_view api_base_url);
// The existing config.toml (possibly empty) with the managed keys and provider replaced, the
// `obsolete_keys` removed and the user's own values of `given_back` (root keys this system no
// longer sets, each value its TOML text as a string) put back as written; `historical` also
// drops the layout an earlier version wrote.
std::expected<std::string, OperationError> merge_codex(
    std::string_view existing, const modelconfig::CodexConfig& section,
    std::string_view api_base_url, std::span<const std::string> obsolete_keys, bool historical,
    const json::Object& given_back = json::Object{});
// auth.json in API-key mode: other credentials removed, other members of `existing` kept.
std::expected<secret::Bytes, OperationError> render_codex_auth_fragment(
    std::string_view api_key, const json::Object* existing = nullptr);

struct CodexMergeAssessment {
  bool provider_conflict = false;     // a "quorlane" provider this system did not write
  bool auth_change_required = false;  // writing changes how Codex authenticates
  bool auth_rewrite = false;          // auth.json is rewritten (needs the user's approval)
  bool historical = false;            // both files hold exactly an earlier version's layout
  friend bool operator==(const CodexMergeAssessment&, const CodexMergeAssessment&) = default;
};
// Fails with CODEX_AUTH_UNSUPPORTED when Codex's policy forces ChatGPT login.
std::expected<CodexMergeAssessment, OperationError> assess_codex_merge(const TomlTable& config,
                                                                       const json::Object& auth);

// config.toml without the keys the recorded section owned, but those named in `keep` (values
// the user set since the write), and without the "quorlane" provider.
std::expected<CleanupTransform, OperationError> cleanup_codex_config(
    std::string_view existing, const modelconfig::CodexConfig& recorded,
    std::span<const std::string> keep = {});
// auth.json without "auth_mode" and "OPENAI_API_KEY", but those whose owned path ("auth.<name>")
// `keep` names.
std::expected<CleanupTransform, OperationError> cleanup_codex_auth(
    const json::Object& existing, std::span<const std::string> keep = {});

// --- Where an agent selects its provider --------------------------------------------------------

// A member whose value selects the provider (or a model of it): at the root (`table` empty), or
// in each entry of the object `table`.
struct Selector {
  std::string_view table;
  std::string_view member;
};
// opencode's, "<provider>/<model id>": the root's "model" and "small_model", and the "model" of
// each agent, each mode (agents under their earlier name) and each command.
inline constexpr std::array<Selector, 5> kOpencodeSelectors = {{
    {"", "model"}, {"", "small_model"}, {"agent", "model"}, {"mode", "model"}, {"command", "model"},
}};
// A selector found in a document: its names from the root, and its value (JSON null too).
struct Selected {
  std::vector<std::string> member;
  const json::Value* value = nullptr;
};
// The members of `document` that `selectors` name, in their order, a table's entries in the
// document's.
std::vector<Selected> selected_in(std::span<const Selector> selectors, const json::Value& document);
// Whether `value`, found where `agent` selects its provider, names this system's: Codex's
// "quorlane", opencode's "quorlane/<model id>".
bool names_our_provider(Agent agent, const json::Value& value);

// This system's provider entry (Codex's "model_providers"."quorlane", opencode's
// "provider"."quorlane") as a write with the agent's section of `config` leaves it, with the
// router address `api_base_url` and the key `api_key` (Codex's entry holds none), as JSON (Codex's
// TOML table as `toml_value_to_json` gives it), wiped when released. Nothing for Claude Code, which
// has none, and where `config` has no section of the agent.
std::optional<secret::WipedJson> provider_entry_as_written(Agent agent,
                                                           const modelconfig::Config& config,
                                                           std::string_view api_base_url,
                                                           std::string_view api_key);

// --- opencode: opencode.json -------------------------------------------------------------------

// The provider entry "quorlane" with the section's models.
json::Value opencode_provider(const modelconfig::OpenCodeConfig& section,
                              std::string_view api_base_url, std::string_view api_key);
// A fresh document: the root "model" and the provider.
std::expected<secret::Bytes, OperationError> render_opencode_fragment(
    const modelconfig::OpenCodeConfig& section, std::string_view api_base_url,
    std::string_view api_key);
// The user's document with the provider "quorlane" replaced and, unless `replace_model` is
// false and one exists, the root "model" set.
std::expected<secret::Bytes, OperationError> merge_opencode(
    const json::Object& existing, const modelconfig::OpenCodeConfig& section,
    std::string_view api_base_url, std::string_view api_key, bool replace_model);
// Whether opencode's root "model" text names a model of the provider "quorlane" ("quorlane/<id>").
bool opencode_model_of_our_provider(std::string_view model);
// Removes the provider "quorlane" and, when `remove_model` is set or the provider entry was
// there, every model selector opencode reads that names it (`kOpencodeSelectors`; each removed
// path dotted, "agent.build.model"): no model is left naming a provider that is gone.
std::expected<CleanupTransform, OperationError> cleanup_opencode(const json::Object& existing,
                                                                 bool remove_model);

// --- Fragments of the selected agents ------------------------------------------------------------

// The configuration text plus every fragment's path and content may hold this many bytes.
inline constexpr std::size_t kMaxRenderBytes = 2 * 1024 * 1024;

// The managed fragments of `agents`, in the order given (Codex: config.toml, then auth.json).
// All or nothing.
std::expected<std::vector<Fragment>, OperationError> render_fragments(
    std::span<const Agent> agents, const std::map<Agent, State>& states, const RenderInput& input);

}  // namespace quorlane::agent
