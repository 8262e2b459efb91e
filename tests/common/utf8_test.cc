/*
 * Checks UTF-8 validation, encoding against decoding, and trimming, with sequences at the edges of
 * what is well formed.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace quorlane::utf8 {
namespace {

TEST(Utf8, ValidityOfSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                // é
      {"\xE2\x80\xA8", true},            // U+2028
      {"\xF0\x9F\x98\x80", true},        // U+1F600
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {"\xC0\xAF", false},               // overlong
      {"\xE0\x80\xAF", false},           // overlong
      {"\xED\xA0\x80", false},           // surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xC3", false},                   // cut short
      {"\x80", false},                   // stray continuation
      {"a\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, AppendAndDecodeAgree) {
  // The code points encode to 1, 1, 2, 3, 4 and 4 bytes. U+0000 is an ordinary one-byte character
  // here, not an end of text.
  for (char32_t cp : {U'\0', U'A', U'\u00e9', U'\u2028', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append(s, cp);
    auto d = decode(s, 0);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->code_point, cp);
    EXPECT_EQ(d->length, s.size());
  }
}

}  // namespace
TEST(Utf8, TrimWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t2m\n"), "2m");
  // The literals are split because a hex escape takes every hex digit that follows: \x80 and a
  // would otherwise join into one escape. The blank between a and b stays.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80" "a b" "\xC2\x85"), "a b");  // U+3000, U+0085
  EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
  // The leading \xFF stops trimming at the front, so the blank after it stays and only the one at
  // the end goes.
  EXPECT_EQ(trim_white_space("\xFF a "), "\xFF a");  // bytes that are not UTF-8 end it
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is no space
}

}  // namespace quorlane::utf8
