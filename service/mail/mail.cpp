/*
 * Builds a verification mail as text and delivers it in one of two ways. `render` produces the
 * whole message for both: the SMTP mailer uploads it through libcurl on the event loop, while the
 * outbox mailer writes it to a file on the blocking pool, so that disk work does not hold up the
 * loop. Either way a failure comes back as a text prefixed with the route it took.
 */
#include "service/mail/mail.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <ctime>

#include "os/files.hpp"
#include "text/base64.hpp"

namespace hoshipal::service::mail {
namespace {

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // One character more than the digits, because `sodium_bin2hex` also writes a terminating zero,
  // which is then popped. Six bytes need 13 characters and give 12 digits.
  std::string hex((bytes * 2) + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.pop_back();
  return hex;
}

// RFC 5322 date in UTC, with English names whatever the process locale.
std::string rfc5322_date(std::chrono::system_clock::time_point when) {
  // Indexed by `tm_wday`, where Sunday is 0, and by `tm_mon` below, where January is 0. The Unix
  // time 1735707845 has weekday 3 and month 0 and gives "Wed, 01 Jan 2025 05:04:05 +0000".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Microseconds, so that the names of an outbox's files sort in the order they were written.
std::string file_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1'000'000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // Every field is zero-padded to a fixed width, so sorting by text is sorting by time: 42
  // microseconds past 05:04:05 on 1 January 2025 is "20250101T050405.000042Z". The month needs the
  // added 1 because `tm_mon` counts from 0.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Makes a single RFC 2047 word and never splits it. Such a word may have 75 characters, 12 of them
// the frame, so the text must stay within 45 bytes. The subject used here has 27 bytes, giving 36
// Base64 characters and a word of 48.
std::string encoded_word(const std::string& text) { return "=?UTF-8?B?" + text::base64_encode(text) + "?="; }

// Base64 in lines of 76 characters, as MIME wants.
std::string base64_lines(const std::string& text) {
  const std::string encoded = text::base64_encode(text);
  std::string out;
  // The last line may be shorter but ends in CRLF too: 100 characters become lines of 76 and 24.
  // Empty text gives no line at all.
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out += encoded.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(SmtpSettings settings) : settings_(std::move(settings)) {}

  async::Task<std::expected<void, std::string>> send(CodeMail mail, curl_loop::CurlLoop& curl) override {
    curl_loop::Easy easy;
    CURL* h = easy.handle();
    // The envelope takes the bare address in angle brackets, while the From header in `render`
    // keeps the display name.
    const std::string sender = "<" + bare_address(settings_.from) + ">";
    const std::string recipient = "<" + mail.to + ">";
    // libcurl keeps a pointer to this list and does not copy it, so it must stay allocated until
    // `perform` has finished.
    curl_slist* recipients = curl_slist_append(nullptr, recipient.c_str());
    curl_easy_setopt(h, CURLOPT_URL, settings_.url.c_str());
    // smtp:// must upgrade with STARTTLS or fail; smtps:// is TLS from the start.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // Any other scheme in the configured URL makes the transfer fail instead of being followed.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, sender.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients);
    if (!settings_.user.empty()) {
      curl_easy_setopt(h, CURLOPT_USERNAME, settings_.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count() * 1000));
    easy.upload(render(mail, settings_.from, std::chrono::system_clock::now()));
    const int code = co_await curl.perform(easy);
    // Released before the result is looked at, so that success and failure both free it.
    curl_slist_free_all(recipients);
    if (code != CURLE_OK) co_return std::unexpected(fmt::format("smtp: {}", easy.error_text(code)));
    co_return std::expected<void, std::string>();
  }

 private:
  SmtpSettings settings_;
};

class OutboxMailer final : public Mailer {
 public:
  OutboxMailer(std::filesystem::path folder, std::string from, async::BlockingPool& pool)
      : folder_(std::move(folder)), from_(std::move(from)), pool_(pool) {}

  async::Task<std::expected<void, std::string>> send(CodeMail mail, curl_loop::CurlLoop& /*curl*/) override {
    // The job holds its own copy of the mail but only a pointer to the mailer, which must
    // therefore outlive the job.
    auto job = [this, mail] { return write(mail); };
    co_return co_await pool_.run(std::move(job));
  }

 private:
  std::expected<void, std::string> write(const CodeMail& mail) const {
    // One reading of the clock serves both the file name and the Date header, so the two agree.
    const auto now = std::chrono::system_clock::now();
    if (auto made = os::make_directories(folder_); !made) {
      return std::unexpected(fmt::format("outbox: {}", made.error().to_string()));
    }
    // Whole files only: a reader of the folder never sees a half-written mail.
    const std::filesystem::path final_path =
        folder_ / fmt::format("{}-{}.eml", file_stamp(now), random_hex(6));
    if (auto written = os::write_file_atomically(final_path, render(mail, from_, now), 0600); !written) {
      return std::unexpected(fmt::format("outbox: {}", written.error().to_string()));
    }
    // The one place a code is written down: this mode exists for local use and tests.
    std::fprintf(stderr, "outbox: code %s for %s (%s)\n", mail.code.c_str(), mail.to.c_str(),
                 final_path.c_str());
    std::fflush(stderr);
    return {};
  }

  std::filesystem::path folder_;
  std::string from_;
  // Not owned: the pool must outlive the mailer.
  async::BlockingPool& pool_;
};

}  // namespace

std::string bare_address(const std::string& from) {
  const auto open = from.rfind('<');
  const auto close = from.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return from.substr(open + 1, close - open - 1);
  }
  return from;
}

// `from` and `mail.to` go into the headers unchanged, so neither may contain a line break.
std::string render(const CodeMail& mail, const std::string& from, std::chrono::system_clock::time_point now) {
  const auto minutes = mail.valid_for.count();
  const std::string text = fmt::format(
      "HoshiPal の認証コードは {0} です。\r\n"
      "{1} 分間有効です。お心当たりがない場合は、このメールを無視してください。\r\n"
      "\r\n"
      "Your HoshiPal verification code is {0}. It is valid for {1} minutes.\r\n"
      "If you did not ask for it, you can ignore this e-mail.\r\n",
      mail.code, minutes);
  const std::string address = bare_address(from);
  // Without an "@", `rfind` gives `npos`, and adding 1 wraps to 0, so the whole address serves as
  // the domain. "localhost" is used below only when nothing is left, as with an empty address.
  const std::string domain = address.substr(address.rfind('@') + 1);
  return fmt::format(
      "From: {}\r\n"
      "To: {}\r\n"
      "Subject: {}\r\n"
      "Date: {}\r\n"
      "Message-ID: <{}@{}>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "{}",
      from, mail.to, encoded_word("HoshiPal の認証コード"), rfc5322_date(now), random_hex(12),
      domain.empty() ? "localhost" : domain, base64_lines(text));
}

std::unique_ptr<Mailer> smtp_mailer(SmtpSettings settings) {
  return std::make_unique<SmtpMailer>(std::move(settings));
}

std::unique_ptr<Mailer> outbox_mailer(std::filesystem::path folder, std::string from,
                                      async::BlockingPool& pool) {
  return std::make_unique<OutboxMailer>(std::move(folder), std::move(from), pool);
}

}  // namespace hoshipal::service::mail
