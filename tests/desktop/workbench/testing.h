#pragma once
// Helpers of the workbench tests: a result's error in one expression, and the image fixtures.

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

}  // namespace quorlane::desktop::workbench
