// The shared client against the fake peers on loopback: what goes on the wire, how
// transport failures and status errors read, and use from many threads at once.

#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_services.hpp"

namespace hoshipal::http {
namespace {

using nlohmann::json;
using testing::FakeServices;

Request post(std::string url, std::string body = {}) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.reset();
    auto client = Client::create();
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    client_ = *client;
  }

  json only_request(std::string_view path) {
    const auto entries = fakes_.requests("proxy", path);
    EXPECT_EQ(entries.size(), 1U);
    return entries.empty() ? json::object() : entries.front();
  }

  FakeServices& fakes_ = FakeServices::shared();
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, JsonPostCarriesExactlyTheGivenTypeAndBody) {
  Request request = post(fakes_.proxy_url() + "/auth/request", R"({"email":"é@x"})");
  request.headers.emplace_back("Content-Type", "application/json");
  const auto response = client_->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 200);

  const json entry = only_request("/auth/request");
  EXPECT_EQ(entry["body"], R"({"email":"é@x"})");
  EXPECT_EQ(FakeServices::header(entry, "Content-Type"), "application/json");
  EXPECT_EQ(FakeServices::header(entry, "Content-Length"),
            std::to_string(std::string(R"({"email":"é@x"})").size()));
  EXPECT_FALSE(FakeServices::has_header(entry, "Expect"));
  EXPECT_FALSE(FakeServices::has_header(entry, "Authorization"));
}

TEST_F(ClientTest, EmptyPostWithoutTypeSendsNoContentType) {
  Request request = post(fakes_.proxy_url() + "/auth/validate");
  request.basic_auth = std::pair{std::string("acct-1"), std::string("pa:ss wörd")};
  ASSERT_TRUE(client_->send(request).has_value());

  const json entry = only_request("/auth/validate");
  EXPECT_FALSE(FakeServices::has_header(entry, "Content-Type"));
  EXPECT_EQ(FakeServices::header(entry, "Content-Length"), "0");
  EXPECT_EQ(entry["body_size"], 0);
  EXPECT_EQ(FakeServices::header(entry, "Authorization"), testing::basic_auth_header("acct-1", "pa:ss wörd"));
}

TEST_F(ClientTest, BearerTokenBecomesAnAuthorizationHeader) {
  Request request = post(fakes_.proxy_url() + "/v1/chat/completions", "{}");
  request.bearer_token = "xai-123";
  ASSERT_TRUE(client_->send(request).has_value());
  EXPECT_EQ(FakeServices::header(only_request("/v1/chat/completions"), "Authorization"), "Bearer xai-123");
}

TEST_F(ClientTest, MultipartFormKeepsFieldOrderNamesTypesAndBytes) {
  fakes_.add_account("u", "p");
  const std::string audio("\x1a\x45\xdf\xa3\x00\xff\r\n--", 10);
  Request request = post(fakes_.proxy_url() + "/v1/audio/transcriptions");
  request.multipart = {{"model", "whisper-1", std::nullopt, std::nullopt},
                       {"file", audio, "audio.webm", "audio/webm"},
                       {"response_format", "text", std::nullopt, std::nullopt}};
  request.basic_auth = std::pair{std::string("u"), std::string("p")};
  const auto response = client_->send(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);

  const json entry = only_request("/v1/audio/transcriptions");
  EXPECT_EQ(FakeServices::header(entry, "Content-Type").rfind("multipart/form-data; boundary=", 0), 0U);
  const json& parts = entry["parts"];
  ASSERT_EQ(parts.size(), 3U);
  EXPECT_EQ(parts[0]["name"], "model");
  EXPECT_EQ(parts[0]["data"], "whisper-1");
  EXPECT_EQ(parts[0]["filename"], nullptr);
  EXPECT_EQ(parts[1]["name"], "file");
  EXPECT_EQ(parts[1]["filename"], "audio.webm");
  EXPECT_EQ(parts[1]["content_type"], "audio/webm");
  EXPECT_EQ(parts[1]["size"], audio.size());
  EXPECT_EQ(parts[1]["data_base64"], "GkXfowD/DQotLQ==");
  EXPECT_EQ(parts[2]["name"], "response_format");
  EXPECT_EQ(parts[2]["data"], "text");
}

