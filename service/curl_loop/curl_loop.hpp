#pragma once

// libcurl's multi interface driven by an Asio event loop: transfers (HTTP to the
// upstream, SMTP to the mail server) run on the loop's thread without blocking it; the
// loop waits on curl's sockets and timer and tells curl when they are ready.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "service/async/pool.hpp"

// libcurl's handle types, declared the same way as in <curl/curl.h>.
using CURL = void;
using CURLM = void;
struct curl_slist;
struct curl_mime;

namespace hoshipal::service::curl_loop {

// One transfer's easy handle with the buffers it needs: the received body (bounded),
// status and content type, an upload body, request headers and a form. Callers set
// the URL and the rest with curl_easy_setopt on `handle()`.
class Easy {
 public:
  Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy();

  [[nodiscard]] CURL* handle() const noexcept { return handle_; }

  // A received body longer than this ends the transfer with CURLE_WRITE_ERROR.
  void limit_body(std::size_t max_bytes) noexcept { max_body_ = max_bytes; }
  // Adds a request header line ("Name: value").
  void add_header(const std::string& line);
  // Sends `data` as the request body (an upload, as SMTP needs, or a POST body).
  void post(std::string data);
  void upload(std::string data);
  // Takes the form over; sent as multipart/form-data.
  [[nodiscard]] curl_mime* new_form();

  [[nodiscard]] const std::string& body() const noexcept { return body_; }
  [[nodiscard]] long status() const;
  [[nodiscard]] std::string content_type() const;
  // curl's error text for the last transfer (its error buffer, else the code's text).
  [[nodiscard]] std::string error_text(int code) const;

 private:
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_read(char* out, std::size_t size, std::size_t count, void* self);

  CURL* handle_;
  curl_slist* headers_ = nullptr;
  curl_mime* form_ = nullptr;
  std::string body_;
  std::size_t max_body_ = std::size_t{8} << 20;
  std::string outgoing_;
  std::size_t sent_ = 0;
  char error_[256] = {};
};

// Thread affinity: every member is called on the loop's thread.
class CurlLoop {
 public:
  explicit CurlLoop(boost::asio::io_context& loop);
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;
  ~CurlLoop();

  // Runs the transfer; the awaiting coroutine resumes with its CURLcode. `easy` must
  // live until then.
  [[nodiscard]] async::Task<int> perform(Easy& easy);

  [[nodiscard]] std::size_t running() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hoshipal::service::curl_loop
