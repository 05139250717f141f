// The account and transcription commands through the router: every rejection that
// happens before the keychain or the network is touched. (Their keychain and network
// paths are tested in the proxy_auth and transcribe keychain test binaries.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_harness.hpp"

namespace hoshipal {
namespace {

using testing::CommandHarness;

class AccountCommandRejections : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens here: a request that slipped through would fail differently.
    harness_.set_proxy_base("http://127.0.0.1:1");
  }
  CommandHarness harness_;
};

TEST_F(AccountCommandRejections, BadArgumentsNameTheKeyAndTheCommand) {
  const struct {
    const char* command;
    Json args;
    const char* text;
  } cases[] = {
      {"proxy_set_credentials",
       {{"account_id", "a"}, {"password", "p"}},
       "invalid args `accountId` for command `proxy_set_credentials`: missing required key `accountId`"},
      {"proxy_login_with_validation",
       {{"accountId", 5}, {"password", "p"}},
       "invalid args `accountId` for command `proxy_login_with_validation`: expected a string, found a "
       "number"},
      {"proxy_auth_verify_and_store",
       {{"email", "e"}, {"password", "p"}},
       "invalid args `code` for command `proxy_auth_verify_and_store`: missing required key `code`"},
      {"proxy_auth_request", Json::object(),
       "invalid args `email` for command `proxy_auth_request`: missing required key `email`"},
      {"transcribe_audio",
       {{"req", {{"mime_type", "audio/webm"}}}},
       "invalid args `req` for command `transcribe_audio`: missing field `audio_base64`"},
      {"transcribe_audio",
       {{"req", {{"audio_base64", ""}, {"mime_type", nullptr}}}},
       "invalid args `req` for command `transcribe_audio`: invalid type for `mime_type`, expected a string"},
      {"transcribe_audio",
       {{"req", "AAEC"}},
       "invalid args `req` for command `transcribe_audio`: expected an object, found a string"},
  };
  for (const auto& c : cases) {
    const auto answer = harness_.call(c.command, c.args);
    ASSERT_FALSE(answer.has_value()) << c.command;
    EXPECT_EQ(answer.error(), c.text);
  }
  EXPECT_EQ(harness_.call("Proxy_Auth_Request", {{"email", "e"}}).error(), "<not recognised>");
}

TEST_F(AccountCommandRejections, BlankAccountIdOrEmptyPasswordIsRefusedBeforeAnythingElse) {
  harness_.poison_cfg();  // the login check comes even before the configuration lock
  const std::pair<const char*, const char*> cases[] = {
      {"", "p"},
      {"   ", "p"},
      {"\u3000\t", "p"},
      {"acct", ""},
  };
  for (const char* command : {"proxy_set_credentials", "proxy_login_with_validation"}) {
    for (const auto& [account_id, password] : cases) {
      const auto answer = harness_.call(command, {{"accountId", account_id}, {"password", password}});
      ASSERT_FALSE(answer.has_value()) << command;
      EXPECT_EQ(answer.error(), "account_id/password required") << command << " [" << account_id << "]";
    }
  }
}

TEST_F(AccountCommandRejections, PoisonedConfigurationLockStopsTheNetworkCommands) {
  harness_.poison_cfg();
  const std::pair<const char*, Json> cases[] = {
      {"proxy_auth_request", {{"email", "e"}}},
      {"proxy_auth_verify_and_store", {{"email", "e"}, {"code", "c"}, {"password", "p"}}},
      {"proxy_login_with_validation", {{"accountId", "a"}, {"password", "p"}}},
      {"proxy_validate_stored", Json::object()},
      {"transcribe_audio", {{"req", {{"audio_base64", "AAEC"}, {"mime_type", "audio/webm"}}}}},
  };
  for (const auto& [command, args] : cases) {
    const auto answer = harness_.call(command, args);
    ASSERT_FALSE(answer.has_value()) << command;
    EXPECT_EQ(answer.error(), "cfg lock poisoned") << command;
  }
}

}  // namespace
}  // namespace hoshipal
