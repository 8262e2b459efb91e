#pragma once
// The last-applied state as a write leaves it, appended to the write plan as one more planned
// file, so that the journalled transaction replaces it together with the agent files.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/plan.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// The rule a user's value breaks that a write would take over while the state cannot keep it for
// the clean-up (a string over 16 KiB, an array of more than 1024 elements, nesting past what the
// state reads: `keepable_value`), in the error's details with the path of the file holding
// it, "#" and the JSON Pointer of its member there. The engine's message follows the agent's
// display name and the member's owned path; the manager's answer says it for any member.
inline constexpr std::string_view kValueWithinLimitRule = "value_within_limit";
inline constexpr std::string_view kValueTooLong =
    "holds a value too long to keep for the clean-up; nothing was written";
inline constexpr std::string_view kValueTooLongMessage =
    "Agent setting holds a value too long to keep for the clean-up; nothing was written";

// The plan with the new last-applied state appended as its last file: every written agent's
// section, the keyed MAC of each of its files as the write leaves them (rendered with `api_key`,
// the bytes wiped at once) and the members it owns; other agents' entries kept. The plan's
// `previous_state` becomes the new state. Errors: CONFIG_INVALID "<display name> setting <owned
// path> holds a value too long to keep for the clean-up; nothing was written" with
// `kValueWithinLimitRule` (never the value), MODEL_STATE_INVALID "Agent model state could not be
// created" (no section, a MAC failure, a state over 2 MiB), WRITE_FAILED "could not render an
// Agent configuration file". On an error the plan is gone. A preview runs it too, with the
// placeholder key, so that it refuses what the write would.
std::expected<WritePlan, OperationError> append_sidecar_plan(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& state_dir,
    std::string_view key_generation, WritePlan plan, std::string_view api_key,
    fs::Os& os);

// The new state of a write whose transaction has written its agent files (`plan.previous_state`),
// with the identity of each folder the write made (`plan.made_folders`) where the folder is one
// and the same before and after `written` proves the file in it holds what this write wrote. The
// plan's state takes it. Nothing where no folder was identified or the state cannot keep it: the
// state planned stands.
std::optional<secret::Bytes> state_with_made_folders(
    WritePlan& plan, const std::function<bool(const std::string&)>& written, fs::Os& os);

}  // namespace quorlane::agent
