// Transcription against the fake proxy service on loopback, with the credentials in a
// keychain held in memory: the upload on the wire, the order of the checks, and each
// way the call can fail.

#include "transcribe/transcribe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/fake_services.hpp"
#include "support/memory_keychain.hpp"
#include "text/base64.hpp"

namespace hoshipal::transcribe {
namespace {

using nlohmann::json;
using testing::FakeServices;
using testing::MemoryKeychain;

constexpr const char* kRecord = R"({"account_id":"acct-7","password":"pä ss"})";

class TranscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("MIRUNEL_PROXY_URL");
    fakes_.reset();
    fakes_.add_account("acct-7", "pä ss");
    client_ = *http::Client::create();
    cfg_ = config::default_config();
    cfg_.openai.base_url = fakes_.proxy_url();
    cfg_.openai.transcription_model = "whisper-test";
    keychain_.put(kRecord);
  }
  void TearDown() override { ::unsetenv("MIRUNEL_PROXY_URL"); }

  Result<std::string> run(const TranscribeRequest& request) {
    return transcribe_openai(*client_, cfg_, request, keychain_);
  }
  std::vector<json> uploads() { return fakes_.requests("proxy", "/v1/audio/transcriptions"); }

  FakeServices& fakes_ = FakeServices::shared();
  std::shared_ptr<http::Client> client_;
  config::MirunelConfig cfg_;
  MemoryKeychain keychain_;
};

TEST(ExtensionFromMime, MapsExactlyTheSixTypes) {
  const std::pair<const char*, const char*> known[] = {
      {"audio/webm", "webm"}, {"audio/mpeg", "mp3"}, {"audio/ogg", "ogg"},
      {"audio/wav", "wav"},   {"audio/mp4", "m4a"},  {"audio/x-m4a", "m4a"},
  };
  for (const auto& [mime, extension] : known) {
    const auto got = extension_from_mime(mime);
    ASSERT_TRUE(got.has_value()) << mime;
    EXPECT_EQ(*got, extension);
  }
  for (const char* mime : {"", "audio/webm;codecs=opus", "audio/mp4; codecs=mp4a", "Audio/webm",
                           " audio/webm", "audio/webm ", "audio/x-wav", "video/webm", "audio/"}) {
    const auto got = extension_from_mime(mime);
    ASSERT_FALSE(got.has_value()) << mime;
    EXPECT_EQ(got.error(), MirunelError::unsupported_mime(mime));
  }
}

TEST_F(TranscribeTest, UploadsTheThreePartFormWithBasicAuth) {
  const std::string audio("\x1a\x45\xdf\xa3\x00\x01\xff", 7);
  const auto text = run({text::base64_encode(audio), "audio/webm"});
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_EQ(*text, "こんにちは");  // the fake's transcript for binary audio

  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1U);
  const json& r = sent[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["target"], "/v1/audio/transcriptions");
  EXPECT_EQ(FakeServices::header(r, "Authorization"), testing::basic_auth_header("acct-7", "pä ss"));
  EXPECT_EQ(FakeServices::header(r, "Content-Type").rfind("multipart/form-data; boundary=", 0), 0U);
  const json& parts = r["parts"];
  ASSERT_EQ(parts.size(), 3U);
  EXPECT_EQ(parts[0]["name"], "model");
  EXPECT_EQ(parts[0]["data"], "whisper-test");
  EXPECT_EQ(parts[0]["filename"], nullptr);
  EXPECT_EQ(parts[1]["name"], "file");
  EXPECT_EQ(parts[1]["filename"], "audio.webm");
  EXPECT_EQ(parts[1]["content_type"], "audio/webm");
  EXPECT_EQ(parts[1]["data_base64"], text::base64_encode(audio));
  EXPECT_EQ(parts[2]["name"], "response_format");
  EXPECT_EQ(parts[2]["data"], "text");
  EXPECT_EQ(parts[2]["filename"], nullptr);
}

TEST_F(TranscribeTest, FileNameFollowsTheMimeType) {
  const std::pair<const char*, const char*> cases[] = {
      {"audio/mp4", "audio.m4a"}, {"audio/x-m4a", "audio.m4a"}, {"audio/mpeg", "audio.mp3"},
      {"audio/ogg", "audio.ogg"}, {"audio/wav", "audio.wav"},
  };
  for (const auto& [mime, filename] : cases) {
    fakes_.reset();
    fakes_.add_account("acct-7", "pä ss");
    ASSERT_TRUE(run({"AAEC", mime}).has_value()) << mime;
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["parts"][1]["filename"], filename);
    EXPECT_EQ(sent[0]["parts"][1]["content_type"], mime);
  }
}

TEST_F(TranscribeTest, TranscriptIsTrimmedOfUnicodeWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"  こんにちは、ミルネル\n", "こんにちは、ミルネル"},
      {"\u3000\t hi there \r\n", "hi there"},
      {" \n\u00a0 ", ""},
      {"", ""},
  };
  for (const auto& [body, text] : cases) {
    fakes_.script("proxy", "/v1/audio/transcriptions", json::array({{{"status", 200}, {"body", body}}}));
    const auto got = run({"AAEC", "audio/ogg"});
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, text);
  }
}

