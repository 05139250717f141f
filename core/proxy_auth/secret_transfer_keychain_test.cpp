// The keychain's secret transfer against a real Secret Service (the gnome-keyring
// that scripts/test-env.sh starts): the secret comes through an encrypted session.

#include <gtest/gtest.h>

#include <string>

#include "proxy_auth/keychain.hpp"
#include "proxy_auth/secret_transfer.hpp"
#include "support/secret_service.hpp"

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

}  // namespace
}  // namespace hoshipal::proxy_auth
