/*
 * Builds the chain from a data directory to a running manager client: the installation record and
 * a fresh instance id go into the production runtime, the runtime into a session factory, and the
 * factory into the client. Each step yields a value or a `CommandError`, and the first error ends
 * the chain; `embedded_manager` turns it into a failed client instead of passing it up. The
 * identity helpers build on one another, trust before store before network client, and the runtime
 * draws its TLS materials from a store made the same way.
 */
#include "desktop/shell/embedded_manager.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <limits>

#include "common/random.h"
#include "contract/process.h"
#include "desktop/state/build.h"
#include "desktop/state/listen_override.h"
#include "identity/trust.h"
#include "manager/embedded.h"
#include "manager/metadata.h"
#include "manager/paths.h"
#include "manager/trustedrouter.h"
#include "router/store_identity_source.h"

namespace quorlane::desktop::runtime {
namespace {

// One code covers the bring-up steps that have none of their own, so only the message tells which
// step failed.
CommandError init_failed(std::string message) {
  return CommandError("MANAGER_INIT_FAILED", std::move(message));
}

// Keeps the identity layer's own code and replaces only the text, so callers can still tell its
// causes apart.
CommandError identity_failed(identity::IdentityError error, std::string message) {
  return CommandError(std::string(error.code()), std::move(message));
}

}  // namespace

// Paths, process, listener and generation are checked before the runtime is allocated. The preset
// and the identity store can still fail after that, and then the partly filled runtime goes away
// with its shared pointer. The backend comes last because its configuration is derived from the
// runtime filled in above it.
std::expected<std::shared_ptr<const manager::ProductionRuntime>, CommandError> production_runtime(
    std::string instance_id, const installation::InstallationOwnership& installation, std::string_view data_dir,
    const shell::Endpoints& endpoints, fs::Os& os) {
  auto paths = manager::Paths::resolve_for_desktop_dir(data_dir);
  if (!paths) return std::unexpected(init_failed("desktop paths are unavailable"));

  // The process id is narrowed to 32 bits for the inspection, so its range is checked before the
  // cast.
  const pid_t pid = ::getpid();
  if (pid < 1 || pid > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(init_failed("desktop process identity is unavailable"));
  }
  auto self = contract::process::inspect(static_cast<std::int32_t>(pid));
  if (!self) return std::unexpected(init_failed("desktop process identity is unavailable"));

  // An error from loading the setting is passed on unchanged; an address that does not normalize
  // becomes an initialization failure. The normalized form goes to both the runtime and the
  // supervisor, so the two agree on it.
  auto listen = listen_override::load_configured(std::filesystem::path(data_dir), os);
  if (!listen) return std::unexpected(std::move(listen.error()));
  auto listener = manager::trustedrouter::normalize_listener(listen->listen_addr);
  if (!listener) return std::unexpected(init_failed("router listen address is invalid"));

  // The lineage holds the generation as a signed 32-bit number: 2147483647 passes, while
  // 2147483648 is refused here because the cast below could not represent it.
  if (installation.package_generation > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(init_failed("installation generation is invalid"));
  }

  auto runtime = std::make_shared<manager::ProductionRuntime>();
  runtime->paths = std::move(*paths);
  runtime->listen = listener->listen;
  // Copied here and moved into the lineage below; in the other order this would copy from a
  // moved-from string.
  runtime->desktop_session_id = instance_id;
  // Both identities are this process, since the router backend runs inside it.
  runtime->desktop_identity = *self;
  runtime->occupant_identity = *self;
  manager::CurrentLineage& lineage = runtime->lineage;
  lineage.desktop_session_id = std::move(instance_id);
  lineage.installation_id = installation.installation_id;
  lineage.deployment_id = std::string(build::kDeploymentId);
  lineage.management_protocol_version = std::string(build::kManagementProtocol);
  lineage.process_started_at = self->started_at;
  lineage.process_executable = self->executable;
  lineage.pid = self->pid;
  lineage.package_generation = static_cast<std::int32_t>(installation.package_generation);

  auto preset = manager::load_embedded_preset({});
  if (!preset) return std::unexpected(init_failed("embedded Agent model preset is invalid"));
  runtime->preset = std::move(*preset);

  router::SupervisorConfig supervisor;
  supervisor.defaults.listen = listener->listen;
  supervisor.defaults.upstream = endpoints.relay_origin;
  supervisor.defaults.tls_min = "tls1.2";
  supervisor.defaults.probe_timeout = std::chrono::seconds(10);
  auto store = identity_store(data_dir, endpoints, os);
  if (!store) return std::unexpected(std::move(store.error()));
  // The store moves into the identity source, so the runtime has a store object of its own, apart
  // from the one `identity_client` makes for the same directory.
  supervisor.tls = router::TlsMaterials::from_identity(
      std::make_shared<router::StoreIdentitySource>(std::move(*store)), endpoints.relay_root_pem);
  const auto info = manager::metadata::info();
  supervisor.build = router::BuildInfo::make(info.version, info.commit, info.build_date, info.deployment_id);
  supervisor.build.per_user_mtls = true;
  // The runtime and the supervisor hold the same registry, so what one side puts in it the other
  // sees.
  runtime->withheld = std::make_shared<contract::withheld::Registry>();
  supervisor.withheld = runtime->withheld;
  // The supervisor's own defaults are the desktop's: commands 15 s, requests 120 s, drain 5 s,
  // request heads 10 s, 8 queued commands, 32 concurrent requests, no access logger of its own.
  runtime->backend = manager::embedded::EmbeddedBackend::create(manager::embedded_config(*runtime),
                                                                std::move(supervisor));
  return runtime;
}

// The trust is built first because the store takes it over; a client root that cannot be used
// therefore fails before the store is set up.
std::expected<identity::IdentityStore, CommandError> identity_store(std::string_view data_dir,
                                                                     const shell::Endpoints& endpoints,
                                                                     fs::Os& os) {
  auto trust = identity::IdentityTrust::create(endpoints.client_root_pem);
  if (!trust) return std::unexpected(identity_failed(trust.error(), "public certificate trust is unavailable"));
  auto store = identity::IdentityStore::for_runtime(std::filesystem::path(data_dir), std::move(*trust), os);
  if (!store) return std::unexpected(identity_failed(store.error(), "private certificate storage is unavailable"));
  return std::move(*store);
}

// Two roots with different jobs: the client root, inside the store's trust, is for device
// certificates, and the relay root is for the servers the client talks to. A store error already
// has its code and text and passes through unchanged.
std::expected<identity::NativeClient, CommandError> identity_client(std::string_view data_dir,
                                                                     const shell::Endpoints& endpoints,
                                                                     fs::Os& os) {
  auto store = identity_store(data_dir, endpoints, os);
  if (!store) return std::unexpected(std::move(store.error()));
  auto client = identity::NativeClient::create(std::move(*store), endpoints.relay_root_pem);
  if (!client) return std::unexpected(identity_failed(client.error(), "certificate service is unavailable"));
  return std::move(*client);
}

}  // namespace quorlane::desktop::runtime

