#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hoshipal::service::auth {

// Argon2id cost. The defaults are OWASP's minimum (19 MiB, two passes, one lane);
// libsodium always uses one lane.
struct PasswordCost {
  unsigned long long passes = 2;
  std::size_t memory_bytes = std::size_t{19} << 20;
};

inline constexpr std::size_t kMinPasswordChars = 8;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// Why a new password cannot be used, as one short sentence for the client, or nothing
// when it can: at least 8 characters (code points), at most 1024 bytes, valid UTF-8,
// no control characters (HTTP Basic could not carry them back).
[[nodiscard]] std::optional<std::string> new_password_problem(std::string_view password);

// Blocking and CPU-heavy: call on the hashing pool. The stored form names the
// algorithm, its cost and a random salt. Nothing when memory runs out.
[[nodiscard]] std::optional<std::string> hash_password(std::string_view password, const PasswordCost& cost);

// Blocking and CPU-heavy. False for a wrong password or a stored form that is not an
// Argon2id string.
[[nodiscard]] bool verify_password(std::string_view stored, std::string_view password);

}  // namespace hoshipal::service::auth
