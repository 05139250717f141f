#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/guarded.hpp"

namespace hoshipal::testing {

// Breaks a lock the way a holder that failed half-way would.
template <class T>
void poison(Guarded<T>& guarded) {
  try {
    auto held = guarded.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
    EXPECT_TRUE(guarded.poisoned());
  }
}

}  // namespace hoshipal::testing
