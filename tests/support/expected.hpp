#pragma once

// Test support: the value of a std::expected that a test needs to have succeeded.
// Header-only; the failure goes to GoogleTest.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <utility>

namespace hoshipal::testing {

// The value of `result`; on an error, a test failure with the error's text and a
// value-initialised T, so one failed call does not end the whole test.
template <class T, class E>
T ok(std::expected<T, E> result) {
  if (!result) {
    if constexpr (requires { result.error().to_string(); }) {
      ADD_FAILURE() << "unexpected error: " << result.error().to_string();
    } else {
      ADD_FAILURE() << "unexpected error: " << result.error();
    }
    return T{};
  }
  return std::move(*result);
}

}  // namespace hoshipal::testing
