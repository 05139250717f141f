#include "tts/synthesis.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <system_error>

#include "errors/errors.hpp"
#include "os/files.hpp"
#include "os/uuid.hpp"
#include "text/base64.hpp"
#include "text/json.hpp"
#include "text/url.hpp"

namespace hoshipal::tts {
namespace {

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, http::reason_phrase(status));
}

// Why `body` is not JSON, in nlohmann's words (naming line and column).
std::string json_parse_error(std::string_view body) {
  try {
    const auto value = nlohmann::json::parse(body);
    (void)value;
  } catch (const nlohmann::json::exception& e) {
    return text::json_error_text(e.what());
  }
  return "invalid JSON";
}

}  // namespace

SpeechAudio to_speech_audio(std::string_view wav_bytes) {
  return SpeechAudio{text::base64_encode(wav_bytes), "audio/wav"};
}

std::expected<VoicevoxSpeech, std::string> voicevox_speech(const http::Client& client,
                                                           std::string_view base_url, std::string_view text,
                                                           std::string_view speaker) {
  const std::string base(text::without_trailing_slashes(base_url));

  auto query_url = http::url_with_query(base + "/audio_query", {{"text", text}, {"speaker", speaker}});
  if (!query_url) return std::unexpected(query_url.error().message());
  http::Request query;
  query.method = "POST";
  query.url = std::move(*query_url);
  // An empty POST: curl sends "Content-Length: 0" itself; its default form content
  // type is switched off, since there is no form.
  query.headers.emplace_back("Content-Type", "");
  auto query_response = client.send(query);
  if (!query_response) return std::unexpected(query_response.error().message());
  if (!query_response->success()) {
    return std::unexpected(fmt::format("voicevox audio_query failed: {} {}",
                                       status_text(query_response->status),
                                       http::status_error(*query_response).body()));
  }
  if (!nlohmann::json::accept(query_response->body)) {
    return std::unexpected("error decoding response body: " + json_parse_error(query_response->body));
  }

  auto synthesis_url = http::url_with_query(base + "/synthesis", {{"speaker", speaker}});
  if (!synthesis_url) return std::unexpected(synthesis_url.error().message());
  http::Request synthesis;
  synthesis.method = "POST";
  synthesis.url = std::move(*synthesis_url);
  synthesis.headers.emplace_back("Content-Type", "application/json");
  // The query goes back exactly as the engine wrote it: no field is re-encoded.
  synthesis.body = query_response->body;
  auto audio = client.send(synthesis);
  if (!audio) return std::unexpected(audio.error().message());
  if (!audio->success()) {
    return std::unexpected(fmt::format("voicevox synthesis failed: {} {}", status_text(audio->status),
                                       http::status_error(*audio).body()));
  }
  return VoicevoxSpeech{std::move(audio->body), std::move(query_response->body)};
}

std::expected<std::string, std::string> voicevox_synthesize(const http::Client& client,
                                                            std::string_view base_url, std::string_view text,
                                                            std::string_view speaker) {
  auto speech = voicevox_speech(client, base_url, text, speaker);
  if (!speech) return std::unexpected(std::move(speech.error()));
  return std::move(speech->wav);
}

std::expected<std::string, std::string> local_synthesize(const AppHandle& app, const SpeechBackend& backend,
                                                         std::string_view text, std::string_view voice,
                                                         std::int32_t rate) {
  auto dir = app.app_cache_dir();
  if (!dir) return std::unexpected(MirunelError::shell_path(dir.error()).to_string());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(ec.message());

  const std::filesystem::path wav_path = *dir / ("tts-" + os::new_uuid() + ".wav");
  if (auto rendered = backend.synthesize_wav_to_path(text, voice, rate, wav_path); !rendered) {
    return std::unexpected(rendered.error());
  }
  auto bytes = os::read_file(wav_path);
  if (!bytes) return std::unexpected(bytes.error().message());
  std::filesystem::remove(wav_path, ec);  // a file that cannot be removed does not fail the call
  return std::move(*bytes);
}

std::expected<SpeechAudio, std::string> generate_speech_audio(
    const config::TtsConfig& tts, std::string_view text, const http::Client& client, const AppHandle& app,
    std::shared_ptr<const SpeechBackend> backend, boost::asio::thread_pool& blocking_pool) {
  auto speech = generate_speech(tts, text, client, app, std::move(backend), blocking_pool);
  if (!speech) return std::unexpected(std::move(speech.error()));
  return std::move(speech->audio);
}

std::expected<Speech, std::string> generate_speech(const config::TtsConfig& tts, std::string_view text,
                                                   const http::Client& client, const AppHandle& app,
                                                   std::shared_ptr<const SpeechBackend> backend,
                                                   boost::asio::thread_pool& blocking_pool) {
  std::expected<std::string, std::string> wav;
  std::optional<std::vector<VisemeSpan>> visemes;
  if (tts.engine == "voicevox") {
    auto speech = voicevox_speech(client, tts.base_url, text, tts.voice);
    if (!speech) return std::unexpected(std::move(speech.error()));
    visemes = viseme_timeline(speech->audio_query);
    wav = std::move(speech->wav);
  } else {
    // The worker gets its own copies of the inputs.
    auto task = std::make_shared<std::packaged_task<std::expected<std::string, std::string>()>>(
        [&app, backend = std::move(backend), text = std::string(text), voice = tts.voice, rate = tts.rate] {
          return local_synthesize(app, *backend, text, voice, rate);
        });
    auto result = task->get_future();
    // Only the queued handler owns the task: should the runtime drop the handler unrun,
    // the promise breaks and the wait below ends with its text.
    boost::asio::post(blocking_pool, [task = std::move(task)] { (*task)(); });
    try {
      wav = result.get();
    } catch (const std::exception& e) {  // the worker threw, or was dropped unrun
      return std::unexpected(std::string(e.what()));
    }
  }
  if (!wav) return std::unexpected(wav.error());
  return Speech{to_speech_audio(*wav), std::move(visemes)};
}

}  // namespace hoshipal::tts
