#pragma once

#include <expected>
#include <memory>
#include <string>

#include "service/config/settings.hpp"

namespace hoshipal::service::app {

// The whole service built from its settings: store, secret, pools, mailer, event
// loops with their curl drivers, routes and HTTP server.
class Service {
 public:
  // Opens the store (migrating it), reads or creates the secret file, binds the
  // listening socket. An error is one line for the operator.
  [[nodiscard]] static std::expected<std::unique_ptr<Service>, std::string> create(
      const config::Settings& settings);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // "host:port" actually bound (port 0 resolved).
  [[nodiscard]] std::string address() const;

  // Serves until SIGTERM or SIGINT (or `stop`), then finishes the requests in
  // progress within the shutdown grace and returns.
  void run();
  void stop();

 private:
  struct Parts;
  explicit Service(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace hoshipal::service::app
