#pragma once
// Helpers of the workbench tests: a result's error in one expression, the image fixtures, and a
// disk that takes only small files.

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/workbench/error.h"
#include "support/files.h"

namespace quorlane::desktop::workbench {

// The result's error; Busy, which none of the functions tested with it returns, for a success.
template <class T>
WorkbenchError failure(const Result<T>& r) {
  return r ? WorkbenchError::Busy : r.error();
}

// The bytes of tests/data/workbench/<name>.
inline std::string fixture(std::string_view name) {
  return quorlane::testing::file_text(std::filesystem::path(QUORLANE_TEST_DATA_DIR) / "workbench" / name);
}

// While it lives, a write that would make a regular file of this process longer than `bytes`
// fails with EFBIG, the way writes fail on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  void (*handler_)(int);
  rlimit old_{};
};

}  // namespace quorlane::desktop::workbench
