// The event-stream decoding of the chat reply, and the image request's body and reply.
#include "desktop/workbench/exchange.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "desktop/workbench/testing.h"

namespace quorlane::desktop::workbench {
namespace {

// Feeds chat streams to the decoder one byte at a time and compares the final content plus a
// snapshot taken at each append, so an extra or lost append shows even when the final text is
// right. The limit checks keep one decoder's state across many feeds: they fill it to the last
// accepted byte, then expect the next to fail. The image half compares request bodies as exact
// JSON text and runs replies through a table of body and content type pairs.
struct Decoded {
  std::string content;
  std::vector<std::string> calls;
};

Decoded decode(std::string_view stream) {
  EventStreamDecoder decoder;
  Decoded out;
  for (char c : stream) {
    auto step = decoder.feed(c);
    // EXPECT rather than ASSERT, since ASSERT needs a void function; a failed step is therefore
    // tested again before it is dereferenced.
    EXPECT_TRUE(step);
    // Stores the whole content so far, not the piece just added.
    if (step && *step == EventStreamDecoder::Step::Appended) out.calls.push_back(decoder.content());
  }
  out.content = decoder.content();
  return out;
}

TEST(EventStream, TakesTheContentOfDataLines) {
  const std::string stream =
      ": a comment\n"
      "event: message\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"你\"}}]}\n\n"
      "data: [DONE]\n"
      "da\rta:{\"choices\":[{\"delta\":{\"content\":\"好\"}}]}\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":7}}]}\n"
      "data: {\"choices\":{\"0\":{\"delta\":{\"content\":\"!\"}}}}\n"
      "data: not json\n"
      "data:\n"
      "  data: {\"choices\":[{\"delta\":{\"content\":\"\\n\"}}]}  \n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}";  // no line feed: dropped
  const Decoded d = decode(stream);
  EXPECT_EQ(d.content, "你好!\n");
  // The repeated "你好" comes from the empty content string, which still counts as an append. The
  // role-only delta and the number 7 add no entry.
  EXPECT_EQ(d.calls, (std::vector<std::string>{"你", "你好", "你好", "你好!", "你好!\n"}));
  EXPECT_EQ(decode("").content, "");
  EXPECT_EQ(decode("data: {\"choices\":[]}\n\n").calls.size(), 0u);
  // Bytes that are not UTF-8 become U+FFFD before the line is read.
  EXPECT_EQ(decode("data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}\n").content, "a\xEF\xBF\xBD");
  EXPECT_EQ(event_line_content("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\xff"), std::nullopt);
}

TEST(EventStream, RefusesALineOverOneMebibyte) {
  EventStreamDecoder decoder;
  // The line takes kEventLineLimit + 1 bytes, and the next one fails without waiting for a line
  // feed.
  for (std::size_t i = 0; i < kEventLineLimit + 1; ++i) ASSERT_TRUE(decoder.feed('x'));
  EXPECT_EQ(failure(decoder.feed('x')), WorkbenchError::ChatFailed);

  EventStreamDecoder crs;  // CR bytes never count
  // Goes past the count at which 'x' failed above, so counted CR bytes would fail here.
  for (std::size_t i = 0; i < kEventLineLimit + 8; ++i) ASSERT_TRUE(crs.feed('\r'));
}

TEST(EventStream, RefusesContentPastItsLimit) {
  auto line = [](std::size_t bytes) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(bytes, 'x') + "\"}}]}\n";
  };
  EventStreamDecoder decoder;
  auto feed = [&](const std::string& text) {
    // The starting value is what an empty text returns.
    Result<EventStreamDecoder::Step> step = EventStreamDecoder::Step::More;
    for (char c : text) {
      step = decoder.feed(c);
      // Stops at the first failure so that a later byte's step can't overwrite it.
      if (!step) break;
    }
    return step;
  };
  // The content is spread over several lines because a single line that long would hit the line
  // limit first. The fifth line brings the total to exactly kReplyLimit, which is still accepted.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(feed(line(1'000'000)));
  ASSERT_TRUE(feed(line(kReplyLimit - 4'000'000)));
  EXPECT_EQ(decoder.content().size(), kReplyLimit);
  EXPECT_EQ(failure(feed(line(1))), WorkbenchError::ChatFailed);
}

TEST(GenerationBody, WritesItsMembersInOrder) {
  EXPECT_EQ(generation_body("img/m", "a \"cat\"", "1024x1024", std::nullopt),
            R"({"model":"img/m","n":1,"prompt":"a \"cat\"","size":"1024x1024"})");
  // A source image is written twice, as a string and as a one-element array; without one, both
  // members are left out.
  EXPECT_EQ(generation_body("m", "p", "512x512", std::string("data:image/png;base64,AAAA")),
            R"({"image":"data:image/png;base64,AAAA","images":["data:image/png;base64,AAAA"],"model":"m","n":1,"prompt":"p","size":"512x512"})");
}

TEST(DecodeGeneration, ImageBytesOrOneBase64Element) {
  const std::string png = fixture("small-3x2.png");
  const std::string jpg = fixture("small-3x2.jpg");
  const std::string webp = fixture("lossy-3x2.webp");
  auto b64 = [](std::string_view bytes) { return "{\"data\":[{\"b64_json\":\"" + base64::encode(bytes) + "\"}]}"; };
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    Result<std::string> expected;
  };
  const auto failed = std::unexpected(WorkbenchError::ImageFailed);
  // The body outweighs its label: JPEG bytes marked as JSON come back unchanged, and JSON marked
  // as PNG is still parsed. "short riff" passes its length because the literal holds NUL bytes; 11
  // cuts the final P of WEBP. In "QR==", R is 17, binary 010001, so its low four bits 0001 are
  // left over after the single byte.
  const std::vector<Case> cases = {
      {"png", "image/png", png, png},
      {"jpeg labelled json", "application/json", jpg, jpg},
      {"webp", "", webp, webp},
      {"short riff", "", std::string("RIFF\0\0\0\0WEBP", 11), failed},
      {"b64_json", "application/json; charset=utf-8", b64(png), png},
      {"json labelled png", "image/png", b64(jpg), jpg},
      {"json by its brace", "text/plain", b64(webp), webp},
      {"two elements", "application/json",
       "{\"data\":[{\"b64_json\":\"" + base64::encode(png) + "\"},{\"b64_json\":\"" + base64::encode(png) + "\"}]}",
       failed},
      {"no elements", "application/json", "{\"data\":[]}", failed},
      {"no data", "application/json", "{\"b64_json\":\"AAAA\"}", failed},
      {"b64_json not a string", "application/json", "{\"data\":[{\"b64_json\":1}]}", failed},
      {"unpadded", "application/json", "{\"data\":[{\"b64_json\":\"QQ\"}]}", failed},
      {"stray bits", "application/json", "{\"data\":[{\"b64_json\":\"QR==\"}]}", failed},
      {"url alphabet", "application/json", "{\"data\":[{\"b64_json\":\"-_-_\"}]}", failed},
      {"whitespace inside", "application/json", "{\"data\":[{\"b64_json\":\"QUJD RA==\"}]}", failed},
      {"not json", "application/json", "{\"data\":", failed},
      {"text", "text/plain", "hello", failed},
      {"empty", "image/png", "", failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_generation(ChannelReply{200, c.content_type, c.body, false}), c.expected);
  }
}

}  // namespace
}  // namespace quorlane::desktop::workbench
