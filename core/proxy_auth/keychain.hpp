#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hoshipal::proxy_auth {

// The platform's secret store, reduced to what the credential store needs of it: one
// generic password item addressed by service and account (the Secret Service backs it).
//
// Failures are the backend's own readable message; callers wrap them in `ShellPath`.
// Implementations are safe to call from several threads at once.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's secret as UTF-8 text, or nothing when no such item exists.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> read(
      std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret.
  [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view service,
                                                               std::string_view account,
                                                               std::string_view secret) = 0;
  // Deletes the item; true when one was deleted, false when there was none.
  [[nodiscard]] virtual std::expected<bool, std::string> remove(std::string_view service,
                                                                std::string_view account) = 0;
};

// A handle on one item of a keychain: what `entry()` opens.
class KeychainEntry {
 public:
  KeychainEntry(Keychain& keychain, std::string service, std::string account)
      : keychain_(&keychain), service_(std::move(service)), account_(std::move(account)) {}

  [[nodiscard]] std::expected<std::optional<std::string>, std::string> read() const {
    return keychain_->read(service_, account_);
  }
  [[nodiscard]] std::expected<void, std::string> write(std::string_view secret) const {
    return keychain_->write(service_, account_, secret);
  }
  [[nodiscard]] std::expected<bool, std::string> remove() const {
    return keychain_->remove(service_, account_);
  }

  [[nodiscard]] const std::string& service() const noexcept { return service_; }
  [[nodiscard]] const std::string& account() const noexcept { return account_; }

 private:
  Keychain* keychain_;
  std::string service_;
  std::string account_;
};

// The user's keychain on this platform (the Secret Service's default collection on
// Linux). Lives for the whole process.
[[nodiscard]] Keychain& system_keychain();

}  // namespace hoshipal::proxy_auth
