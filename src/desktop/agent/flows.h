#pragma once
// The model flows: what one model discovery bound, kept in memory so that the render, preview,
// write, import and export that follow it can be checked without asking the manager.
//
// The registry's lock guards a hash map from flow id (the lower-case hyphenated text of a
// version-4 UUID) to `ModelFlow`. It is held for one short step at a time (a look-up, an
// insertion, an update or a removal together with the checks made on that flow) and never
// across a manager call, a credential read or any other wait, so taking it never waits longer
// than one such step. It can be tried without waiting: a guard dropped while a step runs hands
// its removal to the shared runtime instead of blocking the thread that drops it.

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contract/error.h"

namespace quorlane::desktop::agent {

using contract::CommandError;

inline constexpr std::size_t kMaxCatalogTokenBytes = 524'288;
inline constexpr std::size_t kMaxModels = 1000;

// MODEL_FLOW_EXPIRED "enter the API key and discover models again".
CommandError flow_expired();

// Agent name to "merge" or "rebuild".
using Modes = std::map<std::string, std::string>;

struct ModelFlow {
  std::vector<std::string> agents;
  std::vector<std::string> catalog;  // empty while the discovery runs
  std::string catalog_token;         // empty while the discovery runs
  std::optional<Modes> modes;        // bound by the last successful preview
  bool write_in_flight = false;
  friend bool operator==(const ModelFlow&, const ModelFlow&) = default;
};

using FlowMap = std::unordered_map<std::string, ModelFlow>;

// The flow match rule: the flow exists, has no write in flight, holds the same agents in the
// same order and, when `catalog_token` is given, the same token byte for byte.
const ModelFlow* match(const FlowMap& flows, std::string_view flow_id, std::span<const std::string> agents,
                       std::optional<std::string_view> catalog_token);

class FlowRegistry : public std::enable_shared_from_this<FlowRegistry> {
 public:
  // `spawn` runs work later on the shared runtime (the removal a busy lock defers).
  using Spawn = std::function<void(std::function<void()>)>;
  explicit FlowRegistry(Spawn spawn) : spawn_(std::move(spawn)) {}

  // One step under the lock: `fn(map)` with the lock held.
  template <class F>
  auto step(F&& fn) -> decltype(fn(std::declval<FlowMap&>())) {
    std::lock_guard lock(mutex_);
    return fn(flows_);
  }
  // The same only when the lock is free at once; false (and `fn` not run) when it is busy.
  template <class F>
  bool try_step(F&& fn) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    fn(flows_);
    return true;
  }

  // Runs `fn` as a step now when the lock is free, else from a task on the runtime that waits
  // for it. Never blocks the calling thread.
  void step_soon(std::function<void(FlowMap&)> fn);

  // A copy of the flow under `flow_id`, for tests and diagnostics.
  std::optional<ModelFlow> find(std::string_view flow_id);
  std::size_t size();

 private:
  std::mutex mutex_;
  FlowMap flows_;
  Spawn spawn_;
};

// The discovery's guard: removes its flow when dropped before it is committed, whatever way
// the discovery ends (an error, or its task dropped part-way).
class PendingFlow {
 public:
  PendingFlow(std::string flow_id, std::shared_ptr<FlowRegistry> flows)
      : flow_id(std::move(flow_id)), flows(std::move(flows)) {}
  PendingFlow(const PendingFlow&) = delete;
  PendingFlow& operator=(const PendingFlow&) = delete;
  ~PendingFlow();

  std::string flow_id;
  std::shared_ptr<FlowRegistry> flows;
  bool committed = false;
};

// Flow creation: a discovering flow for `agents` under a fresh identifier, and its guard.
std::expected<PendingFlow, CommandError> create_flow(const std::shared_ptr<FlowRegistry>& flows,
                                                     std::vector<std::string> agents);

// Discovery completion: fills the catalog and token; MODEL_FLOW_EXPIRED when the flow is gone.
// Commits the guard on success.
std::expected<void, CommandError> complete_discovery(PendingFlow& pending, const std::vector<std::string>& models,
                                                     const std::string& catalog_token);

// Mode binding after a successful preview (all four conditions of the match rule).
std::expected<void, CommandError> bind_modes(FlowRegistry& flows, std::string_view flow_id,
                                             std::span<const std::string> agents, std::string_view catalog_token,
                                             Modes modes);

// "agent_model_flow_destroy": removes the entry stored under exactly `flow_id`, if any.
void destroy_flow(FlowRegistry& flows, const std::string& flow_id);

// The write's reservation of a flow. `finish` releases it: with `keep` the flow may be previewed
// and written again, otherwise it is removed; either only when the flow is still exactly the
// one reserved. Dropped unfinished (the write's task dropped part-way), it removes the flow.
class WriteReservation {
 public:
  WriteReservation(std::shared_ptr<FlowRegistry> flows, std::string flow_id, ModelFlow expected)
      : flows_(std::move(flows)), flow_id_(std::move(flow_id)), expected_(std::move(expected)) {}
  WriteReservation(WriteReservation&& other) noexcept;
  WriteReservation& operator=(WriteReservation&&) = delete;
  WriteReservation(const WriteReservation&) = delete;
  ~WriteReservation();

  const ModelFlow& expected() const { return expected_; }
  void finish(bool keep);

 private:
  std::shared_ptr<FlowRegistry> flows_;
  std::string flow_id_;
  ModelFlow expected_;
};

// `finish_model_flow_write`: under the lock, acts only on a flow still equal to `expected`.
void finish_model_flow_write(FlowRegistry& flows, const std::string& flow_id, const ModelFlow& expected, bool keep);

// The second step of the write's reservation: the flow must still equal `snapshot`; it is then
// marked writing and the reservation returned. MODEL_FLOW_EXPIRED otherwise.
std::expected<WriteReservation, CommandError> reserve_write(const std::shared_ptr<FlowRegistry>& flows,
                                                            const std::string& flow_id, const ModelFlow& snapshot);

}  // namespace quorlane::desktop::agent
