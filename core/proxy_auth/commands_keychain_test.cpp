// The account commands end to end through the router: the real Secret Service (from
// scripts/test-env.sh) holds the record, the fake proxy service answers the calls.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_app_handle.hpp"
#include "proxy_auth/proxy_auth.hpp"
#include "support/command_harness.hpp"
#include "support/fake_services.hpp"
#include "support/secret_service.hpp"
#include "support/shell_command.hpp"
#include "support/test_paths.hpp"

namespace hoshipal {
namespace {

using nlohmann::json;
using testing::FakeServices;

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    HOSHIPAL_REQUIRE_SECRET_SERVICE();
    ::unsetenv("MIRUNEL_PROXY_URL");
    fakes_.reset();
    harness_.set_proxy_base(fakes_.proxy_url());
    ASSERT_TRUE(proxy_auth::clear_credentials().has_value());
  }
  void TearDown() override {
    ::unsetenv("MIRUNEL_PROXY_URL");
    EXPECT_TRUE(proxy_auth::clear_credentials().has_value());
  }

  // The raw text of the keychain item, or nothing.
  static std::optional<std::string> stored() {
    auto secret = proxy_auth::system_keychain().read("hoshipal", "proxy_credentials");
    EXPECT_TRUE(secret.has_value()) << secret.error();
    return secret.value_or(std::nullopt);
  }
  static void store(const std::string& text) {
    ASSERT_TRUE(proxy_auth::system_keychain().write("hoshipal", "proxy_credentials", text).has_value());
  }
  std::string status() {
    const auto answer = harness_.call("proxy_get_account_status");
    return answer ? answer->dump() : "error: " + answer.error();
  }

  FakeServices& fakes_ = FakeServices::shared();
  testing::CommandHarness harness_;
};

TEST_F(AccountCommands, StatusSetAndClear) {
  EXPECT_EQ(status(), R"({"has_credentials":false,"account_id":null})");
  EXPECT_EQ(harness_.call("proxy_clear_credentials"), Json(nullptr)) << "clearing nothing succeeds";

  // Stored exactly as given: the leading blank stays.
  EXPECT_EQ(harness_.call("proxy_set_credentials", {{"accountId", " acct-1"}, {"password", "p\"w\\"}}),
            Json(nullptr));
  EXPECT_EQ(stored(), R"({"account_id":" acct-1","password":"p\"w\\"})");
  EXPECT_EQ(status(), R"({"has_credentials":true,"account_id":" acct-1"})");

  // A refused write leaves the item as it was.
  EXPECT_EQ(harness_.call("proxy_set_credentials", {{"accountId", "other"}, {"password", ""}}).error(),
            "account_id/password required");
  EXPECT_EQ(status(), R"({"has_credentials":true,"account_id":" acct-1"})");

  EXPECT_EQ(harness_.call("proxy_clear_credentials"), Json(nullptr));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(status(), R"({"has_credentials":false,"account_id":null})");
  EXPECT_TRUE(fakes_.log().empty()) << "the store commands never call the proxy";
}

TEST_F(AccountCommands, StatusOfUnusableAndInvalidItems) {
  store(R"({"password":"p","account_id":"  ","extra":1})");
  EXPECT_EQ(status(), R"({"has_credentials":false,"account_id":null})");
  EXPECT_EQ(stored(), R"({"password":"p","account_id":"  ","extra":1})")
      << "an unusable record is not deleted";

  store(R"({"extra":[1],"password":"p","account_id":"acct-2"})");
  EXPECT_EQ(status(), R"({"has_credentials":true,"account_id":"acct-2"})");

  for (const char* bad :
       {"not json", R"({"account_id":"a"})", R"({"account_id":"a","password":"p","password":"q"})"}) {
    store(bad);
    EXPECT_EQ(status().rfind("error: json error: ", 0), 0U) << bad << " -> " << status();
  }
}

