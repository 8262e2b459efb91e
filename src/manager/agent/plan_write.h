#pragma once
// Write planning: from what is on disk now, exactly what a write of the agents' configuration
// will do. The planner reads files and writes nothing; the same disk and inputs always give the
// same plan, because the revision token the user confirms is computed from it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/fs.h"
#include "manager/agent/marks.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/plan.h"
#include "manager/agent/render.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// Texts the planner puts into planned files.
inline constexpr std::string_view kClaudePreserve = "all non-env top-level fields";
inline constexpr std::string_view kOpenCodePreserveRoot = "all root fields other than provider.quorlane";
inline constexpr std::string_view kOpenCodePreserveProviders = "all other providers";
inline constexpr std::string_view kCodexPreserve = "unrelated root keys and sections";
inline constexpr std::string_view kRebuildWarning =
    "Rebuild replaces the complete Agent configuration; unrelated settings, comments, and "
    "formatting will not be preserved";
inline constexpr std::string_view kCodexAuthWarning =
    "Codex authentication changes to file-backed API-key login and requires separate approval";
inline constexpr std::string_view kOpenCodeMigrationWarning =
    "opencode.jsonc will be migrated to opencode.json; comments and formatting will not be "
    "preserved";
inline constexpr std::string_view kOpenCodeInPlaceWarning =
    "OPENCODE_CONFIG JSONC will be normalized to strict JSON in place; comments and formatting "
    "will not be preserved";

// The plan of a write of `agent_plans` (one per agent, in the order claude, opencode, codex), over
// the detection `states` and the last-applied state `previous` as the service read them. The
// inputs other than the signer and the states become part of the plan; `previous`, its revision,
// bytes and mode included. Agent files are read through `os`; no link may lead into `own_dirs`
// (see `write_through_links`). A file the previous write of an agent wrote that this write would
// not write, while it is still there, refuses the write: CONFIG_INVALID "<display name>
// configuration is read from another file than the last write wrote; clean it up, then write
// again" with that file's path and the planned one and `kSameLocationRule`; one whose folder is
// away refuses it with `folder_away_error`. The first failure ends planning.
std::expected<WritePlan, OperationError> build_plan(
    const modelconfig::TokenSigner& signer, std::span<const State> states,
    SidecarSnapshot previous, std::vector<AgentPlan> agent_plans, RenderInput input,
    modelconfig::CatalogClaims catalog, std::string model_config, fs::Os& os,
    std::span<const std::filesystem::path> own_dirs = {});

// Whether the agent's detected state allows a rebuild: detected, invalid, eligible, recovery files
// exactly as expected for the agent, and only syntax reasons (at least one). CONFIG_INVALID with
// "<display name> configuration is not eligible for rebuild", "... recovery metadata is invalid",
// "... recovery metadata is unsafe" or "... configuration is not syntax-invalid".
std::expected<void, OperationError> validate_rebuild_state(const State& state);

// The states by agent; of two records for one agent the later wins.
std::map<Agent, State> ordered_states(std::span<const State> states);

// The Claude Code "env" names an earlier write owned that the new section no longer writes, in the
// order the previous entry lists them; empty without a previous entry or a Claude Code section.
std::vector<std::string> obsolete_claude_env(const LastAppliedState& previous,
                                             const RenderInput& input);

// The "model_" keys of config.toml an earlier write owned that the new Codex section no longer
// writes, in the previous entry's order; empty without a previous entry or a Codex section.
std::vector<std::string> obsolete_codex_optional(const LastAppliedState& previous,
                                                 const RenderInput& input);

// The rule a link to another user's file breaks, in the error's details with the file's path.
inline constexpr std::string_view kOwnerRule = "owned_by_effective_user";
// The rule an agent file breaks that would be written into this system's own directories, in
// the error's details with the file's path.
inline constexpr std::string_view kOwnDirsRule = "outside_own_directories";
inline constexpr std::string_view kOwnDirsMessage =
    "Agent configuration file would be written into HalverineRouter's own data directory";

// The rule a write breaks whose agent reads its configuration from another file than the one the
// last write wrote (its folder's variable changed, a link leads elsewhere now, or the file it
// reads is a copy of the written one) while the file that write wrote still holds what it set,
// in the error's details with that file as the path and the file the agent reads now as the
// other. The engine's message follows the agent's display name; the manager's answer says it for
// any agent.
inline constexpr std::string_view kSameLocationRule = "same_location_as_last_write";
inline constexpr std::string_view kMovedSinceLastWrite =
    "configuration is read from another file than the last write wrote; clean it up, then write "
    "again";
inline constexpr std::string_view kMovedMessage =
    "Agent configuration is read from another file than the last write wrote; clean up the agent, "
    "then write again";

// A configuration file kept as a symbolic link (the way dotfile managers keep them) is written
// through the link: the file it leads to (its folder made canonical), or the file a dangling link
// names, to be created in its existing folder. A path that is not a link comes back unchanged.
// CONFIG_INVALID "Agent configuration link cannot be followed" for a folder that does not exist,
// or a file in one of `own_dirs` (this system's own state and data; with that file's path and
// `kOwnDirsRule`); `link_loop_error` naming `path` for links that form a loop on the way to it (the
// file or a folder above it, a link or not) or a chain over 40 links; CONFIG_NOT_WRITABLE "Agent configuration link
// leads to another user's file", with the file's path and `kOwnerRule`, for a file the effective
// user does not own (for a file to be created, its folder). Every path, a link or not, is judged
// with its folders resolved (a folder kept as a link, or a configuration folder set inside one;
// folders still to be created by the nearest one that exists): one that lands in `own_dirs`, or a
// file that is one of the files there under another name (a hard link: same device and inode), is
// refused with CONFIG_INVALID "Agent configuration file would be written into HalverineRouter's
// own data directory", the path where it would be written and `kOwnDirsRule`.
std::expected<std::string, OperationError> write_through_links(
    const std::string& path, std::span<const std::filesystem::path> own_dirs, fs::Os& os);

// The agent's files of `state` by role ("config", and Codex's "auth"), as a write would write them
// now (`write_through_links`); a file that cannot be followed is left out, since what stands in its
// way refuses from the record (`standing_refusal`).
CurrentFiles files_through_links(const State& state,
                                 std::span<const std::filesystem::path> own_dirs, fs::Os& os);

}  // namespace quorlane::agent
