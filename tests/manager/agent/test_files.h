#pragma once
// Temporary directories and file helpers for the agent engine's tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorlane::agent::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes the bytes to the path, creating its parent directories.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// A file of tests/data/agent.
std::string fixture(std::string_view name);

}  // namespace quorlane::agent::testing
