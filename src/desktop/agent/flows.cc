/*
 * Carries a model flow from creation to removal in short steps under the registry's lock: it is
 * inserted without a catalog, given its catalog and token, bound to modes, marked as being
 * written, and then released or erased. Later steps look the flow up again by its identifier,
 * because the lock is free between steps and the entry may have gone or changed. Two guards, one
 * for the discovery and one for the write, erase their flow when dropped unfinished.
 */
#include "desktop/agent/flows.h"

#include <algorithm>
#include <utility>

#include "common/random.h"

namespace quorlane::desktop::agent {

CommandError flow_expired() {
  return CommandError("MODEL_FLOW_EXPIRED", "enter the API key and discover models again");
}

// The pointer leads into the map, so it holds only while the caller keeps the lock. Without a
// token that check is skipped, and a flow still discovering can match.
const ModelFlow* match(const FlowMap& flows, std::string_view flow_id, std::span<const std::string> agents,
                       std::optional<std::string_view> catalog_token) {
  auto it = flows.find(std::string(flow_id));
  if (it == flows.end()) return nullptr;
  const ModelFlow& flow = it->second;
  if (flow.write_in_flight) return nullptr;
  if (!std::ranges::equal(flow.agents, agents)) return nullptr;
  if (catalog_token && flow.catalog_token != *catalog_token) return nullptr;
  return &flow;
}

void FlowRegistry::step_soon(std::function<void(FlowMap&)> fn) {
  // `fn` is passed as an lvalue, so it is still whole for the task when the lock is busy.
  if (try_step(fn)) return;
  // Busy: another step holds the lock. The task owns its copies and waits for it there.
  spawn_([self = shared_from_this(), fn = std::move(fn)] { self->step(fn); });
}

std::optional<ModelFlow> FlowRegistry::find(std::string_view flow_id) {
  return step([&](FlowMap& flows) -> std::optional<ModelFlow> {
    auto it = flows.find(std::string(flow_id));
    if (it == flows.end()) return std::nullopt;
    return it->second;
  });
}

std::size_t FlowRegistry::size() {
  return step([](FlowMap& flows) { return flows.size(); });
}

PendingFlow::~PendingFlow() {
  if (committed || !flows) return;
  flows->step_soon([id = std::move(flow_id)](FlowMap& map) { map.erase(id); });
}

std::expected<PendingFlow, CommandError> create_flow(const std::shared_ptr<FlowRegistry>& flows,
                                                     std::vector<std::string> agents) {
  auto id = random::uuid_v4();
  if (!id) return std::unexpected(CommandError("INTERNAL", "random source failed"));
  ModelFlow flow;
  flow.agents = std::move(agents);
  flows->step([&](FlowMap& map) { map.insert_or_assign(*id, std::move(flow)); });
  // The guard can be neither copied nor moved, so it is built inside the `expected` itself.
  return std::expected<PendingFlow, CommandError>(std::in_place, std::move(*id), flows);
}

std::expected<void, CommandError> complete_discovery(PendingFlow& pending, const std::vector<std::string>& models,
                                                     const std::string& catalog_token) {
  const bool found = pending.flows->step([&](FlowMap& map) {
    auto it = map.find(pending.flow_id);
    // A flow destroyed during the discovery stays gone; it is not inserted anew.
    if (it == map.end()) return false;
    it->second.catalog = models;
    it->second.catalog_token = catalog_token;
    return true;
  });
  if (!found) return std::unexpected(flow_expired());
  pending.committed = true;
  return {};
}

std::expected<void, CommandError> bind_modes(FlowRegistry& flows, std::string_view flow_id,
                                             std::span<const std::string> agents, std::string_view catalog_token,
                                             Modes modes) {
  const bool bound = flows.step([&](FlowMap& map) {
    if (match(map, flow_id, agents, catalog_token) == nullptr) return false;
    // `match` gives a const pointer, so the entry is looked up again; it must be there, as the
    // lock is still held.
    map.find(std::string(flow_id))->second.modes = std::move(modes);
    return true;
  });
  if (!bound) return std::unexpected(flow_expired());
  return {};
}

void destroy_flow(FlowRegistry& flows, const std::string& flow_id) {
  flows.step([&](FlowMap& map) { map.erase(flow_id); });
}

void finish_model_flow_write(FlowRegistry& flows, const std::string& flow_id, const ModelFlow& expected, bool keep) {
  flows.step([&](FlowMap& map) {
    auto it = map.find(flow_id);
    // The comparison takes in `write_in_flight` too, so `expected` must be the copy made after the
    // flag was set.
    if (it == map.end() || it->second != expected) return;
    if (keep) {
      it->second.write_in_flight = false;
    } else {
      map.erase(it);
    }
  });
}

// Moving empties the source's `flows_`, so its destructor and `finish` do nothing.
WriteReservation::WriteReservation(WriteReservation&& other) noexcept
    : flows_(std::move(other.flows_)), flow_id_(std::move(other.flow_id_)), expected_(std::move(other.expected_)) {}

WriteReservation::~WriteReservation() {
  if (!flows_) return;
  // Dropped part-way: the write's outcome is unknown, so the flow is retired, without waiting.
  auto flows = std::move(flows_);
  flows->step_soon([flow_id = std::move(flow_id_), expected = std::move(expected_)](FlowMap& map) {
    auto it = map.find(flow_id);
    if (it != map.end() && it->second == expected) map.erase(it);
  });
}

void WriteReservation::finish(bool keep) {
  if (!flows_) return;
  // Emptying `flows_` first turns the destructor and a second `finish` into no-ops.
  auto flows = std::move(flows_);
  finish_model_flow_write(*flows, flow_id_, expected_, keep);
}

std::expected<WriteReservation, CommandError> reserve_write(const std::shared_ptr<FlowRegistry>& flows,
                                                            const std::string& flow_id, const ModelFlow& snapshot) {
  auto expected = flows->step([&](FlowMap& map) -> std::optional<ModelFlow> {
    auto it = map.find(flow_id);
    // Of two writes holding the same snapshot, the first sets the flag; the second then compares
    // false with true and gets MODEL_FLOW_EXPIRED.
    if (it == map.end() || it->second != snapshot) return std::nullopt;
    it->second.write_in_flight = true;
    return it->second;
  });
  if (!expected) return std::unexpected(flow_expired());
  return std::expected<WriteReservation, CommandError>(std::in_place, flows, flow_id, std::move(*expected));
}

}  // namespace quorlane::desktop::agent
