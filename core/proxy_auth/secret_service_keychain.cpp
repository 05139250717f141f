// The Linux keychain: the Secret Service (gnome-keyring, KWallet, KeePassXC …)
// through libsecret's synchronous password API. Items live in the default
// collection; there is deliberately no fallback to a file.

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>

#include "proxy_auth/keychain.hpp"

namespace hoshipal::proxy_auth {
namespace {

constexpr const char* kItemLabel = "HoshiPal proxy account";

struct GErrorDeleter {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct SecretDeleter {
  // secret_password_free wipes the memory before freeing it.
  void operator()(gchar* secret) const noexcept { secret_password_free(secret); }
};
using SecretPtr = std::unique_ptr<gchar, SecretDeleter>;

// Items are matched by their two attributes only, not by schema name, so an item
// written by another tool with the same service and account is the same item.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "com.ranvelle.hoshipal.Password";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

// The one place where a GError becomes a message.
std::string message_of(GError* raw) {
  const ErrorPtr error(raw);
  std::string text = "Secret Service: ";
  text +=
      (error && error->message != nullptr && error->message[0] != '\0') ? error->message : "unknown failure";
  return text;
}

class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view account) override {
    const std::string s(service);
    const std::string a(account);
    std::scoped_lock guard(mutex_);
    GError* error = nullptr;
    SecretPtr secret(secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                 a.c_str(), nullptr));
    if (error != nullptr) return std::unexpected(message_of(error));
    if (!secret) return std::optional<std::string>();
    return std::optional<std::string>(std::string(secret.get()));
  }

  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view secret) override {
    const std::string s(service);
    const std::string a(account);
    // libsecret takes the password as a NUL-terminated string.
    if (secret.find('\0') != std::string_view::npos) {
      return std::unexpected(std::string("Secret Service: the secret contains a NUL character"));
    }
    const std::string value(secret);
    std::scoped_lock guard(mutex_);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kItemLabel, value.c_str(), nullptr,
                                   &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(message_of(error));
    if (stored == FALSE) return std::unexpected(std::string("Secret Service: the item was not stored"));
    return {};
  }

  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    const std::string s(service);
    const std::string a(account);
    std::scoped_lock guard(mutex_);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                        "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(message_of(error));
    return removed != FALSE;
  }

 private:
  // libsecret's synchronous calls each spin a private main loop over one shared
  // service connection; one call at a time keeps that simple and safe.
  std::mutex mutex_;
};

}  // namespace

Keychain& system_keychain() {
  static SecretServiceKeychain keychain;
  return keychain;
}

}  // namespace hoshipal::proxy_auth
