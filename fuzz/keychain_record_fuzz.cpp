// The keychain record parser: whatever another program left in the item. A record
// that reads must write back and read again unchanged; the store's functions must
// agree with the parser and the usable rule.

#include "fuzz_support.hpp"
#include "proxy_auth/proxy_auth.hpp"
#include "support/memory_keychain.hpp"
#include "text/white_space.hpp"

using hoshipal::fuzz::as_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace proxy_auth = hoshipal::proxy_auth;
  const std::string_view text = as_text(data, size);

  const auto record = proxy_auth::decode_record(text);
  if (!record) {
    FUZZ_CHECK(record.error().kind() == hoshipal::MirunelError::Kind::Json, record.error().to_string());
    FUZZ_CHECK(!record.error().message().empty());
  } else {
    const auto encoded = proxy_auth::encode_record(*record);
    FUZZ_CHECK(encoded.has_value(), encoded ? "" : encoded.error().to_string());
    FUZZ_CHECK(encoded->starts_with("{\"account_id\":"), *encoded);
    const auto again = proxy_auth::decode_record(*encoded);
    FUZZ_CHECK(again.has_value() && *again == *record, *encoded);
  }

  // The same text as the stored item: the store reads it exactly as the parser does.
  hoshipal::testing::MemoryKeychain keychain;
  keychain.put(std::string(text));
  const auto loaded = proxy_auth::load_credentials(keychain);
  const auto status = proxy_auth::load_account_status(keychain);
  FUZZ_CHECK(loaded.has_value() == record.has_value());
  FUZZ_CHECK(status.has_value() == record.has_value());
  if (record) {
    const bool usable = proxy_auth::is_usable(*record);
    FUZZ_CHECK(loaded->has_value() == usable);
    FUZZ_CHECK(status->has_credentials == usable);
    if (usable) {
      FUZZ_CHECK(**loaded == *record);
      FUZZ_CHECK(status->account_id == record->account_id);
      FUZZ_CHECK(!hoshipal::text::is_blank(record->account_id) && !record->password.empty());
    } else {
      FUZZ_CHECK(!status->account_id.has_value());
    }
  } else {
    FUZZ_CHECK(loaded.error() == record.error());
  }
  // Reading never changes the item.
  FUZZ_CHECK(keychain.stored() == std::optional<std::string>(std::string(text)));
  return 0;
}
