/*
 * Serves HTTP on a fixed set of event loops, one thread each. The accept loop runs on loop 0 and
 * deals sockets out round-robin; a connection then stays on its loop, so its own state needs no
 * lock. For each request a session reads the head, asks the handler to admit it, reads the body
 * under the limit set there, gets the answer, writes it and logs the exchange. Threads coordinate
 * through an atomic connection count and stop flag, and by posting work to each other's loops.
 * `create` binds, `run` blocks, and `stop` drains the loops so that `run` can return.
 */
#include "service/http/server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "text/ascii.hpp"

namespace hoshipal::service::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Makes an awaited operation yield a tuple that starts with its error code, so a failed read or
// write is a value to check and not an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string to_string(beast::string_view text) { return {text.data(), text.size()}; }

// One accepted connection; registered with its loop so that a stop can close it
// while it waits for a request.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for the next request's head
};

enum class ReadFailure : std::uint8_t { Quiet, Malformed, TooLarge };

// A closed, reset, timed-out or stopped connection ends quietly; a message that is not
// HTTP or too large gets an answer.
ReadFailure classify(const beast::error_code& ec) {
  // Beast's HTTP parser errors share one category. Anything from another category, such as a
  // socket reset, a timeout or the cancel issued by a stop, is about the connection and leaves
  // nobody to answer.
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category())
    return ReadFailure::Quiet;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow ||
      ec == bhttp::error::body_limit) {
    return ReadFailure::TooLarge;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::short_read) {
    return ReadFailure::Quiet;
  }
  return ReadFailure::Malformed;
}

struct Loop {
  asio::io_context io{1};
  // Keeps `io.run()` from returning while the loop has no connection; `stop` resets it, and the
  // loop then ends once its remaining work is done.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  // The pointers are not owning: `session` holds each connection and erases its entry before
  // letting go of it.
  std::unordered_set<Connection*> connections;  // touched on this loop's thread only
  bool stopping = false;
};

}  // namespace

// The view points into `headers`, so it is valid only while the request lives and its headers are
// left unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Response Response::text(unsigned status, std::string sentence) {
  Response r;
  r.status = status;
  r.body = std::move(sentence);
  return r;
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

struct Server::Impl {
  Impl(ServerOptions opts, Handler& h, std::function<void(const Exchange&)> log)
      : options(std::move(opts)), handler(h), on_exchange(std::move(log)) {
    // A count below one is raised to one, because the acceptor, the grace timer and `run` all need
    // `loops[0]`.
    const int count = options.loops < 1 ? 1 : options.loops;
    for (int i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>());
    acceptor.emplace(loops[0]->io);
    grace_timer.emplace(loops[0]->io);
  }

  ServerOptions options;
  Handler& handler;
  // Runs on the loop that finished the request, so with several loops it can be called from
  // several threads at once. The same holds for `handler`, which is kept by reference and must
  // outlive the server.
  std::function<void(const Exchange&)> on_exchange;
  // Declared before the acceptor and the timer, so that these are destroyed first, while their
  // io_context still exists.
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> grace_timer;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<bool> stopping{false};
  std::size_t next_loop = 0;

