#pragma once
// The one entry through which the manager reaches agent configuration work. A service owns the
// agent transaction directory; every operation takes the service mutex, then the operation file
// lock, then the signing key from disk, and trusts nothing across calls.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/agent/detect.h"
#include "manager/agent/journal.h"
#include "manager/agent/lock.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/modelconfig/types.h"
#include "manager/agent/trust.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

struct AgentServiceOptions {
  std::optional<modelconfig::Config> preset;
  std::filesystem::path state_dir;
  Detector detector = Detector::system_default();
  bool simplify = false;  // the catalog token's `simplify` (the manager's exclude_slash_model_ids)
};

// What the service keeps between calls; every member is guarded by the service mutex.
struct ServiceInner {
  std::optional<modelconfig::Config> preset;
  std::filesystem::path state_dir;
  std::string key_generation;
  Detector detector;
  std::optional<modelconfig::TokenSigner> signer;
  bool writes_disabled = false;
  bool simplify = false;
  // Set on the isolated fallback: the error that kept the production service from being built.
  // Operations that change agent files return it first; reads work as usual.
  std::optional<OperationError> fallback_error;

  std::expected<std::vector<State>, OperationError> detect_locked();
  std::expected<void, OperationError> ensure_signer();
  std::expected<void, OperationError> ensure_existing_signer();
  std::expected<void, OperationError> set_signer(const SigningKeyFile& key);
  void disable_writes() { writes_disabled = true; }
  // Before a write or clean-up plans anything: a journal still present (a rollback that failed
  // earlier in this session) is settled with the recovery; when that fails, writes are disabled.
  std::expected<void, OperationError> settle_journal();
  // The guard of every operation that changes agent files: the fallback's error, then
  // writes_disabled.
  std::expected<void, OperationError> writes_allowed() const;
};

class AgentService {
 public:
  // Builds the service: canonical preset, operation lock, removal of temporaries a crash left,
  // and recovery of a journal a crash left (a failed recovery disables writes, it does not fail
  // the construction).
  static std::expected<AgentService, OperationError> create(AgentServiceOptions options);

  AgentService(AgentService&& other) noexcept : inner_(std::move(other.inner_)) {}

  std::expected<std::vector<State>, OperationError> detect(Deadline deadline = std::nullopt);

  // The state of the service for tests and diagnostics.
  bool writes_disabled();
  const std::filesystem::path& state_dir() const { return inner_.state_dir; }

  // Runs `body` with the mutex held, the operation lock taken and the writes guard passed: the
  // frame of the operations that change agent files.
  template <class Body>
  auto with_write_lock(Deadline deadline, Body&& body)
      -> decltype(body(std::declval<ServiceInner&>()));

 private:
  friend std::expected<AgentService, OperationError> isolated_service(
      std::optional<OperationError> production_error);
  explicit AgentService(ServiceInner inner) : inner_(std::move(inner)) {}

  std::mutex mutex_;
  ServiceInner inner_;
};

// The service over a fresh private directory under the system's temporary directory (an
// exclusive mkdir, mode 0700), for a session whose production service could not be built. It
// keeps `production_error`: writes and clean-ups return it, so nothing is ever written into the
// temporary home while the user's real agents stay untouched. When the fallback cannot be built
// either, its own error is returned.
std::expected<AgentService, OperationError> isolated_service(
    std::optional<OperationError> production_error);

// ROLLBACK_FAILED "Agent writes are disabled because transaction recovery failed".
OperationError writes_disabled_error();

// The names of this system's temporaries in the directories the service looks after: the state
// directory's files and the agent files' names.
std::vector<std::string> state_file_names();

template <class Body>
auto AgentService::with_write_lock(Deadline deadline, Body&& body)
    -> decltype(body(std::declval<ServiceInner&>())) {
  std::lock_guard guard(mutex_);
  auto lock = acquire_transaction_lock(inner_.state_dir, deadline);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto allowed = inner_.writes_allowed(); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return body(inner_);
}

}  // namespace quorlane::agent
