#include "http/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hoshipal::http {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTripsEveryByte) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  std::string all;
  for (int i = 0; i < 256 * 3 + 1; ++i) all += static_cast<char>(i % 256);
  for (std::size_t n = 0; n < 8; ++n) {
    const std::string data = all.substr(n);
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
  }
}

struct Invalid {
  const char* why;
  std::string text;
};

TEST(Base64, DecodeAcceptsOnlyCanonicalStandardText) {
  EXPECT_EQ(base64_decode(""), std::string());
  EXPECT_EQ(base64_decode("Zm8="), "fo");
  EXPECT_EQ(base64_decode("+/8="), "\xfb\xff");
  const Invalid cases[] = {
      {"padding dropped", "Zm8"},
      {"one pad of two dropped", "Zg="},
      {"surplus padding", "Zm9v===="},
      {"padding in the middle", "Zg==Zm9v"},
      {"single leftover character", "Zm9vZ"},
      {"url-safe alphabet", "-_8="},
      {"white space", "Zm9v\nZm9v"},
      {"leading space", " Zm9v"},
      {"non-zero unused bits", "Zh=="},
      {"non-zero unused bits, one pad", "Zm9="},
      {"not base64 at all", "hello world!"},
      {"NUL inside", std::string("Zm\0v", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(base64_decode(c.text).has_value()) << c.why;
  }
}

}  // namespace
}  // namespace hoshipal::http
