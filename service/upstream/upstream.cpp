/*
 * Turns client input into upstream requests and finished transfers into client answers.
 * chat_request and transcription_audio run first and touch no network: each returns either the
 * input for a relay or a Refusal. relay_chat and relay_transcription then send that input through
 * the curl loop; both set up the transfer with common_options and map unsuccessful ones through
 * failure. No state is kept between calls. The relay coroutines hold the curl loop and the
 * settings by reference, so both must outlive the task.
 */
#include "service/upstream/upstream.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "service/http/multipart.hpp"

namespace hoshipal::service::upstream {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxMessages = 1000;
// 8,388,608 bytes, the most that a transfer may collect from the upstream.
constexpr std::size_t kMaxAnswer = std::size_t{8} << 20;

const char* const kCouldNotAnswer = "The model service could not answer.";
const char* const kUnreadable = "The model service sent an answer that could not be read.";
const char* const kUnreachable = "The model service could not be reached.";
const char* const kTooSlow = "The model service did not answer in time.";

Refusal bad_request(std::string text) { return Refusal{400, std::move(text)}; }

// Options relayed as they are, with the JSON type each must have.
enum class Kind : std::uint8_t { Number, Integer, Stop };
struct Option {
  const char* name;
  Kind kind;
};
// chat_request walks this table, so a client key that is not listed is dropped without an error,
// and the order here is the order in the request sent.
constexpr std::array<Option, 8> kOptions = {{
    {"temperature", Kind::Number},
    {"top_p", Kind::Number},
    {"max_tokens", Kind::Integer},
    {"max_completion_tokens", Kind::Integer},
    {"stop", Kind::Stop},
    {"presence_penalty", Kind::Number},
    {"frequency_penalty", Kind::Number},
    {"seed", Kind::Integer},
}};

// A whole number passes as Number, so a temperature of 1 is fine, while Integer refuses anything
// written with a fraction, such as 1.5. A stop array may hold up to 4 strings; an empty one passes
// too.
bool has_kind(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::Number: return value.is_number();
    case Kind::Integer: return value.is_number_integer();
    case Kind::Stop:
      if (value.is_string()) return true;
      return value.is_array() && value.size() <= 4 &&
             std::ranges::all_of(value, [](const Json& v) { return v.is_string(); });
  }
  return false;
}

// True when `body` reads the way the app reads a chat answer.
bool readable_chat_answer(const std::string& body) {
  // With exceptions off, a failed parse gives a discarded value, which is not an object, so the
  // next check covers broken JSON as well.
  const Json answer = Json::parse(body, nullptr, false);
  if (!answer.is_object()) return false;
  const auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array()) return false;
  // An answer without choices counts as readable and is relayed as it is. Returning here also
  // keeps front() from being called on an empty array.
  if (choices->empty()) return true;
  const Json& first = choices->front();
  if (!first.is_object()) return false;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return false;
  const auto role = message->find("role");
  const auto content = message->find("content");
  return role != message->end() && role->is_string() && content != message->end() && content->is_string();
}

// libcurl copies the URL string, so the callers may pass a temporary.
void common_options(curl_loop::Easy& easy, const UpstreamSettings& settings, const std::string& url) {
  CURL* h = easy.handle();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Covers the whole transfer, connecting included: 120 seconds become 120000. curl_easy_setopt is
  // variadic and reads a long here, hence the cast.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count() * 1000));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  easy.limit_body(kMaxAnswer);
  // No "Expect: 100-continue" pause before large bodies.
  easy.add_header("Expect:");
  if (!settings.api_key.empty()) easy.add_header("Authorization: Bearer " + settings.api_key);
}

// The client's answer for a finished transfer whose answer is not usable.
Relayed failure(int code, const curl_loop::Easy& easy) {
  // Relayed starts out as a 502 in plain text, so only the time-out branch has to change the
  // status. The client gets a fixed sentence; the detail goes into the note. An upstream 401, for
  // example, reaches the client as 502 with the note "upstream status 401".
  Relayed r;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    r.status = 504;
    r.body = kTooSlow;
    r.note = "upstream: time-out";
  } else if (code != CURLE_OK) {
    r.body = kUnreachable;
    r.note = "upstream: " + easy.error_text(code);
  } else {
    r.body = kCouldNotAnswer;
    r.note = fmt::format("upstream status {}", easy.status());
  }
  return r;
}

}  // namespace

