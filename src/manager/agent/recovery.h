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

// Whether `path` cannot be reached because the links on its way (the file itself, or a folder
// above it) form a loop, or a chain longer than the system follows.
bool links_loop(const std::filesystem::path& path);

// The rule an agent's file breaks that neither a write nor the clean-up can reach because the
// links on its way form a loop (see `links_loop`), in the error's details with that file's path.
inline constexpr std::string_view kFollowablePathRule = "followable_agent_path";
inline constexpr std::string_view kLinkLoop =
    "Agent configuration path cannot be followed: its links form a loop";

// CONFIG_INVALID `kLinkLoop` naming `path` with `kFollowablePathRule`.
OperationError link_loop_error(std::string path);

// A link on the way to an agent's file that leads to nothing: a folder kept on storage that is
// away (unmounted, disconnected), or removed for good. `link` is the link's path, `target` where
// it leads (made absolute beside the link).
struct AwayLink {
  std::string link;
  std::string target;
};

// The link on the way to `path` that leads to nothing: one of its folders, or the file itself
// when it is a link into a folder that cannot be reached. Nothing when every link on the way
// leads somewhere, when a folder on the way is simply missing, and for a link to a file that does
// not exist in a folder that does (that file is gone, or still to be created).
std::optional<AwayLink> away_link(const std::filesystem::path& path);

// The rule an agent's file breaks while a link on its way leads to nothing (see `away_link`), in
// the error's details as "<link> -> <where it leads>": neither a write nor the clean-up can reach
// the file until the folder is back, or the link is removed.
inline constexpr std::string_view kPresentFolderRule = "present_agent_folder";
inline constexpr std::string_view kFolderAway =
    "Agent configuration folder is away: a link on its way leads to nothing";
// Between the link and where it leads in the error's details.
inline constexpr std::string_view kLeadsTo = " -> ";

// CONFIG_INVALID `kFolderAway` naming the link and where it leads with `kPresentFolderRule`.
OperationError folder_away_error(const AwayLink& away);

// Appends the reason unless the list already holds it.
void add_reason(std::vector<RecoveryReason>& reasons, RecoveryReason reason);

// Recomputes `recovery.reasons` (every file's reasons, first seen first) and `recovery.eligible`
// (at least one reason, all of them syntax_invalid) from the file entries alone.
void finalize_recovery(State& state);

}  // namespace quorlane::agent
