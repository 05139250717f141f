#include "service/app/routes.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "service/auth/basic.hpp"
#include "service/auth/email.hpp"
#include "service/auth/passwords.hpp"

namespace hoshipal::service::app {
namespace {

using Json = nlohmann::ordered_json;
using http::Request;
using http::Response;

constexpr int kCodeTries = 5;
constexpr std::size_t kSmallBody = std::size_t{16} * 1024;
constexpr std::size_t kFormOverhead = std::size_t{64} * 1024;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

struct Route {
  const char* path;
  const char* method;
  std::size_t body_limit;
  bool needs_credentials;
};

constexpr std::array<Route, 6> kRoutes = {{
    {"/healthz", "GET", 0, false},
    {"/auth/request", "POST", kSmallBody, false},
    {"/auth/verify", "POST", kSmallBody, false},
    {"/auth/validate", "POST", kSmallBody, true},
    {"/v1/chat/completions", "POST", upstream::kMaxChatBody, true},
    {"/v1/audio/transcriptions", "POST", upstream::kMaxAudio + kFormOverhead, true},
}};

Response unauthorized() {
  Response r = Response::text(401, "Unauthorized");
  r.headers.emplace_back("WWW-Authenticate", R"(Basic realm="HoshiPal", charset="UTF-8")");
  return r;
}

Response busy() { return Response::text(503, "The service is busy. Please try again in a moment."); }

Response store_failure(Request& request, const store::StoreError& error) {
  request.note = "store: " + error.message;
  if (error.kind == store::StoreError::Kind::Unavailable) return busy();
  return Response::text(500, "Something went wrong in the service.");
}

Response accounts_answer(bool ok, const std::string& account_id) {
  return Response::json(200, Json{{"ok", ok}, {"accountId", ok ? account_id : std::string()}}.dump());
}

Response daily_limit() { return Response::text(429, "Daily limit exceeded"); }

Response relayed(upstream::Relayed r, Request& request) {
  request.note = std::move(r.note);
  Response response = Response::text(r.status, std::move(r.body));
  response.content_type = std::move(r.content_type);
  return response;
}

}  // namespace

Routes::Routes(RouteDeps deps) : deps_(std::move(deps)) {
  const config::Settings& s = deps_.settings;
  upstream_ = upstream::UpstreamSettings{s.upstream_url,        s.upstream_api_key,   s.chat_model,
                                         s.transcription_model, s.allow_client_model, s.upstream_timeout};
  cost_ = auth::PasswordCost{s.password_passes, s.password_memory_mib << 20};
}

async::Task<std::optional<Response>> Routes::admit(Request& request) {
  const auto route = std::ranges::find_if(kRoutes, [&](const Route& r) { return request.path == r.path; });
  if (route == kRoutes.end()) co_return Response::text(404, "Not found.");
  if (request.method != route->method) {
    Response r = Response::text(405, "Method not allowed.");
    r.headers.emplace_back("Allow", route->method);
    co_return r;
  }
  request.body_limit = route->body_limit;
  if (!route->needs_credentials) co_return std::nullopt;

  const auto header = request.header("Authorization");
  auto credentials = header ? auth::parse_basic(*header) : std::nullopt;
  if (!credentials) co_return unauthorized();
  const auth::AuthResult result = co_await deps_.authenticator.check(std::move(*credentials));
  switch (result.status) {
    case auth::AuthResult::Status::Accepted: request.account_id = result.account_id; co_return std::nullopt;
    case auth::AuthResult::Status::Refused:
      // Validation answers a refusal in its body; the relays refuse outright.
      if (request.path == "/auth/validate") co_return std::nullopt;
      co_return unauthorized();
    case auth::AuthResult::Status::Busy: request.note = "password hashing queue full"; co_return busy();
    case auth::AuthResult::Status::Unavailable: request.note = "store: " + result.detail; co_return busy();
    case auth::AuthResult::Status::Failed:
      request.note = "store: " + result.detail;
      co_return Response::text(500, "Something went wrong in the service.");
  }
  co_return Response::text(500, "Something went wrong in the service.");
}

async::Task<Response> Routes::handle(Request& request) {
  if (request.path == "/healthz") co_return co_await health(request);
  if (request.path == "/auth/request") co_return co_await request_code(request);
  if (request.path == "/auth/verify") co_return co_await verify_code(request);
  if (request.path == "/auth/validate")
    co_return accounts_answer(!request.account_id.empty(), request.account_id);
  if (request.path == "/v1/chat/completions") co_return co_await chat(request);
  co_return co_await transcribe(request);
}

async::Task<Response> Routes::health(Request& request) {
  auto ping = [this] { return deps_.store.ping(); };
  const auto alive = co_await deps_.store_pool.run(std::move(ping));
  if (!alive) co_return store_failure(request, alive.error());
  co_return Response::text(200, "ok");
}

async::Task<std::optional<Response>> Routes::count(Request& request, std::string key, std::int64_t period,
                                                   std::int64_t limit, std::int64_t expires_at,
                                                   Response refusal) {
  auto job = [this, key, period, limit, expires_at] {
    return deps_.store.count_within(key, period, limit, expires_at);
  };
  const auto counted = co_await deps_.store_pool.run(std::move(job));
  if (!counted) co_return store_failure(request, counted.error());
  if (!*counted) co_return refusal;
  co_return std::nullopt;
}

async::Task<void> Routes::uncount(std::string key, std::int64_t period) {
  auto job = [this, key, period] { return deps_.store.uncount(key, period); };
  // A failed give-back leaves the slot used: the user loses one call, nothing more.
  (void)co_await deps_.store_pool.run(std::move(job));
}

async::Task<Response> Routes::request_code(Request& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("email") || !body["email"].is_string()) {
    co_return Response::text(400, "The body must be a JSON object with an \"email\" text.");
  }
  const auto address = auth::parse_email(body["email"].get<std::string>());
  if (!address) co_return Response::text(400, "The e-mail address is not valid.");

