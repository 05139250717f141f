// The chat completions client against the fake proxy on loopback: what goes on the
// wire (URL, headers, exact body) and how every kind of answer is read.

#include "openai_compat/openai_compat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "support/fake_services.hpp"

namespace hoshipal::openai_compat {
namespace {

using nlohmann::json;
using testing::FakeServices;

ChatCompletionsRequest hello_request() {
  return ChatCompletionsRequest{"gpt-test", {{"system", "be kind"}, {"user", "hi"}}, 0.7F};
}

TEST(ChatRequestBody, IsCompactWithKeysInOrderAndTemperatureAsShortestFloat) {
  EXPECT_EQ(encode_request(hello_request()),
            R"({"model":"gpt-test","messages":[{"role":"system","content":"be kind"},)"
            R"({"role":"user","content":"hi"}],"temperature":0.7})");
}

TEST(ChatRequestBody, LeavesTemperatureOutWhenAbsent) {
  ChatCompletionsRequest request{"m", {}, std::nullopt};
  EXPECT_EQ(encode_request(request), R"({"model":"m","messages":[]})");
}

TEST(ChatRequestBody, WritesFloatsShortestAndNonFiniteAsNull) {
  const std::pair<float, const char*> cases[] = {
      {0.7F, "0.7"},           {1.0F, "1.0"},    {0.1F, "0.1"},
      {1.5F, "1.5"},           {2e-7F, "2e-07"}, {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& [value, text] : cases) {
    const std::string body = encode_request({"m", {}, value});
    EXPECT_EQ(body, std::string(R"({"model":"m","messages":[],"temperature":)") + text + "}") << value;
    if (std::isfinite(value)) {
      EXPECT_EQ(static_cast<float>(json::parse(body).at("temperature").get<double>()), value);
    }
  }
}

TEST(ChatRequestBody, KeepsUnicodeAndEscapesControlCharacters) {
  ChatCompletionsRequest request{"m", {{"user", "こんにちは \"q\"\n\t\\"}}, std::nullopt};
  EXPECT_EQ(
      encode_request(request),
      "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"こんにちは \\\"q\\\"\\n\\t\\\\\"}]}");
}

TEST(ChatResponseBody, ReadsTheFirstChoiceAndIgnoresUnknownKeys) {
  auto response = decode_response(
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"  hi  ","refusal":null},)"
      R"("finish_reason":"stop"},{"message":{"role":"assistant","content":"second"}}],"usage":{"total_tokens":3}})");
  ASSERT_TRUE(response) << response.error().to_string();
  ASSERT_EQ(response->choices.size(), 2U);
  EXPECT_EQ(response->choices[0].message, (ChatMessage{"assistant", "  hi  "}));
}

TEST(ChatResponseBody, RejectsMissingOrMistypedFieldsAsDecodingFailures) {
  const char* bodies[] = {
      "{not json",
      "",
      "[]",
      R"({})",
      R"({"choices":null})",
      R"({"choices":{}})",
      R"({"choices":[{}]})",
      R"({"choices":[{"message":null}]})",
      R"({"choices":[{"message":{"role":"assistant"}}]})",
      R"({"choices":[{"message":{"content":"x"}}]})",
      R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
      R"({"choices":[{"message":{"role":1,"content":"x"}}]})",
      R"({"choices":[{"message":{"role":"assistant","content":["x"]}}]})",
      // Every choice is read, not only the first.
      R"({"choices":[{"message":{"role":"assistant","content":"x"}},{"message":{"role":"assistant","content":null}}]})",
  };
  for (const char* body : bodies) {
    auto response = decode_response(body);
    ASSERT_FALSE(response) << body;
    EXPECT_EQ(response.error().kind(), MirunelError::Kind::Http) << body;
    EXPECT_TRUE(response.error().to_string().starts_with("http error: error decoding response body: "))
        << response.error().to_string();
  }
}

TEST(ChatCompletionsUrl, StripsEveryTrailingSlashAndKeepsAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:1", "http://h:1/v1/chat/completions"},
      {"http://h:1/", "http://h:1/v1/chat/completions"},
      {"http://h:1///", "http://h:1/v1/chat/completions"},
      {"http://h:1/api/", "http://h:1/api/v1/chat/completions"},
      {"", "/v1/chat/completions"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(chat_completions_url(base), url) << base;
}

class ChatCompletionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.reset();
    auto client = http::Client::create();
    ASSERT_TRUE(client) << client.error().to_string();
    client_ = *client;
  }

