/*
 * Puts files, looping links and fixtures on disk for tests. The link makers need the file to exist
 * already, since they start by renaming its folder or removing it.
 */
#include "test_files.h"

#include <stdexcept>

namespace quorlane::testing {
namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  put_file(path, bytes, 0644);
}

const LinkLoop kLinkLoops[3] = {
    {"the folder a link to itself",
     [](const fs::path& file) {
       const fs::path folder = file.parent_path();
       // Moving the folder aside frees its name for the link. A relative target is resolved from
       // the directory that holds the link, so the bare folder name leads back to the link itself.
       fs::rename(folder, folder.string() + "-moved");
       fs::create_directory_symlink(folder.filename(), folder);
     }},
    {"two folder links leading to each other",
     [](const fs::path& file) {
       const fs::path folder = file.parent_path();
       const fs::path other = folder.string() + "-other";
       fs::rename(folder, folder.string() + "-moved");
       fs::create_directory_symlink(other.filename(), folder);
       fs::create_directory_symlink(folder.filename(), other);
     }},
    {"the file a link to itself",
     [](const fs::path& file) {
       fs::remove(file);
       fs::create_symlink(file.filename(), file);
     }},
};

std::string fixture(std::string_view name) {
  const fs::path path = fs::path(QUORLANE_TEST_DATA_DIR) / "agent" / name;
  if (!fs::is_regular_file(path)) throw std::runtime_error("no fixture " + path.string());
  return file_text(path);
}

}  // namespace quorlane::testing
