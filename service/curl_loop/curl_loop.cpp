#include "service/curl_loop/curl_loop.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <unordered_map>

namespace hoshipal::service::curl_loop {

namespace asio = boost::asio;

// ---------------------------------------------------------------- Easy

Easy::Easy() : handle_(curl_easy_init()) {
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Easy::on_write);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
}

Easy::~Easy() {
  curl_easy_cleanup(handle_);
  curl_slist_free_all(headers_);
  curl_mime_free(form_);
}

void Easy::add_header(const std::string& line) {
  headers_ = curl_slist_append(headers_, line.c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
}

void Easy::post(std::string data) {
  outgoing_ = std::move(data);
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, outgoing_.data());
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(outgoing_.size()));
}

void Easy::upload(std::string data) {
  outgoing_ = std::move(data);
  sent_ = 0;
  curl_easy_setopt(handle_, CURLOPT_READFUNCTION, &Easy::on_read);
  curl_easy_setopt(handle_, CURLOPT_READDATA, this);
  curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(outgoing_.size()));
}

curl_mime* Easy::new_form() {
  curl_mime_free(form_);
  form_ = curl_mime_init(handle_);
  curl_easy_setopt(handle_, CURLOPT_MIMEPOST, form_);
  return form_;
}

long Easy::status() const {
  long code = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::string Easy::content_type() const {
  char* type = nullptr;
  curl_easy_getinfo(handle_, CURLINFO_CONTENT_TYPE, &type);
  return type != nullptr ? std::string(type) : std::string();
}

std::string Easy::error_text(int code) const {
  if (error_[0] != '\0') return error_;
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

std::size_t Easy::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  auto* easy = static_cast<Easy*>(self);
  const std::size_t bytes = size * count;
  if (easy->body_.size() + bytes > easy->max_body_) return 0;  // CURLE_WRITE_ERROR
  easy->body_.append(data, bytes);
  return bytes;
}

std::size_t Easy::on_read(char* out, std::size_t size, std::size_t count, void* self) {
  auto* easy = static_cast<Easy*>(self);
  const std::size_t n = std::min(size * count, easy->outgoing_.size() - easy->sent_);
  std::copy_n(easy->outgoing_.data() + easy->sent_, n, out);
  easy->sent_ += n;
  return n;
}

// ---------------------------------------------------------------- CurlLoop

namespace {

// One socket curl asked us to watch. Sockets curl opened through us are watched
// directly and released before curl closes them; any other descriptor curl hands out
// (its resolver's wake-up pipe) is watched through a duplicate of our own, so that
// curl closing the original can never leave the loop watching a reused number.
struct Watch {
  Watch(asio::io_context& io, int descriptor, bool is_owned) : fd(descriptor), owned(is_owned), desc(io) {}
  int fd;      // curl's number for the socket
  bool owned;  // opened through our open-socket callback
  asio::posix::stream_descriptor desc;
  int want = 0;          // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;  // a wait for readability is pending
  bool writing = false;  // one for writability
  bool gone = false;
  unsigned round = 0;  // bumped when pending waits are cancelled: their completions are stale
};

}  // namespace

struct CurlLoop::Impl {
  explicit Impl(asio::io_context& io) : loop(io), timer(io), multi(curl_multi_init()) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    // Unfinished transfers are dropped with their waiting coroutines (the loop is
    // going away); their easy handles belong to those coroutines' frames.
    for (auto& [easy, handler] : pending) curl_multi_remove_handle(multi, easy);
    pending.clear();
    curl_multi_cleanup(multi);  // closes cached connections through on_close
    for (auto& [fd, watch] : watches) forget(*watch);
  }

  asio::io_context& loop;
  asio::steady_timer timer;
  CURLM* multi;
  std::unordered_map<int, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, asio::any_completion_handler<void(int)>> pending;

  void start(Easy& easy, asio::any_completion_handler<void(int)> handler) {
    CURL* handle = easy.handle();
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
    const CURLMcode added = curl_multi_add_handle(multi, handle);
    if (added != CURLM_OK) {
      asio::post(loop, [handler = std::move(handler)]() mutable { std::move(handler)(CURLE_FAILED_INIT); });
      return;
    }
    pending.emplace(handle, std::move(handler));
  }

  static void forget(Watch& watch) {
    watch.gone = true;
    boost::system::error_code ignored;
    if (watch.owned) {
      watch.desc.cancel(ignored);
      (void)watch.desc.release();  // curl closes its own socket
    } else {
      watch.desc.close(ignored);  // our duplicate
    }
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    finish_done();
  }

  void finish_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const int code = msg->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = pending.find(easy);
      if (it == pending.end()) continue;
      auto handler = std::move(it->second);
      pending.erase(it);
      // Waiting coroutines run on this loop: resume them from its queue, not from
      // inside curl.
      asio::post(loop, [handler = std::move(handler), code]() mutable { std::move(handler)(code); });
    }
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->want & CURL_POLL_IN) != 0 && !watch->reading) {
      watch->reading = true;
      wait(watch, asio::posix::stream_descriptor::wait_read);
    }
    if ((watch->want & CURL_POLL_OUT) != 0 && !watch->writing) {
      watch->writing = true;
      wait(watch, asio::posix::stream_descriptor::wait_write);
    }
  }

  void wait(const std::shared_ptr<Watch>& watch, asio::posix::stream_descriptor::wait_type type) {
    const bool read = type == asio::posix::stream_descriptor::wait_read;
    auto ready = [this, watch, read, round = watch->round](boost::system::error_code ec) {
      if (round != watch->round) return;
      (read ? watch->reading : watch->writing) = false;
      if (ec || watch->gone) return;
      if ((watch->want & (read ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
      act(watch->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      if (!watch->gone) arm(watch);
    };
    // The reactor reports edges: readiness that arrived while nobody waited for that
    // direction would never be reported again. Ask the socket first.
    pollfd probe{watch->desc.native_handle(), static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&probe, 1, 0) > 0) {
      asio::post(loop, [ready = std::move(ready)]() mutable { ready({}); });
      return;
    }
    watch->desc.async_wait(type, std::move(ready));
  }

  static int on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* self, void* /*socketp*/) {
    auto* impl = static_cast<Impl*>(self);
    auto it = impl->watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == impl->watches.end()) return 0;
      it->second->want = 0;
      if (it->second->owned) {
        // Kept for a later reuse of the connection; released when curl closes it. curl
        // may hand it to the next transfer within this very call, before the cancelled
        // waits have completed: they are stale from now on, and new ones may start.
        boost::system::error_code ignored;
        it->second->desc.cancel(ignored);
        ++it->second->round;
        it->second->reading = false;
        it->second->writing = false;
      } else {
        forget(*it->second);
        impl->watches.erase(it);
      }
      return 0;
    }
    if (it == impl->watches.end()) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return -1;
      auto watch = std::make_shared<Watch>(impl->loop, fd, false);
      boost::system::error_code ec;
      watch->desc.assign(copy, ec);
      if (ec) {
        ::close(copy);
        return -1;
      }
      it = impl->watches.emplace(fd, std::move(watch)).first;
    }
    it->second->want = what;
    impl->arm(it->second);
    return 0;
  }

  static int on_timer(CURLM* /*multi*/, long timeout_ms, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (timeout_ms < 0) {
      impl->timer.cancel();
      return 0;
    }
    // Even a zero time-out goes through the loop: curl must not be re-entered from
    // inside its own callback.
    impl->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    impl->timer.async_wait([impl](boost::system::error_code ec) {
      if (!ec) impl->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t on_open(void* self, curlsocktype /*purpose*/, curl_sockaddr* address) {
    auto* impl = static_cast<Impl*>(self);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // A duplicate still watched under this number belongs to a descriptor curl closed
    // without telling: let it go.
    if (auto stale = impl->watches.find(fd); stale != impl->watches.end()) {
      forget(*stale->second);
      impl->watches.erase(stale);
    }
    auto watch = std::make_shared<Watch>(impl->loop, fd, true);
    boost::system::error_code ec;
    watch->desc.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    impl->watches.emplace(fd, std::move(watch));
    return fd;
  }

  static int on_close(void* self, curl_socket_t fd) {
    auto* impl = static_cast<Impl*>(self);
    if (auto it = impl->watches.find(fd); it != impl->watches.end()) {
      forget(*it->second);
      impl->watches.erase(it);
    }
    return ::close(fd);
  }
};

CurlLoop::CurlLoop(asio::io_context& loop) : impl_(std::make_unique<Impl>(loop)) {}

CurlLoop::~CurlLoop() = default;

async::Task<int> CurlLoop::perform(Easy& easy) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(int)>(
      [this, &easy](auto handler) { impl_->start(easy, std::move(handler)); }, asio::use_awaitable);
}

std::size_t CurlLoop::running() const noexcept { return impl_->pending.size(); }

}  // namespace hoshipal::service::curl_loop
