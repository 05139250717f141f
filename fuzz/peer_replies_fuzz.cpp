// Replies of the proxy service and the VOICEVOX engine, through the real HTTP client
// and a scripted loopback peer. Input:
//   byte 0  which call: 0 request code, 1 verify, 2 validate, 3 chat, 4 VOICEVOX,
//           5 transcription
//   byte 1  the status (an index into kStatuses)
//   byte 2  bit 0: claim "Content-Encoding: gzip"; bit 1: the second VOICEVOX
//           answer carries the same status (else 200)
//   rest    "<first body>\n--\n<second body>\n--\n<argument text>"
// Every call must end in its result or in an error of the kind and shape its
// contract names, having sent exactly the requests it should.

#include <fmt/format.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "fuzz_support.hpp"
#include "http/client.hpp"
#include "loopback_peer.hpp"
#include "openai_compat/openai_compat.hpp"
#include "proxy_auth/proxy_auth.hpp"
#include "support/memory_keychain.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "transcribe/transcribe.hpp"
#include "tts/synthesis.hpp"

using hoshipal::MirunelError;
using hoshipal::fuzz::LoopbackPeer;
namespace http = hoshipal::http;
namespace text = hoshipal::text;

namespace {

// No 1xx (interim answers), 204 or 304 (no body by definition).
constexpr std::array<int, 25> kStatuses{200, 201, 202, 203, 206, 226, 299, 300, 301, 302, 307, 400, 401,
                                        403, 404, 405, 409, 413, 422, 429, 500, 502, 503, 504, 599};

LoopbackPeer& peer() {
  static LoopbackPeer instance;
  return instance;
}

const http::Client& client() {
  static const std::shared_ptr<http::Client> shared = [] {
    auto created = http::Client::create();
    if (!created) std::abort();
    return *created;
  }();
  return *shared;
}

std::vector<std::string_view> fields(std::string_view rest) {
  std::vector<std::string_view> out;
  for (int i = 0; i < 2; ++i) {
    const auto at = rest.find("\n--\n");
    if (at == std::string_view::npos) break;
    out.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 4);
  }
  out.push_back(rest);
  while (out.size() < 3) out.emplace_back();
  return out;
}

bool success(int status) { return status >= 200 && status <= 299; }

// The status error a refused call must carry.
MirunelError expected_status_error(int status, std::string_view body) {
  return MirunelError::http_status(
      static_cast<std::uint16_t>(status),
      hoshipal::text::truncate_chars(text::to_utf8_lossy(body), hoshipal::kErrorBodyChars));
}

// The verify/validate reply: ok and accountId, both required; nothing when undecodable.
std::optional<std::pair<bool, std::string>> ok_reply(std::string_view body) {
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto ok = value.find("ok");
  const auto id = value.find("accountId");
  if (ok == value.end() || !ok->is_boolean() || id == value.end() || !id->is_string()) return std::nullopt;
  return std::pair{ok->get<bool>(), id->get<std::string>()};
}

// A refused call: the status error with the body cut to 1200 characters. When the
// reply claimed gzip, the body is whatever the client could decode (possibly
// nothing), or the decoding failed as an `Http` error.
template <class Value>
void check_refusal(const hoshipal::Result<Value>& result, int status, std::string_view body, bool gzip) {
  FUZZ_CHECK(!result.has_value());
  const MirunelError& e = result.error();
  if (!gzip) {
    FUZZ_CHECK(e == expected_status_error(status, body), e.debug_string());
    return;
  }
  if (e.kind() == MirunelError::Kind::Http) return;
  FUZZ_CHECK(e.kind() == MirunelError::Kind::HttpStatus && e.status() == status, e.debug_string());
  FUZZ_CHECK(text::is_valid_utf8(e.body()) &&
                 e.body() == hoshipal::text::truncate_chars(e.body(), hoshipal::kErrorBodyChars),
             e.debug_string());
}

bool is_decode_error(const MirunelError& e) {
  return e.kind() == MirunelError::Kind::Http && e.message().starts_with("error decoding response body: ");
}