  Result<std::string> call(std::string_view base, std::string_view bearer,
                           const proxy_auth::ProxyCredentials* credentials,
                           const ChatCompletionsRequest& request = hello_request()) {
    return chat_completions(*client_, base, bearer, credentials, request);
  }

  std::vector<json> chat_requests() const { return fakes_.requests("proxy", "/v1/chat/completions"); }

  FakeServices& fakes_ = FakeServices::shared();
  std::shared_ptr<http::Client> client_;
};

TEST_F(ChatCompletionsTest, PostsTheBodyWithBasicAuthAndReturnsTheFirstContent) {
  fakes_.add_account("acct-7", "pa:ss wörd");
  const proxy_auth::ProxyCredentials credentials{"acct-7", "pa:ss wörd"};
  // A bearer key is never sent alongside stored credentials.
  auto answer = call(fakes_.proxy_url(), "sk-should-not-appear", &credentials);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, "echo: hi");

  const auto sent = chat_requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].at("method"), "POST");
  EXPECT_EQ(sent[0].at("target"), "/v1/chat/completions");
  EXPECT_EQ(FakeServices::header(sent[0], "Content-Type"), "application/json");
  EXPECT_EQ(FakeServices::header(sent[0], "Authorization"),
            testing::basic_auth_header("acct-7", "pa:ss wörd"));
  EXPECT_EQ(sent[0].at("body"), encode_request(hello_request()));
}

TEST_F(ChatCompletionsTest, AuthorizationFollowsTheBearerKeyRules) {
  fakes_.configure("proxy", {{"require_auth", false}});
  struct Case {
    const char* bearer;
    const char* header;  // nullptr: no authorization header at all
  };
  const Case cases[] = {
      {"xai-key", "Bearer xai-key"},
      {"  key with spaces ", "Bearer   key with spaces "},  // sent unchanged, only tested trimmed
      {"", nullptr},
      {" \t\n", nullptr},
      {"\xE3\x80\x80", nullptr},  // an ideographic space is white space too
  };
  for (const auto& c : cases) {
    fakes_.reset();
    fakes_.configure("proxy", {{"require_auth", false}});
    auto answer = call(fakes_.proxy_url(), c.bearer, nullptr);
    ASSERT_TRUE(answer) << answer.error().to_string();
    const auto sent = chat_requests();
    ASSERT_EQ(sent.size(), 1U);
    if (c.header == nullptr) {
      EXPECT_FALSE(FakeServices::has_header(sent[0], "Authorization")) << "bearer '" << c.bearer << "'";
    } else {
      EXPECT_EQ(FakeServices::header(sent[0], "Authorization"), c.header);
    }
  }
}

TEST_F(ChatCompletionsTest, ABearerKeyThatWouldSplitTheHeaderIsRefusedUnsent) {
  auto answer = call(fakes_.proxy_url(), "key\r\nX-Injected: 1", nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), MirunelError::Kind::Http);
  EXPECT_TRUE(chat_requests().empty());
}

TEST_F(ChatCompletionsTest, TrailingSlashesAndPathsGiveOneRequestTarget) {
  fakes_.configure("proxy", {{"require_auth", false}});
  const std::pair<std::string, std::string> cases[] = {
      {"", "/v1/chat/completions"},
      {"/", "/v1/chat/completions"},
      {"///", "/v1/chat/completions"},
      {"/api/", "/api/v1/chat/completions"},
  };
  for (const auto& [suffix, target] : cases) {
    fakes_.reset();
    std::ignore = call(fakes_.proxy_url() + suffix, "", nullptr);  // only what was sent matters
    const auto log = fakes_.log("proxy");
    ASSERT_EQ(log.size(), 1U) << suffix;
    EXPECT_EQ(log[0].at("target"), target) << suffix;
  }
}

