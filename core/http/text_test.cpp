#include "http/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hoshipal::http {
namespace {

struct TrimCase {
  std::string in;
  std::string out;
};

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const TrimCase cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  hello\n", "hello"},
      {"\u3000こんにちは\u3000", "こんにちは"},            // ideographic space
      {"\u00a0a b\u2003", "a b"},                          // no-break space, em space
      {"\u0085x\u2028\u2029\u202f\u205f\u1680\v\f", "x"},  // NEL, separators
      {"\u200bzero\u200b", "\u200bzero\u200b"},            // zero width space is not White_Space
      {"\ufeffbom", "\ufeffbom"},
      {"a\xff ", "a\xff"},        // invalid byte is kept
      {" \xe3\x81", "\xe3\x81"},  // cut sequence is kept whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << "input: " << c.in;
  }
  EXPECT_TRUE(is_blank(" \u3000\t"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(ToUtf8Lossy, ReplacesEachInvalidSequence) {
  EXPECT_EQ(to_utf8_lossy("plain あ"), "plain あ");
  EXPECT_EQ(to_utf8_lossy(std::string("a\xff\xfe"
                                      "b",
                                      4)),
            "a\uFFFD\uFFFDb");
  EXPECT_EQ(to_utf8_lossy("\xc0\xaf"), "\uFFFD\uFFFD");            // overlong "/"
  EXPECT_EQ(to_utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(to_utf8_lossy("\xe3\x81"), "\uFFFD\uFFFD");            // cut at the end
}

TEST(IsValidUtf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("ascii あ 😀"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe3\x81"));          // cut short
}

}  // namespace
}  // namespace hoshipal::http
