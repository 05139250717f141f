/*
 * Checks new passwords against the rules and hashes and verifies them with libsodium's Argon2id;
 * hash_password does not run the rules itself, so a caller has to ask new_password_problem first.
 */
#include "service/auth/passwords.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "text/utf8.hpp"

namespace hoshipal::service::auth {

std::optional<std::string> new_password_problem(std::string_view password) {
  // This test must come first, because the count of characters below is right only for valid
  // UTF-8: "pässword" has 9 bytes but 8 characters and passes.
  if (!text::is_valid_utf8(password)) return "The password must be valid UTF-8 text.";
  if (password.size() > kMaxPasswordBytes) return "The password must be at most 1024 bytes long.";
  if (std::ranges::any_of(password, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    return "The password must not contain control characters.";
  }
  // Code points: every byte that does not continue a sequence starts one.
  const auto chars =
      std::ranges::count_if(password, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
  if (std::cmp_less(chars, kMinPasswordChars)) return "The password must be at least 8 characters long.";
  return std::nullopt;
}

std::optional<std::string> hash_password(std::string_view password, const PasswordCost& cost) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.passes, cost.memory_bytes,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

bool verify_password(std::string_view stored, std::string_view password) {
  // libsodium wants a NUL-terminated string of at most STRBYTES - 1 characters.
  if (stored.size() >= crypto_pwhash_STRBYTES || !stored.starts_with("$argon2id$")) return false;
  // The zeros supply the closing NUL, as stored is at least one byte shorter than the array.
  char text[crypto_pwhash_STRBYTES] = {};
  std::ranges::copy(stored, text);
  // The cost and the salt come from the stored text, so hashes made with another PasswordCost
  // still verify.
  return crypto_pwhash_argon2id_str_verify(text, password.data(), password.size()) == 0;
}

}  // namespace hoshipal::service::auth
