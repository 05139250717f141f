#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hoshipal::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// `bytes` read as text the way a peer's body is: every byte that does not begin a
// well-formed sequence becomes U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

// The first `max_chars` characters (not bytes) of `text`. Bytes that are not part of
// a well-formed sequence count as one character each, so the cut never splits one.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace hoshipal::text
