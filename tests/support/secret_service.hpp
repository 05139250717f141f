#pragma once

// For tests that need the real Secret Service. scripts/test-env.sh (which CI always
// uses) provides a private, unlocked one and sets HOSHIPAL_TEST_ENV_INNER=1; there a
// missing Secret Service is a failure. Run elsewhere (a plain `ctest` on a machine
// without a keyring) such tests are skipped with the reason.
//
//   TEST(Keychain, X) { HOSHIPAL_REQUIRE_SECRET_SERVICE(); ... }

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy_auth/keychain.hpp"

namespace hoshipal::testing {

inline bool inside_test_env() {
  const char* inner = std::getenv("HOSHIPAL_TEST_ENV_INNER");
  return inner != nullptr && std::string_view(inner) == "1";
}

// Empty when the Secret Service answers; the reason otherwise.
inline std::string secret_service_problem() {
  auto probe = proxy_auth::system_keychain().read("hoshipal-test-probe", "probe");
  return probe ? std::string() : probe.error();
}

}  // namespace hoshipal::testing

#define HOSHIPAL_REQUIRE_SECRET_SERVICE()                                                                \
  do {                                                                                                   \
    if (const std::string problem_ = ::hoshipal::testing::secret_service_problem(); !problem_.empty()) { \
      if (::hoshipal::testing::inside_test_env()) {                                                      \
        FAIL() << "the Secret Service of scripts/test-env.sh is not reachable: " << problem_;            \
      }                                                                                                  \
      GTEST_SKIP() << "no Secret Service reachable (" << problem_                                        \
                   << "); run the tests through scripts/test-env.sh";                                    \
    }                                                                                                    \
  } while (false)
