#include "openai_compat/openai_compat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "text/json.hpp"
#include "text/url.hpp"
#include "text/white_space.hpp"

namespace hoshipal::openai_compat {
namespace {

using Json = nlohmann::ordered_json;

// The float as the double whose shortest decimal form is the float's own shortest
// form, so the JSON writer prints 0.7f as 0.7 rather than 0.699999988079071.
double shortest_float_as_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);  // written as null
  const std::string text = fmt::format("{}", value);
  return std::strtod(text.c_str(), nullptr);
}

MirunelError decode_error(std::string_view detail) {
  return MirunelError::http(fmt::format("error decoding response body: {}", detail));
}

Result<ChatMessage> read_message(const Json& value, std::size_t index) {
  if (!value.is_object())
    return std::unexpected(decode_error(fmt::format("choices[{}].message is not an object", index)));
  ChatMessage message;
  for (const auto* key : {"role", "content"}) {
    const auto it = value.find(key);
    if (it == value.end()) {
      return std::unexpected(
          decode_error(fmt::format("missing field \"{}\" in choices[{}].message", key, index)));
    }
    if (!it->is_string()) {
      return std::unexpected(decode_error(fmt::format(
          "invalid type: {}, expected a string for choices[{}].message.{}", it->type_name(), index, key)));
    }
    (std::string_view(key) == "role" ? message.role : message.content) = it->get<std::string>();
  }
  return message;
}

// Header values may not carry line breaks or other control characters (they would
// split the header); a key like that is refused before anything is sent.
bool valid_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 || byte == '\t') && byte != 0x7F;
  });
}

}  // namespace

std::string encode_request(const ChatCompletionsRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  Json messages = Json::array();
  for (const auto& message : request.messages) {
    Json item = Json::object();
    item["role"] = message.role;
    item["content"] = message.content;
    messages.push_back(std::move(item));
  }
  body["messages"] = std::move(messages);
  if (request.temperature) body["temperature"] = shortest_float_as_double(*request.temperature);
  // Stored texts are valid UTF-8; should one not be, it goes out with U+FFFD in place
  // of the bad bytes rather than failing the turn.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<ChatCompletionsResponse> decode_response(std::string_view body) {
  Json value;
  try {
    value = Json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(decode_error(text::json_error_text(e.what())));
  }
  if (!value.is_object())
    return std::unexpected(
        decode_error(fmt::format("invalid type: {}, expected an object", value.type_name())));
  const auto choices = value.find("choices");
  if (choices == value.end()) return std::unexpected(decode_error("missing field \"choices\""));
  if (!choices->is_array()) {
    return std::unexpected(
        decode_error(fmt::format("invalid type: {}, expected an array for choices", choices->type_name())));
  }
  ChatCompletionsResponse response;
  response.choices.reserve(choices->size());
  for (std::size_t i = 0; i < choices->size(); ++i) {
    const Json& choice = (*choices)[i];
    if (!choice.is_object())
      return std::unexpected(decode_error(fmt::format("choices[{}] is not an object", i)));
    const auto message = choice.find("message");
    if (message == choice.end())
      return std::unexpected(decode_error(fmt::format("missing field \"message\" in choices[{}]", i)));
    auto read = read_message(*message, i);
    if (!read) return std::unexpected(read.error());
    response.choices.push_back(Choice{std::move(*read)});
  }
  return response;
}

std::string chat_completions_url(std::string_view base_url) {
  return std::string(text::without_trailing_slashes(base_url)) + "/v1/chat/completions";
}

Result<std::string> chat_completions(const http::Client& client, std::string_view base_url,
                                     std::string_view bearer_key,
                                     const proxy_auth::ProxyCredentials* credentials,
                                     const ChatCompletionsRequest& request) {
  http::Request http_request;
  http_request.method = "POST";
  http_request.url = chat_completions_url(base_url);
  http_request.headers.emplace_back("Content-Type", "application/json");
  http_request.body = encode_request(request);
  if (credentials != nullptr) {
    http_request.basic_auth = std::pair{credentials->account_id, credentials->password};
  } else if (!text::is_blank(bearer_key)) {
    if (!valid_header_value(bearer_key)) {
      return std::unexpected(MirunelError::http("builder error: the bearer key is not a valid header value"));
    }
    http_request.bearer_token = std::string(bearer_key);
  }

  auto response = client.send(http_request);
  if (!response) return std::unexpected(response.error());
  if (!response->success()) return std::unexpected(http::status_error(*response));
  auto decoded = decode_response(response->body);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->choices.empty()) return std::string();
  return std::move(decoded->choices.front().message.content);
}

}  // namespace hoshipal::openai_compat
