#pragma once

// Test and benchmark support: a chat completions endpoint on loopback inside the
// process. Every request is answered with "echo: " and the last "user" message of
// its body; connections are kept alive, one thread each. Answers can wait a fixed time, or be held until
// `release()`, so a test can know for sure that requests are in flight at the same time. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hoshipal::testing {

class LoopbackResponder {
 public:
  struct Options {
    std::chrono::milliseconds delay{0};  // waited before each answer
    bool held = false;                   // answers wait for release()
  };

  explicit LoopbackResponder(Options options) : options_(options) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 512) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Clients must be gone first (their kept-alive connections end the threads).
  ~LoopbackResponder() {
    release();
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }
  LoopbackResponder(const LoopbackResponder&) = delete;
  LoopbackResponder& operator=(const LoopbackResponder&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }

  // Requests received so far (counted when the whole request has arrived).
  [[nodiscard]] int received() const { return received_.load(); }
  // Requests received and not answered yet.
  [[nodiscard]] int waiting() const { return received_.load() - answered_.load(); }
  // Raw request heads, in arrival order.
  [[nodiscard]] std::vector<std::string> heads() const {
    std::scoped_lock lock(mutex_);
    return heads_;
  }

  // Lets held answers go, now and from now on.
  void release() {
    std::scoped_lock lock(mutex_);
    options_.held = false;
    released_.notify_all();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[16384];
    while (true) {
      std::size_t head_end = std::string::npos;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::size_t content_length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        if (const auto at = buffer.find(name); at != std::string::npos && at < head_end) {
          content_length = std::stoul(buffer.substr(at + 16));
        }
      }
      const std::size_t total = head_end + 4 + content_length;
      while (buffer.size() < total) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      {
        std::unique_lock lock(mutex_);
        heads_.push_back(buffer.substr(0, head_end));
        received_.fetch_add(1);
        released_.wait(lock, [this] { return !options_.held; });
      }
      const std::string answer = reply(std::string_view(buffer).substr(head_end + 4, content_length));
      buffer.erase(0, total);
      if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);
      answered_.fetch_add(1);
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  static std::string reply(std::string_view request_body) {
    std::string last_user;
    const auto request = nlohmann::json::parse(request_body, nullptr, false);
    if (request.is_object() && request.contains("messages") && request["messages"].is_array()) {
      for (const auto& message : request["messages"]) {
        if (message.value("role", "") == "user") last_user = message.value("content", "");
      }
    }
    const nlohmann::json body = {
        {"id", "loopback"},
        {"choices",
         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "echo: " + last_user}}}}}}};
    const std::string text = body.dump();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text;
  }

  Options options_;
  int listener_ = -1;
  std::string url_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::atomic<int> answered_{0};
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::string> heads_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace hoshipal::testing
