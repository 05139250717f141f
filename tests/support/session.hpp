#pragma once

// The private session of scripts/test-env.sh: a throw-away display, session bus,
// unlocked keyring and sound server, marked by HOSHIPAL_TEST_ENV_INNER=1.
//
// A test binary registered with `hoshipal_test(... SESSION)` gets the main of
// test_main.cpp that runs its tests only there and otherwise reports them skipped with
// the command that runs them; every other test binary runs cut off from any desktop
// session (no display, a session bus address that leads nowhere, no sound server), so
// no test can reach the developer's own keyring, display or sound.

#include <cstdlib>
#include <string_view>

namespace hoshipal::testing {

inline bool inside_test_env() {
  const char* inner = std::getenv("HOSHIPAL_TEST_ENV_INNER");
  return inner != nullptr && std::string_view(inner) == "1";
}

// How to run a session test, for skip messages.
inline constexpr std::string_view kSessionHowTo =
    "needs the private session of scripts/test-env.sh (display, session bus, keyring, sound); run it with "
    "`scripts/test-env.sh ctest --preset debug -L session` or `scripts/test-env.sh <test binary>`";

}  // namespace hoshipal::testing
