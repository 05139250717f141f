// The credential store: the proxy account as one keychain item holding a compact
// JSON record, read strictly, plus the proxy base URL every call shares.

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proxy_auth/proxy_auth.hpp"
#include "text/json.hpp"
#include "text/url.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace hoshipal::proxy_auth {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Suffix for decode errors. Both numbers are printed as they come, and the {1, 1} fallback in
// decode_record shows that they count from one.
std::string at(text::TextPosition p) {
  return " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

std::string type_name(const OrderedJson& value) { return std::string(text::json_type_phrase(value)); }

// Failures of a keychain call get their error kind here, while encode and decode failures keep
// theirs, so callers can tell an unreachable keychain from bad data.
MirunelError keychain_failure(std::string message) { return MirunelError::shell_path(std::move(message)); }

}  // namespace

std::string proxy_base_url(const config::MirunelConfig& cfg) {
  // Read on every call: the override may change while the program runs.
  const char* override_url = std::getenv("MIRUNEL_PROXY_URL");
  // An empty override is valid UTF-8 and therefore wins, giving an empty base instead of the
  // config's. Both branches only borrow their text, from the environment or from `cfg`, so the
  // result is copied into a string before it leaves.
  const std::string_view base = (override_url != nullptr && text::is_valid_utf8(override_url))
                                    ? std::string_view(override_url)
                                    : std::string_view(cfg.openai.base_url);
  return std::string(text::without_trailing_slashes(base));
}

Result<std::string> encode_record(const ProxyCredentials& credentials) {
  // An ordered object keeps members as inserted, so the two assignments below fix the order of the
  // stored text.
  OrderedJson record = OrderedJson::object();
  record["account_id"] = credentials.account_id;
  record["password"] = credentials.password;
  try {
    // With no indent argument dump() writes no spaces or line breaks. Its default handling of
    // invalid UTF-8 is to throw, hence the try block.
    return record.dump();
  } catch (const OrderedJson::exception& e) {  // text that is not UTF-8
    return std::unexpected(MirunelError::json(text::json_error_text(e.what())));
  }
}

Result<ProxyCredentials> decode_record(std::string_view text) {
  OrderedJson value;
  try {
    // Parsing comes first, so the position scan below only sees text the parser has accepted. The
    // parsed object holds one entry per key and cannot show a repeated one; the scan is what
    // reveals it.
    value = OrderedJson::parse(text);
  } catch (const OrderedJson::exception& e) {
    return std::unexpected(MirunelError::json(text::json_error_text(e.what())));
  }
  const auto positions = text::JsonPositions::scan(text);
  const std::string at_start = at(positions.find("").value_or(text::TextPosition{1, 1}));
  if (!value.is_object()) {
    return std::unexpected(MirunelError::json("invalid type: " + type_name(value) +
                                              ", expected a credentials object" + at_start));
  }

  // The top-level members in text order, keys given twice included.
  std::vector<const text::JsonPositions::Member*> members;
  // A nested key has a non-empty parent and is left out, so {"extra":{"password":1}} neither
  // supplies the password nor clashes with a real one.
  for (const auto& m : positions.members()) {
    if (m.parent.empty()) members.push_back(&m);
  }
  const text::JsonPositions::Member* account_id = nullptr;
  const text::JsonPositions::Member* password = nullptr;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = *members[i];
    // Each member is compared with the earlier ones, so the error points at the repetition, not at
    // the first use. This covers ignored keys too: a second `x` fails the record.
    for (std::size_t k = 0; k < i; ++k) {
      if (members[k]->key == m.key) {
        return std::unexpected(
            MirunelError::json("duplicate key `" + m.key + "`" + at(positions.position(m.key_offset))));
      }
    }
    // Reached only when the key is new, so each pointer is set at most once. A duplicate is
    // reported before any missing key or wrong type.
    if (m.key == "account_id") account_id = &m;
    if (m.key == "password") password = &m;
  }
  // The account id is checked first: `{}` is reported as missing `account_id`, and the password is
  // not mentioned.
  for (const auto& [member, key] : {std::pair{account_id, "account_id"}, std::pair{password, "password"}}) {
    if (member == nullptr) {
      return std::unexpected(MirunelError::json(std::string("missing key `") + key + "`" + at_start));
    }
    // The lookup relies on the null check above, because at() throws for an absent key.
    const OrderedJson& field = value.at(key);
    if (!field.is_string()) {
      // The position is that of the value, not the key: in {"account_id":1,"password":"p"} it is
      // column 15, where the 1 stands.
      return std::unexpected(MirunelError::json("invalid type for `" + std::string(key) +
                                                "`: " + type_name(field) + ", expected a string" +
                                                at(positions.position(member->value_offset))));
    }
  }
  // Both fields are known to be strings by now, so get() cannot fail on their type.
  return ProxyCredentials{value.at("account_id").get<std::string>(), value.at("password").get<std::string>()};
}

bool is_usable(const ProxyCredentials& credentials) noexcept {
  // Blankness is only tested, nothing is trimmed: the id " a " passes and keeps its spaces, and a
  // password of one space counts.
  return !text::is_blank(credentials.account_id) && !credentials.password.empty();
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
  // No item is a normal answer, a success holding an empty optional, and must stay distinct from
  // the failure above.
  if (!secret->has_value()) return std::optional<ProxyCredentials>();
  auto record = decode_record(**secret);
  if (!record) return std::unexpected(record.error());
  // A well-formed record that is not usable looks the same to callers as no item. It is only read
  // here, so it stays in the keychain.
  if (!is_usable(*record)) return std::optional<ProxyCredentials>();
  return std::optional<ProxyCredentials>(std::move(*record));
}

// Usability is not checked: a blank id is stored with success, yet load_credentials then answers
// with nothing.
Result<void> store_credentials(Keychain& keychain, const ProxyCredentials& credentials) {
  auto item = entry(keychain);
  if (!item) return std::unexpected(item.error());
  // Encoding comes before the write, so text that cannot be encoded leaves the stored item as it
  // was.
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
  // Only the id goes into the status; the password ends with the local `credentials`.
  return AccountStatus{true, (*credentials)->account_id};
}

Result<std::optional<ProxyCredentials>> get_credentials() { return load_credentials(system_keychain()); }
Result<void> set_credentials(const ProxyCredentials& credentials) {
  return store_credentials(system_keychain(), credentials);
}
Result<void> clear_credentials() { return delete_credentials(system_keychain()); }
Result<AccountStatus> account_status() { return load_account_status(system_keychain()); }

}  // namespace hoshipal::proxy_auth
