#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>

namespace hoshipal {

// The async runtime: one pool for command tasks (which block on network I/O, so it
// is sized for many concurrent waits) and one blocking pool for process and file work.
class Runtime {
 public:
  explicit Runtime(std::size_t async_threads = 32, std::size_t blocking_threads = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::thread_pool& async_pool() noexcept { return async_; }
  boost::asio::thread_pool& blocking_pool() noexcept { return blocking_; }

  // Waits until every task handed to either pool has finished.
  void join();

 private:
  boost::asio::thread_pool async_;
  boost::asio::thread_pool blocking_;
};

}  // namespace hoshipal
