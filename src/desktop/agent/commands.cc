#include "desktop/agent/commands.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "common/json_secret.h"
#include "desktop/agent/checks.h"
#include "desktop/agent/replies.h"
#include "desktop/manager_await.h"

namespace quorlane::desktop::agent {
namespace {

CommandError params(std::string_view message) { return CommandError("INVALID_PARAMS", std::string(message)); }

// --- The request as the dispatcher read it ------------------------------------------------------

const std::string& text(const json::Value& request, std::string_view key) { return request.find(key)->as_string(); }

bool flag(const json::Value& request, std::string_view key) { return request.find(key)->as_bool(); }

std::vector<std::string> texts(const json::Value& request, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* list = request.find(key); list != nullptr && list->is_array()) {
    for (const json::Value& e : list->as_array()) out.push_back(e.as_string());
  }
  return out;
}

const json::Value& member(const json::Value& request, std::string_view key) {
  static const json::Value null;
  const json::Value* v = request.find(key);
  return v == nullptr ? null : *v;
}

// The `modes` member: absent or null is none; otherwise its entries (the later of a repeated
// name wins, as the record reads it).
std::optional<Modes> modes_of(const json::Value& request) {
  const json::Value& v = member(request, "modes");
  if (!v.is_object()) return std::nullopt;
  Modes modes;
  for (const json::Member& m : v.as_object()) modes.insert_or_assign(m.key, m.value.as_string());
  return modes;
}

json::Value text_list(std::span<const std::string> items) {
  json::Array out;
  for (const std::string& s : items) out.emplace_back(s);
  return json::Value(std::move(out));
}

json::Value modes_value(const Modes& modes) {
  json::Object out;
  for (const auto& [agent, mode] : modes) out.push_back({agent, json::Value(mode)});
  return json::Value(std::move(out));
}

// --- Waiting without blocking the runtime --------------------------------------------------------

// The stored key, read off the runtime (the credential lock may be waited for up to 2 s).
boost::asio::awaitable<std::expected<secret::SecretString, CommandError>> read_key(const Services& services) {
  auto slot = std::make_shared<manager::Completion<CredentialStore::KeyResult>>();
  services.blocking([slot, store = services.credentials] { slot->set(store->use()); });
  auto wait = await_slot(slot);
  auto key = co_await std::move(wait);
  if (!key) co_return std::unexpected(key.error().to_command_error());
  co_return std::move(*key);
}

boost::asio::awaitable<std::expected<json::Value, CommandError>> call(Services& services, std::string_view method,
                                                                      json::Value params) {
  auto wait = await_reply<json::Value>(services.manager.submit(method, std::move(params)));
  auto answer = co_await std::move(wait);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->value);
}

boost::asio::awaitable<std::expected<json::Value, CommandError>> call_with_key(Services& services,
                                                                               std::string_view method,
                                                                               secret::SecretString key,
                                                                               json::Value params) {
  auto wait = await_reply<json::Value>(services.manager.submit_with_key(method, std::move(key), std::move(params)));
  auto answer = co_await std::move(wait);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->value);
}

// The checks `agent_render` and `agent_preview` share, the flow's look-up among them.
std::expected<void, CommandError> validate_config_request(FlowRegistry& flows, const json::Value& request) {
  const auto agents = texts(request, "agents");
  if (auto ok = validate_agents(agents); !ok) return ok;
  const std::string& flow_id = text(request, "flow_id");
  if (!valid_flow_id(flow_id)) return std::unexpected(params("model flow is invalid"));
  const std::string& token = text(request, "catalog_token");
  if (token.empty() || token.size() > kMaxCatalogTokenBytes) return std::unexpected(params("catalog token is invalid"));
  return flows.step([&](FlowMap& map) -> std::expected<void, CommandError> {
    const ModelFlow* flow = match(map, flow_id, agents, token);
    if (flow == nullptr) return std::unexpected(flow_expired());
    return validate_config(member(request, "model_config"), agents, flow->catalog);
  });
}

}  // namespace

Task agent_detect(Services services) {
  auto answer = co_await call(services, "agent.detect", json::Value(json::Object{}));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto detect = read_detect(*answer);
  if (!detect) co_return std::unexpected(invalid_result());
  note_agent("detect", detect->count);
  co_return std::move(detect->value);
}

