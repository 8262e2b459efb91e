#pragma once
// The last-applied state as a write leaves it, appended to the write plan as one more planned
// file, so that the journalled transaction replaces it together with the agent files.

#include <expected>
#include <filesystem>
#include <string_view>

#include "manager/agent/modelconfig/token.h"
#include "manager/agent/plan.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// The plan with the new last-applied state appended as its last file: every written agent's
// section, the keyed MAC of each of its files as the write leaves them (rendered with `api_key`,
// the bytes wiped at once) and the members it owns; other agents' entries kept. The plan's
// `previous_state` becomes the new state. Errors: MODEL_STATE_INVALID "Agent model state could not
// be created" (no section, a MAC failure, a state over 2 MiB), WRITE_FAILED "could not render an
// Agent configuration file". On an error the plan is gone.
std::expected<WritePlan, OperationError> append_sidecar_plan(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& state_dir,
    std::string_view key_generation, WritePlan plan, std::string_view api_key);

}  // namespace quorlane::agent
