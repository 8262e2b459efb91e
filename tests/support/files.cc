/*
 * Writes, reads and inspects files and directories directly through the file system, keeping no
 * state between calls. A failed write throws, whereas reading a missing file or its mode gives an
 * empty value.
 */
#include "support/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace quorlane::testing {

void put_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  // Set after the stream is closed, so a read-only mode does not hinder the writing, and set
  // explicitly, so the umask has no say.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();  // in bulk: update packages run to hundreds of megabytes
  return std::move(text).str();
}

mode_t file_mode(const std::filesystem::path& path) {
  struct stat meta{};
  if (::lstat(path.c_str(), &meta) != 0) return 0;
  return meta.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  // Directory iteration has no defined order; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count_prefix(const std::filesystem::path& dir, std::string_view prefix) {
  const auto names = names_in(dir);
  return static_cast<std::size_t>(std::count_if(
      names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); }));
}

}  // namespace quorlane::testing
