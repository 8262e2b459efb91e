#pragma once
// The one entry through which the manager reaches agent configuration work. A service owns the
// agent transaction directory; every operation takes the service mutex, then the operation file
// lock, then the signing key from disk, and trusts nothing across calls.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/process_system.h"
#include "contract/withheld.h"
#include "manager/agent/codex_service.h"
#include "manager/agent/detect.h"
#include "manager/agent/journal.h"
#include "manager/agent/lock.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/modelconfig/types.h"
#include "manager/agent/models.h"
#include "manager/agent/plan.h"
#include "manager/agent/plan_cleanup.h"
#include "manager/agent/preview.h"
#include "manager/agent/render.h"
#include "manager/agent/running.h"
#include "manager/agent/trust.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// What a write or clean-up asked to end under the lock: Codex's background services, and the
// processes the user chose, pinned. Their ends are awaited after the lock, and `owner`'s status
// names them.
struct Endings {
  Agent owner = Agent::codex;
  std::vector<CodexServiceSignal> services = {};
  std::vector<ProcessEnding> processes = {};
};

// --- Requests and results of the operations --------------------------------------------------

// The result of `discover_models`: the signed catalog and the two prefill proposals.
struct ModelDiscovery {
  std::string catalog_token;
  ModelsPreset preset;
  ModelsExisting existing;
  // A last-applied state set aside because its key was gone (reported once); usually empty.
  std::vector<std::string> warnings;
};

// The result of `render`: the canonical configuration and one fragment per target file.
struct RenderResult {
  std::string model_config;
  std::vector<Fragment> fragments;
};

struct PreviewRequest {
  std::vector<Agent> agents;  // as requested
  std::string catalog_token;
  std::string model_config;  // JSON text
  std::map<Agent, ConfigMode> modes;  // may be empty: every agent merges
  // The key the write will set, so that the preview can tell a file the write leaves byte for
  // byte as it is; never shown. Empty: the placeholder, and every file holding a key is shown
  // changed (a write with a real key then finds its plan differs and is stale).
  secret::SecretString api_key = {};
};

// What "agent.write" brings back: the preview the user approved and the key to write.
struct WriteRequest {
  std::vector<Agent> agents;
  std::vector<Agent> approve_rebuild;
  std::string revision_token;
  secret::SecretString api_key;
  std::string catalog_token;
  std::string model_config;
  std::map<Agent, ConfigMode> modes;
  bool approve_managed_overwrite = false;
  bool approve_codex_auth_change = false;
  // The ids of the preview's processes the user chose to end (`AgentProcess::id`).
  std::vector<std::string> end_processes = {};
};

// The router a verified catalog token names, and the models it offered.
struct CatalogBinding {
  std::string owner;  // "desktop" or "cli"
  std::string router_base_url;
  std::string deployment_id;
  std::string protocol_version;
  std::vector<std::string> models;
  friend bool operator==(const CatalogBinding&, const CatalogBinding&) = default;
};

// A model configuration that passed its catalog token.
struct ValidatedConfig {
  modelconfig::Config config;
  modelconfig::CatalogClaims claims;
  std::string canonical;
};

struct AgentServiceOptions {
  std::optional<modelconfig::Config> preset;
  std::filesystem::path state_dir;
  Detector detector = Detector::system_default();
  bool simplify = false;  // the catalog token's `simplify` (the manager's exclude_slash_model_ids)
  // The file calls of the transactions (execution and the settling of a journal), and every look
  // at the agents' files and at what they are on that detection, the write's plan and the
  // clean-up judge by; tests inject faults and older kernels here.
  fs::Os* os = &fs::Os::system();
  // Directories of this system's own files (its data and state), which no agent configuration
  // link may lead into; the state directory always counts.
  std::vector<std::filesystem::path> own_dirs = {};
  // The router the manager points the agents at ("http://127.0.0.1:19099"), against which
  // detection judges the layers above the user's files; empty when not known (a write judges them
  // against the router of its catalog).
  std::string router_base_url = {};
  // The processes a write that changed Codex's auth.json, or Codex's clean-up, looks at to stop
  // Codex's background service (`signal_codex_service`); tests inject their own.
  const contract::process::ProcessSystem* processes = &contract::process::process_system();
  // Where the keys of the user's own that the writes took out of the agents' files are published
  // for the router, which never forwards them (the state's "withheld"); none: not published.
  std::shared_ptr<contract::withheld::Registry> withheld = nullptr;
};

