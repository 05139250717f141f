#include "transcribe/transcribe.hpp"

#include <array>
#include <utility>

#include "proxy_auth/proxy_auth.hpp"
#include "text/base64.hpp"
#include "text/white_space.hpp"

namespace hoshipal::transcribe {

Result<std::string_view> extension_from_mime(std::string_view mime_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kExtensions{{
      {"audio/webm", "webm"},
      {"audio/mpeg", "mp3"},
      {"audio/ogg", "ogg"},
      {"audio/wav", "wav"},
      {"audio/mp4", "m4a"},
      {"audio/x-m4a", "m4a"},
  }};
  for (const auto& [type, extension] : kExtensions) {
    if (type == mime_type) return extension;
  }
  return std::unexpected(MirunelError::unsupported_mime(std::string(mime_type)));
}

Result<std::string> transcribe_openai(const http::Client& client, const config::MirunelConfig& cfg,
                                      const TranscribeRequest& request, proxy_auth::Keychain& keychain) {
  const std::string base = proxy_auth::proxy_base_url(cfg);

  // Absent credentials are only an error once the audio itself has been accepted.
  auto credentials = proxy_auth::load_credentials(keychain);
  if (!credentials) return std::unexpected(credentials.error());

  auto audio = text::base64_decode(request.audio_base64);
  if (!audio) return std::unexpected(MirunelError::unsupported_mime("invalid base64"));

  const auto extension = extension_from_mime(request.mime_type);
  if (!extension) return std::unexpected(extension.error());

  http::Request upload;
  upload.method = "POST";
  upload.url = base + "/v1/audio/transcriptions";
  upload.multipart.push_back({"model", cfg.openai.transcription_model, std::nullopt, std::nullopt});
  upload.multipart.push_back(
      {"file", std::move(*audio), "audio." + std::string(*extension), request.mime_type});
  upload.multipart.push_back({"response_format", "text", std::nullopt, std::nullopt});

  if (!credentials->has_value()) {
    return std::unexpected(MirunelError::http_status(401, "missing proxy credentials"));
  }
  upload.basic_auth = std::pair{(*credentials)->account_id, (*credentials)->password};

  auto response = client.send(upload);
  if (!response) return std::unexpected(response.error());
  if (!response->success()) return std::unexpected(http::status_error(*response));
  return std::string(text::trim_white_space(response->text()));
}

}  // namespace hoshipal::transcribe
