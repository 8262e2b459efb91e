#pragma once
// The embedded manager's bring-up: turns a data directory into a working `ManagerClient` over
// the in-process transport, with the production runtime every session is built from (paths,
// listen configuration, installation lineage, embedded preset, the desktop's own process
// identity, the router backend and its thread). Also the two constructors of device-identity
// objects that the runtime and the set-up use.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "contract/error.h"
#include "desktop/client/manager.h"
#include "desktop/shell/endpoints.h"
#include "desktop/state/installation.h"
#include "identity/client.h"
#include "identity/store.h"
#include "manager/production.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quorlane::desktop::runtime {

using contract::CommandError;

std::expected<std::shared_ptr<const manager::ProductionRuntime>, CommandError> production_runtime(
    std::string instance_id, const installation::InstallationOwnership& installation, std::string_view data_dir,
    const shell::Endpoints& endpoints, fs::Os& os);

std::expected<identity::IdentityStore, CommandError> identity_store(std::string_view data_dir,
                                                                     const shell::Endpoints& endpoints,
                                                                     fs::Os& os);

std::expected<identity::NativeClient, CommandError> identity_client(std::string_view data_dir,
                                                                     const shell::Endpoints& endpoints,
                                                                     fs::Os& os);

}  // namespace quorlane::desktop::runtime

namespace quorlane::desktop {

// Never fails: any failure becomes a client that answers every call with it. The actor starts
// on `io` and performs the first session's handshake on its own.
// `backend`, when given, receives the router backend the sessions share, so that its owner can
// end the router on its own thread.
ManagerClient embedded_manager(std::string_view data_dir, const shell::Endpoints& endpoints,
                               boost::asio::io_context& io, fs::Os& os, ClientOptions options = {},
                               std::shared_ptr<manager::embedded::EmbeddedBackend>* backend = nullptr);

}  // namespace quorlane::desktop
