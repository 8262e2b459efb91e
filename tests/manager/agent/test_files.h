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

// A way links can form a loop on the way to an existing `file`: `make` puts it in place, moving
// the file's folder aside or removing the file.
struct LinkLoop {
  const char* name;
  void (*make)(const std::filesystem::path& file);
};
// Its folder a link to itself, two folder links leading to each other, the file a link to itself.
extern const LinkLoop kLinkLoops[3];

}  // namespace quorlane::testing
