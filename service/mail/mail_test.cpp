/*
 * Tests the mail text and both mailers from the outside. `render` is checked by parsing its output
 * back into headers and a decoded body, the outbox mailer by reading the file and the stderr line
 * it leaves, and the SMTP mailer by letting it talk to a small server on the loopback interface
 * that offers no TLS. The mailer tests start a coroutine on a local event loop and run the loop
 * until it has no work left, so the result is in `sent` when the checks begin.
 */
#include "service/mail/mail.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <map>
#include <ranges>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/files.hpp"
#include "text/base64.hpp"

namespace hoshipal::service::mail {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct Global : ::testing::Environment {
  void SetUp() override {
    // libsodium returns 0 on first use, 1 when already initialised and -1 on failure. It has to be
    // ready before a test renders a mail, as the Message-ID is drawn from its random generator.
    ASSERT_GE(sodium_init(), 0);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  void TearDown() override { curl_global_cleanup(); }
};
// Registered while globals are initialised, so before the tests run. GoogleTest takes ownership of
// the environment, hence no delete.
const auto* const kGlobal = ::testing::AddGlobalTestEnvironment(new Global);

// The headers of an RFC 5322 message and its decoded Base64 body.
struct Parsed {
  std::map<std::string, std::string> headers;
  std::string body;
  bool crlf_only = true;
};

// Expects a blank line after the headers and "Name: value" on each header line; folded headers are
// not joined. A name that occurs twice keeps its last value.
Parsed parse(const std::string& message) {
  Parsed out;
  const auto split = message.find("\r\n\r\n");
  std::istringstream head(message.substr(0, split));
  for (std::string line; std::getline(head, line);) {
    // `getline` splits at LF and leaves the CR. The last header has none, because the text was cut
    // just before its CRLF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(": ");
    out.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  std::string encoded;
  for (char c : message.substr(split + 4)) {
    if (c != '\r' && c != '\n') encoded += c;
  }
  // A body that does not decode becomes a visible marker, so the content checks fail and can show
  // why.
  out.body = text::base64_decode(encoded).value_or("<not base64>");
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Looks for an LF without a CR before it, including one at the very start.
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) out.crlf_only = false;
  }
  return out;
}

TEST(CodeMails, AreRfc5322MessagesWithTheCodeInABase64UtfEightBody) {
  const auto when = std::chrono::system_clock::from_time_t(1735707845);  // 2025-01-01 05:04:05 UTC
  const std::string text = render({"Aki@Example.com", "042917", std::chrono::minutes(10)},
                                  "HoshiPal <no-reply@hoshipal.example>", when);
  const Parsed m = parse(text);
  EXPECT_TRUE(m.crlf_only);
  EXPECT_EQ(m.headers.at("From"), "HoshiPal <no-reply@hoshipal.example>");
  EXPECT_EQ(m.headers.at("To"), "Aki@Example.com");
  EXPECT_EQ(m.headers.at("Date"), "Wed, 01 Jan 2025 05:04:05 +0000");
  EXPECT_EQ(m.headers.at("Subject"), "=?UTF-8?B?" + text::base64_encode("HoshiPal の認証コード") + "?=");
  // The left part is random, so only its shape is checked: 12 bytes as 24 hex digits. The domain
  // must come from the address inside the angle brackets.
  EXPECT_TRUE(std::regex_match(m.headers.at("Message-ID"), std::regex("<[0-9a-f]{24}@hoshipal\\.example>")));
  EXPECT_EQ(m.headers.at("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(m.headers.at("Content-Transfer-Encoding"), "base64");
  EXPECT_NE(m.body.find("HoshiPal の認証コードは 042917 です。"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("Your HoshiPal verification code is 042917. It is valid for 10 minutes."),
            std::string::npos);
  for (const auto& line : std::views::split(std::string_view(text), std::string_view("\r\n"))) {
    // The limit of 998 leaves out the CRLF, which the split has already removed.
    EXPECT_LE(std::ranges::distance(line), 998) << "RFC 5322 line length";
  }
  EXPECT_EQ(bare_address("HoshiPal <no-reply@hoshipal.example>"), "no-reply@hoshipal.example");
  EXPECT_EQ(bare_address("no-reply@hoshipal.example"), "no-reply@hoshipal.example");
}

TEST(OutboxMailer, WritesOnePrivateFileAndOneStderrLinePerMail) {
  // The process id keeps parallel runs apart; the removal that follows clears what an earlier run
  // with the same id may have left, which would upset the file count.
  const fs::path folder = fs::temp_directory_path() / ("hoshipal-outbox-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  async::BlockingPool pool(1);
  auto mailer = outbox_mailer(folder, "HoshiPal <no-reply@localhost>", pool);
  asio::io_context loop;
  curl_loop::CurlLoop curl(loop);
  // Starts as an error, so the test fails if the coroutine never gets to store a result.
  std::expected<void, std::string> sent = std::unexpected("not run");
  ::testing::internal::CaptureStderr();
  asio::co_spawn(
      loop,
      [&]() -> async::Task<void> {
        CodeMail mail{"aki@example.com", "123456", std::chrono::minutes(10)};
        sent = co_await mailer->send(std::move(mail), curl);
      },
      asio::detached);
  loop.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent.has_value()) << sent.error();

  std::vector<fs::path> files(fs::directory_iterator(folder), fs::directory_iterator{});
  // Exactly one entry also means that the atomic write left no temporary file behind.
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].extension(), ".eml");
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const Parsed m = parse(hoshipal::testing::file_contents(files[0]));
  EXPECT_EQ(m.headers.at("To"), "aki@example.com");
  EXPECT_NE(m.body.find("123456"), std::string::npos);
  EXPECT_EQ(err, "outbox: code 123456 for aki@example.com (" + files[0].string() + ")\n");
  fs::remove_all(folder);
}

// A mail server that offers no STARTTLS: it records what it is told.
class PlainSmtpServer {
 public:
  // Binds to port 0, as `addr` is zeroed, and reads back the port the system picked, so runs
  // cannot clash over a fixed one. The socket is listening before the constructor returns, so a
  // client can connect at once.
  PlainSmtpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::system_error(errno, std::generic_category(), "loopback mail server");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread still waiting in `accept4`; without it the join would hang in a
  // test where no client connected.
  ~PlainSmtpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  PlainSmtpServer(const PlainSmtpServer&) = delete;
  PlainSmtpServer& operator=(const PlainSmtpServer&) = delete;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string heard() const { return heard_; }

 private:
  // Serves one connection and then ends. Each `recv` is taken as one command, which works while
  // the client waits for a reply before it sends the next.
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // `MSG_NOSIGNAL` turns a write to a closed connection into an error; otherwise SIGPIPE could
    // end the whole test process.
    const auto say = [fd](std::string_view line) { ::send(fd, line.data(), line.size(), MSG_NOSIGNAL); };
    say("220 plain.example ESMTP\r\n");
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      const std::string line(buffer, static_cast<std::size_t>(n));
      heard_ += line;
      if (line.starts_with("EHLO")) {
        // "250-" announces a further line and "250 " marks the last. Login is offered but STARTTLS
        // is not, so a client willing to go on unencrypted would be able to send its password.
        say("250-plain.example\r\n250 AUTH PLAIN LOGIN\r\n");
      } else if (line.starts_with("QUIT")) {
        say("221 bye\r\n");
        break;
      } else {
        say("250 ok\r\n");
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::string heard_;
  std::thread thread_;
};

TEST(SmtpMailer, RefusesToSendWithoutTls) {
  PlainSmtpServer server;
  // A user and password are set on purpose: without them the client would have no reason to log
  // in, and the check for AUTH would prove nothing.
  auto mailer = smtp_mailer({.url = "smtp://127.0.0.1:" + std::to_string(server.port()),
                             .user = "mailer",
                             .password = "smtp secret",
                             .from = "no-reply@hoshipal.example",
                             .ca_file = {},
                             .timeout = std::chrono::seconds(10)});
  asio::io_context loop;
  curl_loop::CurlLoop curl(loop);
  // Starts out as success, so the test passes only if `send` really reported an error.
  std::expected<void, std::string> sent;
  asio::co_spawn(
      loop,
      [&]() -> async::Task<void> {
        CodeMail mail{"aki@example.com", "123456", std::chrono::minutes(10)};
        sent = co_await mailer->send(std::move(mail), curl);
      },
      asio::detached);
  loop.run();
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("smtp: ")) << sent.error();
  // Nothing but the greeting went over the plain connection: no login, no address, no code.
  EXPECT_EQ(server.heard().find("AUTH"), std::string::npos) << server.heard();
  EXPECT_EQ(server.heard().find("MAIL FROM"), std::string::npos) << server.heard();
  EXPECT_EQ(server.heard().find("123456"), std::string::npos);
}

}  // namespace
}  // namespace hoshipal::service::mail
