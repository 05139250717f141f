#include "tts/synthesis.hpp"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <array>
#include <asio/post.hpp>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "errors/errors.hpp"
#include "http/base64.hpp"
#include "http/text.hpp"

namespace hoshipal::tts {
namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, http::reason_phrase(status));
}

// An engine's error page can be megabytes; the error text keeps what a person reads.
std::string error_body(const std::string& body) {
  return truncate_chars(http::to_utf8_lossy(body), kErrorBodyChars);
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string json_error_text(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (const auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// Why `text` is not JSON, in nlohmann's words (naming line and column).
std::string json_parse_error(std::string_view text) {
  try {
    const auto value = nlohmann::json::parse(text);
    (void)value;
  } catch (const nlohmann::json::exception& e) {
    return json_error_text(e);
  }
  return "invalid JSON";
}

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  std::array<char, 37> text{};
  uuid_unparse_lower(id, text.data());
  return std::string(text.data());
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::system_category().message(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::system_category().message(errno));
  return bytes;
}

}  // namespace

SpeechAudio to_speech_audio(std::string_view wav_bytes) {
  return SpeechAudio{http::base64_encode(wav_bytes), "audio/wav"};
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::expected<std::string, std::string> voicevox_synthesize(const http::Client& client,
                                                            std::string_view base_url, std::string_view text,
                                                            std::string_view speaker) {
  const std::string base(without_trailing_slashes(base_url));

  http::Request query;
  query.method = "POST";
  query.url =
      fmt::format("{}/audio_query?text={}&speaker={}", base, form_urlencode(text), form_urlencode(speaker));
  // An empty POST: curl sends "Content-Length: 0" itself; its default form content
  // type is switched off, since there is no form.
  query.headers.emplace_back("Content-Type", "");
  auto query_response = client.send(query);
  if (!query_response) return std::unexpected(query_response.error().message());
  if (!query_response->success()) {
    return std::unexpected(fmt::format("voicevox audio_query failed: {} {}",
                                       status_text(query_response->status),
                                       error_body(query_response->body)));
  }
  if (!nlohmann::json::accept(query_response->body)) {
    return std::unexpected("error decoding response body: " + json_parse_error(query_response->body));
  }

  http::Request synthesis;
  synthesis.method = "POST";
  synthesis.url = fmt::format("{}/synthesis?speaker={}", base, form_urlencode(speaker));
  synthesis.headers.emplace_back("Content-Type", "application/json");
  // The query goes back exactly as the engine wrote it: no field is re-encoded.
  synthesis.body = std::move(query_response->body);
  auto audio = client.send(synthesis);
  if (!audio) return std::unexpected(audio.error().message());
  if (!audio->success()) {
    return std::unexpected(
        fmt::format("voicevox synthesis failed: {} {}", status_text(audio->status), error_body(audio->body)));
  }
  return std::move(audio->body);
}

std::expected<std::string, std::string> local_synthesize(const AppHandle& app, const SpeechBackend& backend,
                                                         std::string_view text, std::string_view voice,
                                                         std::int32_t rate) {
  auto dir = app.app_cache_dir();
  if (!dir) return std::unexpected(MirunelError::shell_path(dir.error()).to_string());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(ec.message());

  const std::filesystem::path wav_path = *dir / ("tts-" + new_uuid() + ".wav");
  if (auto rendered = backend.synthesize_wav_to_path(text, voice, rate, wav_path); !rendered) {
    return std::unexpected(rendered.error());
  }
  auto bytes = read_file(wav_path);
  if (!bytes) return std::unexpected(bytes.error());
  std::filesystem::remove(wav_path, ec);  // a file that cannot be removed does not fail the call
  return bytes;
}

std::expected<SpeechAudio, std::string> generate_speech_audio(
    const config::TtsConfig& tts, std::string_view text, const http::Client& client, const AppHandle& app,
    std::shared_ptr<const SpeechBackend> backend, asio::thread_pool& blocking_pool) {
  std::expected<std::string, std::string> wav;
  if (tts.engine == "voicevox") {
    wav = voicevox_synthesize(client, tts.base_url, text, tts.voice);
  } else {
    // The worker gets its own copies of the inputs.
    auto task = std::make_shared<std::packaged_task<std::expected<std::string, std::string>()>>(
        [&app, backend = std::move(backend), text = std::string(text), voice = tts.voice, rate = tts.rate] {
          return local_synthesize(app, *backend, text, voice, rate);
        });
    auto result = task->get_future();
    // Only the queued handler owns the task: should the runtime drop the handler unrun,
    // the promise breaks and the wait below ends with its text.
    asio::post(blocking_pool, [task = std::move(task)] { (*task)(); });
    try {
      wav = result.get();
    } catch (const std::exception& e) {  // the worker threw, or was dropped unrun
      return std::unexpected(std::string(e.what()));
    }
  }
  if (!wav) return std::unexpected(wav.error());
  return to_speech_audio(*wav);
}

}  // namespace hoshipal::tts
