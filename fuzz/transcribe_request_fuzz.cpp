// The transcription request as the page sends it: "mime_type\naudio_base64". The
// Base64 decoder is checked against libsodium (the reference it promises to match),
// and the whole request path must refuse or stop before the network exactly where
// the checks say, with no stored account.

#include <algorithm>
#include <memory>

#include "config/config.hpp"
#include "fuzz_support.hpp"
#include "http/client.hpp"
#include "support/memory_keychain.hpp"
#include "support/sodium_reference.hpp"
#include "text/base64.hpp"
#include "transcribe/transcribe.hpp"

using hoshipal::MirunelError;
using hoshipal::fuzz::as_text;

namespace {

using hoshipal::testing::sodium_decode;

const hoshipal::http::Client& client() {
  static const std::shared_ptr<hoshipal::http::Client> shared = [] {
    auto created = hoshipal::http::Client::create();
    if (!created) std::abort();
    return *created;
  }();
  return *shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = hoshipal::http;
  namespace text = hoshipal::text;
  namespace transcribe = hoshipal::transcribe;
  static const bool sodium_ready = sodium_init() >= 0;
  FUZZ_CHECK(sodium_ready);

  const auto [mime_type, audio_base64] = hoshipal::fuzz::split_line(as_text(data, size));

  const auto decoded = text::base64_decode(audio_base64);
  const bool ascii = std::all_of(audio_base64.begin(), audio_base64.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    const auto reference = sodium_decode(audio_base64);
    FUZZ_CHECK(decoded.has_value() == reference.has_value(), audio_base64,
               decoded ? "ours accepts" : "ours refuses",
               reference ? "libsodium accepts" : "libsodium refuses");
    if (decoded) FUZZ_CHECK(*decoded == *reference, audio_base64);
  } else {
    // libsodium 1.0.18 reads some bytes above 0x7F as alphabet characters (its
    // constant-time character test sign-extends them); no such byte is Base64.
    FUZZ_CHECK(!decoded.has_value(), audio_base64);
  }
  if (decoded) {
    // Canonical padding: the text is the one encoding of its bytes.
    FUZZ_CHECK(text::base64_encode(*decoded) == audio_base64, audio_base64);
  }

  const auto extension = transcribe::extension_from_mime(mime_type);
  if (!extension) {
    FUZZ_CHECK(extension.error() == MirunelError::unsupported_mime(std::string(mime_type)));
  }

  // No stored account: the call must end before anything is sent. The base URL is
  // a closed port, so a request that went out anyway would show as an `Http` error.
  auto cfg = hoshipal::config::default_config();
  cfg.openai.base_url = "http://127.0.0.1:9";
  hoshipal::testing::MemoryKeychain keychain;
  const transcribe::TranscribeRequest request{std::string(audio_base64), std::string(mime_type)};
  const auto result = transcribe::transcribe_openai(client(), cfg, request, keychain);
  FUZZ_CHECK(!result.has_value());
  if (!decoded) {
    FUZZ_CHECK(result.error() == MirunelError::unsupported_mime("invalid base64"),
               result.error().to_string());
  } else if (!extension) {
    FUZZ_CHECK(result.error() == extension.error(), result.error().to_string());
  } else {
    FUZZ_CHECK(result.error() == MirunelError::http_status(401, "missing proxy credentials"),
               result.error().to_string());
  }

  // A broken keychain is reported before anything about the audio.
  keychain.fail_with = "the keychain is locked";
  const auto locked = transcribe::transcribe_openai(client(), cfg, request, keychain);
  FUZZ_CHECK(!locked && locked.error() == MirunelError::shell_path("the keychain is locked"));
  return 0;
}