  async::Task<void> accept_loop() {
    for (;;) {
      // With three loops the indexes run 0, 1, 2, 0 and so on. A failed or refused accept uses up
      // its turn too. Only the accept coroutine touches `next_loop`, so it need not be atomic.
      const std::size_t index = next_loop++ % loops.size();
      Loop& target = *loops[index];
      // The socket is bound to the target loop before the accept, so its later reads and writes
      // complete on that loop's thread although the accept itself completes on loop 0.
      tcp::socket socket(target.io);
      auto [ec] = co_await acceptor->async_accept(socket, kTuple);
      // Checked ahead of other errors: `stop` closes the acceptor, which aborts the pending
      // accept, and that must end this coroutine instead of leading to a retry.
      if (stopping.load() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or a connection reset before it was taken: wait a moment
        // rather than spin, then go on.
        asio::steady_timer pause(loops[0]->io, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      // Over the limit the connection is closed without a response. With the default of 4096, the
      // 4097th simultaneous connection is dropped.
      if (open_connections.load() >= options.max_connections) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // Counted here and not in `session`, so that the next pass sees connections whose coroutine
      // has not started on its own loop yet. `session` takes the count back at its end.
      ++open_connections;
      asio::co_spawn(target.io, session(std::move(socket), index), asio::detached);
    }
  }

  // Returns false when the response could not be sent, which ends the connection in `serve`. The
  // body is moved out of `response`, so the caller must not use it afterwards.
  async::Task<bool> write(Connection& conn, Response& response, unsigned version, bool keep_alive) const {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(response.status);
    res.set(bhttp::field::content_type, response.content_type);
    res.set(bhttp::field::cache_control, "no-store");
    // `set` replaces, so a header from the handler overrides the two defaults above, and a name
    // given twice keeps its last value.
    for (const auto& [name, value] : response.headers) res.set(name, value);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    // Derives the length header from the body, so it has to come after the body is in place.
    res.prepare_payload();
    conn.stream.expires_after(options.write_timeout);
    auto [ec, written] = co_await bhttp::async_write(conn.stream, res, kTuple);
    co_return !ec;
  }

  void finished(const Request& request, unsigned status, std::chrono::steady_clock::time_point start) const {
    if (!on_exchange) return;
    const auto duration =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    on_exchange(Exchange{request, status, duration});
  }

  // Owns the connection from registration to close. It runs on the target loop, so it may touch
  // that loop's `connections` directly.
  async::Task<void> session(tcp::socket socket, std::size_t index) {
    Loop& loop = *loops[index];
    auto conn = std::make_shared<Connection>(std::move(socket));
    loop.connections.insert(conn.get());
    beast::error_code address_error;
    const auto remote = conn->stream.socket().remote_endpoint(address_error);
    const std::string client = address_error ? std::string("-") : remote.address().to_string();

    co_await serve(*conn, client, index, loop);

    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream.close();
    loop.connections.erase(conn.get());
    // The last connection to end during a stop cancels the grace timer, whose pending wait would
    // otherwise keep loop 0 running for the full grace period. It does so by a post because the
    // timer is used on loop 0 only.
    if (--open_connections == 0 && stopping.load()) {
      asio::post(loops[0]->io, [this] { grace_timer->cancel(); });
    }
  }

  async::Task<void> serve(Connection& conn, const std::string& client, std::size_t index, Loop& loop) {
    // Lives across requests: a read may take in bytes of the next pipelined request, which the
    // next pass must find here. The parser, in contrast, is new for each request.
    beast::flat_buffer buffer;
    for (;;) {
      // Catches a stop that arrived while the previous response was being written, after its
      // keep-alive had already been decided.
      if (loop.stopping) co_return;
      conn.idle = true;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      // The body's limit depends on the route, known after `admit`; until then the
      // parser must not judge a declared length itself.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      conn.stream.expires_after(options.idle_timeout);
      auto [head_error, head_bytes] = co_await bhttp::async_read_header(conn.stream, buffer, parser, kTuple);
      // Until this point a stop may cancel the read, even with half a head received; from here on
      // the request is allowed to finish.
      conn.idle = false;
      const auto start = std::chrono::steady_clock::now();

      Request request;
      request.client_address = client;
      request.loop = index;
      if (head_error) {
        const ReadFailure failure = classify(head_error);
        if (failure == ReadFailure::Quiet) co_return;
        Response answer = failure == ReadFailure::TooLarge
                              ? Response::text(431, "The request's header fields are too large.")
                              : Response::text(400, "The request is not valid HTTP.");
        const unsigned status = answer.status;
        // No usable version was parsed, so the answer goes out as HTTP/1.1 (11) and closes the
        // connection, since the start of a next request cannot be found.
        co_await write(conn, answer, 11, false);
        finished(request, status, start);
        co_return;
      }

      const auto& head = parser.get();
      request.method = to_string(head.method_string());
      request.target = to_string(head.target());
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& field : head)
        request.headers.emplace_back(to_string(field.name_string()), to_string(field.value()));
      const unsigned version = head.version();

      auto early = co_await handler.admit(request);
      if (early) {
        const unsigned status = early->status;
        co_await write(conn, *early, version, false);
        finished(request, status, start);
        co_return;
      }
      // Refuses a declared length before reading any of it. `request.body_limit` starts at 0, so
      // unless `admit` raises it, even a one-byte body gets 413.
      if (const auto length = parser.content_length(); length && *length > request.body_limit) {
        Response answer = Response::text(413, "The request body is too large.");
        co_await write(conn, answer, version, false);
        finished(request, 413, start);
        co_return;
      }
      // A chunked body declares no length and passes the check above; for it the parser enforces
      // the limit while reading, which also ends in 413.
      parser.body_limit(request.body_limit);
      // Such a client may hold its body back until told to go on, so this must be sent before the
      // read, and only once the request has passed `admit` and the length check.
      if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
        conn.stream.expires_after(options.write_timeout);
        auto [ec, n] = co_await bhttp::async_write(conn.stream, go_on, kTuple);
        if (ec) co_return;
      }
      conn.stream.expires_after(options.body_timeout);
      auto [body_error, body_bytes] = co_await bhttp::async_read(conn.stream, buffer, parser, kTuple);
      if (body_error) {
        const ReadFailure failure = classify(body_error);
        if (failure == ReadFailure::Quiet) co_return;
        Response answer = failure == ReadFailure::TooLarge
                              ? Response::text(413, "The request body is too large.")
                              : Response::text(400, "The request is not valid HTTP.");
        const unsigned status = answer.status;
        co_await write(conn, answer, version, false);
        finished(request, status, start);
        co_return;
      }
      request.body = std::move(parser.get().body());
      const bool client_keeps_alive = parser.get().keep_alive();
      // Drops the body deadline, so the handler's own time does not count against it; `write` sets
      // a new one.
      conn.stream.expires_never();

      Response response = co_await handler.handle(request);
      const bool keep_alive = client_keeps_alive && !response.close && !loop.stopping;
      const unsigned status = response.status;
      const bool written = co_await write(conn, response, version, keep_alive);
      finished(request, status, start);
      if (!written || !keep_alive) co_return;
    }
  }

