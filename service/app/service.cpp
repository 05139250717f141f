#include "service/app/service.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "service/app/request_log.hpp"
#include "service/app/routes.hpp"
#include "service/auth/authenticator.hpp"
#include "service/store/postgres_store.hpp"
#include "service/store/store.hpp"

namespace hoshipal::service::app {
namespace {

namespace asio = boost::asio;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Requests may be logged from every loop at once; lines must not interleave.
void log_line(const std::string& line) {
  static std::mutex mutex;
  std::scoped_lock lock(mutex);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

struct Service::Parts {
  explicit Parts(const config::Settings& s)
      : settings(s),
        store_pool(s.store_connections),
        hash_pool(s.hash_threads, 64 * s.hash_threads),
        cache(s.credential_cache_ttl, 100'000) {}

  config::Settings settings;
  std::unique_ptr<store::Store> store;
  std::optional<auth::ServiceSecret> secret;
  async::BlockingPool store_pool;
  async::BlockingPool hash_pool;
  auth::CredentialCache cache;
  std::unique_ptr<auth::Authenticator> authenticator;
  std::unique_ptr<mail::Mailer> mailer;
  std::vector<std::unique_ptr<curl_loop::CurlLoop>> curl;
  std::unique_ptr<Routes> routes;
  std::unique_ptr<http::Server> server;
  std::optional<asio::signal_set> signals;
  std::optional<asio::steady_timer> housekeeping;
  bool stopping = false;  // loop 0 only

  // Removes expired codes and counters now and every hour.
  async::Task<void> keep_house() {
    for (;;) {
      auto prune = [this] { return store->prune(unix_now()); };
      if (auto pruned = co_await store_pool.run(std::move(prune)); !pruned) {
        log_line("housekeeping: " + pruned.error().message);
      }
      if (stopping) co_return;
      housekeeping->expires_after(std::chrono::hours(1));
      auto [ec] = co_await housekeeping->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
};

Service::Service(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Service::~Service() {
  if (!parts_) return;
  // Transfers and timers go before the loops that drive them; the pools finish their
  // jobs before the store they use.
  parts_->signals.reset();
  parts_->housekeeping.reset();
  parts_->curl.clear();
  parts_->server.reset();
  parts_->store_pool.join();
  parts_->hash_pool.join();
}

std::expected<std::unique_ptr<Service>, std::string> Service::create(const config::Settings& settings) {
  auto parts = std::make_unique<Parts>(settings);
  const bool shared = store::is_postgres_uri(settings.database);
  // A database that several instances share needs the key they all read: it is never
  // made up here, where each host would make up its own.
  // A path that cannot be looked at is left to load(), which names the reason.
  std::error_code missing_check;
  if (shared && !std::filesystem::exists(settings.secret_file, missing_check) && !missing_check) {
    return std::unexpected(fmt::format(
        "the secret file {} does not exist; with a PostgreSQL database every instance must read the same "
        "key, so none is created: make it once (openssl rand -hex 32 > FILE; chmod 600 FILE) and give each "
        "instance a copy",
        settings.secret_file));
  }
  auto secret = shared ? auth::ServiceSecret::load(settings.secret_file)
                       : auth::ServiceSecret::load_or_create(settings.secret_file);
  if (!secret) return std::unexpected(secret.error());
  auto opened = store::open_store(settings.database, settings.store_connections);
  if (!opened)
    return std::unexpected(
        fmt::format("database {}: {}", store::redacted(settings.database), opened.error().message));
  parts->store = std::move(*opened);
  parts->secret = *secret;

  const auth::PasswordCost cost{settings.password_passes, settings.password_memory_mib << 20};
  parts->authenticator = std::make_unique<auth::Authenticator>(*parts->store, parts->store_pool,
                                                               parts->hash_pool, parts->cache, cost);
  if (!settings.mail_outbox.empty()) {
    parts->mailer = mail::outbox_mailer(settings.mail_outbox, settings.mail_from, parts->store_pool);
  } else {
    parts->mailer = mail::smtp_mailer({settings.smtp_url, settings.smtp_user, settings.smtp_password,
                                       settings.mail_from, settings.smtp_ca_file, std::chrono::seconds(30)});
  }
  parts->routes = std::make_unique<Routes>(RouteDeps{parts->settings, *parts->store, parts->store_pool,
                                                     parts->hash_pool, *parts->secret, *parts->authenticator,
                                                     *parts->mailer, parts->curl, unix_now});

  http::ServerOptions options;
  options.host = settings.listen_host;
  options.port = settings.listen_port;
  options.loops = settings.threads;
  options.max_connections = settings.max_connections;
  options.idle_timeout = settings.idle_timeout;
  options.body_timeout = settings.request_timeout;
  auto server = http::Server::create(
      options, *parts->routes, [](const http::Exchange& exchange) { log_line(request_log_line(exchange)); });
  if (!server) return std::unexpected(server.error());
  parts->server = std::move(*server);
  for (std::size_t i = 0; i < parts->server->loop_count(); ++i) {
    parts->curl.push_back(std::make_unique<curl_loop::CurlLoop>(parts->server->loop(i)));
  }
  // From here on a SIGTERM or SIGINT stops the service gracefully.
  parts->signals.emplace(parts->server->loop(0), SIGTERM, SIGINT);
  return std::unique_ptr<Service>(new Service(std::move(parts)));
}

std::string Service::address() const { return parts_->server->local_address(); }

void Service::run() {
  Parts& p = *parts_;
  asio::io_context& first = p.server->loop(0);
  p.signals->async_wait([this](boost::system::error_code ec, int /*signal*/) {
    if (!ec) stop();
  });
  p.housekeeping.emplace(first);
  asio::co_spawn(first, p.keep_house(), asio::detached);
  log_line(
      fmt::format("hoshipal-service on {}: database {}, mail {}, upstream {}", address(),
                  store::redacted(p.settings.database),
                  p.settings.mail_outbox.empty() ? "by SMTP" : "to the outbox " + p.settings.mail_outbox,
                  p.settings.upstream_url.empty() ? "none (chat answers 503)" : p.settings.upstream_url));
  p.server->run();
}

void Service::stop() {
  Parts& p = *parts_;
  asio::post(p.server->loop(0), [&p] {
    p.stopping = true;
    boost::system::error_code ignored;
    if (p.signals) p.signals->cancel(ignored);
    if (p.housekeeping) p.housekeeping->cancel();
  });
  p.server->stop(p.settings.shutdown_grace);
}

}  // namespace hoshipal::service::app
