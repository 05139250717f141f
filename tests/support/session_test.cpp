// Who may reach a desktop session (session.hpp): an ordinary test binary finds none,
// a session test binary runs its tests only inside scripts/test-env.sh.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "proxy_auth/keychain.hpp"
#include "support/shell_command.hpp"
#include "support/test_paths.hpp"

namespace hoshipal::testing {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "(unset)" : value;
}

// CTest takes "[  SKIPPED ]" anywhere in a test's output for a skip, so the probe's
// output and the expected marker are only ever shown with that text defused.
const std::string kSkippedMark = std::string("[  SKIPPED") + " ] ";
std::string shown(std::string out) {
  for (auto at = out.find(kSkippedMark); at != std::string::npos; at = out.find(kSkippedMark, at)) {
    out.replace(at, kSkippedMark.size(), "<skipped mark> ");
  }
  return out;
}

// The probe's output and exit status, run by env(1) with `environment`.
std::pair<std::string, int> run_probe(const std::string& environment, const std::string& arguments = "") {
  auto run =
      run_shell("env " + environment + " '" + program("session_probe").string() + "' " + arguments + " 2>&1");
  return {std::move(run.out), run.status};
}

TEST(TestSession, AnOrdinaryTestBinaryFindsNoDisplayBusOrSoundServer) {
  // Whoever started it (a developer's desktop, scripts/test-env.sh), these are replaced.
  EXPECT_EQ(env("DISPLAY"), "(unset)");
  EXPECT_EQ(env("WAYLAND_DISPLAY"), "(unset)");
  EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent/hoshipal-tests-have-no-session-bus");
  EXPECT_EQ(env("PULSE_SERVER"), "unix:/nonexistent/hoshipal-tests-have-no-sound-server");
  // So the keychain cannot be reached, not even to read.
  const auto read = proxy_auth::system_keychain().read("hoshipal-test-probe", "probe");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find("Could not connect"), std::string::npos) << read.error();
}

TEST(TestSession, ASessionTestBinaryRunsNothingOutsideThePrivateSession) {
  for (const char* outside : {"-u HOSHIPAL_TEST_ENV_INNER", "HOSHIPAL_TEST_ENV_INNER=0"}) {
    const auto [out, status] = run_probe(outside);
    EXPECT_EQ(status, 0) << shown(out);
    EXPECT_EQ(out.find("session probe ran"), std::string::npos) << shown(out);
    EXPECT_EQ(out.rfind(kSkippedMark, 0), 0U) << shown(out);
    EXPECT_NE(out.find("scripts/test-env.sh ctest --preset debug -L session"), std::string::npos)
        << shown(out);
  }
  // Listing runs nothing, so CTest discovers the tests anywhere.
  const auto [listed, list_status] = run_probe("-u HOSHIPAL_TEST_ENV_INNER", "--gtest_list_tests");
  EXPECT_EQ(list_status, 0) << shown(listed);
  EXPECT_EQ(listed, "SessionProbe.\n  Runs\n");
}

TEST(TestSession, ASessionTestBinaryRunsItsTestsInsideThePrivateSession) {
  const auto [out, status] = run_probe("HOSHIPAL_TEST_ENV_INNER=1");
  EXPECT_EQ(status, 0) << shown(out);
  EXPECT_NE(out.find("session probe ran"), std::string::npos) << shown(out);
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << shown(out);
}

}  // namespace
}  // namespace hoshipal::testing
