#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace hoshipal::service::async {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// g++ 12 destroys a class-type prvalue twice when it is an argument inside a co_await
// expression (a lambda, a braced aggregate, std::string("...")). In coroutines, make
// such arguments named variables first and pass them with std::move:
//   auto job = [id] { return store.account_by_id(id); };
//   auto found = co_await pool.run(std::move(job));

// A small pool of threads for work that blocks (database calls, password hashing),
// so that the I/O loops never wait. `run` moves the work to a pool thread and resumes
// the awaiting coroutine on its own executor with the result; the loop counts the
// job as outstanding work meanwhile, so it does not stop under it.
class BlockingPool {
  template <class R>
  struct CompletionOf {
    using type = void(R);
  };
  template <class R>
  requires std::is_void_v<R>
  struct CompletionOf<R> {
    using type = void();
  };

 public:
  // `max_waiting`: jobs allowed to queue behind the busy threads before `try_run`
  // refuses more (0: no bound).
  BlockingPool(int threads, int max_waiting = 0);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  template <class F>
  Task<std::invoke_result_t<F>> run(F work) {
    using R = std::invoke_result_t<F>;
    using Signature = CompletionOf<R>::type;
    return asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
        [this, job = std::move(work)](auto handler) mutable {
          ++pending_;
          start(std::move(handler), std::move(job));
        },
        asio::use_awaitable);
  }

  // Like `run`, but nothing when more than `max_waiting` jobs wait already.
  template <class F>
  Task<std::optional<std::invoke_result_t<F>>> try_run(F work) {
    using R = std::optional<std::invoke_result_t<F>>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
        [this, job = std::move(work)](auto handler) mutable {
          if (max_waiting_ > 0 && pending_.load() >= threads_ + max_waiting_) {
            auto home = asio::get_associated_executor(handler);
            asio::post(home, [handler = std::move(handler)]() mutable { std::move(handler)(R()); });
            return;
          }
          ++pending_;
          start(std::move(handler), [job = std::move(job)]() mutable { return R(job()); });
        },
        asio::use_awaitable);
  }

  // Jobs queued or running now.
  [[nodiscard]] int pending() const noexcept { return pending_.load(); }

  // Waits for the queued jobs to finish and the threads to end.
  void join();

 private:
  template <class Handler, class F>
  void start(Handler handler, F job) {
    // The awaiting loop must not run out of work while the job is away.
    auto home =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work_t::tracked);
    asio::post(pool_, [this, handler = std::move(handler), job = std::move(job), home]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        job();
        --pending_;
        asio::post(home, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      } else {
        auto result = job();
        --pending_;
        asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      }
    });
  }

  asio::thread_pool pool_;
  const int threads_;
  const int max_waiting_;
  std::atomic<int> pending_{0};
};

}  // namespace hoshipal::service::async