TEST_F(AccountCommands, SignUpRequestsACodeThenVerifiesAndStores) {
  EXPECT_EQ(harness_.call("proxy_auth_request", {{"email", "mi@example.com"}}), Json(nullptr));
  const std::string code = fakes_.codes().at("mi@example.com").get<std::string>();
  const auto id = harness_.call("proxy_auth_verify_and_store",
                                {{"email", "mi@example.com"}, {"code", code}, {"password", "ひみつ"}});
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, Json("acct-1"));
  EXPECT_EQ(stored(), R"({"account_id":"acct-1","password":"ひみつ"})");
  EXPECT_EQ(status(), R"({"has_credentials":true,"account_id":"acct-1"})");

  const auto sent = fakes_.log("proxy");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0]["target"], "/auth/request");
  EXPECT_EQ(sent[0]["body"], R"({"email":"mi@example.com"})");
  EXPECT_EQ(sent[1]["target"], "/auth/verify");
  EXPECT_EQ(sent[1]["body"], R"({"code":"123456","email":"mi@example.com","password":"ひみつ"})");

  // The stored account is accepted by the service.
  EXPECT_EQ(harness_.call("proxy_validate_stored"), Json(true));
}

TEST_F(AccountCommands, FailedVerifyStoresNothing) {
  store(R"({"account_id":"before","password":"p"})");
  const std::pair<json, std::string> rows[] = {
      {{{"status", 200}, {"body", {{"ok", false}, {"accountId", "x"}}}}, "shell path error: verify failed"},
      {{{"status", 200}, {"body", {{"ok", true}}}},
       "http error: error decoding response body: missing field `accountId`"},
      {{{"status", 429}, {"body", "Daily limit exceeded"}}, "http status 429: Daily limit exceeded"},
      {{{"invalid_json", true}}, "http error: error decoding response body: parse error"},
  };
  for (const auto& [answer, text] : rows) {
    fakes_.script("proxy", "/auth/verify", json::array({answer}));
    const auto id =
        harness_.call("proxy_auth_verify_and_store", {{"email", "e"}, {"code", "c"}, {"password", "new"}});
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().rfind(text, 0), 0U) << id.error();
    EXPECT_EQ(stored(), R"({"account_id":"before","password":"p"})");
  }
}

TEST_F(AccountCommands, VerifiedEmptyIdIsStoredAndThenReadsAsNoAccount) {
  fakes_.script("proxy", "/auth/verify",
                json::array({{{"status", 200}, {"body", {{"ok", true}, {"accountId", ""}}}}}));
  EXPECT_EQ(harness_.call("proxy_auth_verify_and_store", {{"email", "e"}, {"code", "c"}, {"password", "p"}}),
            Json(""));
  EXPECT_EQ(stored(), R"({"account_id":"","password":"p"})");
  EXPECT_EQ(status(), R"({"has_credentials":false,"account_id":null})");
}

TEST_F(AccountCommands, LoginValidatesThenStores) {
  fakes_.add_account("acct-5", "pw 5");
  EXPECT_EQ(harness_.call("proxy_login_with_validation", {{"accountId", "acct-5"}, {"password", "pw 5"}}),
            Json(nullptr));
  EXPECT_EQ(stored(), R"({"account_id":"acct-5","password":"pw 5"})");
  const auto sent = fakes_.requests("proxy", "/auth/validate");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(FakeServices::header(sent[0], "Authorization"), testing::basic_auth_header("acct-5", "pw 5"));
  EXPECT_EQ(sent[0]["body_size"], 0);
  EXPECT_FALSE(FakeServices::has_header(sent[0], "Content-Type"));
}