  void stop(std::chrono::seconds grace) {
    // Only the first call acts; later ones return at once and cannot change the grace period.
    if (stopping.exchange(true)) return;
    asio::post(loops[0]->io, [this, grace] {
      beast::error_code ignored;
      acceptor->close(ignored);
      if (open_connections.load() == 0) return;
      grace_timer->expires_after(grace);
      // Fires without an error only when the grace period has run out, and then stops every loop
      // with its connections still open.
      grace_timer->async_wait([this](beast::error_code ec) {
        if (ec) return;  // every connection ended in time
        for (auto& loop : loops) loop->io.stop();
      });
    });
    for (auto& loop_ptr : loops) {
      Loop* loop = loop_ptr.get();
      asio::post(loop->io, [loop] {
        loop->stopping = true;
        for (Connection* conn : loop->connections) {
          // The cancelled read fails with an error that `classify` calls quiet, so the session
          // closes without an answer. Busy connections are left alone and see `loop.stopping`
          // after their response.
          if (conn->idle) conn->stream.cancel();
        }
        loop->work.reset();
      });
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::expected<std::unique_ptr<Server>, std::string> Server::create(
    const ServerOptions& options, Handler& handler, std::function<void(const Exchange&)> on_exchange) {
  auto impl = std::make_unique<Impl>(options, handler, std::move(on_exchange));
  beast::error_code ec;
  asio::ip::address address = asio::ip::make_address(options.host, ec);
  // Not an address literal, so the host is looked up as a name, blocking the caller; the first
  // result is used.
  if (ec) {
    tcp::resolver resolver(impl->loops[0]->io);
    auto results = resolver.resolve(options.host, "", ec);
    if (ec || results.empty())
      return std::unexpected(fmt::format("cannot resolve the listen host {}", options.host));
    address = results.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(address, options.port);
  tcp::acceptor& acceptor = *impl->acceptor;
  // Each step runs only if `ec` is still clear, so the message below reports the first failure.
  if (acceptor.open(endpoint.protocol(), ec); !ec)
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string where = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), options.port)
                                              : fmt::format("{}:{}", address.to_string(), options.port);
    return std::unexpected(fmt::format("cannot listen on {}: {}", where, ec.message()));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Asks the socket, so a configured port 0 shows up as the port the system chose. Empty once the
// acceptor is closed.
std::string Server::local_address() const {
  beast::error_code ec;
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  if (ec) return {};
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::size_t Server::loop_count() const { return impl_->loops.size(); }

boost::asio::io_context& Server::loop(std::size_t index) { return impl_->loops.at(index)->io; }

// Loop 0 runs on the calling thread and the others on threads of their own. It returns only after
// all of them have ended.
void Server::run() {
  asio::co_spawn(impl_->loops[0]->io, impl_->accept_loop(), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    threads.emplace_back([this, i] { impl_->loops[i]->io.run(); });
  }
  impl_->loops[0]->io.run();
  for (auto& thread : threads) thread.join();
}

void Server::stop(std::chrono::seconds grace) { impl_->stop(grace); }

}  // namespace hoshipal::service::http
