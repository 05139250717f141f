#pragma once

// Mailing verification codes: by SMTP (libcurl on the event loop, STARTTLS required or
// SMTPS) for real deployments, or into an outbox folder for local use and tests.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "service/async/pool.hpp"
#include "service/curl_loop/curl_loop.hpp"

namespace hoshipal::service::mail {

struct CodeMail {
  std::string to;  // a checked mailbox (no line breaks)
  std::string code;
  std::chrono::minutes valid_for{10};
};

// The message as RFC 5322 text (CRLF lines): From, To, Subject (RFC 2047), Date,
// Message-ID, MIME headers, and a Base64 UTF-8 text body in Japanese and English.
[[nodiscard]] std::string render(const CodeMail& mail, const std::string& from,
                                 std::chrono::system_clock::time_point now);

// The bare address of a From setting such as "HoshiPal <no-reply@example.com>".
[[nodiscard]] std::string bare_address(const std::string& from);

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Delivers the mail; an error is a text for the operator's log. Runs on the event
  // loop that owns `curl`.
  [[nodiscard]] virtual async::Task<std::expected<void, std::string>> send(CodeMail mail,
                                                                           curl_loop::CurlLoop& curl) = 0;
};

struct SmtpSettings {
  std::string url;  // smtp://host[:port] (STARTTLS is required) or smtps://host[:port]
  std::string user;
  std::string password;
  std::string from;
  std::string ca_file;  // optional: trust this CA bundle instead of the system's
  std::chrono::seconds timeout{30};
};

[[nodiscard]] std::unique_ptr<Mailer> smtp_mailer(SmtpSettings settings);

// Writes each message as a new file (mode 0600) in `folder` on the blocking pool and
// prints "outbox: code <code> for <address> (<file>)" on stderr.
[[nodiscard]] std::unique_ptr<Mailer> outbox_mailer(std::filesystem::path folder, std::string from,
                                                    async::BlockingPool& pool);

}  // namespace hoshipal::service::mail
