#include "manager/agent/reads.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/json.h"
#include "manager/agent/marks.h"
#include "manager/agent/paths.h"
#include "manager/agent/render.h"
#include "manager/agent/replaced.h"
#include "manager/agent/revision.h"
#include "manager/agent/toml.h"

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
  std::string at = layer.path + "#";
  for (const std::string& name : member) at = json::pointer(at, name);
  return OperationError(ErrorCode::ConfigInvalid, std::string(kLayerAboveMessage), std::move(at),
                        std::string(kLayerAboveRule));
}

}  // namespace

std::optional<OperationError> layer_refusal(Agent agent, const std::vector<Layer>& above) {
  for (const Layer& layer : above) {
    struct stat st {};
    if (::stat(layer.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto bytes = read_config_bytes(layer.path);
    if (!bytes) continue;
    // Another provider selected, or a router address of the layer's own.
    const AgentMarks& marks = marks_of(agent);
    if (!marks.selects.empty()) {
      const MemberValue found = value_at(bytes->view(), layer.format, marks.selects);
      if (found.present && !(found.scalar && selects_our_provider(agent, marks.selects.front(),
                                                                  found.scalar->view()))) {
        return layer_error(layer, marks.selects);
      }
    }
    if (value_at(bytes->view(), layer.format, marks.router.member).present) {
      return layer_error(layer, marks.router.member);
    }
  }
  return std::nullopt;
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

std::vector<ProfileWarning> profiles_sending_the_key(const State& state,
                                                     std::string_view config) {
  std::vector<ProfileWarning> out;
  if (state.agent != Agent::codex) return out;
  const auto base = decode_toml(config);
  constexpr std::string_view kSuffix = ".config.toml";
  for (const std::string& path : state.reads.merged) {
    const std::string name = fs::path(path).filename().string();
    if (!name.ends_with(kSuffix)) continue;
    auto bytes = read_config_bytes(path);
    if (!bytes) continue;
    const auto profile = decode_toml(bytes->view());
    if (!profile) continue;
    const TomlValue* selected = toml_find(*profile, "model_provider");
    if (selected == nullptr || selected->string() == nullptr) continue;
    const std::string& provider = *selected->string();
    if (provider == kProviderId) continue;
    // The provider's table, from the profile laid over config.toml.
    const auto table_in = [&](const TomlTable* root) -> const TomlTable* {
      const TomlValue* providers = root ? toml_find(*root, kCodexProviders) : nullptr;
      const TomlValue* entry =
          providers && providers->table() ? toml_find(*providers->table(), provider) : nullptr;
      return entry ? entry->table() : nullptr;
    };
    const TomlTable* own = table_in(&*profile);
    const TomlTable* beneath = base ? table_in(&*base) : nullptr;
    const auto member = [&](std::string_view key) -> const TomlValue* {
      const TomlValue* found = own ? toml_find(*own, key) : nullptr;
      return found != nullptr ? found : beneath ? toml_find(*beneath, key) : nullptr;
    };
    std::string host;
    if (provider == kBuiltInOpenAi && own == nullptr && beneath == nullptr) {
      host = std::string(kOpenAiHost);
    } else {
      const TomlValue* auth = member("requires_openai_auth");
      const TomlValue* url = member("base_url");
      if (auth == nullptr || auth->boolean() == nullptr || !*auth->boolean() || url == nullptr ||
          url->string() == nullptr) {
        continue;
      }
      host = host_of(*url->string());
    }
    out.push_back(ProfileWarning{Agent::codex, name.substr(0, name.size() - kSuffix.size()),
                                 path, provider, std::move(host)});
  }
  return out;
}

}  // namespace quorlane::agent