// What the service keeps between calls; every member is guarded by the service mutex.
struct ServiceInner {
  std::optional<modelconfig::Config> preset;
  std::filesystem::path state_dir;
  std::vector<std::filesystem::path> own_dirs;  // the state directory first
  std::string router_base_url;
  std::string key_generation;
  Detector detector;
  std::optional<modelconfig::TokenSigner> signer;
  bool writes_disabled = false;
  bool simplify = false;
  // Set on the isolated fallback: the error that kept the production service from being built.
  // Operations that change agent files return it first; reads work as usual.
  std::optional<OperationError> fallback_error;
  // Set on the isolated fallback: its temporary home, removed with the service.
  std::shared_ptr<const void> temporary_home;
  fs::Os* os = &fs::Os::system();
  const contract::process::ProcessSystem* processes = &contract::process::process_system();
  std::shared_ptr<contract::withheld::Registry> withheld;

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

  // A warning owed to the caller (a last-applied state set aside when its key was gone); the next
  // result that carries warnings takes it.
  std::optional<std::string> pending_warning;
  std::vector<std::string> take_warnings();

  // The checks shared by the operations; called with the mutex and the lock held.
  std::expected<modelconfig::CatalogClaims, OperationError> verify_catalog_token(
      std::string_view token) const;
  std::expected<ValidatedConfig, OperationError> validate_v2(std::span<const Agent> agents,
                                                             std::string_view catalog_token,
                                                             std::string_view model_config) const;
  std::expected<WritePlan, OperationError> build_current_plan(std::span<const AgentPlan> plans,
                                                              RenderInput input,
                                                              modelconfig::CatalogClaims claims,
                                                              std::string canonical);
  std::expected<void, OperationError> revalidate_rebuild_agents(std::span<const AgentPlan> plans);
  // validate_v2, the API address and build_current_plan: the plan a preview, its validation and the
  // write build from a request. `api_key` is the placeholder except in the write.
  std::expected<WritePlan, OperationError> plan_request(std::span<const AgentPlan> plans,
                                                        std::span<const Agent> agents,
                                                        std::string_view catalog_token,
                                                        std::string_view model_config,
                                                        secret::SecretString api_key);
  // Publishes the withheld keys the state on disk records, with the signer's digest key; a state
  // that cannot be read leaves what was published before (refusing a key longer harms nothing).
  void publish_withheld();
  // Runs the transaction; a rollback that could not be proven disables writes for the session.
  std::expected<WriteResult, OperationError> execute(WritePlan& plan, std::string_view api_key,
                                                     Deadline deadline);
};

// INVALID_PARAMS "at least one Agent must be selected"; else the distinct agents in the order
// claude, opencode, codex.
std::expected<std::vector<Agent>, OperationError> normalize_selection(
    std::span<const Agent> agents);
// One plan per selected agent; `modes`, when given, must name exactly the selection.
std::expected<std::vector<AgentPlan>, OperationError> normalize_agent_plans(
    std::span<const Agent> agents, const std::map<Agent, ConfigMode>& modes);
// The approval must name each rebuilt agent exactly once and nothing else.
std::expected<void, OperationError> validate_rebuild_approval(std::span<const AgentPlan> plans,
                                                              std::span<const Agent> approval);
// Every chosen model is still in the router's fresh list: MODEL_NOT_AVAILABLE otherwise. Pure.
std::expected<void, OperationError> validate_refreshed_models(std::span<const Agent> agents,
                                                              std::string_view model_config,
                                                              std::span<const std::string> models);

class AgentService {
 public:
  // Builds the service: canonical preset, operation lock, removal of temporaries a crash left, and
  // recovery of a journal a crash left (a failed recovery disables writes, it does not fail the
  // construction).
  static std::expected<AgentService, OperationError> create(AgentServiceOptions options);

  AgentService(AgentService&& other) noexcept : inner_(std::move(other.inner_)) {}

