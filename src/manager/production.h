#pragma once
// The production assembly: one `ProductionRuntime` per desktop process, shared by every
// session, and the factory whose builder wires a fresh `Manager` from it for each session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contract/process.h"
#include "contract/withheld.h"
#include "manager/agent/modelconfig/types.h"
#include "manager/paths.h"
#include "manager/session.h"
#include "manager/types.h"

namespace quorlane::manager {

namespace embedded {
class EmbeddedBackend;
struct EmbeddedConfig;
}

struct ProductionRuntime {
  std::optional<agent::modelconfig::Config> preset;
  std::string listen;              // "host:port"; blank means "127.0.0.1:19099"
  std::string desktop_session_id;  // a version-4 UUID, hyphenated, one per process
  contract::process::Identity desktop_identity;
  contract::process::Identity occupant_identity;  // pid 0: none given
  Paths paths;
  CurrentLineage lineage;
  std::shared_ptr<embedded::EmbeddedBackend> backend;
  bool exclude_slash_model_ids = true;
  // Tests: the home whose agents are configured; none means the user's own.
  std::optional<std::filesystem::path> agent_home;
  // The managers' clock (health times, usage windows); empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The keys of the user's own the agent writes took out, shared by every session's agent service
  // (which publishes them) and the router (which never forwards them); none: not published.
  std::shared_ptr<contract::withheld::Registry> withheld;
};

// The router backend's configuration for the runtime's lineage, listen address ("host:port",
// already normalised) and paths, with this build's version.
embedded::EmbeddedConfig embedded_config(const ProductionRuntime& runtime);

// Every session's manager is built from `runtime`; `adjust` (tests) may change the parts last.
session::InProcessFactory production_factory(std::shared_ptr<const ProductionRuntime> runtime,
                                             std::function<void(ManagerParts&)> adjust = nullptr);

// Builds one session's parts; never fails.
ManagerParts production_parts(const ProductionRuntime& runtime);

// The embedded preset: nothing for an empty text; otherwise strict standard base64 of at most
// 2 MiB holding a model configuration. Fails with a short reason.
std::expected<std::optional<agent::modelconfig::Config>, std::string> load_embedded_preset(
    std::string_view text);

}  // namespace quorlane::manager
