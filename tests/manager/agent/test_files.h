#pragma once
// File helpers for the agent engine's tests.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::testing {

// Writes the bytes to the path with mode 0644, creating its parent directories.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// A file of tests/data/agent.
std::string fixture(std::string_view name);

}  // namespace quorlane::testing
