#pragma once

// For tests that need the real Secret Service: the private, unlocked one of
// scripts/test-env.sh (which CI always uses). There a missing Secret Service is a
// failure. Anywhere else the test is skipped before it reaches any keyring, so a
// developer's own items are never read or changed. (Binaries registered with
// `hoshipal_test(... SESSION)` do not even start their tests there: session.hpp.)
//
//   TEST(Keychain, X) { HOSHIPAL_REQUIRE_SECRET_SERVICE(); ... }

#include <gtest/gtest.h>

#include <string>

#include "proxy_auth/keychain.hpp"
#include "support/session.hpp"

namespace hoshipal::testing {

// Empty when the Secret Service answers; the reason otherwise.
inline std::string secret_service_problem() {
  auto probe = proxy_auth::system_keychain().read("hoshipal-test-probe", "probe");
  return probe ? std::string() : probe.error();
}

}  // namespace hoshipal::testing

#define HOSHIPAL_REQUIRE_SECRET_SERVICE()                                                                \
  do {                                                                                                   \
    if (!::hoshipal::testing::inside_test_env()) {                                                       \
      GTEST_SKIP() << ::hoshipal::testing::kSessionHowTo;                                                \
    }                                                                                                    \
    if (const std::string problem_ = ::hoshipal::testing::secret_service_problem(); !problem_.empty()) { \
      FAIL() << "the Secret Service of scripts/test-env.sh is not reachable: " << problem_;              \
    }                                                                                                    \
  } while (false)