Task agent_models(Services services, json::Value request) {
  const auto agents = texts(request, "agents");
  if (auto ok = validate_agents(agents); !ok) co_return std::unexpected(std::move(ok.error()));
  auto pending = create_flow(services.flows, agents);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  json::Object params;
  params.push_back({"owner", json::Value("desktop")});
  params.push_back({"agents", text_list(agents)});
  auto key = co_await read_key(services);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto answer = co_await call_with_key(services, "agent.models", std::move(*key), json::Value(std::move(params)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto models = read_models_result(*answer, agents);
  if (!models) co_return std::unexpected(std::move(models.error()));
  if (auto done = complete_discovery(*pending, models->models, models->catalog_token); !done) {
    co_return std::unexpected(std::move(done.error()));
  }
  co_return models_reply(pending->flow_id, *answer);
}

Task agent_render(Services services, json::Value request) {
  if (auto modes = modes_of(request); modes && !modes->empty()) {
    co_return std::unexpected(params("modes are supported only by Agent preview and write"));
  }
  if (auto ok = validate_config_request(*services.flows, request); !ok) co_return std::unexpected(std::move(ok.error()));
  json::Object params;
  params.push_back({"agents", member(request, "agents")});
  params.push_back({"catalog_token", member(request, "catalog_token")});
  params.push_back({"model_config", member(request, "model_config")});
  auto answer = co_await call(services, "agent.render", json::Value(std::move(params)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto render = read_render_result(*answer);
  if (!render) co_return std::unexpected(invalid_result());
  co_return std::move(*render);
}

Task agent_preview(Services services, json::Value request) {
  const auto agents = texts(request, "agents");
  auto modes = validate_agent_modes(agents, modes_of(request));
  if (!modes) co_return std::unexpected(std::move(modes.error()));
  if (auto ok = validate_config_request(*services.flows, request); !ok) co_return std::unexpected(std::move(ok.error()));
  json::Object params;
  params.push_back({"agents", member(request, "agents")});
  params.push_back({"modes", modes_value(*modes)});
  params.push_back({"catalog_token", member(request, "catalog_token")});
  params.push_back({"model_config", member(request, "model_config")});
  auto answer = co_await call(services, "agent.preview", json::Value(std::move(params)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto preview = read_preview(*answer);
  if (!preview) co_return std::unexpected(invalid_result());
  if (auto bound = bind_modes(*services.flows, text(request, "flow_id"), agents, text(request, "catalog_token"),
                              std::move(*modes));
      !bound) {
    co_return std::unexpected(std::move(bound.error()));
  }
  note_agent("preview", agents.size());
  co_return std::move(*preview);
}

Task agent_write(Services services, json::Value request) {
  const auto agents = texts(request, "agents");
  if (auto ok = validate_agents(agents); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string& revision = text(request, "revision_token");
  if (!valid_revision_token(revision)) co_return std::unexpected(params("revision token is invalid"));
  auto config = config_value(member(request, "model_config"));
  if (!config) co_return std::unexpected(params("model config is invalid"));
  const std::string& flow_id = text(request, "flow_id");
  const std::string& token = text(request, "catalog_token");
  const auto approvals = texts(request, "approve_rebuild");

  // First step: the checks against the flow, and its snapshot.
  auto snapshot = services.flows->step([&](FlowMap& map) -> std::expected<ModelFlow, CommandError> {
    const ModelFlow* flow = match(map, flow_id, agents, token);
    if (flow == nullptr) return std::unexpected(flow_expired());
    if (!flow->modes) return std::unexpected(params("a successful Agent preview is required before write"));
    if (auto ok = validate_rebuild_approval(agents, *flow->modes, approvals); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = validate_config(member(request, "model_config"), agents, flow->catalog); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return *flow;
  });
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));

  auto key = co_await read_key(services);
  if (!key) co_return std::unexpected(std::move(key.error()));
  if (contains_exact_string(*config, key->view())) {
    co_return std::unexpected(params("model config contains a credential value"));
  }
  // Second step: the flow must be the one checked; it is then reserved until the write ends.
  auto reservation = reserve_write(services.flows, flow_id, *snapshot);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));

  json::Object params;
  params.push_back({"agents", member(request, "agents")});
  params.push_back({"catalog_token", member(request, "catalog_token")});
  params.push_back({"model_config", std::move(*config)});
  params.push_back({"revision_token", member(request, "revision_token")});
  params.push_back({"approve_managed_overwrite", json::Value(flag(request, "approve_managed_overwrite"))});
  params.push_back({"approve_codex_auth_change", json::Value(flag(request, "approve_codex_auth_change"))});
  params.push_back({"modes", modes_value(*reservation->expected().modes)});
  params.push_back({"approve_rebuild", member(request, "approve_rebuild")});
  auto answer = co_await call_with_key(services, "agent.write", std::move(*key), json::Value(std::move(params)));
  Result outcome = std::unexpected(invalid_result());
  if (!answer) {
    outcome = std::unexpected(std::move(answer.error()));
  } else if (auto written = read_write_result(*answer)) {
    outcome = std::move(*written);
  }
  reservation->finish(!outcome && outcome.error().code() == "PREVIEW_STALE");
  if (outcome) note_agent("write", agents.size());
  co_return outcome;
}

Task agent_cleanup_preview(Services services, json::Value request) {
  if (!known_agent(text(request, "agent"))) co_return std::unexpected(params("Agent selection is invalid"));
  json::Object params;
  params.push_back({"agent", member(request, "agent")});
  auto answer = co_await call(services, "agent.cleanup.preview", json::Value(std::move(params)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto preview = read_cleanup_preview(*answer);
  if (!preview) co_return std::unexpected(invalid_result());
  co_return std::move(*preview);
}

namespace {

boost::asio::awaitable<Result> cleanup_write_body(Services& services, const json::Value& request) {
  if (!known_agent(text(request, "agent"))) co_return std::unexpected(params("Agent selection is invalid"));
  if (!valid_revision_token(text(request, "revision_token"))) {
    co_return std::unexpected(params("revision token is invalid"));
  }
  json::Object params;
  params.push_back({"agent", member(request, "agent")});
  params.push_back({"revision_token", member(request, "revision_token")});
  params.push_back({"approve_managed_overwrite", json::Value(flag(request, "approve_managed_overwrite"))});
  auto answer = co_await call(services, "agent.cleanup.write", json::Value(std::move(params)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto written = read_write_result(*answer);
  if (!written) co_return std::unexpected(invalid_result());
  co_return std::move(*written);
}

}  // namespace

Task agent_cleanup_write(Services services, json::Value request) {
  if (!services.lifecycle->try_begin_operation()) {
    co_return std::unexpected(CommandError("OPERATION_IN_PROGRESS", "another Router lifecycle operation is in progress"));
  }
  // The gate is held until the body ends, also when its task is dropped part-way.
  struct Gate {
    shell::LifecycleState* lifecycle;
    std::function<void()>* quit;
    bool open = true;
    // Ends the operation and carries out a quit deferred meanwhile.
    void finish() {
      if (!std::exchange(open, false)) return;
      if (lifecycle->finish_operation() == shell::QuitState::Approved && *quit) (*quit)();
    }
    ~Gate() { finish(); }
  } gate{services.lifecycle.get(), &services.quit};
  Result outcome = co_await cleanup_write_body(services, request);
  gate.finish();
  if (outcome) note_agent("cleanup", 1);
  co_return outcome;
}

Task agent_model_flow_destroy(Services services, std::string flow_id) {
  if (!valid_flow_id(flow_id)) co_return std::unexpected(params("model flow is invalid"));
  destroy_flow(*services.flows, flow_id);
  co_return json::Value(nullptr);
}

namespace {

// The flow's catalog for import and export (conditions one to three of the match rule), and
// `work` on it within the same step.
template <class F>
Result with_flow_catalog(FlowRegistry& flows, const std::vector<std::string>& agents, const std::string& flow_id,
                         F&& work) {
  if (auto ok = validate_agents(agents); !ok) return std::unexpected(std::move(ok.error()));
  return flows.step([&](FlowMap& map) -> Result {
    const ModelFlow* flow = match(map, flow_id, agents, std::nullopt);
    if (flow == nullptr) return std::unexpected(flow_expired());
    return work(flow->catalog);
  });
}

}  // namespace

Task agent_model_config_import(Services services, std::string content, std::vector<std::string> agents,
                               std::string flow_id) {
  co_return with_flow_catalog(*services.flows, agents, flow_id, [&](const std::vector<std::string>& catalog) {
    return import_config(content, agents, catalog);
  });
}

Task agent_model_config_export(Services services, json::Value model_config, std::vector<std::string> agents,
                               std::string flow_id) {
  co_return with_flow_catalog(*services.flows, agents, flow_id, [&](const std::vector<std::string>& catalog) {
    return export_config(model_config, agents, catalog);
  });
}

}  // namespace quorlane::desktop::agent
