#pragma once
// Why saving a file failed, in the terms a user is told.

#include <string>
#include <string_view>

#include "common/fs.h"

namespace quorlane::fs {

// `code` names the causes an interface words itself, by the errno: for ENOENT and ENOTDIR
// "no_such_folder" when the folder of the failed step's path is missing and "cannot_create_file"
// when it is there (a file system that takes no new file there, like /proc) or the path runs
// through a file; "permission_denied" (EACCES, EPERM), "disk_full" (ENOSPC, EDQUOT) and
// "read_only_file_system" (EROFS); it is empty for any other cause, for which `text` gives the
// system's own words, first letter in lower case ("file too large"). Neither holds a path.
struct SaveFailure {
  std::string code;
  std::string text;
  friend bool operator==(const SaveFailure&, const SaveFailure&) = default;
};
SaveFailure save_failure(const Error& error);

// A system's message as part of a sentence: its first letter in lower case when the second is
// ("Permission denied" reads "permission denied"; "EACCES" stays).
std::string lower_initial(std::string_view text);

}  // namespace quorlane::fs
