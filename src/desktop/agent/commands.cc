/*
 * Carries out the page's agent commands as coroutines that check the request, ask the manager
 * where needed and return its answer re-read through a record type. Discovery opens a flow and
 * fills in its catalog; render, preview, write, import and export look that flow up again, and a
 * preview binds the modes a write requires. The flow map is reached in short synchronous steps,
 * not held across a wait, so a write takes a snapshot and has it compared again before reserving
 * the flow. Requests are taken by value and so live in the coroutine frame across the waits.
 */
#include "desktop/agent/commands.h"

#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "desktop/agent/checks.h"
#include "desktop/client/manager_await.h"

namespace quorlane::desktop::agent {
namespace {

CommandError params(std::string_view message) { return CommandError("INVALID_PARAMS", std::string(message)); }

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

std::optional<Modes> modes_of(const AgentConfigRequest& request) {
  // Absent stays distinct from empty: the mode check answers the first as missing and the second
  // as not matching the agents.
  if (!request.modes) return std::nullopt;
  return Modes(request.modes->begin(), request.modes->end());
}

// A reply written as its record's text, handed to the page as a value.
template <class R>
Result reply(const R& record) {
  auto value = json::parse(reply_body(record));
  if (!value) return std::unexpected(invalid_result());
  return std::move(*value);
}

// The manager's answer read as R and written back for the page; a reading failure is
// INVALID_RESPONSE, the reader's message dropped.
template <class R>
Result relay(const std::expected<json::Value, CommandError>& answer) {
  // The manager's own error passes through with its code intact, which the write relies on to
  // recognise PREVIEW_STALE.
  if (!answer) return std::unexpected(answer.error());
  auto record = read_result<R>(*answer);
  if (!record) return std::unexpected(invalid_result());
  return reply(*record);
}

// --- Waiting without blocking the runtime --------------------------------------------------------

// The stored key, read off the runtime (the credential lock may be waited for up to 2 s).
boost::asio::awaitable<std::expected<secret::SecretString, CommandError>> read_key(const Services& services) {
  // The job and this coroutine share ownership of the slot, so the job can still set it if the
  // coroutine is dropped while waiting.
  auto slot = std::make_shared<manager::Completion<CredentialStore::KeyResult>>();
  services.blocking([slot, store = services.credentials] { slot->set(store->use()); });
  auto wait = await_slot(slot);
  auto key = co_await std::move(wait);
  if (!key) co_return std::unexpected(key.error().to_command_error());
  co_return std::move(*key);
}

// Services is held by reference across the wait, so the caller's copy must outlive this task; the
// commands await it directly from the frame that owns theirs.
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
std::expected<void, CommandError> validate_config_request(FlowRegistry& flows, const AgentConfigRequest& request) {
  if (auto ok = validate_agents(request.agents); !ok) return ok;
  if (!parse_flow_id(request.flow_id)) return std::unexpected(params("model flow is invalid"));
  const std::string& token = request.catalog_token;
  if (token.empty() || token.size() > kMaxCatalogTokenBytes) return std::unexpected(params("catalog token is invalid"));
  // The flow pointer is used only inside the step, which is why the model config is checked
  // against the catalog here and not after the step returns.
  return flows.step([&](FlowMap& map) -> std::expected<void, CommandError> {
    const ModelFlow* flow = match(map, request.flow_id, request.agents, token);
    if (flow == nullptr) return std::unexpected(flow_expired());
    return model_config::validate(request.model_config, request.agents, flow->catalog);
  });
}

json::Value config_params(const AgentConfigRequest& request, const Modes* modes) {
  json::Object params;
  params.push_back({"agents", text_list(request.agents)});
  // A null pointer leaves the "modes" member out altogether, as render needs; preview passes its
  // checked modes.
  if (modes != nullptr) params.push_back({"modes", modes_value(*modes)});
  params.push_back({"catalog_token", json::Value(request.catalog_token)});
  params.push_back({"model_config", model_config::to_value(request.model_config)});
  return json::Value(std::move(params));
}

}  // namespace

Task agent_detect(Services services) {
  auto answer = co_await call(services, "agent.detect", json::Value(json::Object{}));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto detect = read_result<AgentDetect>(*answer);
  if (!detect) co_return std::unexpected(invalid_result());
  // Noted only once the answer has been read as a record, so a failed detection leaves no success
  // record.
  note_agent("detect", detect->agents.size());
  co_return reply(*detect);
}

Task agent_models(Services services, AgentModelsRequest request) {
  const auto& agents = request.agents;
  if (auto ok = validate_agents(agents); !ok) co_return std::unexpected(std::move(ok.error()));
  // Opened before the key is read, so a refusal here ends the command without a call to the
  // manager.
  auto pending = create_flow(services.flows, agents);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  json::Object params;
  params.push_back({"owner", json::Value("desktop")});
  params.push_back({"agents", text_list(agents)});
  auto key = co_await read_key(services);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto answer = co_await call_with_key(services, "agent.models", std::move(*key), json::Value(std::move(params)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto result = read_result<ManagerModelsResult>(*answer);
  if (!result) co_return std::unexpected(invalid_result());
  if (auto ok = validate_models_result(*result, agents); !ok) co_return std::unexpected(std::move(ok.error()));
  // The flow receives its catalog only after the answer has passed the checks, because later
  // commands validate model configs against that catalog.
  if (auto done = complete_discovery(*pending, result->models, result->catalog_token); !done) {
    co_return std::unexpected(std::move(done.error()));
  }
  // The result is moved from last, since completing the flow still reads its models and token.
  co_return reply(AgentModelsResult{pending->flow_id, std::move(*result)});
}

Task agent_render(Services services, AgentConfigRequest request) {
  // An empty modes map counts as none; only a map with entries is refused.
  if (request.modes && !request.modes->empty()) {
    co_return std::unexpected(params("modes are supported only by Agent preview and write"));
  }
  if (auto ok = validate_config_request(*services.flows, request); !ok) co_return std::unexpected(std::move(ok.error()));
  auto answer = co_await call(services, "agent.render", config_params(request, nullptr));
  co_return relay<AgentRenderResult>(answer);
}

Task agent_preview(Services services, AgentConfigRequest request) {
  // Also checks the agents, and comes before the flow look-up: a request with missing modes and an
  // expired flow is answered for the modes.
  auto modes = validate_agent_modes(request.agents, modes_of(request));
  if (!modes) co_return std::unexpected(std::move(modes.error()));
  if (auto ok = validate_config_request(*services.flows, request); !ok) co_return std::unexpected(std::move(ok.error()));
  // The key the write will set: the preview then tells the files the write leaves as they are.
  auto key = co_await read_key(services);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto answer = co_await call_with_key(services, "agent.preview", std::move(*key), config_params(request, &*modes));
  auto preview = relay<AgentPreview>(answer);
  if (!preview) co_return preview;
  // Binding follows a readable preview, so a failed one returns above and binds nothing. The id,
  // agents and token are passed again because the flow may have changed or gone during the two
  // waits since it was checked.
  if (auto bound =
          bind_modes(*services.flows, request.flow_id, request.agents, request.catalog_token, std::move(*modes));
      !bound) {
    co_return std::unexpected(std::move(bound.error()));
  }
  note_agent("preview", request.agents.size());
  co_return preview;
}

Task agent_write(Services services, AgentWriteRequest request) {
  const auto& agents = request.agents;
  if (auto ok = validate_agents(agents); !ok) co_return std::unexpected(std::move(ok.error()));
  if (!valid_revision_token(request.revision_token)) co_return std::unexpected(params("revision token is invalid"));
  // Built once and used twice: the value searched for the stored key is the same one that is later
  // sent to the manager.
  json::Value config = model_config::to_value(request.model_config);

  // First step: the checks against the flow, and its snapshot.
  auto snapshot = services.flows->step([&](FlowMap& map) -> std::expected<ModelFlow, CommandError> {
    const ModelFlow* flow = match(map, request.flow_id, agents, request.catalog_token);
    if (flow == nullptr) return std::unexpected(flow_expired());
    // Modes are absent until a preview has bound them, and the approvals can only be compared with
    // bound modes.
    if (!flow->modes) return std::unexpected(params("a successful Agent preview is required before write"));
    if (auto ok = validate_rebuild_approval(agents, *flow->modes, request.approve_rebuild); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = model_config::validate(request.model_config, agents, flow->catalog); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // Returned as a copy, because the step ends here and the flow in the map may change while the
    // key is read.
    return *flow;
  });
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));

  auto key = co_await read_key(services);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // Tested before the flow is reserved, so this refusal leaves no reservation to end.
  if (contains_exact_string(config, key->view())) {
    co_return std::unexpected(params("model config contains a credential value"));
  }
  // Second step: the flow must be the one checked; it is then reserved until the write ends.
  auto reservation = reserve_write(services.flows, request.flow_id, *snapshot);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));

