#pragma once
// Whether an agent's configuration can be rebuilt from scratch: the file-system reasons of each
// file, the writability rule, and the summary over all of an agent's files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/agent/types.h"

namespace quorlane::agent {

// The entry for one file: `exists` (a symbolic link counts) and the reasons the file system
// gives, in this order: unreadable, linked, non_regular or not_writable, then
// parent_unavailable. The content is not read, and a link is never followed.
RecoveryFileState inspect_recovery_target(std::string role, const std::filesystem::path& path,
                                          Format format);

// True when the path (links followed) is a regular file the running user may open for writing,
// or does not exist and its nearest existing ancestor is a directory with a write bit set.
bool path_writable(const std::filesystem::path& path);

// The rule an agent's file breaks that neither a write nor the clean-up can reach because the
// links on its way form a loop (`follow_path`, walk.h, finds them), in the error's details
// with that file's path.
inline constexpr std::string_view kFollowablePathRule = "followable_agent_path";
inline constexpr std::string_view kLinkLoop =
    "Agent configuration path cannot be followed: its links form a loop";

// CONFIG_INVALID `kLinkLoop` naming `path` with `kFollowablePathRule`.
OperationError link_loop_error(std::string path);

// The rule an agent's file breaks while a link on its way leads to a place that is not there (a
// folder kept on storage that is away, unmounted or disconnected, or removed for good), in the
// error's details with the link as the path and the first place on its way that is not there as
// the other: neither a write nor the clean-up can reach the file until the folder is back, or the
// link is removed.
inline constexpr std::string_view kPresentFolderRule = "present_agent_folder";
inline constexpr std::string_view kFolderAway =
    "Agent configuration folder is away: a link on its way leads to nothing";
// CONFIG_INVALID with `message`, naming two places: `path`, the file or link `rule` judges, and
// `other`, the place it is judged with.
OperationError pair_error(std::string message, std::string_view path, std::string_view other,
                          std::string_view rule);

// CONFIG_INVALID `kFolderAway` naming the link and the place that is not there with
// `kPresentFolderRule`.
OperationError folder_away_error(std::string_view link, std::string_view missing);

// Appends the reason unless the list already holds it.
void add_reason(std::vector<RecoveryReason>& reasons, RecoveryReason reason);

// Recomputes `recovery.reasons` (every file's reasons, first seen first) and `recovery.eligible`
// (at least one reason, all of them syntax_invalid) from the file entries alone.
void finalize_recovery(State& state);

}  // namespace quorlane::agent