// The checks after a proxy call that reads a JSON reply.
template <class Value>
void check_account_reply(const hoshipal::Result<Value>& result, int status, std::string_view body, bool gzip,
                         std::string_view refusal) {
  if (!success(status)) {
    check_refusal(result, status, body, gzip);
    return;
  }
  if (gzip && !result && result.error().kind() == MirunelError::Kind::Http) return;
  if (gzip) return;  // what the client made of the claimed encoding is its business
  const auto reply = ok_reply(body);
  if (!reply) {
    FUZZ_CHECK(!result && is_decode_error(result.error()), body);
  } else if (!reply->first) {
    FUZZ_CHECK(!result && result.error() == MirunelError::shell_path(std::string(refusal)), body);
  } else {
    FUZZ_CHECK(result.has_value(), body, result ? "" : result.error().to_string());
    if constexpr (std::is_same_v<Value, std::string>) FUZZ_CHECK(*result == reply->second, body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int call = data[0] % 6;
  const int status = kStatuses[data[1] % kStatuses.size()];
  const bool gzip = (data[2] & 1) != 0;
  const int second_status = (data[2] & 2) != 0 ? status : 200;
  const auto parts = fields(hoshipal::fuzz::as_text(data + 3, size - 3));
  const std::string first(parts[0]);
  const std::string second(parts[1]);
  const std::string argument(parts[2]);

  LoopbackPeer& server = peer();
  server.script({{status, first, gzip}, {second_status, second, false}});
  const std::string& base = server.url();
  const bool argument_is_text = text::is_valid_utf8(argument);

  switch (call) {
    case 0: {
      const auto result = hoshipal::proxy_auth::request_email_code(client(), base, argument);
      if (!argument_is_text) {
        FUZZ_CHECK(!result && result.error().kind() == MirunelError::Kind::Json);
        FUZZ_CHECK(server.received().empty());
        break;
      }
      FUZZ_CHECK(server.received().size() == 1);
      // The reply to a code request is never read, whatever it claims.
      if (success(status)) {
        FUZZ_CHECK(result.has_value() || (gzip && result.error().kind() == MirunelError::Kind::Http),
                   result ? "" : result.error().to_string());
      } else {
        check_refusal(result, status, first, gzip);
      }
      break;
    }
    case 1: {
      const auto result = hoshipal::proxy_auth::verify_email_code_and_create_account(
          client(), base, "a@example.com", "123456", argument);
      if (!argument_is_text) {
        FUZZ_CHECK(!result && result.error().kind() == MirunelError::Kind::Json);
        FUZZ_CHECK(server.received().empty());
        break;
      }
      FUZZ_CHECK(server.received().size() == 1);
      check_account_reply(result, status, first, gzip, "verify failed");
      break;
    }
    case 2: {
      const hoshipal::proxy_auth::ProxyCredentials record{argument, "pw"};
      const auto result = hoshipal::proxy_auth::validate_credentials(client(), base, record);
      const auto received = server.received();
      // An account id with a line break or a NUL cannot travel in a header; the
      // client refuses it instead of sending something else.
      if (!result && received.empty()) {
        FUZZ_CHECK(result.error().kind() == MirunelError::Kind::Http, result.error().to_string());
        break;
      }
      FUZZ_CHECK(received.size() == 1);
      FUZZ_CHECK(received[0].body.empty());
      check_account_reply(result, status, first, gzip, "invalid credentials");
      break;
    }
    case 3: {
      hoshipal::openai_compat::ChatCompletionsRequest request;
      request.model = "gpt-4.1-mini";
      request.messages.push_back({"user", text::to_utf8_lossy(argument)});
      request.temperature = 0.7F;
      const auto result =
          hoshipal::openai_compat::chat_completions(client(), base + "/", "", nullptr, request);
      FUZZ_CHECK(server.received().size() == 1);
      FUZZ_CHECK(server.received()[0].head.starts_with("POST /v1/chat/completions "),
                 server.received()[0].head);
      if (!success(status)) {
        check_refusal(result, status, first, gzip);
      } else if (!gzip) {
        const auto decoded = hoshipal::openai_compat::decode_response(first);
        if (!decoded) {
          FUZZ_CHECK(!result && result.error() == decoded.error());
        } else {
          FUZZ_CHECK(result.has_value());
          FUZZ_CHECK(*result == (decoded->choices.empty() ? "" : decoded->choices.front().message.content));
        }
      }
      break;
    }
    case 4: {
      const auto result = hoshipal::tts::voicevox_synthesize(client(), base, argument, "3");
      const auto received = server.received();
      FUZZ_CHECK(!received.empty() && received.size() <= 2);
      if (gzip && !result && received.size() == 1 && !result.error().starts_with("voicevox ")) break;
      if (!success(status)) {
        FUZZ_CHECK(received.size() == 1);
        if (!gzip) {
          FUZZ_CHECK(!result && result.error() ==
                                    fmt::format("voicevox audio_query failed: {} {} {}", status,
                                                http::reason_phrase(static_cast<std::uint16_t>(status)),
                                                hoshipal::text::truncate_chars(text::to_utf8_lossy(first),
                                                                               hoshipal::kErrorBodyChars)),
                     result ? "" : result.error());
        }
        break;
      }
      if (gzip) break;
      if (!nlohmann::json::accept(first)) {
        FUZZ_CHECK(received.size() == 1);
        FUZZ_CHECK(!result && result.error().starts_with("error decoding response body: "),
                   result ? "" : result.error());
        break;
      }
      // The query goes back to the engine exactly as it came.
      FUZZ_CHECK(received.size() == 2 && received[1].body == first);
      if (success(second_status)) {
        FUZZ_CHECK(result && *result == second);
      } else {
        FUZZ_CHECK(!result &&
                   result.error().starts_with(fmt::format("voicevox synthesis failed: {} ", second_status)));
      }
      break;
    }
    case 5: {
      hoshipal::testing::MemoryKeychain keychain;
      keychain.put(R"({"account_id":"acct-1","password":"pw"})");
      auto cfg = hoshipal::config::default_config();
      cfg.openai.base_url = base;
      const hoshipal::transcribe::TranscribeRequest request{text::base64_encode(argument), "audio/webm"};
      const auto result = hoshipal::transcribe::transcribe_openai(client(), cfg, request, keychain);
      FUZZ_CHECK(server.received().size() == 1);
      if (!success(status)) {
        check_refusal(result, status, first, gzip);
      } else if (!gzip) {
        FUZZ_CHECK(result.has_value(), result ? "" : result.error().to_string());
        FUZZ_CHECK(*result == text::trim_white_space(text::to_utf8_lossy(first)), first, *result);
      }
      break;
    }
    default: break;
  }
  return 0;
}