  // Per client first, so that one client cycling through addresses is stopped too.
  const std::int64_t now = deps_.now();
  const std::int64_t hour = now / kHour;
  const Response throttled = Response::text(429, "Too many code requests. Please try again later.");
  const std::string client_key = "request:client:" + deps_.secret.hash("client", {request.client_address});
  auto refused = co_await count(request, client_key, hour, deps_.settings.code_requests_per_client,
                                (hour + 2) * kHour, throttled);
  if (refused) co_return std::move(*refused);
  const std::string address_key = "request:address:" + deps_.secret.hash("address", {address->key});
  refused = co_await count(request, address_key, hour, deps_.settings.code_requests_per_address,
                           (hour + 2) * kHour, throttled);
  if (refused) co_return std::move(*refused);

  // Known and unknown addresses take exactly the same path: a code is mailed either way.
  const std::string code = auth::new_code();
  mail::CodeMail mail{address->mailbox, code,
                      std::chrono::duration_cast<std::chrono::minutes>(deps_.settings.code_validity)};
  const auto sent = co_await deps_.mailer.send(std::move(mail), *deps_.curl.at(request.loop));
  if (!sent) {
    request.note = sent.error();
    co_return Response::text(502, "The code could not be mailed. Please try again later.");
  }
  store::PendingCode pending{deps_.secret.hash("email", {address->key}),
                             deps_.secret.hash("code", {address->key, code}),
                             now + deps_.settings.code_validity.count()};
  auto put = [this, pending] { return deps_.store.put_code(pending); };
  const auto stored = co_await deps_.store_pool.run(std::move(put));
  if (!stored) co_return store_failure(request, stored.error());
  co_return Response::json(200, R"({"ok":true})");
}

