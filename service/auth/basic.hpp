#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hoshipal::service::auth {

struct BasicCredentials {
  std::string user;  // an account id or an e-mail address, as the client sent it
  std::string password;
};

// The credentials of an `Authorization` header value in the Basic scheme (RFC 7617):
// the scheme name in any case, one or more spaces, then standard padded Base64 of
// "user:password" in UTF-8. Nothing when the value is not that: another scheme, bad
// Base64, no colon, an empty user, invalid UTF-8 or a control character (NUL
// included) in either part.
[[nodiscard]] std::optional<BasicCredentials> parse_basic(std::string_view header_value);

}  // namespace hoshipal::service::auth
