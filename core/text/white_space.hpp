#pragma once

#include <string_view>

namespace hoshipal::text {

// True for the code points with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t code_point) noexcept;

// `text` without leading and trailing Unicode White_Space. Bytes that are not valid
// UTF-8 count as non-space, so the cut never splits a sequence.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// True when `text` is empty or made only of Unicode White_Space.
[[nodiscard]] inline bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

}  // namespace hoshipal::text
