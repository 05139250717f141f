// The Linux keychain: the Secret Service (gnome-keyring, KWallet, KeePassXC …)
// through libsecret's synchronous API. Items live in the default collection; there
// is deliberately no fallback to a file.
//
// Reading does not go through libsecret's secret retrieval: the libsecret 0.20 of
// Debian 12 never frees the GetSecrets reply (about 1 KiB per read), which made a
// long `serve` run grow without bound. The item is found through libsecret (search
// and unlock), and its secret is fetched with one GetSecrets call of our own, in a
// "plain" transfer session that lives for that one read.

// The D-Bus path functions (search_for_dbus_paths, unlock_dbus_paths) are declared
// only under this macro.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "proxy_auth/keychain.hpp"

namespace hoshipal::proxy_auth {
namespace {

constexpr const char* kItemLabel = "HoshiPal proxy account";

struct GErrorDeleter {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct ObjectDeleter {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectDeleter>;
struct HashDeleter {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using HashPtr = std::unique_ptr<GHashTable, HashDeleter>;
struct StrvDeleter {
  void operator()(gchar** strv) const noexcept { g_strfreev(strv); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvDeleter>;
struct VariantDeleter {
  void operator()(GVariant* variant) const noexcept { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";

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

// A transfer session opened on the service's own connection, closed when it goes.
class PlainSession {
 public:
  PlainSession(GDBusConnection* connection, const char* bus_name)
      : connection_(connection), bus_name_(bus_name) {}
  PlainSession(const PlainSession&) = delete;
  PlainSession& operator=(const PlainSession&) = delete;
  ~PlainSession() {
    if (path_.empty()) return;
    // The service also drops it when our connection closes; a failure here loses nothing.
    VariantPtr closed(g_dbus_connection_call_sync(connection_, bus_name_, path_.c_str(), kSessionInterface,
                                                  "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                  nullptr, nullptr));
  }

  // Opens the session; false with `error` set when the service refuses.
  bool open(GError** error) {
    VariantPtr reply(
        g_dbus_connection_call_sync(connection_, bus_name_, kServicePath, kServiceInterface, "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                    G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
    if (!reply) return false;
    const gchar* path = nullptr;
    g_variant_get_child(reply.get(), 1, "&o", &path);
    path_ = path;
    return true;
  }

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  GDBusConnection* connection_;
  const char* bus_name_;
  std::string path_;
};

// The secret of the item at `item_path`, fetched with GetSecrets in a plain session.
// Nothing when the service returned no secret for it (locked again, or just deleted).
std::expected<std::optional<std::string>, std::string> fetch_secret(SecretService* service,
                                                                    const char* item_path) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);
  const char* bus_name = g_dbus_proxy_get_name(proxy);
  GError* error = nullptr;
  PlainSession session(connection, bus_name);
  if (!session.open(&error)) return std::unexpected(message_of(error));

  const gchar* items[] = {item_path, nullptr};
  VariantPtr reply(g_dbus_connection_call_sync(
      connection, bus_name, kServicePath, kServiceInterface, "GetSecrets",
      g_variant_new("(^aoo)", items, session.path().c_str()), G_VARIANT_TYPE("(a{o(oayays)})"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (!reply) return std::unexpected(message_of(error));

  VariantPtr secrets(g_variant_get_child_value(reply.get(), 0));
  const gchar* path = nullptr;
  GVariant* raw_secret = nullptr;
  GVariantIter iter;
  g_variant_iter_init(&iter, secrets.get());
  while (g_variant_iter_next(&iter, "{&o@(oayays)}", &path, &raw_secret)) {
    VariantPtr secret(raw_secret);
    if (std::string_view(path) != item_path) continue;
    VariantPtr parameters(g_variant_get_child_value(secret.get(), 1));
    VariantPtr value(g_variant_get_child_value(secret.get(), 2));
    if (g_variant_n_children(parameters.get()) != 0) {
      return std::unexpected(std::string("Secret Service: the secret came in an unexpected encoding"));
    }
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value.get(), &size, 1));
    // Read as text up to the first NUL, the way a password lookup reads it.
    const std::string_view text(bytes != nullptr ? bytes : "", bytes != nullptr ? size : 0);
    return std::optional<std::string>(std::string(text.substr(0, text.find('\0'))));
  }
  return std::optional<std::string>();
}

class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view account) override {
    const std::string s(service);
    const std::string a(account);
    std::scoped_lock guard(mutex_);
    GError* error = nullptr;
    ServicePtr secret_service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
    if (error != nullptr) return std::unexpected(message_of(error));
    HashPtr attributes(
        secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
    if (!attributes) return std::unexpected(std::string("Secret Service: invalid item attributes"));

    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    secret_service_search_for_dbus_paths_sync(secret_service.get(), schema(), attributes.get(), nullptr,
                                              &unlocked_raw, &locked_raw, &error);
    StrvPtr unlocked(unlocked_raw);
    StrvPtr locked(locked_raw);
    if (error != nullptr) return std::unexpected(message_of(error));
    if ((!unlocked || unlocked.get()[0] == nullptr) && locked && locked.get()[0] != nullptr) {
      // A locked item is unlocked first (the service may ask the user), as a lookup does.
      gchar** now_unlocked_raw = nullptr;
      secret_service_unlock_dbus_paths_sync(secret_service.get(), const_cast<const gchar**>(locked.get()),
                                            nullptr, &now_unlocked_raw, &error);
      unlocked.reset(now_unlocked_raw);
      if (error != nullptr) return std::unexpected(message_of(error));
    }
    if (!unlocked || unlocked.get()[0] == nullptr) return std::optional<std::string>();
    return fetch_secret(secret_service.get(), unlocked.get()[0]);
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
