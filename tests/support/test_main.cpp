// main() of every GoogleTest binary. Built twice (tests/support/CMakeLists.txt):
// hoshipal_test_main cuts the process off from any desktop session before a test runs;
// hoshipal_session_test_main (HOSHIPAL_SESSION_TESTS) runs the tests only inside
// scripts/test-env.sh and reports them skipped elsewhere. See session.hpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>  // setenv, unsetenv
#include <string_view>

#include "support/session.hpp"

#ifdef HOSHIPAL_SESSION_TESTS
namespace {

// Listing (CTest's test discovery) and help run no test, so they are always allowed.
bool runs_no_test(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--gtest_list_tests") || arg == "--help" || arg == "-h" ||
        arg.starts_with("--gtest_help")) {
      return true;
    }
  }
  return false;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef HOSHIPAL_SESSION_TESTS
  if (!hoshipal::testing::inside_test_env() && !runs_no_test(argc, argv)) {
    // CTest counts a test whose output matches "[  SKIPPED ]" as skipped.
    std::printf("[  SKIPPED ] %s: %.*s\n", argv[0], static_cast<int>(hoshipal::testing::kSessionHowTo.size()),
                hoshipal::testing::kSessionHowTo.data());
    return 0;
  }
#else
  // Whatever a test (or a program it starts) tries, it finds no display, session bus
  // (so no keyring) or sound server of whoever started it.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hoshipal-tests-have-no-session-bus", 1);
  ::setenv("PULSE_SERVER", "unix:/nonexistent/hoshipal-tests-have-no-sound-server", 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
