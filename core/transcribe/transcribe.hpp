#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "http/client.hpp"
#include "proxy_auth/keychain.hpp"

namespace hoshipal::transcribe {

// The `transcribe_audio` argument: a recording as standard padded Base64 and its
// MIME type without parameters ("audio/webm").
struct TranscribeRequest {
  std::string audio_base64;
  std::string mime_type;
};

// The upload's file extension for a recording type: "audio/webm" -> "webm",
// "audio/mpeg" -> "mp3", "audio/ogg" -> "ogg", "audio/wav" -> "wav", "audio/mp4" and
// "audio/x-m4a" -> "m4a". The whole string is compared exactly; anything else
// (parameters included) is `UnsupportedMime` carrying the type as given.
[[nodiscard]] Result<std::string_view> extension_from_mime(std::string_view mime_type);

// Uploads the recording to the proxy service's "/v1/audio/transcriptions" and returns
// the transcript without surrounding white space. `cfg` is the caller's copy; the
// credentials are read from `keychain` on every call. Checks run in this order, the
// first failure ending the call: keychain read, Base64, MIME type, missing
// credentials (status 401 "missing proxy credentials", nothing sent).
[[nodiscard]] Result<std::string> transcribe_openai(
    const http::Client& client, const config::MirunelConfig& cfg, const TranscribeRequest& request,
    proxy_auth::Keychain& keychain = proxy_auth::system_keychain());

}  // namespace hoshipal::transcribe