TEST_F(AccountCommands, RefusedLoginKeepsTheRecordStoredBefore) {
  store(R"({"account_id":"before","password":"p"})");
  const std::pair<json, std::string> rows[] = {
      {{{"status", 200}, {"body", {{"ok", false}, {"accountId", "acct-5"}}}},
       "shell path error: invalid credentials"},
      {{{"status", 401}, {"body", "Unauthorized"}}, "http status 401: Unauthorized"},
      {{{"status", 200}, {"body", {{"ok", true}}}},
       "http error: error decoding response body: missing field `accountId`"},
      {{{"close_connection", true}, {"times", 2}}, "http error: "},
  };
  for (const auto& [answer, text] : rows) {
    fakes_.script("proxy", "/auth/validate", json::array({answer}));
    const auto result =
        harness_.call("proxy_login_with_validation", {{"accountId", "acct-5"}, {"password", "x"}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind(text, 0), 0U) << result.error();
    EXPECT_EQ(stored(), R"({"account_id":"before","password":"p"})");
  }
}

TEST_F(AccountCommands, ValidateStoredWithoutAUsableRecordSendsNothing) {
  EXPECT_EQ(harness_.call("proxy_validate_stored"), Json(false));
  store(R"({"account_id":"acct-5","password":""})");
  EXPECT_EQ(harness_.call("proxy_validate_stored"), Json(false));
  EXPECT_TRUE(fakes_.log().empty());
}

TEST_F(AccountCommands, ValidateStoredTurnsEveryCallFailureIntoFalse) {
  fakes_.add_account("acct-5", "pw");
  store(R"({"account_id":"acct-5","password":"pw"})");
  EXPECT_EQ(harness_.call("proxy_validate_stored"), Json(true));

  const json failures[] = {
      {{"status", 401}, {"body", "Unauthorized"}},
      {{"status", 200}, {"body", {{"ok", false}, {"accountId", "acct-5"}}}},
      {{"status", 200}, {"body", {{"ok", true}}}},
      {{"invalid_json", true}},
      {{"status", 500}, {"body", "boom"}},
  };
  for (const auto& answer : failures) {
    fakes_.script("proxy", "/auth/validate", json::array({answer}));
    EXPECT_EQ(harness_.call("proxy_validate_stored"), Json(false)) << answer.dump();
  }
  harness_.set_proxy_base("http://127.0.0.1:1");  // unreachable
  EXPECT_EQ(harness_.call("proxy_validate_stored"), Json(false));
  EXPECT_EQ(stored(), R"({"account_id":"acct-5","password":"pw"})") << "validation never changes the item";
}

TEST_F(AccountCommands, ValidateStoredReportsAnInvalidItem) {
  store("{broken");
  const auto answer = harness_.call("proxy_validate_stored");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().rfind("json error: ", 0), 0U) << answer.error();
  EXPECT_TRUE(fakes_.log().empty());
}

