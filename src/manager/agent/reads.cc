#include "manager/agent/reads.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

#include "common/json.h"
#include "common/json_secret.h"
#include "common/never_destroyed.h"
#include "manager/agent/marks.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/paths.h"
#include "manager/agent/render.h"
#include "manager/agent/replaced.h"
#include "manager/agent/revision.h"
#include "manager/agent/toml.h"
#include "manager/agent/url.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {

namespace fs = std::filesystem;

namespace {

// The names in `folder` that end with `suffix` and have something before it, ascending.
std::vector<std::string> names_ending(const fs::path& folder, std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) out.push_back(name);
  }
  std::ranges::sort(out);
  return out;
}

std::string text_of(const fs::path& path) { return path_text(path.lexically_normal()); }

}  // namespace

AgentReads reads_of(const State& state, const fs::path& home, std::string_view xdg_config_home,
                    const fs::path& system_root) {
  AgentReads out;
  const auto other = [&](const fs::path& path) {
    if (clean_path(path_text(path)) != clean_path(state.path)) out.merged.push_back(text_of(path));
  };
  const bool system = !system_root.empty();
  switch (state.agent) {
    case Agent::claude: {
      // The global configuration's "env" beneath settings.json: ~/.claude.json, or .claude.json
      // in CLAUDE_CONFIG_DIR's folder.
      other(state.variable ? fs::path(state.path).parent_path() / ".claude.json"
                           : home / ".claude.json");
      if (system) {
        const fs::path managed = system_root / "etc/claude-code";
        out.above.push_back(Layer{text_of(managed / "managed-settings.json"), Format::json});
        for (const std::string& name : names_ending(managed / "managed-settings.d", ".json")) {
          out.above.push_back(
              Layer{text_of(managed / "managed-settings.d" / name), Format::json});
        }
      }
      break;
    }
    case Agent::codex: {
      // Profile files, laid over config.toml by `codex --profile <name>`.
      const fs::path folder = fs::path(state.path).parent_path();
      for (const std::string& name : names_ending(folder, ".config.toml")) other(folder / name);
      if (system) {
        // Beneath the user's file, but for what it sets; judged with the layers above.
        out.above.push_back(
            Layer{text_of(system_root / "etc/codex/config.toml"), Format::toml, true});
        out.above.push_back(Layer{text_of(system_root / "etc/codex/managed_config.toml"),
                                  Format::toml});
        out.above.push_back(
            Layer{text_of(system_root / "etc/codex/requirements.toml"), Format::toml});
      }
      break;
    }
    case Agent::opencode: {
      // The global folder's three files, merged in this order, then ~/.opencode's, which win
      // over them and over OPENCODE_CONFIG's file.
      const fs::path folder = opencode_global_folder(home, xdg_config_home);
      for (std::string_view name : {"config.json", "opencode.json", "opencode.jsonc"}) {
        other(folder / name);
      }
      for (std::string_view name : {"opencode.json", "opencode.jsonc"}) {
        other(home / ".opencode" / name);
      }
      if (system) {
        const fs::path managed = system_root / "etc/opencode";
        out.above.push_back(Layer{text_of(managed / "opencode.json"), Format::json});
        out.above.push_back(Layer{text_of(managed / "opencode.jsonc"), Format::jsonc});
      }
      break;
    }
  }
  return out;
}