TEST_F(ClientTest, BinaryBodiesArriveUnchanged) {
  fakes_.script(
      "proxy", "/auth/request",
      json::array({{{"status", 200}, {"body_base64", "AAH+/w0KAA=="}, {"content_type", "audio/wav"}}}));
  const auto response = client_->send(post(fakes_.proxy_url() + "/auth/request", "{}"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, std::string("\x00\x01\xfe\xff\r\n\x00", 7));
}

struct TransportCase {
  const char* name;
  std::string url;
  const char* text_part;  // expected inside the display text
};

TEST_F(ClientTest, TransportFailuresAreHttpErrorsWithCurlsText) {
  // A port that was free a moment ago: connecting is refused.
  const std::string closed = [] {
    FakeServices temporary;
    return temporary.proxy_url();
  }();
  const TransportCase cases[] = {
      {"connection refused", closed + "/auth/request", "Couldn't connect to server"},
      {"empty URL", "", "URL"},
      {"not a URL", "http://exa mple/", "URL"},
      {"unsupported scheme", "ftp://127.0.0.1/x", "invalid URL `ftp://127.0.0.1/x`"},
      {"no scheme", "127.0.0.1:9/x", "an absolute http:// or https:// URL is required"},
      {"a host taken for a scheme", "localhost:9/x", "invalid URL `localhost:9/x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = client_->send(post(c.url, "{}"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), MirunelError::Kind::Http);
    const std::string text = response.error().to_string();
    EXPECT_EQ(text.rfind("http error: ", 0), 0U) << text;
    EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
  }
}

TEST_F(ClientTest, DroppedConnectionIsAnHttpError) {
  fakes_.script("proxy", "/auth/request", json::array({{{"close_connection", true}}}));
  const auto response = client_->send(post(fakes_.proxy_url() + "/auth/request", "{}"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().to_string().rfind("http error: ", 0), 0U);
}

TEST(StatusError, KeepsTheFirst1200CharactersNotBytes) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += (i % 2 == 0) ? "あ" : "b";
  const Response response{429, body};
  const MirunelError error = status_error(response);
  EXPECT_EQ(error.kind(), MirunelError::Kind::HttpStatus);
  EXPECT_EQ(error.status(), 429);
  std::string expected;
  for (int i = 0; i < 1200; ++i) expected += (i % 2 == 0) ? "あ" : "b";
  EXPECT_EQ(error.body(), expected);
  EXPECT_EQ(error.to_string(), "http status 429: " + expected);
}

TEST(StatusError, ReadsInvalidUtf8AsReplacementCharacters) {
  const MirunelError error = status_error(Response{500, std::string("a\xff"
                                                                    "b",
                                                                    3)});
  EXPECT_EQ(error.to_string(),
            "http status 500: a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(status_error(Response{404, ""}).to_string(), "http status 404: ");
}

TEST_F(ClientTest, ServesManyThreadsAtOnce) {
  fakes_.configure("proxy", {{"delay_ms", 20}});
  constexpr int kThreads = 12;
  constexpr int kEach = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Request request = post(fakes_.proxy_url() + "/auth/request",
                               json{{"email", std::to_string(t) + "-" + std::to_string(i)}}.dump());
        request.headers.emplace_back("Content-Type", "application/json");
        const auto response = client_->send(request);
        if (response && response->status == 200) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(fakes_.codes().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(UrlWithQuery, EscapesEveryByteButUnreservedOnesAndKeepsTheOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"/?#%*", "%2F%3F%23%25%2A"},
      {"こんにちは", "%E3%81%93%E3%82%93%E3%81%AB%E3%81%A1%E3%81%AF"},
      {std::string("a\0b", 3), "a%00b"},  // a NUL does not end the value
  };
  for (const auto& [value, escaped] : cases) {
    const auto url =
        url_with_query("http://127.0.0.1:9/base/audio_query", {{"text", value}, {"speaker", "3"}});
    ASSERT_TRUE(url) << url.error().to_string();
    EXPECT_EQ(*url, "http://127.0.0.1:9/base/audio_query?text=" + escaped + "&speaker=3");
  }
  const auto bad = url_with_query("http://exa mple/x", {{"a", "b"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), MirunelError::Kind::Http);
}

TEST(ReasonPhrase, KnownAndUnknownCodes) {
  EXPECT_EQ(reason_phrase(422), "Unprocessable Entity");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(414), "URI Too Long");
  EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

}  // namespace
}  // namespace hoshipal::http
