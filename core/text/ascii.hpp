#pragma once

#include <algorithm>
#include <string_view>

namespace hoshipal::text {

// ASCII case folding, for protocol tokens their RFCs make case-insensitive (HTTP field names,
// authentication schemes, media types). Other bytes, UTF-8 included, are left as they are.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace hoshipal::text
