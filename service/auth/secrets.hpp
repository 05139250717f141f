#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace hoshipal::service::auth {

// The service's secret key: it keys every hash the service stores besides password
// hashes (address keys, codes, throttle keys), so a copy of the database alone cannot
// be searched for addresses or codes by brute force. Kept in its own file (64 hex
// digits, mode 0600), never in the database; instances sharing a database share it.
class ServiceSecret {
 public:
  static constexpr std::size_t kBytes = 32;

  // Reads the key file, or creates it with a new random key when it does not exist.
  [[nodiscard]] static std::expected<ServiceSecret, std::string> load_or_create(
      const std::filesystem::path& path);
  // Reads the key file, which must exist.
  [[nodiscard]] static std::expected<ServiceSecret, std::string> load(const std::filesystem::path& path);
  // A fresh random key that lives only in this process.
  [[nodiscard]] static ServiceSecret random();

  // A 32-byte BLAKE2b hash keyed with the secret, of `purpose` and `parts`, each
  // length-prefixed so that no two different inputs run together alike.
  [[nodiscard]] std::string hash(std::string_view purpose,
                                 std::initializer_list<std::string_view> parts) const;

 private:
  ServiceSecret() = default;
  std::array<unsigned char, kBytes> key_{};
};

// A six-digit code ("000000" to "999999"), uniform, from the OS random generator.
[[nodiscard]] std::string new_code();

// A random version-4 UUID in lower-case hyphenated form.
[[nodiscard]] std::string new_account_id();

// Compares in time that depends only on the lengths.
[[nodiscard]] bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace hoshipal::service::auth
