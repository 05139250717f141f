#pragma once

// libsodium's strict Base64 decoder, the reference our own codec must agree with:
// original alphabet, padded, nothing ignored.

#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>

namespace hoshipal::testing {

inline std::optional<std::string> sodium_decode(std::string_view text) {
  std::string out((text.size() / 4 * 3) + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace hoshipal::testing