TEST_F(TranscribeTest, BaseUrlSlashesAndTheEnvironmentOverride) {
  cfg_.openai.base_url = fakes_.proxy_url() + "///";
  ASSERT_TRUE(run({"AAEC", "audio/wav"}).has_value());
  EXPECT_EQ(uploads().at(0)["target"], "/v1/audio/transcriptions");

  // The override wins over the configuration and is read at each call.
  cfg_.openai.base_url = "http://127.0.0.1:1";
  ::setenv("MIRUNEL_PROXY_URL", (fakes_.proxy_url() + "/").c_str(), 1);
  ASSERT_TRUE(run({"AAEC", "audio/wav"}).has_value());
  EXPECT_EQ(uploads().size(), 2U);

  ::setenv("MIRUNEL_PROXY_URL", "", 1);
  const auto empty = run({"AAEC", "audio/wav"});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(
      empty.error().to_string(),
      "http error: invalid URL `/v1/audio/transcriptions`: an absolute http:// or https:// URL is required "
      "(Bad scheme)");
}

TEST_F(TranscribeTest, FailuresAndTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // keychain item; nullopt = none
    std::optional<std::string> keychain_failure;
    std::string audio_base64;
    std::string mime_type;
    std::string text;
  };
  const std::string valid = "AAEC";
  const Case cases[] = {
      {"keychain failure first", kRecord, "Secret Service: locked", "bad!", "nope",
       "shell path error: Secret Service: locked"},
      {"invalid record before base64", "{", std::nullopt, "bad!", "nope", "json error: "},
      {"base64 before mime", kRecord, std::nullopt, "AAE", "nope", "unsupported mime type: invalid base64"},
      {"base64 before missing credentials", std::nullopt, std::nullopt, "AA=C", "audio/webm",
       "unsupported mime type: invalid base64"},
      {"mime before missing credentials", std::nullopt, std::nullopt, valid, "audio/webm;codecs=opus",
       "unsupported mime type: audio/webm;codecs=opus"},
      {"empty mime", kRecord, std::nullopt, valid, "", "unsupported mime type: "},
      {"no item", std::nullopt, std::nullopt, valid, "audio/webm",
       "http status 401: missing proxy credentials"},
      {"unusable record", R"({"account_id":" ","password":"p"})", std::nullopt, valid, "audio/webm",
       "http status 401: missing proxy credentials"},
      {"empty password", R"({"account_id":"a","password":""})", std::nullopt, valid, "audio/webm",
       "http status 401: missing proxy credentials"},
      {"padding dropped", kRecord, std::nullopt, "AAECAw", "audio/webm",
       "unsupported mime type: invalid base64"},
      {"url-safe alphabet", kRecord, std::nullopt, "-_8=", "audio/webm",
       "unsupported mime type: invalid base64"},
      {"data url prefix", kRecord, std::nullopt, "data:audio/webm;base64,AAEC", "audio/webm",
       "unsupported mime type: invalid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain_.items.clear();
    if (c.stored) keychain_.put(*c.stored);
    keychain_.fail_with = c.keychain_failure;
    const auto got = run({c.audio_base64, c.mime_type});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string().rfind(c.text, 0), 0U) << got.error().to_string();
  }
  EXPECT_TRUE(uploads().empty()) << "no failure above may reach the network";
  EXPECT_EQ(keychain_.writes, 0) << "nothing is stored";
}

TEST_F(TranscribeTest, ProxyFailures) {
  std::string long_body;
  std::string first_1200;
  for (int i = 0; i < 5000; ++i) long_body += "声";
  for (int i = 0; i < 1200; ++i) first_1200 += "声";
  const std::pair<json, std::string> cases[] = {
      {{{"status", 500}, {"body", long_body}}, "http status 500: " + first_1200},
      {{{"status", 429}, {"body", "Daily limit exceeded"}}, "http status 429: Daily limit exceeded"},
      {{{"status", 401}, {"body", "Unauthorized"}}, "http status 401: Unauthorized"},
      {{{"status", 413}, {"body", ""}}, "http status 413: "},
  };
  for (const auto& [answer, text] : cases) {
    fakes_.script("proxy", "/v1/audio/transcriptions", json::array({answer}));
    const auto got = run({"AAEC", "audio/webm"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), text);
  }
  fakes_.script("proxy", "/v1/audio/transcriptions",
                json::array({{{"close_connection", true}, {"times", 2}}}));
  const auto dropped = run({"AAEC", "audio/webm"});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind(), MirunelError::Kind::Http);

  cfg_.openai.base_url = "http://127.0.0.1:1";  // nothing listens on port 1
  const auto unreachable = run({"AAEC", "audio/webm"});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().to_string().rfind("http error: Couldn't connect to server", 0), 0U)
      << unreachable.error().to_string();
}

TEST_F(TranscribeTest, CredentialsAreReadAnewOnEveryCall) {
  ASSERT_TRUE(run({"AAEC", "audio/webm"}).has_value());
  keychain_.put(R"({"account_id":"acct-8","password":"other"})");
  fakes_.add_account("acct-8", "other");
  ASSERT_TRUE(run({"AAEC", "audio/webm"}).has_value());
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(FakeServices::header(sent[1], "Authorization"), testing::basic_auth_header("acct-8", "other"));
  EXPECT_EQ(keychain_.reads, 2);
}

TEST_F(TranscribeTest, LargeRecordingArrivesIntact) {
  std::string audio(std::size_t{3} * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>((i * 131) % 251);
  ASSERT_TRUE(run({text::base64_encode(audio), "audio/mp4"}).has_value());
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0]["parts"][1]["size"], audio.size());
  EXPECT_EQ(sent[0]["parts"][1]["data_base64"], text::base64_encode(audio));
}

}  // namespace
}  // namespace hoshipal::transcribe
