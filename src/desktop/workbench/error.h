#pragma once
// The image workbench's failure: one byte, one variant per way a workbench operation fails.
// The command error of each variant is in desktop/ipc_error.

#include <cstdint>

namespace quorlane::desktop::workbench {

enum class WorkbenchError : std::uint8_t {
  Busy,
  NotReady,
  InputEmpty,
  InputTooLarge,
  ImageInvalid,
  ImageTooLarge,
  NoReference,
  StoreCorrupt,
  StoreIncompatible,
  Cancelled,
  Interrupted,
  ChatFailed,
  ImageFailed,
  Timeout,
  Identity,
  Redial,
  Failed,
};

inline constexpr std::size_t kWorkbenchErrorCount = 17;

}  // namespace quorlane::desktop::workbench
