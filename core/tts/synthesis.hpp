#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/client.hpp"
#include "platform/app_handle.hpp"
#include "tts/speech_backend.hpp"
#include "tts/viseme_timeline.hpp"

namespace hoshipal::tts {

// A complete WAV file for the page: "audio_base64" (standard alphabet, padded) and
// "mime_type" (always "audio/wav").
struct SpeechAudio {
  std::string audio_base64;
  std::string mime_type = "audio/wav";
};

[[nodiscard]] SpeechAudio to_speech_audio(std::string_view wav_bytes);

// A reply's speech with the mouth shapes heard in it. `visemes` is empty when the
// speech has no timeline (local speech, or an engine query of another shape).
struct Speech {
  SpeechAudio audio;
  std::optional<std::vector<VisemeSpan>> visemes;
};

// What the engine answered: the WAV bytes and the audio query they were synthesized from.
struct VoicevoxSpeech {
  std::string wav;
  std::string audio_query;
};

// Asks the VOICEVOX engine at `base_url` (trailing slashes removed) for `text` spoken
// by `speaker`: "/audio_query", then "/synthesis" with the query passed on unchanged.
// Returns the WAV bytes as the engine sent them, and the query. Errors: the HTTP
// client's text, "voicevox audio_query failed: <status> <reason> <body>" and the same
// for synthesis, the body cut to its first 1200 characters like every other peer's
// error body. Blocks on the network.
[[nodiscard]] std::expected<VoicevoxSpeech, std::string> voicevox_speech(const http::Client& client,
                                                                         std::string_view base_url,
                                                                         std::string_view text,
                                                                         std::string_view speaker);

// `voicevox_speech` without the query: the WAV bytes.
[[nodiscard]] std::expected<std::string, std::string> voicevox_synthesize(const http::Client& client,
                                                                          std::string_view base_url,
                                                                          std::string_view text,
                                                                          std::string_view speaker);

// The local sequence: a fresh "tts-<uuid>.wav" in the app cache directory (created
// when missing), rendered by `backend`, read into memory and removed again; the
// intermediate file is removed too. Blocking file and process work: call it on the
// blocking pool.
[[nodiscard]] std::expected<std::string, std::string> local_synthesize(const AppHandle& app,
                                                                       const SpeechBackend& backend,
                                                                       std::string_view text,
                                                                       std::string_view voice,
                                                                       std::int32_t rate);

// `generate_tts_audio`: the engine "voicevox" (exactly) asks VOICEVOX, anything else
// renders locally on `blocking_pool` while the caller waits. Errors are the texts the
// page receives.
[[nodiscard]] std::expected<SpeechAudio, std::string> generate_speech_audio(
    const config::TtsConfig& tts, std::string_view text, const http::Client& client, const AppHandle& app,
    std::shared_ptr<const SpeechBackend> backend, boost::asio::thread_pool& blocking_pool);

// `generate_tts_speech`: the audio of `generate_speech_audio` (same requests, same
// errors) with the mouth shapes of the engine's query; local speech has none.
[[nodiscard]] std::expected<Speech, std::string> generate_speech(
    const config::TtsConfig& tts, std::string_view text, const http::Client& client, const AppHandle& app,
    std::shared_ptr<const SpeechBackend> backend, boost::asio::thread_pool& blocking_pool);

}  // namespace hoshipal::tts
