#pragma once
// The manager of one session: answers each protocol request under its method's deadline. Built
// anew for every session; the router backend it drives is shared by all of them.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "contract/protocol.h"
#include "contract/protocol_records.h"
#include "manager/latch.h"
#include "manager/legacy_stop.h"

namespace boost::asio {
class io_context;
}

namespace quorlane::agent {
class AgentService;
class TrustedCatalog;
}

namespace quorlane::manager {

namespace embedded {
class EmbeddedBackend;
}
namespace occupant {
class OccupantService;
}

using contract::protocol::Method;
using contract::protocol::ProtocolError;
using contract::protocol::Request;
using contract::protocol::Response;

// Each method's deadline, by method number; tests shorten them.
using Deadlines = std::array<std::chrono::milliseconds, contract::protocol::kMethodCount>;
Deadlines default_deadlines();

// What a session's manager is built from; everything but the build information may be absent,
// and the methods that need an absent part fail with "method is unavailable".
struct ManagerParts {
  contract::protocol::ManagerInfoResult info;
  std::shared_ptr<embedded::EmbeddedBackend> backend;
  std::shared_ptr<occupant::OccupantService> occupant;
  std::optional<legacy::LegacyRuntime> legacy;
  std::optional<std::filesystem::path> fallback_log;  // "router.logs" without a session log
  std::function<std::chrono::system_clock::time_point()> clock;  // default: the system clock
  std::shared_ptr<latch::FailureLatch> latch;                     // default: a new one
  std::shared_ptr<const agent::TrustedCatalog> trusted;
  std::shared_ptr<agent::AgentService> agents;
  Deadlines deadlines = default_deadlines();
};

class Manager {
 public:
  explicit Manager(ManagerParts parts);
  ~Manager();
  Manager(Manager&&) noexcept;
  Manager& operator=(Manager&&) = delete;

  // Runs the method on `io` under its deadline, counted from now.
  Response handle(const Request& request, boost::asio::io_context& io);

  latch::FailureLatch& failure_latch() { return *parts_.latch; }
  const ManagerParts& parts() const { return parts_; }
  // When the method being served must have answered.
  std::chrono::steady_clock::time_point deadline() const { return deadline_at_; }

  struct Impl;

 private:
  ManagerParts parts_;
  std::chrono::steady_clock::time_point deadline_at_{};
  std::unique_ptr<std::mutex> legacy_gate_ = std::make_unique<std::mutex>();  // "legacy gate"
};

}  // namespace quorlane::manager
