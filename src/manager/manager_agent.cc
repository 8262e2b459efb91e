// The agent methods: each checks its parameters in a fixed order, then hands the work to the
// agent service (and, for models and writes, the trusted catalog); and the agent lines of the
// diagnostics summary. The handlers touch no file themselves.

#include <set>

#include "common/secret.h"
#include "manager/agent/service.h"
#include "manager/agent/trusted.h"
#include "manager/agent/url.h"
#include "manager/agent_results.h"
#include "manager/manager_impl.h"
#include "manager/paths.h"

namespace quorlane::manager {
namespace {

namespace protocol = contract::protocol;
using errors::closed_error;
using protocol::ErrorCode;

// The bound is inclusive: a key of 16384 bytes passes and one of 16385 is refused. It counts
// bytes, not characters.
constexpr std::size_t kMaxKeyBytes = 16'384;
constexpr std::size_t kMaxModelConfigBytes = 2'097'152;

// Returns a bare std::unexpected, so a check can return it directly whatever value type its own
// std::expected carries.
std::unexpected<ProtocolError> params_error(std::string_view message) {
  return std::unexpected(closed_error(ErrorCode::InvalidParams, message));
}

using Agents = std::vector<agent::Agent>;

// Keeps the order of the request and stops at the first bad name. Duplicates are looked for among
// the parsed Agents rather than the names, so two names that parse to the same Agent also count as
// a repeat.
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

// True stands for "rebuild" and false for "merge". An Agent without an entry stays absent from the
// result, and config_modes keeps it absent, so the service can tell "not given" from "merge".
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

// Unlike parse_agents, this accepts an empty list, which means that no rebuild is approved. An
// unknown name and a repeated one get the same message.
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

// What a write or clean-up keeps back from the method's time for its commit and its answer:
// the service checks its deadline before the commit, and the desktop waits a second beyond the
// method's deadline before it reports a timeout.
constexpr std::chrono::milliseconds kCommitMargin{500};

// A write or clean-up must not commit once the desktop may have been told the method timed out.
// The handler has no suspension point, so the service itself gets the time that is left, less
// the margin, for its wait on the operation lock and for every step of its transaction; when
// none is left the transaction does not begin.
std::expected<agent::Deadline, ProtocolError> before_transaction(const Manager& m) {
  // If the method must answer at 30.0 s, the transaction gets until 29.5 s. A handler that arrives
  // here at 29.4 s may begin with 100 ms left; one that arrives at exactly 29.5 s is answered with
  // the timeout error.
  const auto deadline = m.deadline() - kCommitMargin;
  if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(errors::timeout_error());
  return deadline;
}

bool blank(const std::string& text) { return !paths::nonempty(text).has_value(); }

// The compact text of a model configuration that is a JSON object of at most 2 MiB.
std::expected<std::string, ProtocolError> model_config_text(const json::Value& config) {
  // The type is checked before anything is written out, so a value that is no object costs no
  // serialization. The size is taken from the compact text, so white space in the incoming request
  // does not count towards it.
  if (!config.is_object()) return params_error("model_config must be a bounded JSON object");
  std::string text = json::write(config);
  if (text.size() > kMaxModelConfigBytes) return params_error("model_config must be a bounded JSON object");
  return text;
}

// The checks shared by render, preview and write, so that all three report the same first failure:
// Agents, then catalog token, then model configuration. The text built here serves only the check
// and is dropped; callers that go on build it again with model_config_text.
std::expected<Agents, ProtocolError> validate_agent_config(const std::vector<std::string>& names,
                                                           const std::string& catalog_token,
                                                           const json::Value& model_config) {
  auto agents = parse_agents(names);
  if (!agents) return agents;
  if (blank(catalog_token)) return params_error("catalog_token is required");
  if (auto text = model_config_text(model_config); !text) return std::unexpected(text.error());
  return agents;
}


std::unexpected<ProtocolError> service_error(const agent::OperationError& e) {
  return std::unexpected(errors::map_agent_error(e));
}

agent::ConfigMode mode_of(bool rebuild) { return rebuild ? agent::ConfigMode::rebuild : agent::ConfigMode::merge; }

std::map<agent::Agent, agent::ConfigMode> config_modes(const std::map<agent::Agent, bool>& rebuild) {
  std::map<agent::Agent, agent::ConfigMode> out;
  for (const auto& [a, flag] : rebuild) out[a] = mode_of(flag);
  return out;
}

// Parameters are checked before the service is looked for, so a malformed request gets its
// parameter error even in a manager without Agents. The service's own detection error is replaced
// by one fixed message.
Result agent_detect(Manager& m, const json::Value& params) {
  if (auto ok = decode_empty(params); !ok) return std::unexpected(ok.error());
  if (!m.parts().agents) return std::unexpected(errors::method_unavailable());
  auto states = m.parts().agents->detect();
  if (!states) return std::unexpected(closed_error(ErrorCode::ConfigInvalid, "Agent detection failed"));
  json::Array agents;
  for (const agent::State& s : *states) agents.push_back(agent::to_json(s));
  return json::Value(json::Object{{"agents", json::Value(std::move(agents))}});
}

// The trusted catalog supplies the models and the router's binding, the Agent service turns them
// into a discovery, and the reply is mapped from both. Errors of the catalog pass through
// unchanged, as they are protocol errors already, while those of the service go through
// service_error.
Result agent_models(Manager& m, const json::Value& params) {
  auto p = decode_params<protocol::AgentModelsParams>(params);
  if (!p) return std::unexpected(p.error());
  // Takes the key out of the decoded record; from here on it must be read through `key`, not
  // through p->api_key.
  secret::Bytes key = secret::Bytes::adopt(std::move(p->api_key));
  auto agents = parse_agents(p->agents);
  if (!agents) return std::unexpected(agents.error());
  if (key.empty() || key.size() > kMaxKeyBytes) return params_error("bounded api_key is required");
  // This test comes before the one for the Agent service, so a manager with neither part answers
  // that model discovery is unavailable.
  if (!m.parts().trusted) {
    return std::unexpected(closed_error(ErrorCode::ModelDiscoveryFailed, "model discovery is unavailable"));
  }
  if (!m.parts().agents) return std::unexpected(errors::method_unavailable());
  auto catalog = m.parts().trusted->fetch(protocol::name(p->owner), key.view());
  if (!catalog) return std::unexpected(catalog.error());
  agent::modelconfig::CatalogClaims claims;
  // Copied, not moved, because catalog->models is read again by discover_models and by map_models
  // below.
  claims.models = catalog->models;
  claims.agents = *agents;
  // Owner, base URL, deployment and protocol version are also what agent_write takes from the
  // catalog token's binding when it has the router trusted again.
  claims.owner = std::string(protocol::name(p->owner));
  claims.router_base_url = catalog->binding.router_base_url;
  claims.deployment_id = catalog->binding.deployment_id;
  claims.protocol_version = catalog->binding.protocol_version;
  auto discovery = m.parts().agents->discover_models(*agents, catalog->models, std::move(claims));
  if (!discovery) return service_error(discovery.error());
  return agent_results::map_models(*discovery, catalog->models, catalog->binding);
}

// "agent.render" and "agent.preview".
Result agent_config(Manager& m, Method method, const json::Value& params) {
  auto p = decode_params<protocol::AgentConfigParams>(params);
  if (!p) return std::unexpected(p.error());
  secret::Bytes key = secret::Bytes::adopt(std::move(p->api_key));
  // Render refuses modes and a key instead of ignoring them, and does so before looking at the
  // Agents or the configuration. Past these two tests, a render request is known to carry neither.
  if (method == Method::AgentRender && !p->modes.empty()) {
    return params_error("modes are supported only by Agent preview and write");
  }
  if (method == Method::AgentRender && !key.empty()) {
    return params_error("api_key is supported only by Agent preview and write");
  }
  // Only the upper bound applies here: a preview may come without a key, whereas agent_models and
  // agent_write refuse an empty one.
  if (key.size() > kMaxKeyBytes) return params_error("api_key is too long");
  auto agents = validate_agent_config(p->agents, p->catalog_token, p->model_config);
  if (!agents) return std::unexpected(agents.error());
  std::map<agent::Agent, bool> modes;
  if (method == Method::AgentPreview) {
    auto read = agent_modes(p->modes);
    if (!read) return std::unexpected(read.error());
    modes = std::move(*read);
  }
  auto text = model_config_text(p->model_config);
  if (!text) return std::unexpected(text.error());
  if (!m.parts().agents) return std::unexpected(errors::method_unavailable());
  agent::AgentService& service = *m.parts().agents;
  if (method == Method::AgentRender) {
    auto rendered = service.render(*agents, p->catalog_token, std::move(*text));
    if (!rendered) return service_error(rendered.error());
    return agent_results::map_render(*rendered);
  }
  // The text is moved into the request, so it must not be used after this point.
  agent::PreviewRequest request{*agents, p->catalog_token, std::move(*text), config_modes(modes),
                                secret::SecretString(std::string(key.view()))};
  auto preview = service.preview(std::move(request));
  if (!preview) return service_error(preview.error());
  return agent_results::map_preview(*preview);
}

// The checks in their fixed order, then the chain: the preview still holds, the catalog token
// names a router, that router (trusted again) still offers every chosen model, and the write.
Result agent_write(Manager& m, const json::Value& params) {
  auto p = decode_params<protocol::AgentWriteParams>(params);
  if (!p) return std::unexpected(p.error());
  secret::Bytes key = secret::Bytes::adopt(std::move(p->api_key));
  // These fields are optionals, and the test is whether they are present, not whether they are
  // true. An explicit false passes here and travels in the write request, which leaves the
  // decision to the service. Without this test, the dereferences further down would be undefined
  // for a missing field.
  if (!p->approve_managed_overwrite || !p->approve_codex_auth_change) {
    return params_error("write approval fields are required");
  }
  auto agents = validate_agent_config(p->agents, p->catalog_token, p->model_config);
  if (!agents) return std::unexpected(agents.error());
  if (blank(p->revision_token) || key.empty() || key.size() > kMaxKeyBytes) {
    return params_error("revision_token and bounded api_key are required");
  }
  // Tested before modes and rebuild approvals are parsed, so without a trusted catalog a request
  // with a bad mode still gets the stale-catalog error.
  if (!m.parts().trusted) {
    return std::unexpected(closed_error(ErrorCode::ModelCatalogStale, "model catalog validation is unavailable"));
  }
  auto modes = agent_modes(p->modes);
  if (!modes) return std::unexpected(modes.error());
  auto approved = approved_agents(p->approve_rebuild);
  if (!approved) return std::unexpected(approved.error());
  auto text = model_config_text(p->model_config);
  if (!text) return std::unexpected(text.error());
  if (!m.parts().agents) return std::unexpected(errors::method_unavailable());
  agent::AgentService& service = *m.parts().agents;

  // Agents and configuration text are copied into the request, since the binding lookup and the
  // check of the refreshed models still need them after it is filled.
  agent::WriteRequest request;
  request.agents = *agents;
  request.approve_rebuild = std::move(*approved);
  request.revision_token = p->revision_token;
  request.api_key = secret::SecretString(std::string(key.view()));
  request.catalog_token = p->catalog_token;
  request.model_config = *text;
  request.modes = config_modes(*modes);
  request.approve_managed_overwrite = *p->approve_managed_overwrite;
  request.approve_codex_auth_change = *p->approve_codex_auth_change;
  request.end_processes = p->end_processes;

  // Comes first in the chain, so an outdated preview ends the write before the key is handed to
  // the trusted catalog.
  if (auto valid = service.validate_preview(request); !valid) return service_error(valid.error());
  auto binding = service.catalog_binding(*agents, p->catalog_token, *text);
  if (!binding) return service_error(binding.error());
  // A base URL from which no API address can be derived is reported as a stale catalog, the same
  // error code as a manager without a trusted catalog gives.
  auto api = agent::api_url(binding->router_base_url);
  if (!api) return std::unexpected(closed_error(ErrorCode::ModelCatalogStale, "Agent model catalog is stale"));
  auto refreshed = m.parts().trusted->revalidate(
      binding->owner, key.view(),
      agent::TrustedBinding{binding->router_base_url, *api, binding->deployment_id, binding->protocol_version});
  if (!refreshed) return std::unexpected(refreshed.error());
  // Holds the chosen models against the list just fetched, not against the one the catalog token
  // was made from. A model withdrawn since then therefore stops the write.
  if (auto offered = agent::validate_refreshed_models(*agents, *text, *refreshed); !offered) {
    return service_error(offered.error());
  }
  // Asked for only now because the router check above spends part of the method's time. Calling it
  // earlier could let a transaction begin with nothing left.
  auto deadline = before_transaction(m);
  if (!deadline) return std::unexpected(deadline.error());
  // The request is moved away here, so nothing after the write may read it.
  auto written = service.write(std::move(request), *deadline);
  if (!written) return service_error(written.error());
  return agent_results::map_write(*written);
}

Result agent_cleanup_preview(Manager& m, const json::Value& params) {
  auto p = decode_params<protocol::AgentCleanupParams>(params);
  if (!p) return std::unexpected(p.error());
  auto a = agent::parse_agent(p->agent);
  if (!a) return params_error("unsupported Agent selection");
  if (!m.parts().agents) return std::unexpected(errors::method_unavailable());
  auto preview = m.parts().agents->cleanup_preview(*a);
  if (!preview) return service_error(preview.error());
  return agent_results::map_cleanup_preview(*preview);
}

// Checks approval, revision token and Agent in that order, then whether the service exists, and
// last the time left, just before the transaction. As in agent_write, the approval must be present
// but may be false.
Result agent_cleanup_write(Manager& m, const json::Value& params) {
  auto p = decode_params<protocol::AgentCleanupWriteParams>(params);
  if (!p) return std::unexpected(p.error());
  if (!p->approve_managed_overwrite) return params_error("approve_managed_overwrite is required");
  if (blank(p->revision_token)) return params_error("revision_token is required");
  auto a = agent::parse_agent(p->agent);
  if (!a) return params_error("unsupported Agent selection");
  if (!m.parts().agents) return std::unexpected(errors::method_unavailable());
  auto deadline = before_transaction(m);
  if (!deadline) return std::unexpected(deadline.error());
  // A missing approve_untold_storage counts as false instead of being refused, unlike
  // approve_managed_overwrite, whose presence was checked above. The braces fill the approvals by
  // position, so their order must follow the parameter type's members.
  auto written = m.parts().agents->cleanup_write(
      *a, p->revision_token,
      {*p->approve_managed_overwrite, p->approve_untold_storage.value_or(false), p->end_processes},
      *deadline);
  if (!written) return service_error(written.error());
  return agent_results::map_write(*written);
}

}  // namespace

// An Asio awaitable starts running only when it is awaited, so the manager and the parameters,
// both taken by reference, must outlive it. Once started, the chosen handler runs to its end
// without yielding, and other work on the same thread waits meanwhile.
boost::asio::awaitable<Result> Manager::Impl::agent_method(Manager& m, Method method,
                                                           const json::Value& params) {
  switch (method) {
    case Method::AgentDetect: co_return agent_detect(m, params);
    case Method::AgentModels: co_return agent_models(m, params);
    case Method::AgentRender:
    case Method::AgentPreview: co_return agent_config(m, method, params);
    case Method::AgentWrite: co_return agent_write(m, params);
    case Method::AgentCleanupPreview: co_return agent_cleanup_preview(m, params);
    case Method::AgentCleanupWrite: co_return agent_cleanup_write(m, params);
    // A method number that belongs to another group of handlers gets the same answer as a missing
    // part.
    default: co_return std::unexpected(errors::method_unavailable());
  }
}

// A missing service and a failed detection give the same single line, so the summary is still
// produced in both cases. A successful detection that finds no states gives an empty string.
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
