#include "app/guarded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hoshipal {
namespace {

TEST(Guarded, AHolderThatFailsBreaksTheLockForGood) {
  Guarded<std::string> guarded("before", "cfg lock poisoned");
  EXPECT_THROW(
      {
        auto lock = guarded.lock();
        ASSERT_TRUE(lock.has_value());
        **lock = "half-writ";
        throw std::runtime_error("failed while holding");
      },
      std::runtime_error);

  EXPECT_TRUE(guarded.poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto again = guarded.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "cfg lock poisoned");
    EXPECT_EQ(guarded.copy().error(), "cfg lock poisoned");
  }
}

TEST(Guarded, NormalReleaseAndAnExceptionOutsideTheHolderLeaveItHealthy) {
  Guarded<int> guarded(1, "db lock poisoned");
  {
    auto lock = guarded.lock();
    ASSERT_TRUE(lock.has_value());
    **lock = 2;
  }
  // A lock taken and released while some other exception is already in flight
  // (inside a destructor during unwinding) is not a failed holder.
  struct TakesLockWhileUnwinding {
    Guarded<int>& g;
    ~TakesLockWhileUnwinding() {
      auto lock = g.lock();
      if (lock) **lock = 3;
    }
  };
  EXPECT_THROW(
      {
        TakesLockWhileUnwinding t{guarded};
        throw std::runtime_error("unrelated");
      },
      std::runtime_error);
  EXPECT_FALSE(guarded.poisoned());
  EXPECT_EQ(guarded.copy().value(), 3);
}

TEST(Guarded, AMovedLockReleasesOnce) {
  Guarded<int> guarded(0, "tts lock poisoned");
  {
    auto lock = guarded.lock();
    ASSERT_TRUE(lock.has_value());
    auto moved = std::move(*lock);
    *moved = 5;
  }
  EXPECT_EQ(guarded.copy().value(), 5);  // would deadlock if the lock were still held
}

TEST(Guarded, ReadersNeverSeeAHalfWrittenValue) {
  struct Pair {
    int a = 0;
    int b = 0;
  };
  Guarded<Pair> guarded(Pair{}, "cfg lock poisoned");
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto lock = guarded.lock();
        ++(*lock)->a;
        std::this_thread::yield();  // widen the window a missing lock would expose
        ++(*lock)->b;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const auto copy = guarded.copy();
        if (copy->a != copy->b) torn = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(guarded.copy()->a, 4000);
}

}  // namespace
}  // namespace hoshipal
