#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hoshipal::text {

// Standard Base64 (RFC 4648 alphabet with "+" and "/") with "=" padding, as audio
// travels between the page and the core.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, canonical "=" padding (the length a
// multiple of four), no white space, and unused bits of the last character zero;
// exactly what libsodium's sodium_base642bin accepts with no characters to ignore.
// Anything else gives nothing.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace hoshipal::text
