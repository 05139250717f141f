#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "support/sodium_reference.hpp"

namespace hoshipal::text {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTripsEveryByte) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  std::string all;
  for (int i = 0; i < (256 * 3) + 1; ++i) all += static_cast<char>(i % 256);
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
  const auto cases = std::to_array<Invalid>({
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
  });
  for (const auto& c : cases) {
    EXPECT_FALSE(base64_decode(c.text).has_value()) << c.why;
  }
}

// libsodium's constant-time codec is the reference for both directions.
std::string sodium_encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

using hoshipal::testing::sodium_decode;

TEST(Base64, AgreesWithLibsodiumOnRandomAndMutatedInput) {
  std::mt19937 random(20240601);  // fixed seed: a failure can be replayed
  const std::string_view symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_ \n.";
  for (int round = 0; round < 4000; ++round) {
    std::string bytes(random() % 40, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string encoded = base64_encode(bytes);
    ASSERT_EQ(encoded, sodium_encode(bytes));
    ASSERT_EQ(base64_decode(encoded), bytes);

    // Change, drop or add one character and both decoders must still agree.
    std::string mutated = encoded;
    const std::size_t at = mutated.empty() ? 0 : random() % mutated.size();
    switch (random() % 3) {
      case 0:
        if (!mutated.empty()) mutated[at] = symbols[random() % symbols.size()];
        break;
      case 1:
        if (!mutated.empty()) mutated.erase(at, 1);
        break;
      default: mutated.insert(at, 1, symbols[random() % symbols.size()]);
    }
    ASSERT_EQ(base64_decode(mutated), sodium_decode(mutated)) << "text: " << mutated;
  }
}

TEST(Base64, MegabytesRoundTrip) {
  std::string bytes((5 * 1024 * 1024) + 1, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  const std::string encoded = base64_encode(bytes);
  EXPECT_EQ(encoded, sodium_encode(bytes));
  EXPECT_EQ(base64_decode(encoded), bytes);
}

}  // namespace
}  // namespace hoshipal::text