  json::Object params;
  params.push_back({"agents", text_list(agents)});
  params.push_back({"catalog_token", json::Value(request.catalog_token)});
  params.push_back({"model_config", std::move(config)});
  params.push_back({"revision_token", json::Value(request.revision_token)});
  params.push_back({"approve_managed_overwrite", json::Value(request.approve_managed_overwrite)});
  params.push_back({"approve_codex_auth_change", json::Value(request.approve_codex_auth_change)});
  // The modes sent are those bound to the flow, as the write request is not consulted for them.
  // The dereference rests on the first step having refused a flow without modes.
  params.push_back({"modes", modes_value(*reservation->expected().modes)});
  params.push_back({"approve_rebuild", text_list(request.approve_rebuild)});
  params.push_back({"end_processes", text_list(request.end_processes)});
  auto answer = co_await call_with_key(services, "agent.write", std::move(*key), json::Value(std::move(params)));
  Result outcome = relay<AgentWriteResult>(answer);
  // The flag is true only for a failure with PREVIEW_STALE; success and other errors pass false.
  // The outcome is tested first because a successful one has no error to read.
  reservation->finish(!outcome && outcome.error().code() == "PREVIEW_STALE");
  if (outcome) note_agent("write", agents.size());
  co_return outcome;
}

Task agent_cleanup_preview(Services services, AgentCleanupPreviewRequest request) {
  // Cleanup takes a single agent and uses neither a flow nor the stored key.
  if (!known_agent(request.agent)) co_return std::unexpected(params("Agent selection is invalid"));
  auto answer = co_await call(services, "agent.cleanup.preview", to_params(request));
  co_return relay<AgentCleanupPreview>(answer);
}

