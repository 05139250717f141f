#pragma once

// Test helper: runs tests/fakes/fake_services.py (a fake chat proxy service and a fake
// VOICEVOX engine on 127.0.0.1, free ports) as a child process for the lifetime of one
// object, and wraps its control API. See the top of the script for what the fakes
// answer and how they can be scripted.
//
// Failures of the helper itself (the script does not start, a control call fails)
// throw std::runtime_error, which GoogleTest reports as a test failure.

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace hoshipal::testing {

class FakeServices {
 public:
  // Starts the script and waits (up to 20 s) for its ready line.
  FakeServices();
  // Terminates the script (SIGTERM, then SIGKILL) and reaps it.
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // One instance for the whole test binary, started on first use and stopped at exit.
  // Call reset() in each test's set-up.
  static FakeServices& shared();

  // Base URLs without a trailing slash, e.g. "http://127.0.0.1:40123".
  [[nodiscard]] const std::string& proxy_url() const noexcept { return proxy_url_; }
  [[nodiscard]] const std::string& voicevox_url() const noexcept { return voicevox_url_; }
  [[nodiscard]] const std::string& control_url() const noexcept { return control_url_; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // Forgets logs, scripts, accounts, codes and settings of both services, and lets go
  // of any hanging answer.
  void reset();

  // Every request the service ("proxy", "voicevox", or "" for both) received since
  // the last reset, in arrival order (entries as the script documents them).
  [[nodiscard]] nlohmann::json log(std::string_view service = "") const;
  // The logged requests of one service to one path.
  [[nodiscard]] std::vector<nlohmann::json> requests(std::string_view service, std::string_view path) const;

  // Queues answers for the next requests to `path` (each an object as documented
  // in the script: status, body, delay_ms, close_connection, invalid_json, hang, ...).
  void script(std::string_view service, std::string_view path, const nlohmann::json& responses,
              std::string_view method = "POST");
  // Shorthand for one plain answer.
  void script_status(std::string_view service, std::string_view path, int status, const nlohmann::json& body);

  // Registers a proxy account (Basic auth is checked against these).
  void add_account(std::string_view account_id, std::string_view password);
  // {email: code} of every /auth/request the fake proxy received.
  [[nodiscard]] nlohmann::json codes() const;
  // Changes a service's settings ("code", "next_account_id", "require_auth",
  // "transcript", "delay_ms", and the engine's "timing": "instant" or "realistic").
  void configure(std::string_view service, const nlohmann::json& settings);

  // Value of the first header named `name` (case-insensitive) of a logged request, or
  // an empty string; `has_header` tells the two apart.
  [[nodiscard]] static std::string header(const nlohmann::json& entry, std::string_view name);
  [[nodiscard]] static bool has_header(const nlohmann::json& entry, std::string_view name);

 private:
  nlohmann::json control(std::string_view method, const std::string& path_and_query,
                         const nlohmann::json* body) const;
  void stop() noexcept;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // closing it tells the script to exit
  std::string proxy_url_;
  std::string voicevox_url_;
  std::string control_url_;
  std::shared_ptr<http::Client> client_;
};

// Basic authorization header value for a user and password ("Basic " + Base64).
[[nodiscard]] std::string basic_auth_header(std::string_view user, std::string_view password);

}  // namespace hoshipal::testing
