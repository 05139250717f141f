#pragma once

// A scripted HTTP/1.1 peer on 127.0.0.1 for the peer-reply fuzz target: every
// request it receives is recorded and answered with the next scripted answer
// (status, body, and optionally a "Content-Encoding: gzip" header over bytes that
// are not gzip). Keep-alive connections, several at once, one thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hoshipal::fuzz {

class LoopbackPeer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool gzip = false;
  };
  struct Received {
    std::string head;  // request line and headers
    std::string body;
  };

  LoopbackPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
    thread_.detach();  // lives as long as the fuzzing process
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }

  // Replaces the script and forgets what was received.
  void script(std::vector<Answer> answers) {
    std::scoped_lock lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
    received_.clear();
  }
  [[nodiscard]] std::vector<Received> received() {
    std::scoped_lock lock(mutex_);
    return received_;
  }

 private:
  struct Connection {
    int fd;
    std::string buffer;
  };

  void serve() {
    std::vector<Connection> connections;
    for (;;) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections.push_back({fd, {}});
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Connection& c = connections[i - 1];
        char chunk[65536];
        const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.buffer.append(chunk, static_cast<std::size_t>(n));
        while (answer_one(c)) {
        }
      }
      std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
  }

  // Answers one complete request at the front of the buffer; false when none is there.
  bool answer_one(Connection& c) {
    const auto head_end = c.buffer.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::string head = c.buffer.substr(0, head_end);
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    std::size_t body_length = 0;
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      body_length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos && c.buffer.size() == head_end + 4) {
      send_all(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (c.buffer.size() < head_end + 4 + body_length) return false;
    Received request{head, c.buffer.substr(head_end + 4, body_length)};
    c.buffer.erase(0, head_end + 4 + body_length);

    Answer answer{500, "nothing scripted", false};
    {
      std::scoped_lock lock(mutex_);
      received_.push_back(std::move(request));
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    std::string reply =
        "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\nContent-Type: application/json\r\n";
    if (answer.gzip) reply += "Content-Encoding: gzip\r\n";
    reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    send_all(c.fd, reply);
    return true;
  }

  static void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int listener_ = -1;
  std::string url_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<Received> received_;
};

}  // namespace hoshipal::fuzz