TEST_F(ChatCompletionsTest, NonSuccessStatusesKeepTheFirst1200CharactersOfTheBody) {
  std::string long_body;
  for (int i = 0; i < 1500; ++i) long_body += "あx";  // 3000 characters, 6000 bytes
  struct Case {
    int status;
    std::string body;
    std::string expected_text;
  };
  const Case cases[] = {
      {429, "Daily limit exceeded", "http status 429: Daily limit exceeded"},
      {401, R"({"error":"Unauthorized"})", R"(http status 401: {"error":"Unauthorized"})"},
      {500, long_body, "http status 500: " + long_body.substr(0, std::size_t{600} * 4)},
      {404, "", "http status 404: "},
      {302, "moved", "http status 302: moved"},
  };
  for (const auto& c : cases) {
    fakes_.reset();
    fakes_.script("proxy", "/v1/chat/completions",
                  json::array({{{"status", c.status}, {"body", c.body}, {"content_type", "text/plain"}}}));
    auto answer = call(fakes_.proxy_url(), "", nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), MirunelError::Kind::HttpStatus);
    EXPECT_EQ(answer.error().status(), c.status);
    EXPECT_EQ(answer.error().to_string(), c.expected_text);
  }
}

TEST_F(ChatCompletionsTest, AnErrorBodyThatIsNotUtf8IsKeptAsText) {
  fakes_.script(
      "proxy", "/v1/chat/completions",
      json::array({{{"status", 500}, {"body_base64", "/2Fi/w=="}, {"content_type", "text/plain"}}}));
  auto answer = call(fakes_.proxy_url(), "", nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().body(),
            "\xEF\xBF\xBD"
            "ab\xEF\xBF\xBD");
}

TEST_F(ChatCompletionsTest, SuccessAnswersAreReadStrictlyAndReturnedUntrimmed) {
  struct Case {
    json answer;
    std::optional<std::string> content;  // nothing: an Http decoding failure
  };
  const Case cases[] = {
      {{{"status", 200}, {"body", {{"choices", json::array()}}}}, ""},
      {{{"status", 200},
        {"body",
         {{"id", "c"}, {"choices", {{{"message", {{"role", "assistant"}, {"content", "  soft  "}}}}}}}}},
       "  soft  "},
      {{{"status", 201}, {"body", {{"choices", {{{"message", {{"role", "x"}, {"content", "ok"}}}}}}}}}, "ok"},
      {{{"status", 200},
        {"body", {{"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr}}}}}}}}},
       std::nullopt},
      {{{"status", 200}, {"invalid_json", true}}, std::nullopt},
      {{{"status", 200}, {"body", {{"object", "chat.completion"}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    fakes_.reset();
    fakes_.script("proxy", "/v1/chat/completions", json::array({c.answer}));
    auto answer = call(fakes_.proxy_url(), "", nullptr);
    if (c.content) {
      ASSERT_TRUE(answer) << c.answer.dump() << " -> " << answer.error().to_string();
      EXPECT_EQ(*answer, *c.content);
    } else {
      ASSERT_FALSE(answer) << c.answer.dump();
      EXPECT_EQ(answer.error().kind(), MirunelError::Kind::Http);
      EXPECT_TRUE(answer.error().to_string().starts_with("http error: error decoding response body: "))
          << answer.error().to_string();
    }
  }
}

TEST_F(ChatCompletionsTest, TransportFailuresAreHttpErrors) {
  fakes_.script("proxy", "/v1/chat/completions", json::array({{{"close_connection", true}}}));
  auto dropped = call(fakes_.proxy_url(), "", nullptr);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), MirunelError::Kind::Http);

  for (const char* base : {"", "not a url", "http://127.0.0.1:1"}) {
    auto answer = call(base, "", nullptr);
    ASSERT_FALSE(answer) << base;
    EXPECT_EQ(answer.error().kind(), MirunelError::Kind::Http) << base;
    EXPECT_TRUE(answer.error().to_string().starts_with("http error: ")) << answer.error().to_string();
  }
}

}  // namespace
}  // namespace hoshipal::openai_compat
