#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"

namespace hoshipal::http {

struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;      // set for file parts
  std::optional<std::string> content_type;  // set for file parts
};

struct Request {
  std::string method = "GET";  // "GET", "POST", "HEAD"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as-is for POST when `multipart` is empty. A POST without a "Content-Type"
  // entry in `headers` goes out without that header (libcurl would add a form type).
  std::string body;
  std::vector<MultipartPart> multipart;  // non-empty: multipart/form-data body
  // (user, password): every byte of both goes into the header, NUL bytes included.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  std::optional<std::string> bearer_token;
  // A 2xx reply is complete once its head is in: its body is not read, and a body that
  // never ends or is cut short does not fail the call.
  bool ignore_success_body = false;
};

struct Response {
  std::uint16_t status = 0;
  std::string body;  // raw bytes
  [[nodiscard]] bool success() const noexcept { return status >= 200 && status <= 299; }
  // The body read as text: invalid UTF-8 sequences become U+FFFD.
  [[nodiscard]] std::string text() const;
};

// The `HttpStatus` error for a reply outside 200..299: its status and the first
// 1200 characters (not bytes) of its body read as text.
[[nodiscard]] MirunelError status_error(const Response& response);

// How long a call may wait. There is no limit on a whole call: a long reply that keeps
// coming is fine.
struct Timeouts {
  std::chrono::seconds connect{10};  // TCP and TLS set-up
  std::chrono::seconds stall{120};   // a transfer without a single byte for this long fails

  // The defaults, each replaced by $HOSHIPAL_HTTP_CONNECT_TIMEOUT or
  // $HOSHIPAL_HTTP_STALL_TIMEOUT when set to a whole number of seconds above zero
  // (tests use them to fail a stalled peer quickly).
  [[nodiscard]] static Timeouts from_environment();
};

// The one shared HTTP client. Connections, DNS answers and TLS sessions are shared
// across threads through a curl share handle; `send` is safe to call from many
// threads at once. TLS peers are verified.
class Client {
 public:
  [[nodiscard]] static Result<std::shared_ptr<Client>> create(Timeouts timeouts = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // A URL that is not an absolute http:// or https:// URL is an `Http` error before
  // anything is sent. Transport failures (connect, TLS, time-outs, reading a 2xx body)
  // are `Http` errors carrying curl's text. Any status code is a successful Response;
  // a reply outside 2xx whose body breaks off keeps the part that came.
  [[nodiscard]] Result<Response> send(const Request& request) const;

 private:
  struct Shared;
  Client(std::unique_ptr<Shared> shared, Timeouts timeouts);
  std::unique_ptr<Shared> shared_;
  Timeouts timeouts_;
};

// `url` with the query parameters appended in order, each name and value
// percent-encoded byte by byte (everything but letters, digits and "-._~", NUL bytes
// included), so a text with "&", "=" or spaces arrives as it was. `url` must be an
// absolute http:// or https:// URL, as for `Client::send`; anything else is an `Http`
// error.
[[nodiscard]] Result<std::string> url_with_query(
    std::string_view url, std::initializer_list<std::pair<std::string_view, std::string_view>> params);

// The reason phrase of every status in the IANA registry ("Unprocessable Entity" for
// 422, "URI Too Long" for 414 …); "<unknown status code>" for any other number.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

}  // namespace hoshipal::http