namespace {

// Kept apart from the gate so that its early returns all come back to one place, where the
// operation is ended before the outcome is noted.
boost::asio::awaitable<Result> cleanup_write_body(Services& services, const AgentCleanupWriteRequest& request) {
  if (!known_agent(request.agent)) co_return std::unexpected(params("Agent selection is invalid"));
  if (!valid_revision_token(request.revision_token)) co_return std::unexpected(params("revision token is invalid"));
  auto answer = co_await call(services, "agent.cleanup.write", to_params(request));
  co_return relay<AgentWriteResult>(answer);
}

}  // namespace

Task agent_cleanup_write(Services services, AgentCleanupWriteRequest request) {
  // Comes before the request's checks, so even an invalid request is answered
  // OPERATION_IN_PROGRESS while another operation runs. A failed begin returns before the gate
  // exists and thus does not end the operation someone else holds.
  if (!services.lifecycle->try_begin_operation()) {
    co_return std::unexpected(CommandError("OPERATION_IN_PROGRESS", "another Router lifecycle operation is in progress"));
  }
  // The gate is held until the body ends, also when its task is dropped part-way.
  struct Gate {
    // Both pointers lead to what this coroutine's own services parameter holds; locals are
    // destroyed before parameters, so they are still valid in the destructor.
    shell::LifecycleState* lifecycle;
    std::function<void()>* quit;
    bool open = true;
    // Ends the operation and carries out a quit deferred meanwhile.
    void finish() {
      // The first call turns open to false, so the destructor's call after an explicit finish
      // returns at once and the operation is ended just once.
      if (!std::exchange(open, false)) return;
      // The operation is ended whatever the state of quit; the callback may be empty and is tested
      // before it is called.
      if (lifecycle->finish_operation() == shell::QuitState::Approved && *quit) (*quit)();
    }
    ~Gate() { finish(); }
  } gate{services.lifecycle.get(), &services.quit};
  Result outcome = co_await cleanup_write_body(services, request);
  // Ended explicitly rather than left to the destructor, so a deferred quit is carried out before
  // the record below is written.
  gate.finish();
  if (outcome) note_agent("cleanup", 1);
  co_return outcome;
}

Task agent_model_flow_destroy(Services services, std::string flow_id) {
  // Only the form of the id is checked; a well-formed one is answered with null, and nothing here
  // reports whether such a flow existed.
  if (!parse_flow_id(flow_id)) co_return std::unexpected(params("model flow is invalid"));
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
    // Import and export carry no catalog token, so nullopt is passed in its place and the flow is
    // found by id and agents.
    const ModelFlow* flow = match(map, flow_id, agents, std::nullopt);
    if (flow == nullptr) return std::unexpected(flow_expired());
    // The catalog is lent for the duration of the step, so the work must return a finished result
    // and keep no reference to it.
    return work(flow->catalog);
  });
}

}  // namespace

Task agent_model_config_import(Services services, std::string content, std::vector<std::string> agents,
                               std::string flow_id) {
  // Capturing by reference holds because the work runs within this call, while the coroutine's
  // parameters are still alive.
  co_return with_flow_catalog(*services.flows, agents, flow_id, [&](const std::vector<std::string>& catalog) {
    auto config = model_config::import_json(content, agents, catalog);
    // Each return is wrapped in Result because a lambda without a declared return type must return
    // the same type everywhere.
    if (!config) return Result(std::unexpected(std::move(config.error())));
    // The config is written as compact text and parsed again, so the page receives a JSON value;
    // text that does not parse is reported at the root path "/".
    auto value = json::parse(model_config::compact(*config));
    if (!value) return Result(std::unexpected(CommandError::model_config_invalid("/", "encoding")));
    return Result(std::move(*value));
  });
}

Task agent_model_config_export(Services services, model_config::ModelConfig config, std::vector<std::string> agents,
                               std::string flow_id) {
  co_return with_flow_catalog(*services.flows, agents, flow_id, [&](const std::vector<std::string>& catalog) {
    auto text = model_config::export_json(config, agents, catalog);
    if (!text) return Result(std::unexpected(std::move(text.error())));
    // Unlike import, export hands the page the text itself as one JSON string, not as a parsed
    // object.
    return Result(json::Value(std::move(*text)));
  });
}

}  // namespace quorlane::desktop::agent
