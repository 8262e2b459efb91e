#pragma once
// The image workbench's failure: one byte, one variant per way a workbench operation fails.
// Its code is what messages and jobs store as their "error_kind"; desktop/state/ipc_error turns a
// variant into the command error with its code and message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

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

template <class T>
using Result = std::expected<T, WorkbenchError>;

namespace detail {
struct ErrorText {
  std::string_view code;
  std::string_view message;
};

// Indexed by the variant's number.
inline constexpr std::array<ErrorText, kWorkbenchErrorCount> kErrorTexts = {{
    {"WORKBENCH_BUSY", "a workbench operation is already running"},
    {"WORKBENCH_NOT_READY", "the workbench is not ready"},
    {"WORKBENCH_INPUT_EMPTY", "message text is empty"},
    {"WORKBENCH_INPUT_TOO_LARGE", "message or prompt exceeds the size limit"},
    {"WORKBENCH_IMAGE_INVALID", "the image is not a static PNG, JPEG, or WebP"},
    {"WORKBENCH_IMAGE_TOO_LARGE", "the image exceeds the size or pixel limit"},
    {"WORKBENCH_NO_REFERENCE", "edit requires a reference image in this conversation"},
    {"WORKBENCH_STORE_CORRUPT", "workbench storage is unreadable"},
    {"WORKBENCH_STORE_INCOMPATIBLE", "workbench storage needs a newer app"},
    {"WORKBENCH_CANCELLED", "the operation was cancelled"},
    {"WORKBENCH_INTERRUPTED", "the operation was interrupted"},
    {"WORKBENCH_CHAT_FAILED", "the chat request failed"},
    {"WORKBENCH_IMAGE_FAILED", "the image request failed"},
    {"WORKBENCH_TIMEOUT", "the request timed out"},
    {"WORKBENCH_IDENTITY", "the local router identity changed"},
    {"WORKBENCH_REDIAL", "the trusted connection had to redial"},
    {"WORKBENCH_FAILED", "the workbench operation failed"},
}};

// A value outside the enumeration reads as the last row.
constexpr const ErrorText& text_of(WorkbenchError error) {
  const auto index = static_cast<std::size_t>(error);
  return kErrorTexts[index < kErrorTexts.size() ? index : kErrorTexts.size() - 1];
}
}  // namespace detail

// "WORKBENCH_BUSY", ..., "WORKBENCH_FAILED".
constexpr std::string_view code(WorkbenchError error) { return detail::text_of(error).code; }
// The English message of the variant.
constexpr std::string_view message(WorkbenchError error) { return detail::text_of(error).message; }

}  // namespace quorlane::desktop::workbench
