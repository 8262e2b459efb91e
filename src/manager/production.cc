/*
 * Builds the parts of one manager from the runtime that the sessions share. The factory's builder
 * calls `production_parts` for each spawn, so a session gets its own occupant service, failure
 * latch and coordinator, while the backend and the withheld-key registry are shared. A part that
 * can't be built is replaced or left out instead of failing the session. The router's
 * configuration and the embedded preset are prepared here too, apart from the sessions.
 */
#include "manager/production.h"

#include <unistd.h>

#include "common/base64.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/service.h"
#include "manager/coordinator.h"
#include "manager/embedded.h"
#include "manager/metadata.h"
#include "manager/occupant_service.h"
#include "manager/trustedrouter.h"

namespace quorlane::manager {
namespace {

namespace process = contract::process;

constexpr std::string_view kDefaultListen = "127.0.0.1:19099";
// The base64 length of `kMaxPresetBytes`: 2,097,152 bytes make 699,051 groups of three, the last
// one partial, at four characters each, which is 2,796,204.
constexpr std::size_t kMaxPresetText = 2'796'204;
constexpr std::size_t kMaxPresetBytes = 2'097'152;

std::optional<trustedrouter::Listener> listener_of(std::string_view listen) {
  std::string_view trimmed = listen;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
  // The trimmed copy only decides whether the text is blank; a text with content is passed on as
  // it was given, blanks included.
  auto normalized = trustedrouter::normalize_listener(trimmed.empty() ? kDefaultListen : listen);
  if (!normalized) return std::nullopt;
  return *normalized;
}

// The desktop session that owns the managers is still the one the runtime was made for.
bool session_verified(std::string_view session_id, const process::Identity& id) {
  // An identity with one of these fields missing can't be matched to a process, so it is refused
  // before the lookup.
  if (id.pid < 1 || session_id.empty() || id.started_at.empty() || id.executable.empty()) {
    return false;
  }
  // An error from the check counts as not verified, just like a status other than `Same`.
  auto status = process::validate(id, id.executable);
  return status && *status == process::Status::Same;
}

}  // namespace

ManagerParts production_parts(const ProductionRuntime& runtime) {
  ManagerParts parts;
  auto listener = listener_of(runtime.listen);

  // With no occupant identity given, this process stands for itself. If it can't be inspected
  // either, the identity stays empty.
  process::Identity own = runtime.occupant_identity;
  if (own.pid == 0) {
    auto inspected = process::inspect(::getpid());
    own = inspected ? *inspected : process::Identity{};
  }

  occupant::OccupantConfig occupant_config;
  // An address that doesn't normalise leaves the occupant service on the default one; the same
  // failure keeps the coordinator from being made further down.
  occupant_config.listen = listener ? listener->listen : std::string(kDefaultListen);
  occupant_config.manager_identity = own;
  occupant_config.state_files = runtime.paths.state_files();
  occupant_config.desktop_pid = runtime.desktop_identity.pid;
  occupant::Dependencies deps;
  // Held weakly, so that this callback alone doesn't keep the backend alive. A null or released
  // backend is reported as "unknown_occupant".
  std::weak_ptr<embedded::EmbeddedBackend> weak = runtime.backend;
  deps.discover_state = [weak](const occupant::CallContext&) -> occupant::Result<std::string> {
    auto backend = weak.lock();
    if (!backend) return std::string("unknown_occupant");
    return std::string(state_name(backend->discover_status().state));
  };
  parts.occupant = std::make_shared<occupant::OccupantService>(std::move(occupant_config), std::move(deps));

  agent::AgentServiceOptions agent_options;
  agent_options.preset = runtime.preset;
  agent_options.state_dir = runtime.paths.desktop_dir / "agent-transactions";
  agent_options.simplify = runtime.exclude_slash_model_ids;
  agent_options.own_dirs = {runtime.paths.desktop_dir, runtime.paths.cli_state_dir};
  if (listener) agent_options.router_base_url = listener->base_url;
  if (runtime.agent_home) agent_options.detector = agent::Detector::isolated(*runtime.agent_home);
  agent_options.withheld = runtime.withheld;
  auto service = agent::AgentService::create(std::move(agent_options));
  if (service) {
    // When creation fails, its error is used to try for an isolated service. If that gives nothing
    // as well, `parts.agents` is not set, and the session is still built.
    parts.agents = std::make_shared<agent::AgentService>(std::move(*service));
  } else if (auto isolated = agent::isolated_service(service.error())) {
    parts.agents = std::make_shared<agent::AgentService>(std::move(*isolated));
  }

  parts.info = metadata::info();
  parts.backend = runtime.backend;
  parts.fallback_log = runtime.paths.desktop_log;
  // One latch for each call, so a failure latched in one session doesn't hold back the starts of
  // another.
  parts.latch = std::make_shared<latch::FailureLatch>();
  parts.clock = runtime.clock;

  legacy::LegacyRuntime legacy;
  legacy.lineage = runtime.lineage;
  legacy.state_path = runtime.paths.desktop_state_file;
  legacy.record_path = runtime.paths.desktop_dir / "legacy-migration.json";
  parts.legacy = std::move(legacy);

  // The coordinator needs all three: a valid listener, a backend and a desktop session that
  // verifies now. Otherwise `parts.trusted` is not set.
  if (listener && runtime.backend && session_verified(runtime.desktop_session_id, runtime.desktop_identity)) {
    coordinator::CoordinatorConfig c;
    c.listener = *listener;
    c.deployment_id = runtime.lineage.deployment_id.empty() ? "halverine-production"
                                                            : runtime.lineage.deployment_id;
    c.protocol_version = runtime.lineage.management_protocol_version.empty()
                             ? "4"
                             : runtime.lineage.management_protocol_version;
    c.exclude_slash_model_ids = runtime.exclude_slash_model_ids;
    c.clock = runtime.clock;
    std::shared_ptr<embedded::EmbeddedBackend> backend = runtime.backend;
    c.discover = [backend] { return backend->trusted_discovery(); };
    c.lifecycle = std::make_shared<embedded::EmbeddedLifecycle>(backend);
    // The identity is copied and checked again on each call, so a session that was valid at
    // assembly can still be refused later.
    c.session_check = [id = runtime.desktop_session_id, identity = runtime.desktop_identity] {
      return session_verified(id, identity);
    };
    std::weak_ptr<latch::FailureLatch> latch = parts.latch;
    // Start permission is refused once the latch is gone, so the answer doesn't depend on which
    // part is destroyed first.
    c.start_permission = [latch] {
      auto l = latch.lock();
      return l && l->absent_start_ok();
    };
    parts.trusted = std::make_shared<coordinator::Coordinator>(std::move(c));
  }
  return parts;
}

embedded::EmbeddedConfig embedded_config(const ProductionRuntime& runtime) {
  embedded::EmbeddedConfig c;
  c.lineage = runtime.lineage;
  c.listen_addr = runtime.listen;
  c.router_url = "http://" + c.listen_addr;
  c.api_url = c.router_url + "/v1";
  c.state_path = runtime.paths.desktop_state_file;
  c.cli_state_path = runtime.paths.cli_state_file;
  c.log_path = runtime.paths.desktop_log;
  c.version = metadata::info().version;
  return c;
}

session::InProcessFactory production_factory(std::shared_ptr<const ProductionRuntime> runtime,
                                             std::function<void(ManagerParts&)> adjust) {
  // The builder shares ownership of the runtime, so the runtime lives as long as the builder.
  // `adjust` sees the finished parts just before the manager takes them.
  return session::InProcessFactory([runtime = std::move(runtime), adjust = std::move(adjust)] {
    ManagerParts parts = production_parts(*runtime);
    if (adjust) adjust(parts);
    return Manager(std::move(parts));
  });
}

std::expected<std::optional<agent::modelconfig::Config>, std::string> load_embedded_preset(
    std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The text length is checked first, so an oversized text is never decoded.
  if (text.size() > kMaxPresetText) return std::unexpected("preset text is too long");
  if (text.find_first_of(" \t\n\r") != std::string_view::npos) {
    return std::unexpected("preset text holds white space");
  }
  auto decoded = base64::decode(text);
  if (!decoded) return std::unexpected("preset text is not base64");
  // Still needed after the length check: 2,796,204 characters without padding decode to 2,097,153
  // bytes, one too many.
  if (decoded->size() > kMaxPresetBytes) return std::unexpected("preset is too large");
  auto config = agent::modelconfig::decode_structural(*decoded);
  if (!config) return std::unexpected("preset is not a model configuration");
  return std::move(*config);
}

}  // namespace quorlane::manager