async::Task<Response> Routes::verify_code(Request& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string() || !body.contains("email") ||
      !body["email"].is_string() || !body.contains("password") || !body["password"].is_string()) {
    co_return Response::text(400,
                             R"(The body must be a JSON object with "code", "email" and "password" texts.)");
  }
  const std::string password = body["password"].get<std::string>();
  if (auto problem = auth::new_password_problem(password)) co_return Response::text(400, *problem);
  const auto address = auth::parse_email(body["email"].get<std::string>());
  if (!address) co_return Response::text(400, "The e-mail address is not valid.");
  const std::string code = body["code"].get<std::string>();

  const std::int64_t now = deps_.now();
  const std::string email_key = deps_.secret.hash("email", {address->key});
  auto take = [this, email_key, now] { return deps_.store.take_code_try(email_key, now, kCodeTries); };
  const auto stored_hash = co_await deps_.store_pool.run(std::move(take));
  if (!stored_hash) co_return store_failure(request, stored_hash.error());
  const std::string code_hash = deps_.secret.hash("code", {address->key, code});
  if (!*stored_hash || !auth::equal_in_constant_time(**stored_hash, code_hash))
    co_return accounts_answer(false, {});

  auto hash = [password, cost = cost_] { return auth::hash_password(password, cost); };
  const auto password_hash = co_await deps_.hash_pool.try_run(std::move(hash));
  if (!password_hash) {
    request.note = "password hashing queue full";
    co_return busy();
  }
  if (!*password_hash) {
    request.note = "password hashing ran out of memory";
    co_return Response::text(500, "Something went wrong in the service.");
  }
  auto redeem = [this, email_key, code_hash, key = address->key, stored = **password_hash, now] {
    return deps_.store.redeem_code(email_key, code_hash, key, stored, auth::new_account_id(), now);
  };
  const auto redeemed = co_await deps_.store_pool.run(std::move(redeem));
  if (!redeemed) co_return store_failure(request, redeemed.error());
  if (!*redeemed) co_return accounts_answer(false, {});
  request.account_id = (*redeemed)->account_id;
  co_return accounts_answer(true, (*redeemed)->account_id);
}

async::Task<Response> Routes::chat(Request& request) {
  if (upstream_.url.empty()) co_return Response::text(503, "The service has no upstream set (upstream-url).");
  auto upstream_body = upstream::chat_request(request.body, upstream_);
  if (!upstream_body) co_return Response::text(upstream_body.error().status, upstream_body.error().text);

  const std::int64_t day = deps_.now() / kDay;
  const std::string key = "chat:" + request.account_id;
  const std::int64_t limit = deps_.settings.daily_limit;
  if (limit > 0) {
    const Response refusal = daily_limit();
    auto refused = co_await count(request, key, day, limit, (day + 2) * kDay, refusal);
    if (refused) co_return std::move(*refused);
  }
  auto result =
      co_await upstream::relay_chat(*deps_.curl.at(request.loop), upstream_, std::move(*upstream_body));
  if (!result.ok() && limit > 0) co_await uncount(key, day);
  co_return relayed(std::move(result), request);
}

async::Task<Response> Routes::transcribe(Request& request) {
  if (upstream_.url.empty()) co_return Response::text(503, "The service has no upstream set (upstream-url).");
  if (upstream_.transcription_model.empty()) {
    co_return Response::text(503, "The service has no transcription model set (transcription-model).");
  }
  auto audio = upstream::transcription_audio(request.header("Content-Type").value_or(""), request.body);
  if (!audio) co_return Response::text(audio.error().status, audio.error().text);

  const std::int64_t day = deps_.now() / kDay;
  const std::string key = "transcription:" + request.account_id;
  const std::int64_t limit = deps_.settings.daily_transcription_limit;
  if (limit > 0) {
    const Response refusal = daily_limit();
    auto refused = co_await count(request, key, day, limit, (day + 2) * kDay, refusal);
    if (refused) co_return std::move(*refused);
  }
  auto result =
      co_await upstream::relay_transcription(*deps_.curl.at(request.loop), upstream_, std::move(*audio));
  if (!result.ok() && limit > 0) co_await uncount(key, day);
  co_return relayed(std::move(result), request);
}

}  // namespace hoshipal::service::app
