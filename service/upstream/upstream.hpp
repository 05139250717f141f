#pragma once

// Relaying chats and transcriptions to the operator's OpenAI-compatible upstream:
// checking what the client sent, building the upstream request with the operator's
// key and model, and turning the upstream's answer into the client's.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "service/async/pool.hpp"
#include "service/curl_loop/curl_loop.hpp"

namespace hoshipal::service::upstream {

struct UpstreamSettings {
  std::string url;      // base, e.g. https://api.openai.com/v1 (no trailing "/")
  std::string api_key;  // sent as a bearer token when not empty
  std::string chat_model;
  std::string transcription_model;
  bool allow_client_model = false;
  std::chrono::seconds timeout{120};
};

inline constexpr std::size_t kMaxChatBody = std::size_t{1} << 20;
inline constexpr std::size_t kMaxAudio = std::size_t{25} << 20;

// What the client gets when its request is refused: a status and one sentence.
struct Refusal {
  unsigned status;
  std::string text;
};

// The upstream chat request for a client's body: a JSON object with a `messages`
// array of {role, content} texts (roles system, user, assistant), the operator's
// model (or the client's, when allowed and given), and only the sampling options
// that cost nothing extra (temperature, top_p, max_tokens, max_completion_tokens,
// stop, presence_penalty, frequency_penalty, seed). 400 for anything else, 503 when
// no model can be chosen.
[[nodiscard]] std::expected<std::string, Refusal> chat_request(std::string_view client_body,
                                                               const UpstreamSettings& settings);

struct Audio {
  std::string data;
  std::string filename;
  std::string content_type;
};

// The audio of a client's transcription form (fields `file`, and optionally `model`
// and `response_format`, which must be "text" when present): 400 for a bad form, 413
// for audio over 25 MiB.
[[nodiscard]] std::expected<Audio, Refusal> transcription_audio(std::string_view content_type,
                                                                std::string_view body);

struct Relayed {
  unsigned status = 502;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string note;  // for the operator's log on failure: never the key or message text
  [[nodiscard]] bool ok() const noexcept { return status == 200; }
};

// Posts the chat to <url>/chat/completions. 200 with the upstream's JSON when it holds
// choices[0].message with role and content texts; 502 when the upstream fails or
// answers something else; 504 when it stays silent past the time-out.
[[nodiscard]] async::Task<Relayed> relay_chat(curl_loop::CurlLoop& curl, const UpstreamSettings& settings,
                                              std::string request_body);

// Posts the audio to <url>/audio/transcriptions with the operator's model and
// response_format "text"; 200 with the transcript as plain text (a JSON {"text"}
// answer is accepted too); 502 and 504 as for chats.
[[nodiscard]] async::Task<Relayed> relay_transcription(curl_loop::CurlLoop& curl,
                                                       const UpstreamSettings& settings, Audio audio);

}  // namespace hoshipal::service::upstream
