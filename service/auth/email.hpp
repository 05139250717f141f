#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hoshipal::service::auth {

struct EmailAddress {
  std::string mailbox;  // as typed, without surrounding white space: where mail goes
  std::string key;      // lower-cased: the account's identity (one account per address)
};

// A plain e-mail address "local@domain" (no display name, quotes, comments or
// address literals), at most 254 bytes, local part at most 64; letters, digits and
// the usual punctuation, UTF-8 letters allowed; domain labels of letters, digits and
// hyphens. Nothing when it is not one.
[[nodiscard]] std::optional<EmailAddress> parse_email(std::string_view text);

}  // namespace hoshipal::service::auth