TEST_F(AccountCommands, BaseUrlComesFromTheEnvironmentFirstAndLosesItsSlashes) {
  harness_.set_proxy_base(fakes_.proxy_url() + "//");
  EXPECT_EQ(harness_.call("proxy_auth_request", {{"email", "a"}}), Json(nullptr));
  EXPECT_EQ(fakes_.requests("proxy", "/auth/request").size(), 1U);

  harness_.set_proxy_base("http://127.0.0.1:1");
  ::setenv("MIRUNEL_PROXY_URL", (fakes_.proxy_url() + "/").c_str(), 1);
  EXPECT_EQ(harness_.call("proxy_auth_request", {{"email", "b"}}), Json(nullptr));
  EXPECT_EQ(fakes_.requests("proxy", "/auth/request").size(), 2U);

  ::setenv("MIRUNEL_PROXY_URL", "", 1);
  const auto empty = harness_.call("proxy_auth_request", {{"email", "c"}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(),
            "http error: invalid URL `/auth/request`: an absolute http:// or https:// URL is required (Bad "
            "scheme)");
}

TEST_F(AccountCommands, RequestFailuresReachThePageAsText) {
  std::string body;
  std::string cut;
  for (int i = 0; i < 5000; ++i) body += "é";
  for (int i = 0; i < 1200; ++i) cut += "é";
  fakes_.script("proxy", "/auth/request", json::array({{{"status", 429}, {"body", body}}}));
  EXPECT_EQ(harness_.call("proxy_auth_request", {{"email", "a"}}).error(), "http status 429: " + cut);
  harness_.set_proxy_base("http://127.0.0.1:1");
  EXPECT_EQ(
      harness_.call("proxy_auth_request", {{"email", "a"}}).error().rfind("http error: Couldn't connect", 0),
      0U);
}

#ifdef HOSHIPAL_HAS_CLI
// Runs hoshipal-cli through the shell; stdout and stderr together, and the exit status.
std::pair<std::string, int> run_cli(const std::string& arguments) {
  auto run = testing::run_shell(testing::program("hoshipal-cli").string() + " " + arguments + " 2>&1");
  return {std::move(run.out), run.status};
}

// The sign-up, validation and transcription as the page drives them, but from
// hoshipal-cli: invoke for single steps, serve for a batch.
TEST_F(AccountCommands, SignUpValidateAndTranscribeThroughHoshipalCli) {
  testing::TempDir home;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* dir : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const char* old = std::getenv(dir);
    saved.emplace_back(dir, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(dir, (home.path() / dir).c_str(), 1);
  }
  ::setenv("MIRUNEL_PROXY_URL", (fakes_.proxy_url() + "/").c_str(), 1);

  EXPECT_EQ(run_cli(R"(invoke proxy_auth_request '{"email":"cli@example.com"}')"),
            std::pair(std::string("null\n"), 0));
  const std::string code = fakes_.codes().at("cli@example.com").get<std::string>();
  EXPECT_EQ(run_cli(R"(invoke proxy_auth_verify_and_store '{"email":"cli@example.com","code":")" + code +
                    R"(","password":"pw"}')"),
            std::pair(std::string("\"acct-1\"\n"), 0));
  EXPECT_EQ(stored(), R"({"account_id":"acct-1","password":"pw"})");

  const auto requests = home.path() / "requests.jsonl";
  std::ofstream(requests) << R"({"id":1,"cmd":"proxy_get_account_status","args":{}})"
                          << "\n"
                          << R"({"id":2,"cmd":"proxy_validate_stored","args":{}})"
                          << "\n";
  EXPECT_EQ(run_cli("serve < " + requests.string()),
            std::pair(std::string(R"({"id":1,"ok":{"has_credentials":true,"account_id":"acct-1"}})"
                                  "\n"
                                  R"({"id":2,"ok":true})"
                                  "\n"),
                      0));

  // " こんにちは\n" as the recording: the fake proxy answers it back as the transcript.
  EXPECT_EQ(
      run_cli(
          R"(invoke transcribe_audio '{"req":{"audio_base64":"IOOBk+OCk+OBq+OBoeOBrwo=","mime_type":"audio/webm"}}')"),
      std::pair(std::string("\"こんにちは\"\n"), 0));

  EXPECT_EQ(run_cli(R"(invoke proxy_login_with_validation '{"accountId":"acct-1","password":"wrong"}')"),
            std::pair(std::string(R"(http status 401: {"error": "Unauthorized"})"
                                  "\n"),
                      1));
  EXPECT_EQ(stored(), R"({"account_id":"acct-1","password":"pw"})");
  for (const auto& [dir, value] : saved) {
    if (value) {
      ::setenv(dir, value->c_str(), 1);
    } else {
      ::unsetenv(dir);
    }
  }
}
#endif

// With no Secret Service at all, the commands that must touch the keychain fail with
// its reason, and a verified account is returned as an error because it could not
// be stored. A child process, so libsecret starts there without a bus.
TEST(AccountCommandsWithoutKeychain, FailWithTheKeychainsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hoshipal-test-bus", 1);
    ::unsetenv("DISPLAY");
    FakeServices fakes;
    testing::CommandHarness harness;
    harness.set_proxy_base(fakes.proxy_url());
    fakes.script("proxy", "/auth/verify",
                 json::array({{{"status", 200}, {"body", {{"ok", true}, {"accountId", "a1"}}}}}));
    const CommandResult answers[] = {
        harness.call("proxy_get_account_status"),
        harness.call("proxy_set_credentials", {{"accountId", "a"}, {"password", "p"}}),
        harness.call("proxy_clear_credentials"),
        harness.call("proxy_validate_stored"),
        harness.call("proxy_auth_verify_and_store", {{"email", "e"}, {"code", "c"}, {"password", "p"}}),
    };
    bool all_failed = true;
    for (const auto& answer : answers) {
      all_failed = all_failed && !answer.has_value();
      std::fprintf(stderr, "[%s]\n", answer ? answer->dump().c_str() : answer.error().c_str());
    }
    std::_Exit(all_failed && fakes.requests("proxy", "/auth/verify").size() == 1 ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "(\\[shell path error: Secret Service: [^\n]+\\]\n){5}");
}

}  // namespace
}  // namespace hoshipal
