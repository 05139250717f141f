/*
 * Drives coroutines on an io_context against a real pool, checking which thread each part runs on
 * and when `try_run` turns work away. The test's own thread runs the loop, so once `run()` returns
 * the captured variables can be read without a lock.
 */
#include "service/async/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace hoshipal::service::async {
namespace {

TEST(BlockingPool, WorkRunsOffTheLoopAndTheCoroutineResumesOnItWithTheResult) {
  asio::io_context loop;
  BlockingPool pool(2);
  std::thread::id loop_thread;
  std::thread::id work_thread;
  std::thread::id resumed_on;
  int result = 0;
  asio::co_spawn(
      loop,
      [&]() -> Task<void> {
        loop_thread = std::this_thread::get_id();
        auto job = [&] {
          work_thread = std::this_thread::get_id();
          // The loop has no other work: it must still wait for this.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return 42;
        };
        result = co_await pool.run(std::move(job));
        resumed_on = std::this_thread::get_id();
        // A void job takes the other completion signature, which carries no result.
        auto nothing = [] {};
        co_await pool.run(std::move(nothing));
      },
      asio::detached);
  loop.run();  // no work guard: returns only when the coroutine is done
  EXPECT_EQ(result, 42);
  EXPECT_NE(work_thread, loop_thread);
  EXPECT_EQ(resumed_on, loop_thread);
  EXPECT_EQ(pool.pending(), 0);
}

TEST(BlockingPool, TryRunRefusesWhenThreadsAndQueueAreFull) {
  asio::io_context loop;
  BlockingPool pool(1, 2);
  std::latch release(1);
  int done = 0;
  int refused = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        loop,
        [&]() -> Task<void> {
          auto job = [&] {
            release.wait();
            return 1;
          };
          // The limit is 1 + 2 = 3 pending jobs. The latch holds the only thread, so none of the
          // five finishes before the fourth and fifth are refused, and the second refusal opens
          // the latch.
          auto r = co_await pool.try_run(std::move(job));
          if (r) {
            done += *r;
          } else {
            ++refused;
            if (refused == 2) release.count_down();
          }
        },
        asio::detached);
  }
  loop.run();
  EXPECT_EQ(done, 3) << "one running, two waiting";
  EXPECT_EQ(refused, 2);
}

}  // namespace
}  // namespace hoshipal::service::async
