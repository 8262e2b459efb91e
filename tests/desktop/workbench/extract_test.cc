// The visible text and the image blocks of a chat reply, complete or still streaming.
#include "desktop/workbench/extract.h"
#include "support/time_factor.h"

#include <gtest/gtest.h>

#include <unicode/unistr.h>

#include <chrono>
#include <cstdint>

namespace quorlane::desktop::workbench {

using quorlane::testing::scaled;
namespace {

constexpr std::string_view kSize = "1024x1024";

ImageSpec generate(std::string prompt) { return {"generate", std::move(prompt), std::string(kSize)}; }

TEST(ExtractImagePayload, FencedBlocks) {
  struct Case {
    std::string name;
    std::string reply;
    Extracted expected;
  };
  const std::string block = "```image\n{\"prompt\":\"a red fox in snow, watercolor\"}\n```";
  const std::vector<Case> cases = {
      {"image block", "好的。\n" + block, {"好的。", {generate("a red fox in snow, watercolor")}}},
      {"cut inside the object", "好的。\n```image\n{\"prompt\":\"a red fo", {"好的。", {}}},
      {"no closing fence", "好的。\n```image\n{\"prompt\":\"a red fox in snow, watercolor\"}",
       {"好的。", {generate("a red fox in snow, watercolor")}}},
      {"info in any case", "A\n```JSON\n{\"prompt\":\"p1\"}\n```\nB\n```Image\n{\"prompt\":\"p2\"}\n```",
       {"A\n\nB", {generate("p1"), generate("p2")}}},
      {"empty info", "A\n```\n{\"action\":\"edit\",\"prompt\":\"p\"}\n```", {"A", {{"edit", "p", std::string(kSize)}}}},
      {"not an image request", "A\n```json\n{\"x\":1}\n```\nB", {"A\n\nB", {}}},
      {"a code block keeps its opening marker and loses the rest", "A\n```text\ncode\n```\nafter",
       {"A\n```text\ncode", {}}},
      {"opening marker only", "看这里```", {"看这里", {}}},
      {"empty", "", {"", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_image_payload(c.reply, kSize), c.expected);
  }
}

TEST(ExtractImagePayload, BareObjects) {
  EXPECT_EQ(extract_image_payload("画 {\"prompt\":\"a lighthouse at dusk\"} 好", kSize),
            (Extracted{"画  好", {generate("a lighthouse at dusk")}}));
  EXPECT_EQ(extract_image_payload("x {\"foo\":1} y", kSize), (Extracted{"x {\"foo\":1} y", {}}));
  EXPECT_EQ(extract_image_payload("{\"prompt\":\"a } sign\"}", kSize), (Extracted{"", {generate("a } sign")}}));
  EXPECT_EQ(extract_image_payload("{\"prompt\":\"say \\\"}\\\"\"} ok", kSize),
            (Extracted{"ok", {generate("say \"}\"")}}));
  // An unclosed brace starts no candidate; the next one does. A nested object is not tried alone.
  EXPECT_EQ(extract_image_payload("{ {\"prompt\":\"p\"}", kSize), (Extracted{"{", {generate("p")}}));
  EXPECT_EQ(extract_image_payload("{\"a\":{\"prompt\":\"p\"}}", kSize), (Extracted{"{\"a\":{\"prompt\":\"p\"}}", {}}));
}

TEST(ExtractImagePayload, RemovesEchoesOfThePrompt) {
  const std::string prompt = "a cozy cabin in the woods, snowy night, warm light from windows";
  const std::string reply = "好的，这就画。\nA cozy cabin in the woods on a snowy night with warm light\n" + prompt +
                            "\n```image\n{\"prompt\":\"" + prompt + "\"}\n```";
  EXPECT_EQ(extract_image_payload(reply, kSize), (Extracted{"好的，这就画。", {generate(prompt)}}));

  // Only prompts above 11 bytes are looked for.
  EXPECT_EQ(strip_prompt_echo("x hello world y", "hello world"), "x hello world y");
  EXPECT_EQ(strip_prompt_echo("x hello world! y", "hello world!"), "x  y");
  // The prefix is the prompt's first 36 characters; a line inside the prefix goes too.
  const std::string long_prompt = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  EXPECT_EQ(strip_prompt_echo("keep\n" + long_prompt.substr(0, 36 * 3) + "尾\n一二三\n\n", long_prompt), "keep\n");
  // The letter rule: from 37 bytes on, a share of 56 or more goes.
  const std::string letters36(36, 'a');
  const std::string share56 = std::string(20, 'b') + std::string(16, ' ') + "x";  // 37 bytes, 21 letters
  const std::string share54 = std::string(19, 'b') + std::string(17, ' ') + "x";  // 37 bytes, 20 letters
  EXPECT_EQ(strip_prompt_echo(letters36 + "\n" + share56 + "\n" + share54 + "\r\nend", "zzzzzzzzzzzz"),
            letters36 + "\n" + share54 + "\nend");
}

TEST(ExtractImagePayload, TidiesLineFeeds) {
  EXPECT_EQ(extract_image_payload("\n\na\n\n\n\n\nb\n\n", kSize).visible_text, "a\n\n\n\nb");
  EXPECT_EQ(extract_image_payload("a\n\n\nb", kSize).visible_text, "a\n\nb");
}

// Every prefix of a streamed reply shows no part of the block.
TEST(ExtractImagePayload, NeverShowsAStreamingBlock) {
  const std::string reply = "好的，马上画。\n```image\n{\"action\":\"generate\",\"prompt\":\"一只橘猫在窗台上晒太阳\",\"size\":\"1024x1024\"}\n```";
  for (std::size_t n = 0; n <= reply.size(); ++n) {
    const auto shown = extract_image_payload(reply.substr(0, n), kSize).visible_text;
    EXPECT_EQ(shown.find('{'), std::string::npos) << n;
    EXPECT_EQ(shown.find("image"), std::string::npos) << n;
  }
  EXPECT_EQ(extract_image_payload(reply, kSize),
            (Extracted{"好的，马上画。", {generate("一只橘猫在窗台上晒太阳")}}));
}

// The candidates as a fresh scan from every brace finds them.
std::vector<std::pair<std::size_t, std::size_t>> scanned_candidates(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at)) {
    std::size_t level = 0;
    bool in_string = false;
    std::optional<std::size_t> end;
    for (std::size_t i = at; i < text.size() && !end; ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++level;
      } else if (c == '}' && --level == 0) {
        end = i + 1;
      }
    }
    if (!end) {
      ++at;
      continue;
    }
    found.emplace_back(at, *end);
    at = *end;
  }
  return found;
}

