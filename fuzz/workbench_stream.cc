// The chat reply's event stream, byte by byte as read from the router, and the image reply's
// decoding. The content only ever grows, is UTF-8 whatever arrives, and a line fails the stream
// only past its limit; an image reply decodes to its own bytes when it is an image, and to what
// its one base64 element says otherwise.
#include "common/base64.h"
#include "common/utf8.h"
#include "desktop/workbench/exchange.h"
#include "fuzz.h"

namespace quorlane::fuzz {

void workbench_stream(std::string_view input) {
  constexpr std::string_view kName = "workbench_stream";
  namespace wb = desktop::workbench;
  wb::EventStreamDecoder decoder;
  std::string before;
  std::size_t pending = 0;
  for (char c : input) {
    auto step = decoder.feed(c);
    if (!step) {
      require(pending > wb::kEventLineLimit, kName, "a short line failed the stream", input);
      break;
    }
    pending = c == '\n' ? 0 : pending + (c == '\r' ? 0 : 1);
    require(decoder.content().starts_with(before), kName, "content shrank or changed", input);
    require(*step == wb::EventStreamDecoder::Step::More || c == '\n', kName, "appended before a line feed", input);
    before = decoder.content();
  }
  require(utf8::valid(decoder.content()), kName, "content not UTF-8", input);

  // The first byte picks the label; the rest is the body.
  if (input.empty()) return;
  static constexpr std::string_view kLabels[] = {"image/png", "application/json", "", "text/plain"};
  const std::string_view label = kLabels[static_cast<unsigned char>(input.front()) % 4];
  const std::string_view body = input.substr(1);
  auto bytes = wb::decode_generation(wb::ChannelReply{200, std::string(label), std::string(body), false});
  const bool image = body.starts_with("\x89PNG\r\n\x1a\n") || body.starts_with("\xff\xd8\xff") ||
                     (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP");
  if (image) {
    require(bytes && *bytes == body, kName, "an image not returned as it is", input);
  } else if (bytes) {
    require(label.find("json") != std::string_view::npos || body.starts_with('{'), kName,
            "decoded a body that is not JSON", input);
    require(base64::decode(base64::encode(*bytes)) == *bytes, kName, "decoded bytes do not round-trip", input);
  } else {
    require(bytes.error() == wb::WorkbenchError::ImageFailed, kName, "an unexpected refusal", input);
  }
}

}  // namespace quorlane::fuzz
