#include "desktop/workbench/exchange.h"

namespace quorlane::desktop::workbench {

Result<EventStreamDecoder::Step> EventStreamDecoder::feed(char) { return Step::More; }

std::optional<std::string> event_line_content(std::string_view) { return std::nullopt; }

std::string generation_body(std::string_view, std::string_view, std::string_view,
                            const std::optional<std::string>&) {
  return {};
}

Result<std::string> decode_generation(const ChannelReply&) {
  return std::unexpected(WorkbenchError::ImageFailed);
}

Result<std::string> BoundSession::post_sse(std::string_view, std::optional<std::string_view>,
                                           std::string_view, Deadline,
                                           const std::function<void(const std::string&)>&) {
  return std::unexpected(WorkbenchError::ChatFailed);
}

}  // namespace quorlane::desktop::workbench
