// The three account calls against the fake proxy service on loopback: the request on
// the wire and every way the answer can go wrong.

#include <gtest/gtest.h>

#include <string>

#include "proxy_auth/proxy_auth.hpp"
#include "support/fake_services.hpp"

namespace hoshipal::proxy_auth {
namespace {

using nlohmann::json;
using testing::FakeServices;

std::string long_body() {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += (i % 3 == 0) ? "ä" : "x";
  return body;
}

std::string first_chars_of_long_body(std::size_t n) {
  std::string body;
  for (std::size_t i = 0; i < n; ++i) body += (i % 3 == 0) ? "ä" : "x";
  return body;
}

class AccountCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.reset();
    client_ = *http::Client::create();
  }
  json only(std::string_view path) {
    const auto entries = fakes_.requests("proxy", path);
    EXPECT_EQ(entries.size(), 1U) << path;
    return entries.empty() ? json::object() : entries.front();
  }

  // One row of a failure table: what the fake answers and the display text expected.
  struct Row {
    const char* name;
    json answer;
    std::string text;
  };

  FakeServices& fakes_ = FakeServices::shared();
  std::shared_ptr<http::Client> client_;
};

// Answers that fail every call the same way, whatever its path.
std::vector<std::pair<json, std::string>> transport_and_status_rows() {
  return {
      {{{"status", 429}, {"body", "Daily limit exceeded"}}, "http status 429: Daily limit exceeded"},
      {{{"status", 500}, {"body", long_body()}}, "http status 500: " + first_chars_of_long_body(1200)},
      {{{"status", 302}, {"body", ""}, {"headers", {{"Location", "/elsewhere"}}}}, "http status 302: "},
      {{{"status", 503}, {"body_base64", "/w=="}}, "http status 503: \uFFFD"},
  };
}

TEST_F(AccountCallsTest, RequestPostsTheEmailAsJson) {
  ASSERT_TRUE(request_email_code(*client_, fakes_.proxy_url(), "mi+1@example.com").has_value());
  const json r = only("/auth/request");
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["target"], "/auth/request");
  EXPECT_EQ(r["body"], R"({"email":"mi+1@example.com"})");
  EXPECT_EQ(FakeServices::header(r, "Content-Type"), "application/json");
  EXPECT_FALSE(FakeServices::has_header(r, "Authorization"));
  EXPECT_EQ(fakes_.codes().at("mi+1@example.com"), "123456");
}

TEST_F(AccountCallsTest, RequestSendsTheEmailUntrimmedAndIgnoresTheReply) {
  fakes_.script("proxy", "/auth/request", json::array({{{"status", 204}, {"invalid_json", true}}}));
  ASSERT_TRUE(request_email_code(*client_, fakes_.proxy_url(), " Ⓜ \"x\"@example.com ").has_value());
  EXPECT_EQ(only("/auth/request")["json"]["email"], " Ⓜ \"x\"@example.com ");
}

TEST_F(AccountCallsTest, RequestFailures) {
  for (const auto& [answer, text] : transport_and_status_rows()) {
    fakes_.script("proxy", "/auth/request", json::array({answer}));
    const auto result = request_email_code(*client_, fakes_.proxy_url(), "a@b");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), text);
  }
  // Twice: libcurl sends once more on a fresh connection when a reused one dies.
  fakes_.script("proxy", "/auth/request", json::array({{{"close_connection", true}, {"times", 2}}}));
  const auto dropped = request_email_code(*client_, fakes_.proxy_url(), "a@b");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().to_string().rfind("http error: ", 0), 0U) << dropped.error().to_string();
  const auto no_url = request_email_code(*client_, "", "a@b");
  ASSERT_FALSE(no_url.has_value());
  EXPECT_EQ(no_url.error().to_string(),
            "http error: invalid URL `/auth/request`: an absolute http:// or https:// URL is required (Bad "
            "scheme)");
}

TEST_F(AccountCallsTest, VerifyPostsCodeEmailPasswordInThatOrderAndReturnsTheId) {
  ASSERT_TRUE(request_email_code(*client_, fakes_.proxy_url(), "mi@example.com").has_value());
  const auto id = verify_email_code_and_create_account(*client_, fakes_.proxy_url(), "mi@example.com",
                                                       "123456", "s3cr\"et ü");
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(*id, "acct-1");
  const json r = only("/auth/verify");
  EXPECT_EQ(r["body"], R"({"code":"123456","email":"mi@example.com","password":"s3cr\"et ü"})");
  EXPECT_EQ(FakeServices::header(r, "Content-Type"), "application/json");
  EXPECT_FALSE(FakeServices::has_header(r, "Authorization"));
  EXPECT_EQ(fakes_.log("proxy").size(), 2U);
}

