#pragma once

#include <string_view>

namespace hoshipal::text {

// `url` without any of its trailing "/" (all of them, not only one): the base that a
// peer's path is appended to.
[[nodiscard]] constexpr std::string_view without_trailing_slashes(std::string_view url) noexcept {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace hoshipal::text