namespace {

OperationError layer_error(const Layer& layer, std::span<const std::string> member) {
  return OperationError(ErrorCode::ConfigInvalid, std::string(kLayerAboveMessage),
                        member_at(layer.path, member), std::string(kLayerAboveRule));
}

// What a write sets for the agent where a layer above may set it too, with `router_base_url` as
// its router (the models aside, which the user picks): Claude Code's router address; Codex's
// root members and provider entry; opencode's provider entry. Without a usable router address,
// no router address at all: none a layer sets is this system's.
json::Value written_for(Agent agent, std::string_view router_base_url) {
  const auto api = api_base_url(router_base_url);
  const std::string address = api ? *api : std::string();
  json::Value out;
  switch (agent) {
    case Agent::claude: {
      const std::vector<std::string> base = claude_base_url_member();
      out = json::Object{
          {base[0], json::Object{{base[1], json::Value(std::string(router_base_url))}}}};
      break;
    }
    case Agent::codex:
      out = toml_value_to_json(TomlValue(codex_managed_table({}, address)));
      break;
    case Agent::opencode:
      out = json::Object{{"provider", json::Object{{std::string(kProviderId),
                                                    opencode_provider({}, address, "")}}}};
      break;
  }
  if (!api) {
    const std::vector<std::string>& router = marks_of(agent).router.member;
    json::Value* parent = &out;
    for (std::size_t i = 0; parent != nullptr && i + 1 < router.size(); ++i) {
      parent = parent->find(router[i]);
    }
    if (parent != nullptr && parent->is_object()) parent->erase(router.back());
  }
  return out;
}

// How a layer's member is judged: by what it does to where the agent's requests go and which
// credential they carry, not by equality with what the write sets.
enum class Allowance {
  as_written,  // only the value the write sets there
  address,     // the router's address the write sets there, compared as a URL (`same_address`)
  any,         // anything: it changes neither where requests go nor the credential they carry
  members,     // an object whose every member is one `inside` allows, judged as it says
  entries,     // an object of entries (by any name), each an object as `members` judges it
  never,       // nothing: the key where a write leaves it, whatever it holds
};
struct Allowed {
  std::string_view name;
  Allowance allowance;
  std::span<const Allowed> inside = {};
};

// What a layer may set in this system's provider entry, as the pinned agents read it: an
// allow-list, so that a member not known to leave the requests' destination and credential alone
// (a new one of the agent's, a header, a credential's source) refuses the layer. The router's
// address and the members that choose the wire protocol or whether the key the write gives is
// presented hold the write's values; a display name, retries and timeouts, and opencode's models
// (their names, limits, costs and capabilities; not their options, variants or headers, which
// reach the request, nor a provider of their own) anything. The key is never one of them.
constexpr Allowed kCodexEntry[] = {
    {"base_url", Allowance::address},
    {"wire_api", Allowance::as_written},
    {"requires_openai_auth", Allowance::as_written},
    {"name", Allowance::any},
    {"request_max_retries", Allowance::any},
    {"stream_max_retries", Allowance::any},
    {"stream_idle_timeout_ms", Allowance::any},
    {"websocket_connect_timeout_ms", Allowance::any},
};
constexpr Allowed kOpencodeOptions[] = {
    {"baseURL", Allowance::address},
    {"timeout", Allowance::any},
    {"chunkTimeout", Allowance::any},
    {"headerTimeout", Allowance::any},
};
constexpr Allowed kOpencodeModel[] = {
    {"id", Allowance::any},
    {"name", Allowance::any},
    {"family", Allowance::any},
    {"release_date", Allowance::any},
    {"status", Allowance::any},
    {"attachment", Allowance::any},
    {"reasoning", Allowance::any},
    {"temperature", Allowance::any},
    {"tool_call", Allowance::any},
    {"interleaved", Allowance::any},
    {"cost", Allowance::any},
    {"limit", Allowance::any},
    {"modalities", Allowance::any},
};
constexpr Allowed kOpencodeEntry[] = {
    {"npm", Allowance::as_written},
    {"name", Allowance::any},
    {"options", Allowance::members, kOpencodeOptions},
    {"models", Allowance::entries, kOpencodeModel},
};

std::span<const Allowed> entry_allowed(Agent agent) {
  if (agent == Agent::codex) return kCodexEntry;
  if (agent == Agent::opencode) return kOpencodeEntry;
  return {};
}

// Whether `value`, what a layer sets at `path`, is as `allowance` allows, against what the write
// sets (`written`, the whole of it). `path` is left at the first member that is not (the first
// one set inside it, when that member is an object).
bool allowed(const json::Value& value, Allowance allowance, std::span<const Allowed> inside,
             const json::Value& written, std::vector<std::string>& path) {
  const auto refused = [&] {
    for (const json::Value* at = &value; at->is_object() && !at->as_object().empty();) {
      path.push_back(at->as_object().front().key);
      at = &at->as_object().front().value;
    }
    return false;
  };
  switch (allowance) {
    case Allowance::any: return true;
    case Allowance::never: return refused();
    case Allowance::as_written: {
      const json::Value* ours = member_of(written, path);
      return ours != nullptr && *ours == value ? true : refused();
    }
    case Allowance::address: {
      const json::Value* ours = member_of(written, path);
      return ours != nullptr && ours->is_string() && value.is_string() &&
                     same_address(ours->as_string(), value.as_string())
                 ? true
                 : refused();
    }
    case Allowance::members:
    case Allowance::entries: break;
  }
  if (!value.is_object()) return refused();
  for (const json::Member& m : value.as_object()) {
    path.push_back(m.key);
    if (allowance == Allowance::entries) {
      if (!allowed(m.value, Allowance::members, inside, written, path)) return false;
    } else {
      const auto rule = std::ranges::find(inside, std::string_view(m.key), &Allowed::name);
      if (rule == inside.end()) return allowed(m.value, Allowance::never, {}, written, path);
      if (!allowed(m.value, rule->allowance, rule->inside, written, path)) return false;
    }
    path.pop_back();
  }
  return true;
}

// The first member of a layer (`root`) that takes the agent away from the router or from the key
// the write gives it (`layer_refusal`), as its names from the root. A layer beneath the written
// file (`beneath`) loses the provider selection to it.
std::optional<std::vector<std::string>> first_not_ours(Agent agent, const json::Value& root,
                                                       const json::Value& written, bool beneath) {
  const AgentMarks& marks = marks_of(agent);
  for (const ProviderSwitch& setting : switches_of(agent)) {
    const json::Value* found = member_of(root, setting.member);
    if (found != nullptr && diverts(setting, *found)) return setting.member;
  }
  if (!beneath) {
    for (Selected& found : selected_in(marks.selects, root)) {
      if (!names_our_provider(agent, *found.value)) return std::move(found.member);
    }
  }
  // The provider entry holds the router address (and opencode's, the key); Claude Code has
  // none.
  struct Rule {
    std::vector<std::string> path;
    Allowance allowance;
    std::span<const Allowed> inside = {};
  };
  std::vector<Rule> judged;
  if (!marks.provider.empty()) {
    judged.push_back({marks.provider, Allowance::members, entry_allowed(agent)});
  } else {
    judged.push_back({marks.router.member, Allowance::address});
    if (marks.key.role == marks.router.role) judged.push_back({marks.key.member, Allowance::never});
  }
  for (Rule& rule : judged) {
    const json::Value* found = member_of(root, rule.path);
    if (found != nullptr && !allowed(*found, rule.allowance, rule.inside, written, rule.path)) {
      return rule.path;
    }
  }
  return std::nullopt;
}

// The value of a switch as text, trimmed and lower-cased; nothing for anything but a string, a
// number or a boolean.
std::optional<std::string> switch_text(const json::Value& value) {
  if (value.is_bool()) return value.as_bool() ? "true" : "false";
  std::string text;
  if (value.is_number()) {
    if (!modelconfig::append_jcs(text, value)) return std::nullopt;
  } else if (value.is_string()) {
    text = value.as_string();
  } else {
    return std::nullopt;
  }
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  text = text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool listed_in(const json::Value& list, std::string_view name) {
  return std::ranges::any_of(list.as_array(), [&](const json::Value& item) {
    return item.is_string() && item.as_string() == name;
  });
}

// What each pinned agent turns away with, as it reads its settings ("env" of Claude Code holds
// texts; Claude Code's own settings below act in an administrator's layer only).
const auto& kClaudeSwitches = never_destroyed([] {
  std::vector<ProviderSwitch> out;
  for (const std::string_view name : kClaudeProviderSwitches) {
    out.push_back({{"env", std::string(name)}, ProviderSwitch::Diverts::on, {},
                   ProviderSwitch::Own::pinned_off});
  }
  out.insert(out.end(),
             {
                 {{"forceLoginMethod"}, ProviderSwitch::Diverts::any},
                 {{"forceLoginOrgUUID"}, ProviderSwitch::Diverts::any},
                 {{"forceLoginGatewayUrl"}, ProviderSwitch::Diverts::any},
                 {{"enforceAnthropicSignIn"}, ProviderSwitch::Diverts::on},
                 // Only with this system's router pinned by an administrator's "env" beside it
                 // (`layer_refusal`).
                 {{"allowedProviders"}, ProviderSwitch::Diverts::lacks, "customEndpoint"},
             });
  return out;
}());
const auto& kCodexSwitches = never_destroyed(std::to_array<ProviderSwitch>({
    // Codex then deletes auth.json and stops: the write's key is never used.
    {{"forced_login_method"}, ProviderSwitch::Diverts::equals, "chatgpt",
     ProviderSwitch::Own::refused},
    // The key is read from auth.json only where the credentials are stored in files: with
    // "keyring" Codex sends its requests to the provider it selects without that key.
    {{"cli_auth_credentials_store"}, ProviderSwitch::Diverts::other_than, "file",
     ProviderSwitch::Own::pinned_off, ProviderSwitch::From::key},
    {{"allowed_login_methods"}, ProviderSwitch::Diverts::lacks, "api"},
}));
const auto& kOpencodeSwitches = never_destroyed(std::to_array<ProviderSwitch>({
    {{"enabled_providers"}, ProviderSwitch::Diverts::lacks, kProviderId,
     ProviderSwitch::Own::refused},
    {{"disabled_providers"}, ProviderSwitch::Diverts::contains, kProviderId,
     ProviderSwitch::Own::refused},
}));

}  // namespace

std::vector<std::string> copies_made_by(Agent agent, const std::string& path) {
  if (agent != Agent::opencode || path.empty()) return {};
  return {path + ".tui-migration.bak"};
}

TomlTable* import_table(TomlTable& config) {
  const auto policy = config.find(kCodexImportTable);
  TomlTable* within = policy == config.end() ? nullptr : policy->second.table();
  const auto set = within == nullptr ? TomlTable::iterator{} : within->find(kCodexImportSet);
  return within == nullptr || set == within->end() ? nullptr : set->second.table();
}

secret::WipedJson imported_settings(const TomlTable* set) {
  json::Object env;
  if (set != nullptr) {
    for (const auto& [name, value] : *set) {
      if (const std::string* text = value.string()) env.push_back({name, json::Value(*text)});
    }
  }
  return secret::WipedJson(json::Value(json::Object{{"env", json::Value(std::move(env))}}));
}

std::span<const ProviderSwitch> switches_of(Agent agent) {
  switch (agent) {
    case Agent::claude: return kClaudeSwitches;
    case Agent::codex: return kCodexSwitches;
    case Agent::opencode: break;
  }
  return kOpencodeSwitches;
}

bool diverts(const ProviderSwitch& setting, const json::Value& value) {
  using D = ProviderSwitch::Diverts;
  switch (setting.diverts) {
    case D::any: return !value.is_null();
    case D::on: {
      const auto text = switch_text(value);
      return text && (*text == "1" || *text == "true" || *text == "yes" || *text == "on");
    }
    case D::equals:
    case D::other_than: {
      const bool equal = value.is_string() && value.as_string() == setting.value;
      return setting.diverts == D::equals ? equal : !value.is_null() && !equal;
    }
    case D::lacks: return value.is_array() && !listed_in(value, setting.value);
    case D::contains: return value.is_array() && listed_in(value, setting.value);
  }
  return false;
}

std::optional<OperationError> layer_refusal(Agent agent, const std::vector<Layer>& above,
                                            std::string_view router_base_url, quorlane::fs::Os& os) {
  std::optional<json::Value> written;
  // Claude Code's providers allowed by an administrator take this system's router only where an
  // administrator's "env" names it too.
  std::optional<OperationError> allowed_unpinned;
  bool pinned = false;
  for (const Layer& layer : above) {
    struct stat st {};
    if (::stat(layer.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto bytes = read_config_bytes(layer.path, os);
    if (!bytes) continue;
    const auto document = json_document(bytes->view(), layer.format);
    if (!document) continue;
    if (!written) written = written_for(agent, router_base_url);
    if (auto member = first_not_ours(agent, document->value(), *written, layer.beneath)) {
      return layer_error(layer, *member);
    }
    if (agent == Agent::claude) {
      pinned = pinned ||
               member_of(document->value(), marks_of(Agent::claude).router.member) != nullptr;
      if (member_of(document->value(), std::vector<std::string>{"allowedProviders"}) != nullptr &&
          !allowed_unpinned) {
        allowed_unpinned = layer_error(layer, std::vector<std::string>{"allowedProviders"});
      }
    }
  }
  if (allowed_unpinned && !pinned) return allowed_unpinned;
  return std::nullopt;
}

namespace {

// The user's own files that the agent of `state` reads a switch from, visited until `visit`
// answers true: the written file, then those merged beside it, which it wins over (Claude Code's
// `.claude.json`). Codex's profile files are left out: each applies only when the user picks it.
// A file that cannot be read as a document is passed over: the agent reads it no better.
void visit_own_files(const State& state, quorlane::fs::Os& os,
                     const std::function<bool(const std::string&, const json::Value&)>& visit) {
  std::vector<std::string> files = {state.path};
  if (state.agent != Agent::codex) {
    files.insert(files.end(), state.reads.merged.begin(), state.reads.merged.end());
  }
  for (const std::string& path : files) {
    if (!regular_file(located_path(path, os), os)) continue;
    auto bytes = read_config_bytes(path, os);
    if (!bytes) continue;
    const Format format = path.ends_with(".toml")   ? Format::toml
                          : path.ends_with(".jsonc") ? Format::jsonc
                                                     : Format::json;
    const auto document = json_document(bytes->view(), format);
    if (document && visit(path, document->value())) return;
  }
}

// The switches of the agent's table that a write treats as `own`.
std::vector<const ProviderSwitch*> switches_owned(Agent agent, ProviderSwitch::Own own) {
  std::vector<const ProviderSwitch*> out;
  for (const ProviderSwitch& setting : switches_of(agent)) {
    if (setting.own == own) out.push_back(&setting);
  }
  return out;
}

}  // namespace

std::optional<OperationError> own_switch_refusal(const State& state, quorlane::fs::Os& os) {
  std::optional<OperationError> out;
  // No file is read for an agent that has no switch a write refuses in its own files.
  const std::vector<const ProviderSwitch*> refused =
      switches_owned(state.agent, ProviderSwitch::Own::refused);
  if (refused.empty()) return out;
  visit_own_files(state, os, [&](const std::string& path, const json::Value& root) {
    for (const ProviderSwitch* setting : refused) {
      const json::Value* found = member_of(root, setting->member);
      if (found == nullptr || !diverts(*setting, *found)) continue;
      out = OperationError(ErrorCode::ConfigInvalid, std::string(kSwitchedProviderMessage),
                           member_at(path, setting->member), std::string(kSwitchedProviderRule));
      return true;
    }
    return false;
  });
  return out;
}

std::optional<std::string> own_switch_on(const State& state, quorlane::fs::Os& os) {
  // The switches no file read so far sets, each file read once.
  std::vector<const ProviderSwitch*> open =
      switches_owned(state.agent, ProviderSwitch::Own::pinned_off);
  std::optional<std::string> on;
  if (open.empty()) return on;
  visit_own_files(state, os, [&](const std::string& path, const json::Value& root) {
    // A switch that keeps only the key away says something only where this file selects this
    // system's provider.
    const auto selects_ours = [&] {
      const auto selected = selected_in(marks_of(state.agent).selects, root);
      return std::ranges::any_of(selected, [&](const Selected& found) {
        return names_our_provider(state.agent, *found.value);
      });
    };
    for (auto it = open.begin(); it != open.end();) {
      const json::Value* found = member_of(root, (*it)->member);
      if (found == nullptr) {
        ++it;
      } else if (diverts(**it, *found) &&
                 ((*it)->from == ProviderSwitch::From::router || selects_ours())) {
        on = member_at(path, (*it)->member);
        return true;
      } else {
        it = open.erase(it);
      }
    }
    return open.empty();
  });
  return on;
}

const ProviderSwitch* pinned_off_at(Agent agent, std::span<const std::string> member) {
  for (const ProviderSwitch& setting : switches_of(agent)) {
    if (setting.own == ProviderSwitch::Own::pinned_off &&
        std::ranges::equal(setting.member, member)) {
      return &setting;
    }
  }
  return nullptr;
}

namespace {

// The host (and port, when given) of a URL's authority.
std::string host_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

constexpr std::string_view kBuiltInOpenAi = "openai";
constexpr std::string_view kOpenAiHost = "api.openai.com";

}  // namespace

namespace {

// Where the provider `provider` sends the credential of auth.json, its members found by `member`
// (`defined`: a table of that name is laid out): the built-in "openai" at `openai`, else a
// provider with "requires_openai_auth" true at its "base_url"; nothing for any other.
template <class Member>
std::optional<std::string> key_destination(std::string_view provider, bool defined,
                                           const Member& member, std::string_view openai) {
  if (provider == kBuiltInOpenAi && !defined) return std::string(openai);
  const TomlValue* auth = member("requires_openai_auth");
  const TomlValue* url = member("base_url");
  if (auth == nullptr || auth->boolean() == nullptr || !*auth->boolean() || url == nullptr ||
      url->string() == nullptr) {
    return std::nullopt;
  }
  return *url->string();
}

// The table of the provider `provider` in the configuration `root`, if any.
const TomlTable* provider_table(const TomlTable* root, std::string_view provider) {
  const TomlValue* providers = root ? toml_find(*root, kCodexProviders) : nullptr;
  const TomlValue* entry = providers && providers->table() ? toml_find(*providers->table(), provider) : nullptr;
  return entry ? entry->table() : nullptr;
}

}  // namespace

std::vector<ProfileWarning> profiles_sending_the_key(const State& state,
                                                     std::string_view config, quorlane::fs::Os& os) {
  std::vector<ProfileWarning> out;
  if (state.agent != Agent::codex) return out;
  const auto base = decode_toml(config);
  constexpr std::string_view kSuffix = ".config.toml";
  for (const std::string& path : state.reads.merged) {
    const std::string name = fs::path(path).filename().string();
    if (!name.ends_with(kSuffix)) continue;
    auto bytes = read_config_bytes(path, os);
    if (!bytes) continue;
    const auto profile = decode_toml(bytes->view());
    if (!profile) continue;
    const TomlValue* selected = toml_find(*profile, "model_provider");
    if (selected == nullptr || selected->string() == nullptr) continue;
    const std::string& provider = *selected->string();
    if (provider == kProviderId) continue;
    // The provider's table, from the profile laid over config.toml.
    const TomlTable* own = provider_table(&*profile, provider);
    const TomlTable* beneath = base ? provider_table(&*base, provider) : nullptr;
    const auto member = [&](std::string_view key) -> const TomlValue* {
      const TomlValue* found = own ? toml_find(*own, key) : nullptr;
      return found != nullptr ? found : beneath ? toml_find(*beneath, key) : nullptr;
    };
    const auto url = key_destination(provider, own != nullptr || beneath != nullptr, member,
                                     std::string("https://") + std::string(kOpenAiHost));
    if (!url) continue;
    out.push_back(ProfileWarning{Agent::codex, name.substr(0, name.size() - kSuffix.size()),
                                 path, provider, host_of(*url)});
  }
  return out;
}

std::optional<std::string> codex_key_destination(std::string_view config,
                                                 std::string_view openai_base_url) {
  const auto root = decode_toml(config);
  if (!root) return std::nullopt;
  const TomlValue* selected = toml_find(*root, "model_provider");
  const std::string provider =
      selected != nullptr && selected->string() != nullptr ? *selected->string() : std::string(kBuiltInOpenAi);
  const TomlTable* table = provider_table(&*root, provider);
  const auto member = [&](std::string_view key) { return table ? toml_find(*table, key) : nullptr; };
  return key_destination(provider, table != nullptr, member,
                         openai_base_url.empty() ? std::string_view("https://api.openai.com/v1") : openai_base_url);
}

}  // namespace quorlane::agent
