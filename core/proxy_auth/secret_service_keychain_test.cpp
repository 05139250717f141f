// The Linux keychain backend against a real Secret Service (the private one that
// scripts/test-env.sh starts), and what happens when none can be reached.

#include <gtest/gtest.h>
#include <malloc.h>  // mallinfo2

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

#include "proxy_auth/proxy_auth.hpp"
#include "support/expected.hpp"
#include "support/secret_service.hpp"
#include "support/shell_command.hpp"

namespace hoshipal::proxy_auth {
namespace {

using testing::ok;

// What `secret-tool lookup service hoshipal account proxy_credentials` prints: the
// item as any other Secret Service client finds it. Nothing when the tool is missing.
std::optional<std::string> secret_tool_lookup() {
  if (std::system("command -v secret-tool >/dev/null 2>&1") != 0) return std::nullopt;
  auto run = testing::run_shell("secret-tool lookup service hoshipal account proxy_credentials");
  if (run.status == -1) return std::nullopt;
  return std::move(run.out);
}

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HOSHIPAL_REQUIRE_SECRET_SERVICE();
    ASSERT_TRUE(clear_credentials().has_value());
  }
  // May fail: some tests leave the keyring locked.
  void TearDown() override { std::ignore = clear_credentials(); }
};

TEST_F(SecretServiceKeychainTest, ItemIsMissingWrittenReplacedAndRemoved) {
  Keychain& keychain = system_keychain();
  EXPECT_EQ(ok(keychain.read("hoshipal", "proxy_credentials")), std::optional<std::string>());
  EXPECT_EQ(ok(keychain.remove("hoshipal", "proxy_credentials")), false);

  ASSERT_TRUE(keychain.write("hoshipal", "proxy_credentials", "first ✓").has_value());
  EXPECT_EQ(ok(keychain.read("hoshipal", "proxy_credentials")), std::optional<std::string>("first ✓"));
  ASSERT_TRUE(keychain.write("hoshipal", "proxy_credentials", "second").has_value());
  EXPECT_EQ(ok(keychain.read("hoshipal", "proxy_credentials")), std::optional<std::string>("second"));
  // Other accounts are other items.
  EXPECT_EQ(ok(keychain.read("hoshipal", "other")), std::optional<std::string>());

  EXPECT_EQ(ok(keychain.remove("hoshipal", "proxy_credentials")), true);
  EXPECT_EQ(ok(keychain.read("hoshipal", "proxy_credentials")), std::optional<std::string>());
  EXPECT_FALSE(keychain.write("hoshipal", "proxy_credentials", std::string("a\0b", 3)).has_value());
}

TEST_F(SecretServiceKeychainTest, RecordRoundTripsAndIsFoundByServiceAndAccount) {
  const ProxyCredentials record{" acct-1", "q\"uote\\back ミ\ttab"};
  ASSERT_TRUE(set_credentials(record).has_value());
  EXPECT_EQ(ok(get_credentials()), std::optional<ProxyCredentials>(record));
  EXPECT_EQ(ok(account_status()), (AccountStatus{true, " acct-1"}));

  if (const auto seen = secret_tool_lookup()) {
    EXPECT_EQ(*seen, R"({"account_id":" acct-1","password":"q\"uote\\back ミ\ttab"})");
  }

  ASSERT_TRUE(clear_credentials().has_value());
  EXPECT_EQ(ok(get_credentials()), std::optional<ProxyCredentials>());
  EXPECT_TRUE(clear_credentials().has_value());
}

TEST_F(SecretServiceKeychainTest, StoredDataThatIsNotARecordFailsAsJson) {
  ASSERT_TRUE(system_keychain().write("hoshipal", "proxy_credentials", "not json").has_value());
  const auto status = account_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().to_string().rfind("json error: ", 0), 0U) << status.error().to_string();
}

// Every command that needs the account reads the item again, so a long-running
// process reads it thousands of times: a read must give back all it allocates. (The
// libsecret of Debian 12 kept each GetSecrets reply, about 1 KiB per read.) Heap in use
// is compared after a warm-up, over enough reads that such a leak is far above noise.
TEST_F(SecretServiceKeychainTest, RepeatedReadsDoNotKeepMemory) {
  Keychain& keychain = system_keychain();
  ASSERT_TRUE(
      keychain.write("hoshipal", "proxy_credentials", R"({"account_id":"a","password":"p"})").has_value());
  const auto read_many = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const auto secret = keychain.read("hoshipal", "proxy_credentials");
      ASSERT_TRUE(secret && secret->has_value());
    }
  };
  read_many(50);
  const auto before = ::mallinfo2().uordblks;
  constexpr int kReads = 400;
  read_many(kReads);
  const auto after = ::mallinfo2().uordblks;
  const auto kept = after > before ? after - before : 0;
  EXPECT_LT(kept, kReads * 64U) << kept << " bytes kept over " << kReads << " reads";
}

// No session bus at all: every operation reports the Secret Service's own reason
// as a shell path error, and nothing falls back to a file. Run in a child process so
// libsecret starts there without a bus.
TEST(SecretServiceUnreachable, OperationsFailWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hoshipal-test-bus", 1);
    ::unsetenv("DISPLAY");
    const auto read = get_credentials();
    const auto write = set_credentials({"a", "p"});
    const auto clear = clear_credentials();
    const bool all_failed = !read && !write && !clear;
    std::fprintf(stderr, "read: %s\nwrite: %s\nclear: %s\n", read ? "ok" : read.error().to_string().c_str(),
                 write ? "ok" : write.error().to_string().c_str(),
                 clear ? "ok" : clear.error().to_string().c_str());
    std::_Exit(all_failed ? 0 : 1);
  };
  EXPECT_EXIT(
      run(), ::testing::ExitedWithCode(0),
      "read: shell path error: Secret Service: [^\n]+\nwrite: shell path error: Secret Service: [^\n]+\n"
      "clear: shell path error: Secret Service: ");
}

}  // namespace
}  // namespace hoshipal::proxy_auth
