#pragma once

// The service's endpoints: what each request may carry, who may make it, and what it
// does with the store, the mailer and the upstream.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "service/async/pool.hpp"
#include "service/auth/authenticator.hpp"
#include "service/auth/secrets.hpp"
#include "service/config/settings.hpp"
#include "service/curl_loop/curl_loop.hpp"
#include "service/http/server.hpp"
#include "service/mail/mail.hpp"
#include "service/store/store.hpp"
#include "service/upstream/upstream.hpp"

namespace hoshipal::service::app {

// Wall-clock Unix seconds; replaceable so that tests can move time.
using Clock = std::function<std::int64_t()>;

struct RouteDeps {
  const config::Settings& settings;
  store::Store& store;
  async::BlockingPool& store_pool;
  async::BlockingPool& hash_pool;
  const auth::ServiceSecret& secret;
  auth::Authenticator& authenticator;
  mail::Mailer& mailer;
  std::vector<std::unique_ptr<curl_loop::CurlLoop>>& curl;  // one per event loop
  Clock now;
};

class Routes final : public http::Handler {
 public:
  explicit Routes(RouteDeps deps);

  async::Task<std::optional<http::Response>> admit(http::Request& request) override;
  async::Task<http::Response> handle(http::Request& request) override;

 private:
  async::Task<http::Response> health(http::Request& request);
  async::Task<http::Response> request_code(http::Request& request);
  async::Task<http::Response> verify_code(http::Request& request);
  async::Task<http::Response> chat(http::Request& request);
  async::Task<http::Response> transcribe(http::Request& request);

  // Counts one event against `limit` in the store; the refusal to send when it may
  // not happen (or the store fails), nothing when it was counted.
  async::Task<std::optional<http::Response>> count(http::Request& request, std::string key,
                                                   std::int64_t period, std::int64_t limit,
                                                   std::int64_t expires_at, http::Response refusal);
  async::Task<void> uncount(std::string key, std::int64_t period);

  RouteDeps deps_;
  upstream::UpstreamSettings upstream_;
  auth::PasswordCost cost_;
};

}  // namespace hoshipal::service::app
