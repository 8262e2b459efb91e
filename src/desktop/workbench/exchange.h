#pragma once
// The two model exchanges over a bound session besides the catalogs: the streamed chat reply
// (`BoundSession::post_sse`, declared with the session) and the image generation request's body
// and reply.
//
// The chat reply is a server-sent event stream read raw to the end of the connection: the
// router ends it by closing, and a stream the relay broke off reaches us as a reset, which
// fails the chat.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/workbench/channel.h"

namespace quorlane::desktop::workbench {

inline constexpr std::size_t kEventLineLimit = 1'048'576;
// The longest reply content taken; a longer one fails the chat.
inline constexpr std::size_t kReplyLimit = 4'194'304;
inline constexpr auto kStreamIdle = std::chrono::seconds(180);

// The event-stream decoder of `post_sse`, one byte at a time: CR bytes vanish, LF ends a line,
// and a "data:" line whose JSON holds a string at /choices/0/delta/content appends it.
class EventStreamDecoder {
 public:
  enum class Step : std::uint8_t { More, Appended };
  // ChatFailed when a line grows past 1,048,576 bytes or the content past 4,194,304.
  Result<Step> feed(char byte);
  // Everything appended so far; a pending line without LF is not part of it.
  const std::string& content() const noexcept { return content_; }

 private:
  std::string pending_;
  std::string content_;
};

// The piece of content one event line carries, if any.
std::optional<std::string> event_line_content(std::string_view line);

// The image request's body, compact, members "image", "images" (with a reference only),
// "model", "n", "prompt", "size" in that order.
std::string generation_body(std::string_view model, std::string_view prompt, std::string_view size,
                            const std::optional<std::string>& reference);

// The image bytes of a reply: PNG, JPEG or WebP bytes as they are, else a JSON object whose
// "data" holds exactly one {"b64_json": standard base64}; ImageFailed otherwise. Whether the
// bytes form a valid image is for the caller to check.
Result<std::string> decode_generation(const ChannelReply& reply);

}  // namespace quorlane::desktop::workbench
