#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "http/client.hpp"
#include "proxy_auth/proxy_auth.hpp"

namespace hoshipal::openai_compat {

// One message of a conversation: role "system", "user" or "assistant".
struct ChatMessage {
  std::string role;
  std::string content;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatCompletionsRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;  // the key is left out when absent
};

struct Choice {
  ChatMessage message;
};

struct ChatCompletionsResponse {
  std::vector<Choice> choices;
};

// The request body: compact JSON, keys in the order model, messages, temperature;
// the temperature is written in the shortest form that reads back as the same 32-bit
// float (0.7f goes out as 0.7), a non-finite one as null.
[[nodiscard]] std::string encode_request(const ChatCompletionsRequest& request);

// Strict reading of a reply body: "choices", "message", "role" and "content" are
// required, "role" and "content" must be strings; unknown keys are ignored. Failures
// are `Http` errors ("error decoding response body: ...").
[[nodiscard]] Result<ChatCompletionsResponse> decode_response(std::string_view body);

// "<base without its trailing slashes>/v1/chat/completions".
[[nodiscard]] std::string chat_completions_url(std::string_view base_url);

// Posts `request` to the chat completions endpoint under `base_url` and returns the
// first choice's content exactly as received ("" when there are no choices).
// Authorization: Basic with `credentials` when given, else "Bearer <bearer_key>" when
// the key is not blank, else none. Non-2xx answers are `HttpStatus` with the first
// 1200 characters of the body; transport and decoding failures are `Http`.
// Blocks the calling thread until the answer arrives (no time-out); takes no lock.
[[nodiscard]] Result<std::string> chat_completions(const http::Client& client, std::string_view base_url,
                                                   std::string_view bearer_key,
                                                   const proxy_auth::ProxyCredentials* credentials,
                                                   const ChatCompletionsRequest& request);

}  // namespace hoshipal::openai_compat