namespace quorlane::desktop {

ManagerClient embedded_manager(std::string_view data_dir, const shell::Endpoints& endpoints,
                               boost::asio::io_context& io, fs::Os& os, ClientOptions options,
                               std::shared_ptr<manager::embedded::EmbeddedBackend>* backend) {
  auto installation = installation::load_or_create(std::filesystem::path(data_dir), os);
  if (!installation) return ManagerClient::failed(std::move(installation.error()), options.ring);
  // Made anew on each call, so two starts on one installation count as different desktop sessions.
  auto instance_id = random::uuid_v4();
  if (!instance_id) {
    return ManagerClient::failed(CommandError("MANAGER_INIT_FAILED", "runtime instance identifier is unavailable"),
                                 options.ring);
  }
  auto runtime = runtime::production_runtime(std::move(*instance_id), *installation, data_dir, endpoints, os);
  if (!runtime) return ManagerClient::failed(std::move(runtime.error()), options.ring);
  // Has to come before the runtime is moved into the factory. After an earlier failure `*backend`
  // is left untouched, so the caller should set it to null beforehand.
  if (backend != nullptr) *backend = (*runtime)->backend;
  auto factory = std::make_shared<manager::session::InProcessFactory>(
      manager::production_factory(std::move(*runtime)));
  return ManagerClient::start(std::move(factory), io, std::move(options));
}

}  // namespace quorlane::desktop
