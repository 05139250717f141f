#pragma once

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
  std::vector<MultipartPart> multipart;                           // non-empty: multipart/form-data body
  std::optional<std::pair<std::string, std::string>> basic_auth;  // (user, password)
  std::optional<std::string> bearer_token;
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

// The one shared HTTP client. Connections, DNS answers and TLS sessions are shared
// across threads through a curl share handle; `send` is safe to call from many
// threads at once. TLS peers are verified; there is no request time-out.
class Client {
 public:
  [[nodiscard]] static Result<std::shared_ptr<Client>> create();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Transport failures (connect, TLS, URL, reading the body) are `Http` errors carrying
  // curl's text; any status code, 2xx or not, is a successful Response.
  [[nodiscard]] Result<Response> send(const Request& request) const;

 private:
  struct Shared;
  explicit Client(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

// `url` with the query parameters appended in order, each name and value
// percent-encoded byte by byte (everything but letters, digits and "-._~", NUL bytes
// included), so a text with "&", "=" or spaces arrives as it was. A URL that does not
// parse is an `Http` error.
[[nodiscard]] Result<std::string> url_with_query(
    std::string_view url, std::initializer_list<std::pair<std::string_view, std::string_view>> params);

// "Unprocessable Entity" for 422 and so on; "<unknown status code>" when unknown.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

}  // namespace hoshipal::http
