#pragma once
// Descriptors across a restart of the process image.

namespace quorlane::platform {

// Marks every open descriptor from `first` up close-on-exec, so that a process that runs its own
// executable again hands the new image no socket, file or lock of the old one (libraries open
// sockets without the flag). Returns 0, or the errno value of the call that failed.
int close_on_exec_from(int first);

}  // namespace quorlane::platform
