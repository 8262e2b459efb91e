/*
 * Turns model replies into plain values and builds the image request. Chat bytes enter through the
 * decoder's feed, which gathers a line, hands it to event_line_content at LF and adds the piece
 * found to the content; pending line and content persist between calls, so bytes must arrive in
 * stream order. The image side keeps no state: generation_body writes the request and
 * decode_generation reads its reply.
 */
#include "desktop/workbench/exchange.h"

#include <utility>

#include "common/base64.h"
#include "common/json.h"
#include "common/utf8.h"

namespace quorlane::desktop::workbench {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kJpegStart = "\xff\xd8\xff";

// In WebP, bytes 4 to 7 hold the RIFF size and are skipped; the length check also keeps substr(8,
// 4) in range.
bool is_image_bytes(std::string_view body) {
  return body.starts_with(kPngSignature) || body.starts_with(kJpegStart) ||
         (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP");
}

}  // namespace

std::optional<std::string> event_line_content(std::string_view raw) {
  const std::string decoded = utf8::lossy(raw);
  std::string_view line = utf8::trim_white_space(decoded);
  constexpr std::string_view kData = "data:";
  if (line.size() < kData.size() || !line.starts_with(kData)) return std::nullopt;
  const std::string_view payload = utf8::trim_white_space(line.substr(kData.size()));
  // The "[DONE]" marker gives no piece, just like a line that fails to parse, so neither ends nor
  // fails the stream.
  if (payload.empty() || payload == "[DONE]") return std::nullopt;
  auto value = json::parse(payload);
  if (!value) return std::nullopt;
  // The JSON pointer /choices/0/delta/content: "0" names an array's first element or a member.
  const json::Value* choices = value->find("choices");
  const json::Value* choice = nullptr;
  if (choices && choices->is_array() && !choices->as_array().empty()) {
    choice = &choices->as_array().front();
  } else if (choices) {
    choice = choices->find("0");
  }
  const json::Value* delta = choice ? choice->find("delta") : nullptr;
  const json::Value* content = delta ? delta->find("content") : nullptr;
  if (!content || !content->is_string()) return std::nullopt;
  return content->as_string();
}

Result<EventStreamDecoder::Step> EventStreamDecoder::feed(char byte) {
  if (byte == '\r') return Step::More;
  if (byte != '\n') {
    if (pending_.size() > kEventLineLimit) return std::unexpected(WorkbenchError::ChatFailed);
    pending_.push_back(byte);
    return Step::More;
  }
  auto piece = event_line_content(pending_);
  pending_.clear();
  // Blank separators and events without content are normal in a stream; the line is dropped and
  // reading goes on.
  if (!piece) return Step::More;
  // The content never exceeds the limit, so the subtraction cannot wrap: with 4,194,300 bytes
  // held, a piece of 4 fits and one of 5 fails. An empty piece still counts as Appended.
  if (piece->size() > kReplyLimit - content_.size()) return std::unexpected(WorkbenchError::ChatFailed);
  content_ += *piece;
  return Step::Appended;
}

std::string generation_body(std::string_view model, std::string_view prompt, std::string_view size,
                            const std::optional<std::string>& reference) {
  json::Object body;
  // The same reference goes out twice, as a single string and as a one-element array.
  if (reference) {
    body.push_back({"image", json::Value(*reference)});
    body.push_back({"images", json::Array{json::Value(*reference)}});
  }
  body.push_back({"model", json::Value(model)});
  body.push_back({"n", json::Value(1)});
  body.push_back({"prompt", json::Value(prompt)});
  body.push_back({"size", json::Value(size)});
  return json::write(json::Value(std::move(body)));
}

Result<std::string> decode_generation(const ChannelReply& reply) {
  const std::string_view body = reply.body;
  // The signature is tested before the content type, so image bytes labelled as JSON are still
  // taken as an image.
  if (is_image_bytes(body)) return std::string(body);
  const bool json_labelled = reply.content_type.find("json") != std::string::npos;
  // Without a JSON label the body must start with "{" at its very first byte; leading white space
  // fails it.
  if (!json_labelled && !body.starts_with('{')) return std::unexpected(WorkbenchError::ImageFailed);
  auto value = json::parse(body);
  if (!value) return std::unexpected(WorkbenchError::ImageFailed);
  const json::Value* data = value->find("data");
  if (!data || !data->is_array() || data->as_array().size() != 1) return std::unexpected(WorkbenchError::ImageFailed);
  const json::Value* encoded = data->as_array().front().find("b64_json");
  if (!encoded || !encoded->is_string()) return std::unexpected(WorkbenchError::ImageFailed);
  auto bytes = base64::decode(encoded->as_string());
  if (!bytes) return std::unexpected(WorkbenchError::ImageFailed);
  return std::move(*bytes);
}

}  // namespace quorlane::desktop::workbench
