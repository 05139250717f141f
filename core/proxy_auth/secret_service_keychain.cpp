// The Linux keychain: the Secret Service (gnome-keyring, KWallet, KeePassXC …)
// through libsecret's synchronous API. Items live in the default collection; there
// is deliberately no fallback to a file.
//
// Reading does not go through libsecret's secret retrieval: the libsecret 0.20 of
// Debian 12 never frees the GetSecrets reply (about 1 KiB per read), which made a
// long `serve` run grow without bound. The item is found through libsecret (search
// and unlock), and its secret is fetched with one GetSecrets call of our own, in a
// transfer session that lives for that one read. The session is encrypted
// ("dh-ietf1024-sha256-aes128-cbc-pkcs7", see secret_transfer.hpp), so the secret
// never crosses the session bus in the clear; only a service that answers that it
// does not support encryption gets an unencrypted session, as with libsecret.

// The D-Bus path functions (search_for_dbus_paths, unlock_dbus_paths) are declared
// only under this macro.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "proxy_auth/keychain.hpp"
#include "proxy_auth/secret_transfer.hpp"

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

SecretSchema make_schema(SecretSchemaFlags flags) {
  SecretSchema s{};
  s.name = "com.ranvelle.hoshipal.Password";
  s.flags = flags;
  s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

// Items are matched by their two attributes only, not by schema name, so an item
// written by another tool with the same service and account is the same account.
const SecretSchema* schema() {
  static const SecretSchema value = make_schema(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &value;
}

// Only the items this program wrote (their xdg:schema attribute is ours).
const SecretSchema* own_schema() {
  static const SecretSchema value = make_schema(SECRET_SCHEMA_NONE);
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

constexpr const char* kPlainAlgorithm = "plain";

// The algorithm of the last session a read opened; see secret_transfer.hpp.
std::atomic<const char*> last_algorithm{""};

// A transfer session opened on the service's own connection, closed when it goes.
class TransferSession {
 public:
  TransferSession(GDBusConnection* connection, const char* bus_name)
      : connection_(connection), bus_name_(bus_name) {}
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;
  ~TransferSession() {
    if (path_.empty()) return;
    // The service also drops it when our connection closes; a failure here loses nothing.
    VariantPtr closed(g_dbus_connection_call_sync(connection_, bus_name_, path_.c_str(), kSessionInterface,
                                                  "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                  nullptr, nullptr));
  }

  // Opens an encrypted session, or an unencrypted one when the service answers that
  // it does not support encryption.
  std::expected<void, std::string> open() {
    auto exchange = secret_transfer::KeyExchange::generate();
    if (!exchange) return std::unexpected(exchange.error());
    const auto& public_key = exchange->public_key();
    GVariant* input =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, public_key.data(), public_key.size(), sizeof(guchar));
    GError* error = nullptr;
    VariantPtr reply(call_open_session(secret_transfer::kAlgorithm, input, &error));
    if (!reply) {
      if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED) == FALSE) {
        return std::unexpected(message_of(error));
      }
      g_error_free(error);
      error = nullptr;
      reply.reset(call_open_session(kPlainAlgorithm, g_variant_new_string(""), &error));
      if (!reply) return std::unexpected(message_of(error));
      take_path(reply.get());
      algorithm_ = kPlainAlgorithm;
      return {};
    }
    // From here on the session exists and is closed on every way out.
    take_path(reply.get());
    VariantPtr output(g_variant_get_child_value(reply.get(), 0));
    VariantPtr service_key(g_variant_get_variant(output.get()));
    if (g_variant_is_of_type(service_key.get(), G_VARIANT_TYPE_BYTESTRING) == FALSE) {
      return std::unexpected(
          std::string("Secret Service: the service answered the session request without a key"));
    }
    gsize size = 0;
    const auto* bytes =
        static_cast<const unsigned char*>(g_variant_get_fixed_array(service_key.get(), &size, 1));
    auto key = exchange->session_key(secret_transfer::ByteView(bytes, bytes != nullptr ? size : 0));
    if (!key) return std::unexpected(key.error());
    key_ = std::move(*key);
    algorithm_ = secret_transfer::kAlgorithm;
    return {};
  }

  // The secret of one GetSecrets entry (session, parameters, value, content type),
  // read as text up to the first NUL, the way a password lookup reads it.
  [[nodiscard]] std::expected<std::string, std::string> unwrap(GVariant* secret) const {
    VariantPtr parameters(g_variant_get_child_value(secret, 1));
    VariantPtr value(g_variant_get_child_value(secret, 2));
    gsize parameters_size = 0;
    gsize value_size = 0;
    const auto* parameter_bytes =
        static_cast<const unsigned char*>(g_variant_get_fixed_array(parameters.get(), &parameters_size, 1));
    const auto* value_bytes =
        static_cast<const unsigned char*>(g_variant_get_fixed_array(value.get(), &value_size, 1));
    if (!key_) {
      if (parameters_size != 0) {
        return std::unexpected(std::string("Secret Service: the secret came in an unexpected encoding"));
      }
      return text_of({value_bytes, value_bytes != nullptr ? value_size : 0});
    }
    const auto plain = secret_transfer::decrypt(
        key_->view(), {parameter_bytes, parameter_bytes != nullptr ? parameters_size : 0},
        {value_bytes, value_bytes != nullptr ? value_size : 0});
    if (!plain) return std::unexpected(plain.error());
    return text_of(plain->view());
  }

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] const char* algorithm() const noexcept { return algorithm_; }

 private:
  GVariant* call_open_session(const char* algorithm, GVariant* input, GError** error) {
    return g_dbus_connection_call_sync(connection_, bus_name_, kServicePath, kServiceInterface, "OpenSession",
                                       g_variant_new("(sv)", algorithm, input), G_VARIANT_TYPE("(vo)"),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  }
  void take_path(GVariant* reply) {
    const gchar* path = nullptr;
    g_variant_get_child(reply, 1, "&o", &path);
    path_ = path;
  }
  static std::string text_of(secret_transfer::ByteView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return std::string(text.substr(0, text.find('\0')));
  }

  GDBusConnection* connection_;
  const char* bus_name_;
  std::string path_;
  const char* algorithm_ = "";
  std::optional<secret_transfer::SecretBytes> key_;  // none in an unencrypted session
};

// The secret of the item at `item_path`, fetched with GetSecrets in a transfer session.
// Nothing when the service returned no secret for it (locked again, or just deleted).
std::expected<std::optional<std::string>, std::string> fetch_secret(SecretService* service,
                                                                    const char* item_path) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);
  const char* bus_name = g_dbus_proxy_get_name(proxy);
  TransferSession session(connection, bus_name);
  if (auto opened = session.open(); !opened) return std::unexpected(opened.error());

  GError* error = nullptr;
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
  while (g_variant_iter_next(&iter, "{&o@(oayays)}", &path, &raw_secret) != FALSE) {
    VariantPtr secret(raw_secret);
    if (std::string_view(path) != item_path) continue;
    auto text = session.unwrap(secret.get());
    if (!text) return std::unexpected(text.error());
    last_algorithm.store(session.algorithm());
    return std::optional<std::string>(std::move(*text));
  }
  last_algorithm.store(session.algorithm());
  return std::optional<std::string>();
}