std::expected<std::string, Refusal> chat_request(std::string_view client_body,
                                                 const UpstreamSettings& settings) {
  // The parser also rejects invalid UTF-8, so such a body is refused here as not being an object.
  const Json request = Json::parse(client_body, nullptr, false);
  if (!request.is_object()) return std::unexpected(bad_request("The body must be a JSON object."));
  const auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array() || messages->empty() ||
      messages->size() > kMaxMessages) {
    return std::unexpected(bad_request("The body needs a \"messages\" array of 1 to 1000 messages."));
  }
  Json relayed_messages = Json::array();
  for (const Json& message : *messages) {
    // The const operator[] must not be used for a key that is absent, so contains() comes first.
    // The pointers refer into `request` and copy nothing.
    const Json* role = message.is_object() && message.contains("role") ? &message["role"] : nullptr;
    const Json* content = message.is_object() && message.contains("content") ? &message["content"] : nullptr;
    if (role == nullptr || !role->is_string() || content == nullptr || !content->is_string() ||
        (*role != "system" && *role != "user" && *role != "assistant")) {
      return std::unexpected(
          bad_request(R"(Each message needs a "role" (system, user or assistant) and a "content" text.)"));
    }
    // Building a new two-key object leaves behind any other key of the message, such as "name".
    relayed_messages.push_back(Json{{"role", *role}, {"content", *content}});
  }

  std::string model = settings.chat_model;
  if (settings.allow_client_model) {
    if (const auto it = request.find("model"); it != request.end() && it->is_string() && !it->empty()) {
      model = it->get<std::string>();
    }
  }
  // A 503 rather than a 400, since the missing model is a matter of the service's settings.
  if (model.empty()) return std::unexpected(Refusal{503, "The service has no chat model set (chat-model)."});

  // ordered_json keeps insertion order, so the text begins with the model, then the messages, then
  // the options.
  Json upstream{{"model", model}, {"messages", std::move(relayed_messages)}};
  for (const Option& option : kOptions) {
    const auto it = request.find(option.name);
    // An explicit null is treated like an absent option and is not sent. Beyond this only the type
    // is checked; the range of a value is left to the upstream.
    if (it == request.end() || it->is_null()) continue;
    if (!has_kind(*it, option.kind)) {
      return std::unexpected(bad_request(fmt::format("\"{}\" has the wrong type.", option.name)));
    }
    upstream[option.name] = *it;
  }
  return upstream.dump();
}

std::expected<Audio, Refusal> transcription_audio(std::string_view content_type, std::string_view body) {
  auto parts = http::parse_form(content_type, body);
  if (!parts) return std::unexpected(bad_request(parts.error()));
  const http::FormPart* file = nullptr;
  // Fields with other names, "model" among them, are ignored. If "file" occurs more than once, the
  // last one counts. A wrong response_format returns at once, so it is reported even when the file
  // is missing.
  for (const http::FormPart& part : *parts) {
    if (part.name == "file") {
      file = &part;
    } else if (part.name == "response_format" && part.data != "text") {
      return std::unexpected(bad_request("Only the \"text\" response format is offered."));
    }
  }
  if (file == nullptr) return std::unexpected(bad_request("The form needs a \"file\" with the audio."));
  if (file->data.empty()) return std::unexpected(bad_request("The audio file is empty."));
  // Exactly 26,214,400 bytes still pass; one more gives 413.
  if (file->data.size() > kMaxAudio)
    return std::unexpected(Refusal{413, "The audio file is larger than 25 MiB."});
  Audio audio;
  // The result owns its strings, so it stays valid after `parts` and the client's body are gone.
  audio.data = std::string(file->data);
  audio.filename = file->filename.value_or("audio");
  audio.content_type = file->content_type.value_or("application/octet-stream");
  return audio;
}

async::Task<Relayed> relay_chat(curl_loop::CurlLoop& curl, const UpstreamSettings& settings,
                                std::string body) {
  curl_loop::Easy easy;
  common_options(easy, settings, settings.url + "/chat/completions");
  easy.add_header("Content-Type: application/json");
  easy.post(std::move(body));
  const int code = co_await curl.perform(easy);
  const long status = easy.status();
  // The transfer code is tested first, because a status says something only after a completed
  // transfer. Any 2xx counts as success, and the client then sees 200.
  if (code != CURLE_OK || status < 200 || status > 299) co_return failure(code, easy);
  if (!readable_chat_answer(easy.body())) {
    co_return Relayed{502, "text/plain; charset=utf-8", kUnreadable, "upstream answer unreadable"};
  }
  co_return Relayed{200, "application/json", easy.body(), {}};
}

async::Task<Relayed> relay_transcription(curl_loop::CurlLoop& curl, const UpstreamSettings& settings,
                                         Audio audio) {
  curl_loop::Easy easy;
  common_options(easy, settings, settings.url + "/audio/transcriptions");
  curl_mime* form = easy.new_form();
  curl_mimepart* model = curl_mime_addpart(form);
  curl_mime_name(model, "model");
  // curl_mime_data copies the bytes. The explicit length here and for the audio lets the data
  // contain zero bytes without being cut short.
  curl_mime_data(model, settings.transcription_model.data(), settings.transcription_model.size());
  curl_mimepart* file = curl_mime_addpart(form);
  curl_mime_name(file, "file");
  curl_mime_data(file, audio.data.data(), audio.data.size());
  // Data given from memory has no filename of its own; setting one makes the part a file upload
  // instead of a plain field.
  curl_mime_filename(file, audio.filename.c_str());
  curl_mime_type(file, audio.content_type.c_str());
  curl_mimepart* format = curl_mime_addpart(form);
  curl_mime_name(format, "response_format");
  curl_mime_data(format, "text", CURL_ZERO_TERMINATED);

  const int code = co_await curl.perform(easy);
  const long status = easy.status();
  if (code != CURLE_OK || status < 200 || status > 299) co_return failure(code, easy);
  std::string transcript = easy.body();
  // An upstream may answer in JSON although "text" was asked for. The prefix test also matches a
  // type followed by "; charset=utf-8". An answer {"text":"hi"} is unwrapped to hi; other content
  // types are relayed as received.
  if (easy.content_type().starts_with("application/json")) {
    const Json answer = Json::parse(transcript, nullptr, false);
    if (!answer.is_object() || !answer.contains("text") || !answer["text"].is_string()) {
      co_return Relayed{502, "text/plain; charset=utf-8", kUnreadable, "upstream answer unreadable"};
    }
    transcript = answer["text"].get<std::string>();
  }
  co_return Relayed{200, "text/plain; charset=utf-8", std::move(transcript), {}};
}

}  // namespace hoshipal::service::upstream
