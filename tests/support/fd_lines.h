#pragma once
// Line-at-a-time reading from a pipe, shared by the child-process helpers.

#include <chrono>
#include <optional>
#include <string>

namespace quorlane::testing {

// The next line from `fd` without its line feed. `pending` keeps bytes read past the line for
// the next call. Nothing when `fd` reaches its end or `timeout` passes first.
std::optional<std::string> read_line(int fd, std::string& pending, std::chrono::milliseconds timeout);

}  // namespace quorlane::testing
