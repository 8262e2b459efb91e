#pragma once
// Small file helpers for tests: write a file with a mode, read it back, look at its mode.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::testing {

// Writes `text` to `path` (replacing it) and sets its permission bits to `mode`.
void put_file(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);
// The whole content of `path`; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);
// Permission bits (with set-user, set-group and sticky) of the path itself, not following a
// final symbolic link; 0 when it does not exist.
mode_t file_mode(const std::filesystem::path& path);
// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);
// How many names in a directory begin with `prefix`.
std::size_t count_prefix(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace quorlane::testing
