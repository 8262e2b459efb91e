#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/native_dialog.h"
#include "support/temp_dir.h"

namespace quorlane::platform {
namespace {

// A save dialog starts in the user's Downloads folder when the system names one that exists, and
// otherwise at home: never wherever the process happened to be started.
TEST(SaveFolder, DownloadsWhenItExistsElseHome) {
  testing::TempDir dir;
  const std::string home = (dir / "home").string();
  const std::string downloads = (dir / "home/Downloads").string();
  const std::string file = (dir / "home/notes").string();
  std::filesystem::create_directories(downloads);
  std::ofstream(file) << "x";
  const std::string missing = (dir / "home/Téléchargements").string();

  struct Case {
    const char* downloads;
    const char* home;
    std::string expected;
  } cases[] = {
      {downloads.c_str(), home.c_str(), downloads},
      {missing.c_str(), home.c_str(), home},  // named in user-dirs.dirs but never made
      {file.c_str(), home.c_str(), home},
      {"", home.c_str(), home},
      {nullptr, home.c_str(), home},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save_folder(c.downloads, c.home), c.expected) << (c.downloads ? c.downloads : "(none)");
  }
}

}  // namespace
}  // namespace quorlane::platform
