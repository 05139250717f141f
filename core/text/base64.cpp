#include "text/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace hoshipal::text {
namespace {

// Table-driven codec. libsodium's Base64 is constant-time (meant for secrets) and
// runs at about 200 MB/s here; recordings and WAV files are not secret and can be
// megabytes, so this one trades constant time for speed. The tests check it against
// libsodium on every kind of input.

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kInvalid = 1U << 24U;  // above the 24 bits four characters carry

// Character -> its six-bit value shifted into place for position 0..3 of a group, or
// kInvalid ("=" included: padding is handled apart).
using DecodeTable = std::array<std::uint32_t, 256>;
constexpr DecodeTable decode_table(unsigned shift) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::uint32_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = i << shift;
  return table;
}
constexpr std::array<DecodeTable, 4> kDecode = {decode_table(18), decode_table(12), decode_table(6),
                                                decode_table(0)};

// Twelve bits -> the two characters that encode them.
constexpr std::array<std::array<char, 2>, 4096> kEncodePairs = [] {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {kAlphabet[i >> 6U], kAlphabet[i & 63U]};
  return table;
}();

inline std::uint32_t at(const unsigned char* p, std::size_t i) { return p[i]; }

// Four characters -> 24 bits, with kInvalid set when any of them is not in the alphabet.
inline std::uint32_t group(const unsigned char* p) {
  return kDecode[0][p[0]] | kDecode[1][p[1]] | kDecode[2][p[2]] | kDecode[3][p[3]];
}

inline void put_pairs(char* o, std::uint32_t bits24) {
  std::memcpy(o, kEncodePairs[bits24 >> 12U].data(), 2);
  std::memcpy(o + 2, kEncodePairs[bits24 & 0xFFFU].data(), 2);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  const std::size_t length = (size + 2) / 3 * 4;
  std::string out;
  // The size argument handed to the lambda is not used: libstdc++ 12 may pass the
  // grown capacity there instead of the size asked for.
  out.resize_and_overwrite(length, [&](char* o, std::size_t /*capacity*/) {
    std::size_t i = 0;
    // Six bytes per step, read as one big-endian word (the two bytes past them are
    // read but not used, so the loop stops eight bytes before the end).
    for (; i + 8 <= size; i += 6, o += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, in + i, 8);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      put_pairs(o, static_cast<std::uint32_t>(word >> 40U));
      put_pairs(o + 4, static_cast<std::uint32_t>(word >> 16U) & 0xFFFFFFU);
    }
    for (; i + 3 <= size; i += 3, o += 4)
      put_pairs(o, (at(in, i) << 16U) | (at(in, i + 1) << 8U) | at(in, i + 2));
    if (const std::size_t rest = size - i; rest > 0) {
      std::uint32_t n = at(in, i) << 16U;
      if (rest == 2) n |= at(in, i + 1) << 8U;
      o[0] = kAlphabet[n >> 18U];
      o[1] = kAlphabet[(n >> 12U) & 63U];
      o[2] = rest == 2 ? kAlphabet[(n >> 6U) & 63U] : '=';
      o[3] = '=';
    }
    return length;
  });
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The last group may carry padding; every other group is four alphabet characters.
  const std::size_t full = text.size() - 4;
  std::size_t padding = 0;
  if (in[text.size() - 1] == '=') padding = in[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t length = (full / 4 * 3) + 3 - padding;

  std::uint32_t invalid = 0;
  std::string out;
  // Room for every group written whole: each is stored as a four-byte word whose last
  // byte the next group overwrites, and the last group's three bytes always go in
  // before the length is cut to what padding leaves.
  out.resize_and_overwrite((full / 4 * 3) + 4, [&](char* o, std::size_t) {
    for (std::size_t i = 0; i < full; i += 4, o += 3) {
      const std::uint32_t n = group(in + i);
      invalid |= n;
      std::uint32_t word = n << 8U;
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
      std::memcpy(o, &word, 4);
    }
    const std::uint32_t a = kDecode[0][in[full]];
    const std::uint32_t b = kDecode[1][in[full + 1]];
    const std::uint32_t c = padding == 2 ? 0 : kDecode[2][in[full + 2]];
    const std::uint32_t d = padding >= 1 ? 0 : kDecode[3][in[full + 3]];
    const std::uint32_t n = a | b | c | d;
    invalid |= n;
    // Canonical form: the bits that padding leaves unused must be zero.
    if ((padding == 2 && (n & 0xFFFFU) != 0) || (padding == 1 && (n & 0xFFU) != 0)) invalid |= kInvalid;
    o[0] = static_cast<char>(n >> 16U);
    o[1] = static_cast<char>(n >> 8U);
    o[2] = static_cast<char>(n);
    return length;
  });
  if ((invalid & kInvalid) != 0) return std::nullopt;
  return out;
}

}  // namespace hoshipal::text
