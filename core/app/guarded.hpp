#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace hoshipal {

// A value behind its own mutex that remembers a holder that failed.
//
// C++ mutexes do not poison. Guarded does it explicitly: when a Lock is released
// while an exception is unwinding through its holder, the value may be half-written,
// so the guard is marked broken for good and every later `lock()` answers the
// fixed text given at construction ("cfg lock poisoned" and the like).
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) noexcept : owner_(owner), uncaught_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int uncaught_;
  };

  Guarded(T value, std::string_view poisoned_text)
      : value_(std::move(value)), poisoned_text_(poisoned_text) {}

  // Blocks until the value is free. Fails with the fixed poisoned text when broken.
  [[nodiscard]] std::expected<Lock, std::string> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(poisoned_text_);
    }
    return Lock(this);
  }

  // Copies the value out under the lock (the usual way commands read the config).
  [[nodiscard]] std::expected<T, std::string> copy() {
    auto guard = lock();
    if (!guard) return std::unexpected(guard.error());
    return **guard;
  }

  [[nodiscard]] bool poisoned() {
    std::scoped_lock guard(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  T value_;
  bool poisoned_ = false;
  std::string poisoned_text_;
};

}  // namespace hoshipal