TEST_F(AccountCallsTest, VerifyAnswers) {
  const Row rows[] = {
      {"ok false",
       {{"status", 200}, {"body", {{"ok", false}, {"accountId", ""}}}},
       "shell path error: verify failed"},
      {"ok false without id",
       {{"status", 200}, {"body", {{"ok", false}}}},
       "http error: error decoding response body: missing field `accountId`"},
      {"no accountId",
       {{"status", 200}, {"body", {{"ok", true}}}},
       "http error: error decoding response body: missing field `accountId`"},
      {"no ok",
       {{"status", 200}, {"body", {{"accountId", "a"}}}},
       "http error: error decoding response body: missing field `ok`"},
      {"ok as text",
       {{"status", 200}, {"body", {{"ok", "true"}, {"accountId", "a"}}}},
       "http error: error decoding response body: invalid type for `ok`, expected a boolean"},
      {"numeric id",
       {{"status", 201}, {"body", {{"ok", true}, {"accountId", 7}}}},
       "http error: error decoding response body: invalid type for `accountId`, expected a string"},
      {"array",
       {{"status", 200}, {"body", json::array({true})}},
       "http error: error decoding response body: expected a JSON object"},
      {"empty body", {{"status", 200}, {"body", ""}}, "http error: error decoding response body: "},
      {"invalid json", {{"invalid_json", true}}, "http error: error decoding response body: parse error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.script("proxy", "/auth/verify", json::array({row.answer}));
    const auto id = verify_email_code_and_create_account(*client_, fakes_.proxy_url(), "e", "c", "p");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().to_string().rfind(row.text, 0), 0U) << id.error().to_string();
  }
  for (const auto& [answer, text] : transport_and_status_rows()) {
    fakes_.script("proxy", "/auth/verify", json::array({answer}));
    EXPECT_EQ(
        verify_email_code_and_create_account(*client_, fakes_.proxy_url(), "e", "c", "p").error().to_string(),
        text);
  }
  // Extra members are ignored, an empty id is returned as it is.
  fakes_.script(
      "proxy", "/auth/verify",
      json::array({{{"status", 200}, {"body", {{"accountId", ""}, {"ok", true}, {"more", {1, 2}}}}}}));
  const auto empty_id = verify_email_code_and_create_account(*client_, fakes_.proxy_url(), "e", "c", "p");
  ASSERT_TRUE(empty_id.has_value());
  EXPECT_EQ(*empty_id, "");
}

TEST_F(AccountCallsTest, ValidateSendsBasicAuthAndNoBody) {
  fakes_.add_account("acct-9", "pä:ss");
  ASSERT_TRUE(validate_credentials(*client_, fakes_.proxy_url(), {"acct-9", "pä:ss"}).has_value());
  const json r = only("/auth/validate");
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(FakeServices::header(r, "Authorization"), testing::basic_auth_header("acct-9", "pä:ss"));
  EXPECT_EQ(r["body_size"], 0);
  EXPECT_FALSE(FakeServices::has_header(r, "Content-Type"));
}

TEST_F(AccountCallsTest, ValidateAnswers) {
  const Row rows[] = {
      {"ok false",
       {{"status", 200}, {"body", {{"ok", false}, {"accountId", "acct-9"}}}},
       "shell path error: invalid credentials"},
      {"no accountId",
       {{"status", 200}, {"body", {{"ok", true}}}},
       "http error: error decoding response body: missing field `accountId`"},
      {"invalid json", {{"invalid_json", true}}, "http error: error decoding response body: parse error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.script("proxy", "/auth/validate", json::array({row.answer}));
    const auto result = validate_credentials(*client_, fakes_.proxy_url(), {"acct-9", "p"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string().rfind(row.text, 0), 0U) << result.error().to_string();
  }
  // The fake's own refusal of an unknown account.
  EXPECT_EQ(validate_credentials(*client_, fakes_.proxy_url(), {"nobody", "p"}).error().to_string(),
            R"(http status 401: {"error": "Unauthorized"})");
  // The reply's accountId is not compared with the record.
  fakes_.script("proxy", "/auth/validate",
                json::array({{{"status", 200}, {"body", {{"ok", true}, {"accountId", "someone-else"}}}}}));
  EXPECT_TRUE(validate_credentials(*client_, fakes_.proxy_url(), {"acct-9", "p"}).has_value());
}

}  // namespace
}  // namespace hoshipal::proxy_auth
