// What a client sends hoshipal-service, through the service's own readers. The first
// byte picks the reader; the rest is the input:
//   0  a multipart form: the Content-Type value, a line break, the body
//   1  an Authorization header value (Basic)
//   2  an e-mail address
//   3  a chat request body
//   4  a transcription form: the Content-Type value, a line break, the body
//   5  a new password
// Each reader either refuses or gives a value that keeps its promises.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "service/auth/basic.hpp"
#include "service/auth/email.hpp"
#include "service/auth/passwords.hpp"
#include "service/http/multipart.hpp"
#include "service/upstream/upstream.hpp"
#include "text/utf8.hpp"

namespace {

using hoshipal::fuzz::as_text;
namespace auth = hoshipal::service::auth;
namespace http = hoshipal::service::http;
namespace upstream = hoshipal::service::upstream;

bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void form(std::string_view input) {
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return;
  const std::string_view type = input.substr(0, newline);
  const std::string_view body = input.substr(newline + 1);
  auto parts = http::parse_form(type, body);
  if (!parts) {
    FUZZ_CHECK(!parts.error().empty() && parts.error().ends_with('.'), parts.error());
    return;
  }
  FUZZ_CHECK(parts->size() <= 16);
  for (const http::FormPart& part : *parts) {
    FUZZ_CHECK(!part.name.empty());
    FUZZ_CHECK(inside(part.data, body), "a part's data lies outside the body");
  }
}

void basic(std::string_view input) {
  auto credentials = auth::parse_basic(input);
  if (!credentials) return;
  FUZZ_CHECK(!credentials->user.empty());
  FUZZ_CHECK(credentials->user.find(':') == std::string::npos, credentials->user);
  FUZZ_CHECK(!has_control(credentials->user) && !has_control(credentials->password));
  FUZZ_CHECK(hoshipal::text::is_valid_utf8(credentials->user) &&
             hoshipal::text::is_valid_utf8(credentials->password));
}

void email(std::string_view input) {
  auto address = auth::parse_email(input);
  if (!address) return;
  FUZZ_CHECK(address->mailbox.size() <= 254 && address->mailbox.size() == address->key.size(),
             address->mailbox);
  FUZZ_CHECK(std::ranges::count(address->mailbox, '@') == 1, address->mailbox);
  FUZZ_CHECK(address->mailbox.find_first_of(" \t\r\n\"<>()[],;:\\") == std::string::npos, address->mailbox);
  FUZZ_CHECK(address->key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos, address->key);
  FUZZ_CHECK(auth::parse_email(address->key).has_value(), "the key is itself an address");
}

void chat(std::string_view input) {
  upstream::UpstreamSettings settings;
  settings.chat_model = "operator-model";
  auto body = upstream::chat_request(input, settings);
  if (!body) {
    FUZZ_CHECK(body.error().status == 400, body.error().text);
    return;
  }
  const auto sent = nlohmann::json::parse(*body, nullptr, false);
  FUZZ_CHECK(sent.is_object() && sent.value("model", "") == "operator-model", *body);
  FUZZ_CHECK(sent["messages"].is_array() && !sent["messages"].empty(), *body);
  for (const auto& message : sent["messages"]) {
    FUZZ_CHECK(message.size() == 2 && message["role"].is_string() && message["content"].is_string(), *body);
  }
  for (const auto& [key, value] : sent.items()) {
    static constexpr std::string_view kAllowed[] = {
        "model", "messages",         "temperature",       "top_p", "max_tokens", "max_completion_tokens",
        "stop",  "presence_penalty", "frequency_penalty", "seed"};
    FUZZ_CHECK(std::ranges::find(kAllowed, key) != std::end(kAllowed), key);
  }
}

void transcription(std::string_view input) {
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return;
  auto audio = upstream::transcription_audio(input.substr(0, newline), input.substr(newline + 1));
  if (!audio) {
    FUZZ_CHECK(audio.error().status == 400 || audio.error().status == 413, audio.error().text);
    return;
  }
  FUZZ_CHECK(!audio->data.empty() && audio->data.size() <= upstream::kMaxAudio);
}

void password(std::string_view input) {
  if (auth::new_password_problem(input)) return;
  FUZZ_CHECK(hoshipal::text::is_valid_utf8(input) && !has_control(input) && input.size() >= 8 &&
             input.size() <= 1024);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: form(input); break;
    case 1: basic(input); break;
    case 2: email(input); break;
    case 3: chat(input); break;
    case 4: transcription(input); break;
    case 5: password(input); break;
  }
  return 0;
}
