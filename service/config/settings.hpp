#pragma once

// The service's settings: defaults, then one configuration file (`--config FILE`,
// "name = value" lines), then environment variables (HOSHIPAL_ and the name in capitals
// with "_" for "-", e.g. HOSHIPAL_DAILY_LIMIT), then command-line flags (--name value
// or --name=value). Secrets are never settings: the upstream key and the SMTP
// password are read from the environment variables the settings name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hoshipal::service::config {

struct Settings {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8787;
  std::string database;     // a file path (SQLite) or a postgresql:// URI
  std::string secret_file;  // SQLite's default: the database path + ".key"; PostgreSQL: required

  std::string mail_outbox;  // a folder: local use and tests
  std::string smtp_url;     // smtp:// (STARTTLS required) or smtps://
  std::string smtp_user;
  std::string smtp_password;  // from the variable named by smtp-password-env
  std::string smtp_ca_file;
  std::string mail_from = "HoshiPal <no-reply@localhost>";

  std::string upstream_url;  // base of an OpenAI-compatible API, without trailing "/"
  std::string upstream_api_key_env = "HOSHIPAL_UPSTREAM_API_KEY";
  std::string upstream_api_key;  // from that variable; may be empty (local servers)
  std::string chat_model;
  std::string transcription_model;
  bool allow_client_model = false;
  std::chrono::seconds upstream_timeout{120};

  std::int64_t daily_limit = 200;                // chats per account and UTC day; 0: no limit
  std::int64_t daily_transcription_limit = 200;  // transcriptions likewise
  std::chrono::seconds code_validity{600};
  std::int64_t code_requests_per_address = 5;  // per hour
  std::int64_t code_requests_per_client = 30;  // per hour and client address
  std::chrono::seconds credential_cache_ttl{300};

  int threads = 0;  // event loops; 0: one per core
  int hash_threads = 1;
  int store_connections = 4;
  std::size_t max_connections = 4096;
  std::chrono::seconds idle_timeout{30};
  std::chrono::seconds request_timeout{120};
  std::chrono::seconds shutdown_grace{30};
  std::size_t password_memory_mib = 19;
  unsigned long long password_passes = 2;
};

struct Help {
  std::string text;
};

using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The settings for this command line and environment, `Help` for --help/--version,
// or an error text naming the setting (and the file line) at fault.
[[nodiscard]] std::expected<std::variant<Settings, Help>, std::string> load(
    const std::vector<std::string>& args, const Environment& environment);

// The process environment.
[[nodiscard]] std::optional<std::string> process_environment(const std::string& name);

// Text for --help.
[[nodiscard]] std::string usage();

}  // namespace hoshipal::service::config
