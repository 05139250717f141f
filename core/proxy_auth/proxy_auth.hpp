#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "http/client.hpp"
#include "proxy_auth/keychain.hpp"

namespace hoshipal::proxy_auth {

struct ProxyCredentials {
  std::string account_id;
  std::string password;
  friend bool operator==(const ProxyCredentials&, const ProxyCredentials&) = default;
};

// What `proxy_get_account_status` answers: `account_id` (as stored, untrimmed) is set
// exactly when usable credentials are stored.
struct AccountStatus {
  bool has_credentials = false;
  std::optional<std::string> account_id;
  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

// The keychain item that holds the account.
inline constexpr std::string_view kKeychainService = "hoshipal";
inline constexpr std::string_view kKeychainAccount = "proxy_credentials";

// Base of every proxy call, resolved afresh each time: $MIRUNEL_PROXY_URL when set
// (even empty) to valid UTF-8, else `openai.base_url` of `cfg`; all trailing "/"
// removed.
[[nodiscard]] std::string proxy_base_url(const config::MirunelConfig& cfg);

// --- Credential store ------------------------------------------------------------
// Nothing is cached: every call is one keychain operation. Keychain failures are
// `ShellPath` errors carrying the keychain's message.

// The item handle for service "hoshipal", account "proxy_credentials".
[[nodiscard]] Result<KeychainEntry> entry(Keychain& keychain = system_keychain());

// The stored account, or nothing when no item exists or the record is not usable.
// Stored data that is not a valid record is a `Json` error.
[[nodiscard]] Result<std::optional<ProxyCredentials>> get_credentials();
// Creates the item or replaces its data with the compact JSON record. No checks.
[[nodiscard]] Result<void> set_credentials(const ProxyCredentials& credentials);
// Deletes the item; a missing item is success.
[[nodiscard]] Result<void> clear_credentials();
// `get_credentials` as a status record.
[[nodiscard]] Result<AccountStatus> account_status();

// The same operations on a given keychain (the functions above use system_keychain()).
[[nodiscard]] Result<std::optional<ProxyCredentials>> load_credentials(Keychain& keychain);
[[nodiscard]] Result<void> store_credentials(Keychain& keychain, const ProxyCredentials& credentials);
[[nodiscard]] Result<void> delete_credentials(Keychain& keychain);
[[nodiscard]] Result<AccountStatus> load_account_status(Keychain& keychain);

// The stored record's text: {"account_id":…,"password":…}, compact, in that order.
[[nodiscard]] Result<std::string> encode_record(const ProxyCredentials& credentials);
// Strict reading of a stored record: a JSON object with both keys as strings, in any
// order; other keys are ignored; a key given twice is an error. Errors are `Json`
// errors naming the problem with its line and column.
[[nodiscard]] Result<ProxyCredentials> decode_record(std::string_view text);
// A record counts when its account id is not blank (Unicode White_Space trimmed) and
// its password is not empty (not trimmed).
[[nodiscard]] bool is_usable(const ProxyCredentials& credentials) noexcept;

// --- Account calls to the proxy service -------------------------------------------
// `base` is a resolved proxy_base_url(). Transport failures and undecodable 2xx
// replies are `Http` errors; other statuses are `HttpStatus` with up to 1200
// characters of the reply.

// POST /auth/request {"email": …}; the reply body is not read.
[[nodiscard]] Result<void> request_email_code(const http::Client& client, std::string_view base,
                                              std::string_view email);
// POST /auth/verify {"code","email","password"}; the new account id. `ok` false is
// `ShellPath` "verify failed".
[[nodiscard]] Result<std::string> verify_email_code_and_create_account(const http::Client& client,
                                                                       std::string_view base,
                                                                       std::string_view email,
                                                                       std::string_view code,
                                                                       std::string_view password);
// POST /auth/validate with Basic authentication from `credentials`, no body. `ok`
// false is `ShellPath` "invalid credentials".
[[nodiscard]] Result<void> validate_credentials(const http::Client& client, std::string_view base,
                                                const ProxyCredentials& credentials);

}  // namespace hoshipal::proxy_auth
