/*
 * Checks the padded, unpadded and URL-safe Base64 codecs in both directions, and that each decoder
 * accepts only the one exact spelling its encoder would produce.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include "common/crypto.h"

namespace quorlane::base64 {
namespace {

TEST(Base64, EncodesTheRfcVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [bytes, text] : vectors) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), std::string(bytes)) << text;
    // Without a "=" the search gives npos, and the whole text is kept.
    std::string unpadded(text.substr(0, text.find('=')));
    EXPECT_EQ(encode_url(bytes), unpadded);
    EXPECT_EQ(decode_url(unpadded), std::string(bytes)) << unpadded;
  }
}

TEST(Base64, UrlAlphabetUsesHyphenAndUnderscore) {
  // The bits regroup as 62, 63, 62, 63, the two values whose characters differ between the
  // alphabets.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(encode(bytes), "+/+/");
  EXPECT_EQ(encode_url(bytes), "-_-_");
  EXPECT_EQ(decode_url("-_-_"), bytes);
  EXPECT_FALSE(decode_url("+/+/"));
  EXPECT_FALSE(decode("-_-_"));
}

TEST(Base64, DecodersAreStrict) {
  // "Zh==" and "Zm9=" have the right length but set bits that no byte uses, so they would be
  // second spellings of "Zg==" and "Zm8=".
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v",
                               "Zm9v\n", "Zm=v"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
  for (std::string_view bad : {"Zg==", "Zh", "Zm9", "Z", "Zm9vY", "Zm 9", "Zm9v\n", "Zm9v=",
                               "Zm8="}) {
    EXPECT_FALSE(decode_url(bad)) << bad;
  }
}

TEST(Base64, StandardUnpaddedIsStrict) {
  // The fourth byte leaves two bits, 11, padded to 110000: 48, "w". An "x" would set an unused
  // bit.
  const std::string bytes("\xfb\xff\xbf\xfb", 4);
  EXPECT_EQ(encode_unpadded(bytes), "+/+/+w");
  EXPECT_EQ(decode_unpadded("+/+/+w"), bytes);
  EXPECT_EQ(decode_unpadded(""), std::string());
  // Padding, the URL alphabet, non-zero unused bits and impossible lengths are refused.
  for (std::string_view bad : {"+/+/+w==", "Zg=", "-_-_", "+/+/+x", "Zh", "Z", "Zm 9v"}) {
    EXPECT_FALSE(decode_unpadded(bad)) << bad;
  }
}

// 256 bits in groups of six need 43 characters.
TEST(Base64, ThirtyTwoBytesAreFortyThreeCharacters) {
  std::string bytes = crypto::sha256("x");
  std::string text = encode_url(bytes);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(decode_url(text), bytes);
}

}  // namespace
}  // namespace quorlane::base64
