// The keychain's secret transfer against a real Secret Service (the gnome-keyring
// that scripts/test-env.sh starts): the secret comes through an encrypted session.
// And against a service without encryption (plain_secret_service.py on a bus of its
// own): only then is the secret fetched unencrypted.

#include <gtest/gtest.h>
#include <unistd.h>  // getpid

#include <cstdlib>
#include <string>

#include "proxy_auth/keychain.hpp"
#include "proxy_auth/secret_transfer.hpp"
#include "support/secret_service.hpp"
#include "support/test_paths.hpp"

namespace hoshipal::proxy_auth {
namespace {

TEST(SecretServiceTransfer, ReadsThroughAnEncryptedSession) {
  HOSHIPAL_REQUIRE_SECRET_SERVICE();
  Keychain& keychain = system_keychain();
  // Every length of padding, and a secret of several blocks.
  const std::string secrets[] = {"",
                                 "p",
                                 "fifteen bytes..",
                                 "sixteen bytes!!!",
                                 "seventeen bytes!!",
                                 R"({"account_id":"acct-ミ","password":"q\"uote\\back\ttab and more"})"};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    ASSERT_TRUE(keychain.write("hoshipal", "transfer_test", secret).has_value());
    const auto read = keychain.read("hoshipal", "transfer_test");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, std::optional<std::string>(secret));
    EXPECT_EQ(secret_transfer::last_read_algorithm(), secret_transfer::kAlgorithm);
  }
  EXPECT_TRUE(keychain.remove("hoshipal", "transfer_test").value_or(false));
}

// Runs twice: the outer run starts a private bus with the fake service, which runs
// this same test inside it (marked by the environment variable).
TEST(SecretServiceTransfer, FallsBackToPlainOnlyForAServiceWithoutEncryption) {
  constexpr const char* kSecret = R"({"account_id":"a","password":"plain ✓"})";
  if (const char* inner = std::getenv("HOSHIPAL_PLAIN_ONLY_SERVICE"); inner != nullptr) {
    const auto read = system_keychain().read("hoshipal", "proxy_credentials");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, std::optional<std::string>(kSecret));
    EXPECT_EQ(secret_transfer::last_read_algorithm(), "plain");
    return;
  }
  if (std::system("command -v dbus-run-session >/dev/null && /usr/bin/python3 -c 'import gi' 2>/dev/null") !=
      0) {
    GTEST_SKIP() << "needs dbus-run-session and Debian's python3-gi";
  }
  const std::string command =
      std::string("HOSHIPAL_PLAIN_ONLY_SERVICE=1 dbus-run-session -- /usr/bin/python3 ") +
      (hoshipal::testing::source_dir() / "core/proxy_auth/plain_secret_service.py").string() + " '" +
      kSecret + "' -- /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter=SecretServiceTransfer.FallsBackToPlainOnlyForAServiceWithoutEncryption";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace hoshipal::proxy_auth