  std::expected<std::vector<State>, OperationError> detect(Deadline deadline = std::nullopt);

  // "agent.models": signs the live catalog (`claims` filled from the router's answer) and proposes
  // the preset and the agents' current selection.
  std::expected<ModelDiscovery, OperationError> discover_models(std::vector<Agent> agents,
                                                                std::vector<std::string> models,
                                                                modelconfig::CatalogClaims claims,
                                                                Deadline deadline = std::nullopt);
  // "agent.render": the managed fragments of a configuration checked against its catalog token.
  std::expected<RenderResult, OperationError> render(std::vector<Agent> agents,
                                                     std::string catalog_token,
                                                     std::string model_config,
                                                     Deadline deadline = std::nullopt);
  // "agent.preview": the write planned from the disk as it is now, with its revision token.
  std::expected<Preview, OperationError> preview(PreviewRequest request,
                                                 Deadline deadline = std::nullopt);

  // The "agent.write" chain: validate_preview, catalog_binding, (the manager re-reads the router's
  // list), validate_refreshed_models, write.
  std::expected<void, OperationError> validate_preview(const WriteRequest& request,
                                                       Deadline deadline = std::nullopt);
  std::expected<CatalogBinding, OperationError> catalog_binding(std::vector<Agent> agents,
                                                                std::string catalog_token,
                                                                std::string model_config,
                                                                Deadline deadline = std::nullopt);
  // A write that committed a change of Codex's auth.json then stops Codex's background service
  // of that home, and Codex's clean-up that of each home its record names: the signal under the
  // lock, the end awaited after it, until the deadline at most.
  std::expected<WriteResult, OperationError> write(WriteRequest request,
                                                   Deadline deadline = std::nullopt);

  // "agent.cleanup.preview" and "agent.cleanup.write".
  std::expected<CleanupPreview, OperationError> cleanup_preview(Agent agent,
                                                                Deadline deadline = std::nullopt);
  // What the user approved of the clean-up's preview: the drift it found, and that each file it
  // asks about is on the drive or volume written (`CleanupPreview::untold`). Each must match it.
  struct CleanupApproval {
    bool managed_overwrite = false;
    bool untold_storage = false;
    // The ids of the preview's processes the user chose to end (`AgentProcess::id`).
    std::vector<std::string> end_processes = {};
  };
  std::expected<WriteResult, OperationError> cleanup_write(Agent agent, std::string revision_token,
                                                           CleanupApproval approved,
                                                           Deadline deadline = std::nullopt);

  // The state of the service for tests and diagnostics.
  bool writes_disabled();
  const std::filesystem::path& state_dir() const { return inner_.state_dir; }

  // Runs `body` with the mutex held, the operation lock taken and the writes guard passed: the
  // frame of the operations that change agent files. The fallback's error comes before the lock.
  template <class Body>
  auto with_write_lock(Deadline deadline, Body&& body)
      -> decltype(body(std::declval<ServiceInner&>()));

 private:
  friend std::expected<AgentService, OperationError> isolated_service(
      std::optional<OperationError> production_error);
  explicit AgentService(ServiceInner inner) : inner_(std::move(inner)) {}
  // The clean-up under the mutex and the lock; what it asks to end (Codex's services, the
  // processes chosen) goes to `endings`, whose ends are awaited after the lock.
  std::expected<WriteResult, OperationError> cleanup_locked(Agent agent,
                                                            std::string revision_token,
                                                            const CleanupApproval& approved,
                                                            Deadline deadline, Endings& endings);

  std::mutex mutex_;
  ServiceInner inner_;
};

// The service over a fresh private directory under the system's temporary directory (an exclusive
// mkdir, mode 0700), for a session whose production service could not be built. It keeps
// `production_error`: writes and clean-ups return it, so nothing is ever written into the temporary
// home while the user's real agents stay untouched. The home goes with the service. When the
// fallback cannot be built either, its own error is returned.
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
  if (inner_.fallback_error) return std::unexpected(*inner_.fallback_error);
  auto lock = acquire_transaction_lock(inner_.state_dir, deadline, *inner_.os);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto allowed = inner_.writes_allowed(); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return body(inner_);
}

}  // namespace quorlane::agent
