#pragma once
// Descriptors across a restart of the process image, and the process's open-file limit.

#include <cstdint>
#include <optional>

namespace quorlane::descriptors {

// Marks every open descriptor from `first` up close-on-exec, so that a process that runs its own
// executable again hands the new image no socket, file or lock of the old one (libraries open
// sockets without the flag). Returns 0, or the errno value of the call that failed.
int close_on_exec_from(int first);

// What raising the soft open-file limit found and did.
struct RaisedLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t hard = 0;
  bool raised = false;  // the soft limit is now the hard one, and was lower
  bool failed = false;  // it was lower and could not be raised
};

// Raises the soft open-file limit of the process to the hard one, for a server that holds many
// sockets. The programs the process starts keep the limit it had before (many of them still
// use select(), which cannot take descriptors past 1,024): every fork puts it back in the child,
// and `restore_open_file_limit` does so before the process executes an image in place. Nothing
// when the limits cannot be read.
std::optional<RaisedLimit> raise_open_file_limit();

// Puts the soft open-file limit back to what it was before the last raise; nothing when it was
// never raised. Safe between fork and exec.
void restore_open_file_limit();

}  // namespace quorlane::descriptors
