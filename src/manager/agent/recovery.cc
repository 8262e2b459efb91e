/*
 * Judges from metadata, without opening a file, whether an agent's files could be written, and
 * builds the errors for paths that cannot be used. Each file gets an entry with its own reasons,
 * and the summary of a state is then folded from those entries, so it must be computed again
 * whenever a file's reasons change.
 */
#include "manager/agent/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "manager/agent/paths.h"

namespace quorlane::agent {
namespace fs = std::filesystem;

namespace {


// Climbs until something exists: for /a/b/c/f with only /a present it tries /a/b/c and /a/b, then
// judges /a. A write bit of the owner, the group or others is enough. Any failure but ENOENT ends
// the climb with false, as does a relative path that runs out of parents.
bool nearest_ancestor_writable(const fs::path& path) {
  fs::path current = path;
  while (true) {
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return false;
    struct stat st{};
    if (::stat(parent.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && (st.st_mode & 0222) != 0;
    if (errno != ENOENT) return false;
    current = std::move(parent);
  }
}

}  // namespace

void add_reason(std::vector<RecoveryReason>& reasons, RecoveryReason reason) {
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
}

bool path_writable(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    // The access check answers what opening for writing would, without opening: an open for
    // writing, even one that writes nothing, wakes every watcher of the file when it closes.
    return S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  }
  // stat follows links, so a link that leads nowhere gives ENOENT too and is then judged by the
  // folders above the link itself.
  if (errno != ENOENT || path.empty()) return false;
  return nearest_ancestor_writable(path);
}

OperationError link_loop_error(std::string path) {
  return OperationError(ErrorCode::ConfigInvalid, std::string(kLinkLoop), std::move(path),
                        std::string(kFollowablePathRule));
}

OperationError pair_error(std::string message, std::string_view path, std::string_view other,
                          std::string_view rule) {
  OperationError error(ErrorCode::ConfigInvalid, std::move(message), std::string(path),
                       std::string(rule));
  error.other = std::string(other);
  return error;
}

OperationError folder_away_error(std::string_view link, std::string_view missing) {
  return pair_error(std::string(kFolderAway), link, missing, kPresentFolderRule);
}

RecoveryFileState inspect_recovery_target(std::string role, const fs::path& path, Format format) {
  RecoveryFileState file;
  file.role = std::move(role);
  file.path = path_text(path);
  file.format = format;
  file.exists = false;

  // lstat sees the link itself, so even a dangling one counts as existing and is reported as
  // linked.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    file.exists = true;
    if (S_ISREG(st.st_mode)) {
      if (!path_writable(path)) add_reason(file.reasons, RecoveryReason::not_writable);
    } else if (S_ISLNK(st.st_mode)) {
      add_reason(file.reasons, RecoveryReason::linked);
    } else {
      add_reason(file.reasons, RecoveryReason::non_regular);
    }
  } else if (errno != ENOENT) {
    add_reason(file.reasons, RecoveryReason::unreadable);
  }

  // A bare file name has no parent and stands in for it, so a regular file named that way gets
  // parent_unavailable.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : path;
  struct stat parent_st{};
  const bool parent_ok = ::stat(parent.c_str(), &parent_st) == 0 && S_ISDIR(parent_st.st_mode) &&
                         (parent_st.st_mode & S_IWUSR) != 0;
  if (!parent_ok) add_reason(file.reasons, RecoveryReason::parent_unavailable);
  return file;
}

void finalize_recovery(State& state) {
  std::vector<RecoveryReason> reasons;
  for (const auto& file : state.recovery.files) {
    for (const RecoveryReason reason : file.reasons) add_reason(reasons, reason);
  }
  // all_of holds for an empty list, hence the first test. Two files with syntax_invalid give one
  // reason and true; a linked file beside them makes it false.
  state.recovery.eligible =
      !reasons.empty() && std::all_of(reasons.begin(), reasons.end(), [](RecoveryReason r) {
        return r == RecoveryReason::syntax_invalid;
      });
  state.recovery.reasons = std::move(reasons);
}

}  // namespace quorlane::agent
