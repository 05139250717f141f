// The configuration decoder: any text, as the file at start or as the `save_config`
// argument. A decoded record must survive encode/decode unchanged, and the text and
// the already-parsed value must be judged alike.

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "fuzz_support.hpp"

using hoshipal::fuzz::as_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = hoshipal::config;
  const std::string_view text = as_text(data, size);

  const auto decoded = config::decode(text);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().kind() == hoshipal::MirunelError::Kind::Json, decoded.error().to_string());
    FUZZ_CHECK(decoded.error().to_string().starts_with("json error: "), decoded.error().to_string());
    FUZZ_CHECK(decoded.error().message().size() > 0);
  } else {
    // The file form and the command form read back as the same record.
    const std::string encoded = config::encode(*decoded);
    const auto again = config::decode(encoded);
    FUZZ_CHECK(again.has_value(), encoded, again ? "" : again.error().to_string());
    FUZZ_CHECK(*again == *decoded, encoded);
    FUZZ_CHECK(!encoded.empty() && encoded.back() != '\n', encoded);
    const auto from_value = config::from_json(config::to_json(*decoded));
    FUZZ_CHECK(from_value.has_value() && *from_value == *decoded, encoded);
  }

  // The same rules on the parsed value (the `save_config` argument). Texts that are
  // not JSON at all have no value form.
  const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    const auto from_value = config::from_json(value);
    FUZZ_CHECK(from_value.has_value() == decoded.has_value(), text,
               from_value ? "value accepted" : from_value.error().to_string(),
               decoded ? "text accepted" : decoded.error().to_string());
    if (from_value && decoded) FUZZ_CHECK(*from_value == *decoded, text);
  }
  return 0;
}
