#include "test_files.h"

#include <stdexcept>

namespace quorlane::testing {
namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  put_file(path, bytes, 0644);
}

std::string fixture(std::string_view name) {
  const fs::path path = fs::path(QUORLANE_TEST_DATA_DIR) / "agent" / name;
  if (!fs::is_regular_file(path)) throw std::runtime_error("no fixture " + path.string());
  return file_text(path);
}

}  // namespace quorlane::testing