TEST(ObjectCandidates, AgreeWithAScanFromEveryBraceAndStayLinear) {
  std::uint64_t seed = 0x9e3779b97f4a7c15u;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  constexpr std::string_view kAlphabet = "{{}}\"\\a";
  for (int round = 0; round < 20000; ++round) {
    std::string text(next() % 40, ' ');
    for (char& c : text) c = kAlphabet[next() % kAlphabet.size()];
    ASSERT_EQ(object_candidates(text), scanned_candidates(text)) << text;
  }
  // Braces that never close, plain and inside a string that never closes either.
  for (const std::string& text : {std::string(400'000, '{'), "{\"" + std::string(400'000, '{'),
                                  std::string(200'000, '{') + std::string(100'000, '}')}) {
    const auto start = std::chrono::steady_clock::now();
    const auto found = object_candidates(text);
    // A scan that starts over at every brace takes minutes here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(std::chrono::seconds(2)));
    EXPECT_EQ(found.size(), text.back() == '}' ? 1u : 0u);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(extract_image_payload(std::string(300'000, '{') + "{\"prompt\":\"p\"}", "1024x1024").specs.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(std::chrono::seconds(2)));
}

// The page's side of a delta: the first `keep` UTF-16 code units stay, the text follows.
std::string apply_delta(const std::string& shown, const StreamedText::Delta& delta) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(shown);
  text.truncate(static_cast<std::int32_t>(delta.keep));
  text.append(icu::UnicodeString::fromUTF8(delta.text));
  std::string out;
  return text.toUTF8String(out);
}

TEST(StreamedText, DeltasRebuildEachExtractionAndTheWorkStaysLinear) {
  // A long reply: lines with two- to four-byte characters, a line that a later block's prompt
  // removes again, and image blocks that hide their text while they stream.
  const std::string prompt = "a cozy cabin in the woods, snowy night, warm light from windows";
  std::string reply;
  for (int line = 0; reply.size() < 128 * 1024; ++line) {
    reply += "第" + std::to_string(line) + "行 🐱 café words\n";
    if (line % 1500 == 30) reply += prompt + "\n```image\n{\"prompt\":\"" + prompt + "\"}\n```\n";
  }
  reply += "```image\n{\"prompt\":\"a lighthouse at dusk\"}\n```";

  // 2,000 pieces, each whole characters, as a stream's content strings are.
  StreamedText streamed(std::string{kSize});
  std::string so_far, shown;
  std::size_t sent = 0, deltas = 0, shrinks = 0;
  const std::size_t step = reply.size() / 2000;
  for (std::size_t at = 0; at < reply.size();) {
    std::size_t end = std::min(reply.size(), at + step);
    while (end < reply.size() && (static_cast<unsigned char>(reply[end]) & 0xC0) == 0x80) ++end;
    so_far.append(reply, at, end - at);
    at = end;
    if (auto delta = streamed.piece(so_far)) {
      const std::string next = apply_delta(shown, *delta);
      shrinks += next.size() < shown.size() ? 1 : 0;
      shown = next;
      sent += delta->text.size();
      ++deltas;
      ASSERT_EQ(shown, extract_image_payload(so_far, kSize).visible_text) << so_far.size();
    }
  }
  auto [whole, last] = streamed.finish(reply);
  EXPECT_EQ(whole, extract_image_payload(reply, kSize));
  if (last) {
    shown = apply_delta(shown, *last);
    sent += last->text.size();
  }
  EXPECT_EQ(shown, whole.visible_text);
  EXPECT_GT(shrinks, 0u);  // the echo removal did take text back

  // Every piece while the reply is short; then a bounded number of times; each piece's work is
  // a bounded multiple of its size, and the page gets about the text once.
  EXPECT_GE(deltas, StreamedText::kEveryPieceBytes / (step + 4));
  EXPECT_LE(streamed.extracted_bytes(), 24 * reply.size());
  EXPECT_LE(sent, 2 * whole.visible_text.size());

  // Finishing a reply whose last piece was extracted sends nothing more.
  StreamedText short_reply(std::string{kSize});
  ASSERT_TRUE(short_reply.piece("好的"));
  ASSERT_TRUE(short_reply.piece("好的，这就画。"));
  EXPECT_EQ(short_reply.piece("好的，这就画。\n```image\n"), (StreamedText::Delta{7, ""}));
  EXPECT_EQ(short_reply.finish("好的，这就画。\n```image\n").second, std::nullopt);
  EXPECT_EQ(short_reply.finish("好的，这就画。\n```image\n{\"prompt\":\"猫\"}\n```\n再见").second,
            (StreamedText::Delta{7, "\n\n再见"}));
}

}  // namespace
}  // namespace quorlane::desktop::workbench
