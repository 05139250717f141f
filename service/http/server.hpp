#pragma once

// The HTTP/1.1 server: one event loop per thread, one coroutine per connection, no
// thread per request. Boost.Beast stays inside server.cpp; this header speaks plain
// requests and responses.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/async/pool.hpp"

namespace hoshipal::service::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // path and query as sent
  std::string path;    // the target without its query
  Headers headers;     // as received, in order
  std::string body;    // empty until the body has been read
  std::string client_address;
  std::size_t loop = 0;  // the event loop serving the connection

  // Set while the request is admitted, before the body is read:
  std::size_t body_limit = 0;  // largest body accepted, in bytes
  std::string account_id;      // the authenticated account, for handlers and the log
  std::string note;            // for the log: why it failed (never a secret or message text)

  // The first header of that name (case-insensitive), if any.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  Headers headers;
  std::string body;
  bool close = false;  // end the connection after this response

  // A plain-text answer: one short sentence for a person.
  [[nodiscard]] static Response text(unsigned status, std::string sentence);
  [[nodiscard]] static Response json(unsigned status, std::string body);
};

// The application behind the server. Both members run on the connection's loop.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called once the head has arrived, before the body is read. Sets the request's
  // `body_limit` (and `account_id` when it authenticates), or answers at once; a
  // request answered here has its connection closed, its body never read.
  virtual async::Task<std::optional<Response>> admit(Request& request) = 0;
  // Called with the whole body read.
  virtual async::Task<Response> handle(Request& request) = 0;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port
  int loops = 1;           // event loops, one thread each
  std::size_t header_limit = std::size_t{16} * 1024;
  std::size_t max_connections = 4096;
  std::chrono::seconds idle_timeout{30};   // waiting for (the head of) the next request
  std::chrono::seconds body_timeout{120};  // reading a body
  std::chrono::seconds write_timeout{30};  // writing a response
};

// One finished exchange, for the request log.
struct Exchange {
  const Request& request;  // without its head fields when the head could not be read
  unsigned status;
  std::chrono::microseconds duration;
};

class Server {
 public:
  // Binds and listens; nothing is served before `run`.
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, std::string> create(
      const ServerOptions& options, Handler& handler, std::function<void(const Exchange&)> on_exchange);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The bound address: "host:port", with IPv6 hosts in brackets.
  [[nodiscard]] std::string local_address() const;
  [[nodiscard]] std::size_t loop_count() const;
  [[nodiscard]] boost::asio::io_context& loop(std::size_t index);

  // Serves on one thread per loop (the calling thread is one of them) until `stop`
  // has finished.
  void run();

  // Thread-safe and idempotent. Stops accepting, closes idle connections, lets the
  // requests in progress finish and answer, and ends `run`; connections still busy
  // after `grace` are cut.
  void stop(std::chrono::seconds grace);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hoshipal::service::http
