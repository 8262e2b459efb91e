// The agent methods: each checks its parameters in a fixed order, then hands the work to the
// agent service; and the agent lines of the diagnostics summary.

#include <set>

#include "common/secret.h"
#include "manager/agent/service.h"
#include "manager/agent/trusted.h"
#include "manager/manager_impl.h"
#include "manager/paths.h"

namespace quorlane::manager {
namespace {

namespace protocol = contract::protocol;
using errors::closed_error;
using protocol::ErrorCode;

constexpr std::size_t kMaxKeyBytes = 16'384;
constexpr std::size_t kMaxModelConfigBytes = 2'097'152;

std::unexpected<ProtocolError> params_error(std::string_view message) {
  return std::unexpected(closed_error(ErrorCode::InvalidParams, message));
}

using Agents = std::vector<agent::Agent>;

std::expected<Agents, ProtocolError> parse_agents(const std::vector<std::string>& names) {
  if (names.empty()) return params_error("at least one Agent must be selected");
  Agents agents;
  for (const std::string& name : names) {
    auto a = agent::parse_agent(name);
    if (!a) return params_error("unsupported Agent selection");
    if (std::find(agents.begin(), agents.end(), *a) != agents.end()) {
      return params_error("duplicate Agent selection");
    }
    agents.push_back(*a);
  }
  return agents;
}

std::expected<std::map<agent::Agent, bool>, ProtocolError> agent_modes(
    const std::map<std::string, std::string>& modes) {
  std::map<agent::Agent, bool> out;
  for (const auto& [key, value] : modes) {
    auto a = agent::parse_agent(key);
    if (!a || (value != "merge" && value != "rebuild")) return params_error("unsupported Agent mode");
    out[*a] = value == "rebuild";
  }
  return out;
}

std::expected<Agents, ProtocolError> approved_agents(const std::vector<std::string>& names) {
  Agents agents;
  for (const std::string& name : names) {
    auto a = agent::parse_agent(name);
    if (!a || std::find(agents.begin(), agents.end(), *a) != agents.end()) {
      return params_error("invalid rebuild approval");
    }
    agents.push_back(*a);
  }
  return agents;
}

// A write or clean-up must not begin once the desktop may have been told the method timed out:
// the service's transaction has no suspension point, so the deadline is checked before it.
std::expected<void, ProtocolError> before_transaction(const Manager& m) {
  if (std::chrono::steady_clock::now() >= m.deadline()) return std::unexpected(errors::timeout_error());
  return {};
}

bool blank(const std::string& text) { return !paths::nonempty(text).has_value(); }

// The compact text of a model configuration that is a JSON object of at most 2 MiB.
std::expected<std::string, ProtocolError> model_config_text(const json::Value& config) {
  if (!config.is_object()) return params_error("model_config must be a bounded JSON object");
  std::string text = json::write(config);
  if (text.size() > kMaxModelConfigBytes) return params_error("model_config must be a bounded JSON object");
  return text;
}

std::expected<Agents, ProtocolError> validate_agent_config(const std::vector<std::string>& names,
                                                           const std::string& catalog_token,
                                                           const json::Value& model_config) {
  auto agents = parse_agents(names);
  if (!agents) return agents;
  if (blank(catalog_token)) return params_error("catalog_token is required");
  if (auto text = model_config_text(model_config); !text) return std::unexpected(text.error());
  return agents;
}

}  // namespace

boost::asio::awaitable<Result> Manager::Impl::agent_method(Manager& m, Method method,
                                                           const json::Value& params) {
  switch (method) {
    case Method::AgentDetect: {
      if (auto ok = decode_empty(params); !ok) co_return std::unexpected(ok.error());
      if (!m.parts_.agents) co_return std::unexpected(errors::method_unavailable());
      auto states = m.parts_.agents->detect();
      if (!states) co_return std::unexpected(closed_error(ErrorCode::ConfigInvalid, "Agent detection failed"));
      json::Array agents;
      for (const agent::State& s : *states) agents.push_back(agent::to_json(s));
      co_return json::Value(json::Object{{"agents", json::Value(std::move(agents))}});
    }
    case Method::AgentModels: {
      auto p = decode_params<protocol::AgentModelsParams>(params);
      if (!p) co_return std::unexpected(p.error());
      secret::Bytes key = secret::Bytes::adopt(std::move(p->api_key));
      auto agents = parse_agents(p->agents);
      if (!agents) co_return std::unexpected(agents.error());
      if (key.empty() || key.size() > kMaxKeyBytes) co_return params_error("bounded api_key is required");
      if (!m.parts_.trusted) {
        co_return std::unexpected(closed_error(ErrorCode::ModelDiscoveryFailed, "model discovery is unavailable"));
      }
      auto catalog = m.parts_.trusted->fetch(protocol::name(p->owner), key.view());
      if (!catalog) co_return std::unexpected(catalog.error());
      // The agent service's model discovery is not part of this build yet.
      co_return std::unexpected(errors::method_unavailable());
    }
    case Method::AgentRender:
    case Method::AgentPreview: {
      auto p = decode_params<protocol::AgentConfigParams>(params);
      if (!p) co_return std::unexpected(p.error());
      if (method == Method::AgentRender && !p->modes.empty()) {
        co_return params_error("modes are supported only by Agent preview and write");
      }
      auto agents = validate_agent_config(p->agents, p->catalog_token, p->model_config);
      if (!agents) co_return std::unexpected(agents.error());
      if (method == Method::AgentPreview) {
        if (auto modes = agent_modes(p->modes); !modes) co_return std::unexpected(modes.error());
      }
      co_return std::unexpected(errors::method_unavailable());
    }
    case Method::AgentWrite: {
      auto p = decode_params<protocol::AgentWriteParams>(params);
      if (!p) co_return std::unexpected(p.error());
      secret::Bytes key = secret::Bytes::adopt(std::move(p->api_key));
      if (!p->approve_managed_overwrite || !p->approve_codex_auth_change) {
        co_return params_error("write approval fields are required");
      }
      auto agents = validate_agent_config(p->agents, p->catalog_token, p->model_config);
      if (!agents) co_return std::unexpected(agents.error());
      if (blank(p->revision_token) || key.empty() || key.size() > kMaxKeyBytes) {
        co_return params_error("revision_token and bounded api_key are required");
      }
      if (!m.parts_.trusted) {
        co_return std::unexpected(
            closed_error(ErrorCode::ModelCatalogStale, "model catalog validation is unavailable"));
      }
      if (auto modes = agent_modes(p->modes); !modes) co_return std::unexpected(modes.error());
      if (auto approved = approved_agents(p->approve_rebuild); !approved) {
        co_return std::unexpected(approved.error());
      }
      // Revalidation and the transaction itself come with the agent service's write.
      if (auto in_time = before_transaction(m); !in_time) co_return std::unexpected(in_time.error());
      co_return std::unexpected(errors::method_unavailable());
    }
    case Method::AgentCleanupPreview: {
      auto p = decode_params<protocol::AgentCleanupParams>(params);
      if (!p) co_return std::unexpected(p.error());
      if (!agent::parse_agent(p->agent)) co_return params_error("unsupported Agent selection");
      co_return std::unexpected(errors::method_unavailable());
    }
    case Method::AgentCleanupWrite: {
      auto p = decode_params<protocol::AgentCleanupWriteParams>(params);
      if (!p) co_return std::unexpected(p.error());
      if (!p->approve_managed_overwrite) co_return params_error("approve_managed_overwrite is required");
      if (blank(p->revision_token)) co_return params_error("revision_token is required");
      if (!agent::parse_agent(p->agent)) co_return params_error("unsupported Agent selection");
      if (auto in_time = before_transaction(m); !in_time) co_return std::unexpected(in_time.error());
      co_return std::unexpected(errors::method_unavailable());
    }
    default:
      co_return std::unexpected(errors::method_unavailable());
  }
}

std::string Manager::Impl::agent_lines(Manager& m) {
  if (!m.parts_.agents) return "agents unavailable\n";
  auto states = m.parts_.agents->detect();
  if (!states) return "agents unavailable\n";
  std::string out;
  auto word = [](bool b) { return b ? "true" : "false"; };
  for (const agent::State& s : *states) {
    out += "agent name=" + std::string(agent::agent_id(s.agent)) + " detected=" + word(s.detected) +
           " exists=" + word(s.exists) + " writable=" + word(s.writable) +
           " configured=" + word(s.configured) + " invalid=" + word(s.invalid) + "\n";
  }
  return out;
}

}  // namespace quorlane::manager
