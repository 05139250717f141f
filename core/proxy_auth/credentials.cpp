// The credential store: the proxy account as one keychain item holding a compact
// JSON record, read strictly, plus the proxy base URL every call shares.

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/text.hpp"
#include "proxy_auth/proxy_auth.hpp"

namespace hoshipal::proxy_auth {
namespace {

using OrderedJson = nlohmann::ordered_json;

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest
// names the problem with its line and column.
std::string without_exception_id(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

std::string at(std::string_view text, std::size_t offset) {
  const Position p = position_of(text, offset);
  return " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

struct Member {
  std::string key;       // unescaped
  std::size_t key_at;    // offset of the key's opening quote
  std::size_t value_at;  // offset of the value's first character
};

// The members of the top-level object of `text`, in order, duplicates included
// (nlohmann's DOM keeps only one of them). `text` must already have parsed as a
// JSON object.
std::vector<Member> top_level_members(std::string_view text) {
  std::vector<Member> members;
  std::size_t i = 0;
  const auto skip_ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  const auto skip_string = [&] {  // at the opening quote; ends after the closing one
    ++i;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    ++i;
  };
  const auto skip_value = [&] {
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        skip_string();
        if (depth == 0) return;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) return;  // the end of the enclosing object
        --depth;
        if (depth == 0) {
          ++i;
          return;
        }
      }
      if (c == ',' && depth == 0) return;
      ++i;
    }
  };

  // nlohmann accepts (and skips) a UTF-8 byte order mark at the very start.
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;
  skip_ws();
  ++i;  // '{'
  while (true) {
    skip_ws();
    if (i >= text.size() || text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    const std::size_t key_at = i;
    skip_string();
    const std::string key = OrderedJson::parse(text.substr(key_at, i - key_at)).get<std::string>();
    skip_ws();
    ++i;  // ':'
    skip_ws();
    members.push_back({key, key_at, i});
    skip_value();
  }
  return members;
}

std::string type_name(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return "a boolean";
    case OrderedJson::value_t::string: return "a string";
    case OrderedJson::value_t::array: return "an array";
    case OrderedJson::value_t::object: return "an object";
    default: return "a number";
  }
}

MirunelError keychain_failure(std::string message) { return MirunelError::shell_path(std::move(message)); }

}  // namespace

std::string proxy_base_url(const config::MirunelConfig& cfg) {
  // Read on every call: the override may change while the program runs.
  const char* override_url =
      std::getenv("MIRUNEL_PROXY_URL");  // NOLINT(concurrency-mt-unsafe): never set by us
  std::string base = (override_url != nullptr && http::is_valid_utf8(override_url))
                         ? std::string(override_url)
                         : cfg.openai.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<std::string> encode_record(const ProxyCredentials& credentials) {
  OrderedJson record = OrderedJson::object();
  record["account_id"] = credentials.account_id;
  record["password"] = credentials.password;
  try {
    return record.dump();
  } catch (const OrderedJson::exception& e) {  // text that is not UTF-8
    return std::unexpected(MirunelError::json(without_exception_id(e.what())));
  }
}

Result<ProxyCredentials> decode_record(std::string_view text) {
  OrderedJson value;
  try {
    value = OrderedJson::parse(text);
  } catch (const OrderedJson::exception& e) {
    return std::unexpected(MirunelError::json(without_exception_id(e.what())));
  }
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (!value.is_object()) {
    return std::unexpected(MirunelError::json("invalid type: " + type_name(value) +
                                              ", expected a credentials object" + at(text, start)));
  }

  const std::vector<Member> members = top_level_members(text);
  const Member* account_id = nullptr;
  const Member* password = nullptr;
  for (const Member& m : members) {
    for (const Member* other = members.data(); other != &m; ++other) {
      if (other->key == m.key) {
        return std::unexpected(MirunelError::json("duplicate key `" + m.key + "`" + at(text, m.key_at)));
      }
    }
    if (m.key == "account_id") account_id = &m;
    if (m.key == "password") password = &m;
  }
  for (const auto& [member, key] : {std::pair{account_id, "account_id"}, std::pair{password, "password"}}) {
    if (member == nullptr) {
      return std::unexpected(MirunelError::json(std::string("missing key `") + key + "`" + at(text, start)));
    }
    const OrderedJson& field = value.at(key);
    if (!field.is_string()) {
      return std::unexpected(MirunelError::json("invalid type for `" + std::string(key) +
                                                "`: " + type_name(field) + ", expected a string" +
                                                at(text, member->value_at)));
    }
  }
  return ProxyCredentials{value.at("account_id").get<std::string>(), value.at("password").get<std::string>()};
}

bool is_usable(const ProxyCredentials& credentials) noexcept {
  return !http::is_blank(credentials.account_id) && !credentials.password.empty();
}

Result<KeychainEntry> entry(Keychain& keychain) {
  // Opening cannot fail with the Secret Service (items are found by attributes at
  // each call); a backend whose handles can fail reports it here as `ShellPath`.
  return KeychainEntry(keychain, std::string(kKeychainService), std::string(kKeychainAccount));
}

Result<std::optional<ProxyCredentials>> load_credentials(Keychain& keychain) {
  auto item = entry(keychain);
  if (!item) return std::unexpected(item.error());
  auto secret = item->read();
  if (!secret) return std::unexpected(keychain_failure(std::move(secret.error())));
  if (!secret->has_value()) return std::optional<ProxyCredentials>();
  auto record = decode_record(**secret);
  if (!record) return std::unexpected(record.error());
  if (!is_usable(*record)) return std::optional<ProxyCredentials>();
  return std::optional<ProxyCredentials>(std::move(*record));
}

Result<void> store_credentials(Keychain& keychain, const ProxyCredentials& credentials) {
  auto item = entry(keychain);
  if (!item) return std::unexpected(item.error());
  auto text = encode_record(credentials);
  if (!text) return std::unexpected(text.error());
  if (auto written = item->write(*text); !written)
    return std::unexpected(keychain_failure(std::move(written.error())));
  return {};
}

Result<void> delete_credentials(Keychain& keychain) {
  auto item = entry(keychain);
  if (!item) return std::unexpected(item.error());
  // A missing item (false) is as good as a deleted one.
  if (auto removed = item->remove(); !removed)
    return std::unexpected(keychain_failure(std::move(removed.error())));
  return {};
}

Result<AccountStatus> load_account_status(Keychain& keychain) {
  auto credentials = load_credentials(keychain);
  if (!credentials) return std::unexpected(credentials.error());
  if (!credentials->has_value()) return AccountStatus{false, std::nullopt};
  return AccountStatus{true, (*credentials)->account_id};
}

Result<std::optional<ProxyCredentials>> get_credentials() { return load_credentials(system_keychain()); }
Result<void> set_credentials(const ProxyCredentials& credentials) {
  return store_credentials(system_keychain(), credentials);
}
Result<void> clear_credentials() { return delete_credentials(system_keychain()); }
Result<AccountStatus> account_status() { return load_account_status(system_keychain()); }

}  // namespace hoshipal::proxy_auth
