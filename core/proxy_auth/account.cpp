// The account calls to the proxy service: ask for a code, verify it and create the
// account, validate a record.

#include <nlohmann/json.hpp>
#include <string>

#include "proxy_auth/proxy_auth.hpp"
#include "text/json.hpp"

namespace hoshipal::proxy_auth {
namespace {

using OrderedJson = nlohmann::ordered_json;

Result<http::Response> post_json(const http::Client& client, std::string url, const OrderedJson& body,
                                 bool ignore_success_body = false) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.ignore_success_body = ignore_success_body;
  request.headers.emplace_back("Content-Type", "application/json");
  try {
    request.body = body.dump();
  } catch (const OrderedJson::exception& e) {  // arguments that are not UTF-8
    return std::unexpected(MirunelError::json(text::json_error_text(e.what())));
  }
  return client.send(request);
}

// {"ok": boolean, "accountId": string}, both required, other members ignored; the
// shape shared by the verify and validate replies.
struct OkReply {
  bool ok = false;
  std::string account_id;
};

Result<OkReply> decode_ok_reply(const http::Response& response) {
  const auto fail = [](const std::string& why) {
    return std::unexpected(MirunelError::http("error decoding response body: " + why));
  };
  OrderedJson value;
  try {
    value = OrderedJson::parse(response.body);
  } catch (const OrderedJson::exception& e) {
    return fail(text::json_error_text(e.what()));
  }
  if (!value.is_object()) return fail("expected a JSON object");
  const auto ok = value.find("ok");
  if (ok == value.end()) return fail("missing field `ok`");
  if (!ok->is_boolean()) return fail("invalid type for `ok`, expected a boolean");
  const auto account_id = value.find("accountId");
  if (account_id == value.end()) return fail("missing field `accountId`");
  if (!account_id->is_string()) return fail("invalid type for `accountId`, expected a string");
  return OkReply{ok->get<bool>(), account_id->get<std::string>()};
}

}  // namespace

Result<void> request_email_code(const http::Client& client, std::string_view base, std::string_view email) {
  OrderedJson body = OrderedJson::object();
  body["email"] = email;
  // The reply's body is never used: a 2xx head is the whole answer.
  auto response = post_json(client, std::string(base) + "/auth/request", body, /*ignore_success_body=*/true);
  if (!response) return std::unexpected(response.error());
  if (!response->success()) return std::unexpected(http::status_error(*response));
  return {};
}

Result<std::string> verify_email_code_and_create_account(const http::Client& client, std::string_view base,
                                                         std::string_view email, std::string_view code,
                                                         std::string_view password) {
  OrderedJson body = OrderedJson::object();
  body["code"] = code;
  body["email"] = email;
  body["password"] = password;
  auto response = post_json(client, std::string(base) + "/auth/verify", body);
  if (!response) return std::unexpected(response.error());
  if (!response->success()) return std::unexpected(http::status_error(*response));
  auto reply = decode_ok_reply(*response);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok) return std::unexpected(MirunelError::shell_path("verify failed"));
  return std::move(reply->account_id);
}

Result<void> validate_credentials(const http::Client& client, std::string_view base,
                                  const ProxyCredentials& credentials) {
  http::Request request;
  request.method = "POST";
  request.url = std::string(base) + "/auth/validate";
  request.basic_auth = std::pair{credentials.account_id, credentials.password};
  auto response = client.send(request);
  if (!response) return std::unexpected(response.error());
  if (!response->success()) return std::unexpected(http::status_error(*response));
  auto reply = decode_ok_reply(*response);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok) return std::unexpected(MirunelError::shell_path("invalid credentials"));
  return {};
}

}  // namespace hoshipal::proxy_auth