std::vector<std::string> to_vector(gchar** strv) {
  std::vector<std::string> out;
  for (gchar** p = strv; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

// The item's "Modified" and "Created" times (seconds), zero when the service does not say.
std::pair<guint64, guint64> item_times(SecretService* service, const std::string& path) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  const auto property = [&](const char* name) -> guint64 {
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.c_str(),
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", name),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return 0;
    VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    VariantPtr value(g_variant_get_variant(boxed.get()));
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT64) ? g_variant_get_uint64(value.get()) : 0;
  };
  return {property("Modified"), property("Created")};
}

class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view account) override {
    std::scoped_lock guard(mutex_);
    auto session = connect();
    if (!session) return std::unexpected(session.error());
    auto items = find_items(session->get(), schema(), service, account, Unlock::WhenNoneIsOpen);
    if (!items) return std::unexpected(items.error());
    if (items->empty()) return std::optional<std::string>();
    // Another tool may have added a copy: the newest one is the account, every time
    // (ties go to the later path; the service numbers its items in order).
    const auto order = [&](const std::string& path) {
      const auto [modified, created] = item_times(session->get(), path);
      return std::make_tuple(modified, created, path.size(), path);
    };
    std::string newest = items->front();
    if (items->size() > 1) {
      auto best = order(newest);
      for (const auto& path : *items) {
        if (auto key = order(path); key > best) {
          best = std::move(key);
          newest = path;
        }
      }
    }
    return fetch_secret(session->get(), newest.c_str());
  }

  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view secret) override {
    const std::string s(service);
    const std::string a(account);
    // libsecret takes the password as a NUL-terminated string.
    if (secret.contains('\0')) {
      return std::unexpected(std::string("Secret Service: the secret contains a NUL character"));
    }
    const std::string value(secret);
    std::scoped_lock guard(mutex_);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(own_schema(), SECRET_COLLECTION_DEFAULT, kItemLabel, value.c_str(),
                                   nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(message_of(error));
    if (stored == FALSE) return std::unexpected(std::string("Secret Service: the item was not stored"));

    // Copies written by other tools (or earlier builds) would hide the new record from
    // the next read: exactly one item stays, the one just written.
    auto session = connect();
    if (!session) return std::unexpected(session.error());
    auto ours = find_items(session->get(), own_schema(), service, account, Unlock::Never);
    if (!ours) return std::unexpected(ours.error());
    auto all = find_items(session->get(), schema(), service, account, Unlock::All);
    if (!all) return std::unexpected(all.error());
    for (const auto& path : *all) {
      if (std::find(ours->begin(), ours->end(), path) != ours->end()) continue;
      if (auto removed = delete_item(session->get(), path); !removed) return std::unexpected(removed.error());
    }
    return {};
  }

  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    std::scoped_lock guard(mutex_);
    auto session = connect();
    if (!session) return std::unexpected(session.error());
    // Every copy goes; one that stays locked fails the delete rather than seeming gone.
    auto items = find_items(session->get(), schema(), service, account, Unlock::All);
    if (!items) return std::unexpected(items.error());
    for (const auto& path : *items) {
      if (auto removed = delete_item(session->get(), path); !removed) return std::unexpected(removed.error());
    }
    return !items->empty();
  }

 private:
  enum class Unlock : std::uint8_t {
    Never,           // locked items are left out
    WhenNoneIsOpen,  // locked items are unlocked only when no matching item is open
    All,             // every locked item is unlocked
  };

  static std::expected<ServicePtr, std::string> connect() {
    GError* error = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
    if (error != nullptr) return std::unexpected(message_of(error));
    return service;
  }

  // The D-Bus paths of the matching items that are open. A locked item the service
  // cannot unlock (the user dismissed the prompt, or none can be shown) is a failure:
  // a locked keyring is not an empty one.
  static std::expected<std::vector<std::string>, std::string> find_items(SecretService* service,
                                                                         const SecretSchema* match,
                                                                         std::string_view service_name,
                                                                         std::string_view account,
                                                                         Unlock unlock) {
    const std::string s(service_name);
    const std::string a(account);
    HashPtr attributes(secret_attributes_build(match, "service", s.c_str(), "account", a.c_str(), nullptr));
    if (!attributes) return std::unexpected(std::string("Secret Service: invalid item attributes"));
    GError* error = nullptr;
    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    secret_service_search_for_dbus_paths_sync(service, match, attributes.get(), nullptr, &unlocked_raw,
                                              &locked_raw, &error);
    StrvPtr unlocked(unlocked_raw);
    StrvPtr locked(locked_raw);
    if (error != nullptr) return std::unexpected(message_of(error));
    std::vector<std::string> open = to_vector(unlocked.get());
    const std::vector<std::string> closed = to_vector(locked.get());
    if (closed.empty() || unlock == Unlock::Never || (unlock == Unlock::WhenNoneIsOpen && !open.empty())) {
      return open;
    }
    // The service may ask the user, as a lookup does.
    gchar** now_unlocked_raw = nullptr;
    secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>(locked.get()), nullptr,
                                          &now_unlocked_raw, &error);
    StrvPtr now_unlocked(now_unlocked_raw);
    if (error != nullptr) return std::unexpected(message_of(error));
    const std::vector<std::string> opened = to_vector(now_unlocked.get());
    if (opened.size() < closed.size()) {
      return std::unexpected(
          std::string("Secret Service: the keyring that holds the account is locked and was not unlocked"));
    }
    open.insert(open.end(), opened.begin(), opened.end());
    return open;
  }

  static std::expected<void, std::string> delete_item(SecretService* service, const std::string& path) {
    GError* error = nullptr;
    secret_service_delete_item_dbus_path_sync(service, path.c_str(), nullptr, &error);
    if (error != nullptr) return std::unexpected(message_of(error));
    return {};
  }

  // libsecret's synchronous calls each spin a private main loop over one shared
  // service connection; one call at a time keeps that simple and safe.
  std::mutex mutex_;
};

}  // namespace

Keychain& system_keychain() {
  static SecretServiceKeychain keychain;
  return keychain;
}

namespace secret_transfer {
std::string last_read_algorithm() { return last_algorithm.load(); }
}  // namespace secret_transfer

}  // namespace hoshipal::proxy_auth
