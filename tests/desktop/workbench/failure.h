#pragma once
// The error of a workbench result, for comparing in one expectation.

#include "desktop/workbench/error.h"

namespace quorlane::desktop::workbench {

// The result's error; Busy, which none of the functions tested with it returns, for a success.
template <class T>
WorkbenchError failure(const Result<T>& r) {
  return r ? WorkbenchError::Busy : r.error();
}

}  // namespace quorlane::desktop::workbench
