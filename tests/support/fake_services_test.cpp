// The fake peers are what every network test stands on, so their own promises are
// checked here: the request log, scripted answers, the account flow and the WAV.

#include "support/fake_services.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace hoshipal::testing {
namespace {

using nlohmann::json;

// Sets no headers and no credentials, and returns the request unsent, for tests that look at the
// Result of send themselves or add parts first.
http::Request plain_post(std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

// The tests share one script process, so SetUp resets it to keep logs, accounts and scripted
// answers of one test from reaching the next. The client is created anew for each test.
class FakeServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.reset();
    auto client = http::Client::create();
    ASSERT_TRUE(client.has_value());
    client_ = *client;
  }

  // Sends one POST and expects some HTTP answer, whatever its status. A transport failure is
  // recorded as a test failure and yields a default Response, so the caller's own checks still
  // run. A null content_type leaves the header out, and without auth no credentials are sent.
  http::Response post(const std::string& url, std::string body, const char* content_type = "application/json",
                      std::optional<std::pair<std::string, std::string>> auth = std::nullopt) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.body = std::move(body);
    if (content_type != nullptr) request.headers.emplace_back("Content-Type", content_type);
    request.basic_auth = std::move(auth);
    auto response = client_->send(request);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().to_string());
    return response.value_or(http::Response{});
  }

  FakeServices& fakes_ = FakeServices::shared();
  std::shared_ptr<http::Client> client_;
};

// The steps build on each other: asking for a code makes it visible through codes(), verifying
// with it creates the account, and the account then validates. The wrong code is tried first,
// which also shows that a failed attempt does not use up the right one.
TEST_F(FakeServicesTest, SignUpFlowCreatesAnAccountThatValidates) {
  const auto& base = fakes_.proxy_url();
  EXPECT_EQ(post(base + "/auth/request", R"({"email":"mi@example.com"})").status, 200);
  const std::string code = fakes_.codes().at("mi@example.com").get<std::string>();
  EXPECT_EQ(code, "123456");

  const auto wrong =
      post(base + "/auth/verify", R"({"code":"000000","email":"mi@example.com","password":"pw"})");
  // Compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(json::parse(wrong.body), json::parse(R"({"ok":false,"error":"invalid code"})"));

  const auto right =
      post(base + "/auth/verify", R"({"code":"123456","email":"mi@example.com","password":"pw"})");
  const json reply = json::parse(right.body);
  EXPECT_EQ(reply.at("ok"), true);
  const std::string account = reply.at("accountId").get<std::string>();
  EXPECT_EQ(account, "acct-1");

  // The same account with the right password, a wrong password and no credentials at all.
  EXPECT_EQ(post(base + "/auth/validate", "", nullptr, std::pair{account, std::string("pw")}).status, 200);
  EXPECT_EQ(post(base + "/auth/validate", "", nullptr, std::pair{account, std::string("nope")}).status, 401);
  EXPECT_EQ(post(base + "/auth/validate", "", nullptr).status, 401);
}

TEST_F(FakeServicesTest, LogRecordsMethodPathQueryHeadersAndBody) {
  // The colon in the password is deliberate: the credentials become "u:p:w", which must be split
  // at the first colon for the account to match. The encoded header value is "Basic dTpwOnc=".
  fakes_.add_account("u", "p:w");
  post(fakes_.proxy_url() + "/v1/chat/completions?x=1", R"({"model":"m","messages":[]})", "application/json",
       std::pair{std::string("u"), std::string("p:w")});
  const auto entries = fakes_.requests("proxy", "/v1/chat/completions");
  ASSERT_EQ(entries.size(), 1U);
  const json& e = entries[0];
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["target"], "/v1/chat/completions?x=1");
  // Query values are logged as lists, since a name may occur more than once in a query.
  EXPECT_EQ(e["params"]["x"], json::array({"1"}));
  EXPECT_EQ(e["body"], R"({"model":"m","messages":[]})");
  EXPECT_EQ(e["json"]["model"], "m");
  // Looked up in lower case, so the test does not depend on how the client spells the header name.
  EXPECT_EQ(FakeServices::header(e, "authorization"), basic_auth_header("u", "p:w"));
  EXPECT_EQ(e["status"], 200);
  EXPECT_TRUE(fakes_.log("voicevox").empty());
}

TEST_F(FakeServicesTest, ChatEchoesTheLastUserMessage) {
  fakes_.add_account("u", "p");
  // Two user messages with different texts, so that an echo of the first one would fail the check.
  // The adjacent raw strings join into one JSON body.
  const auto response = post(fakes_.proxy_url() + "/v1/chat/completions",
                             R"({"model":"m","messages":[{"role":"user","content":"一"},)"
                             R"({"role":"assistant","content":"x"},{"role":"user","content":"二"}]})",
                             "application/json", std::pair{std::string("u"), std::string("p")});
  EXPECT_EQ(json::parse(response.body)["choices"][0]["message"]["content"], "echo: 二");
}

TEST_F(FakeServicesTest, ScriptedAnswersAreUsedInOrderThenNormalHandlingResumes) {
  // Three entries cover four requests, because the last has "times" set to 2. The five posts below
  // therefore see 429, the broken JSON, 201 twice, and then the fake's ordinary answer. A string
  // body is sent as it stands, while an object body arrives as JSON text.
  fakes_.script("proxy", "/auth/request",
                json::array({{{"status", 429}, {"body", "Daily limit exceeded"}},
                             {{"invalid_json", true}},
                             {{"status", 201}, {"body", {{"k", "v"}}}, {"times", 2}}}));
  const std::string url = fakes_.proxy_url() + "/auth/request";
  const auto first = post(url, R"({"email":"a"})");
  EXPECT_EQ(first.status, 429);
  EXPECT_EQ(first.body, "Daily limit exceeded");
  EXPECT_EQ(post(url, R"({"email":"a"})").body, "{not json");
  EXPECT_EQ(post(url, R"({"email":"a"})").status, 201);
  EXPECT_EQ(post(url, R"({"email":"a"})").body, R"({"k": "v"})");
  EXPECT_EQ(post(url, R"({"email":"a"})").body, R"({"ok": true})");
}

TEST_F(FakeServicesTest, ClosedConnectionIsATransportFailure) {
  fakes_.script("proxy", "/auth/request", json::array({{{"close_connection", true}}}));
  const auto response = client_->send(plain_post(fakes_.proxy_url() + "/auth/request", "{}"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), MirunelError::Kind::Http);
  // The request is logged although no answer went out, so its status is JSON null, which compares
  // equal to nullptr.
  EXPECT_EQ(fakes_.requests("proxy", "/auth/request").at(0)["status"], nullptr);
}

TEST_F(FakeServicesTest, HangingAnswerIsReleasedByReset) {
  fakes_.script("proxy", "/auth/request", json::array({{{"hang", true}}}));
  // Two levels of result: the outer optional is filled when send returns, and the inner Result
  // tells whether the request succeeded. After the reset the first must hold a value and the
  // second an error.
  std::optional<Result<http::Response>> outcome;
  std::thread caller(
      [&] { outcome = client_->send(plain_post(fakes_.proxy_url() + "/auth/request", "{}")); });
  // The request must be logged (it arrived) but left unanswered until the reset.
  for (int i = 0; i < 200 && fakes_.requests("proxy", "/auth/request").empty(); ++i) {
    // Up to 200 rounds of 10 ms, so about two seconds plus the time of the log calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(fakes_.requests("proxy", "/auth/request").size(), 1U);
  EXPECT_FALSE(outcome.has_value());
  // Has to come before the join, as the caller is still waiting in send for the answer that the
  // reset lets go.
  fakes_.reset();
  caller.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
}

TEST_F(FakeServicesTest, SynthesisAnswersAPlayableWav) {
  // The text decodes to "こ&=". Its "&" and "=" are percent-encoded so that they stay part of the
  // value instead of separating parameters, and the kana field shows that they were decoded again.
  const auto query = post(fakes_.voicevox_url() + "/audio_query?text=%E3%81%93%26%3D&speaker=3", "", nullptr);
  ASSERT_EQ(query.status, 200);
  EXPECT_EQ(json::parse(query.body)["kana"], "こ&=");

  const auto wav = post(fakes_.voicevox_url() + "/synthesis?speaker=3", query.body);
  ASSERT_EQ(wav.status, 200);
  // 44 bytes is the header of a plain PCM WAV: 12 for RIFF and WAVE, 24 for the format chunk and 8
  // for the start of the data chunk. More than that means there are samples.
  ASSERT_GT(wav.body.size(), 44U);
  EXPECT_EQ(wav.body.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.body.substr(8, 8), "WAVEfmt ");
  std::uint16_t format = 0;
  std::uint16_t bits = 0;
  std::uint32_t rate = 0;
  // In this layout the format tag is at byte 20, the sample rate at 24 and the bits per sample at
  // 34. memcpy reads them without any alignment requirement, but takes the host's byte order,
  // which must be little-endian as in the file.
  std::memcpy(&format, wav.body.data() + 20, 2);
  std::memcpy(&rate, wav.body.data() + 24, 4);
  std::memcpy(&bits, wav.body.data() + 34, 2);
  EXPECT_EQ(format, 1);  // PCM
  EXPECT_EQ(bits, 16);
  // Two bytes per sample on one channel: at a rate of 24000, 48000 bytes of samples would be one
  // second.
  const double seconds = static_cast<double>(wav.body.size() - 44) / (rate * 2.0);
  EXPECT_GE(seconds, 0.5);
  EXPECT_LE(seconds, 1.0);
  // Not silence: some sample is loud.
  std::int16_t peak = 0;
  // Steps through the 16-bit samples behind the header. The test on i + 1 leaves out an odd byte
  // at the end.
  for (std::size_t i = 44; i + 1 < wav.body.size(); i += 2) {
    std::int16_t s = 0;
    std::memcpy(&s, wav.body.data() + i, 2);
    peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(s)));
  }
  // Full scale is 32767, so the loudest sample must reach about 30 percent of it.
  EXPECT_GT(peak, 10000);
}

// The engine's timing, which the speech benchmark and the lip-sync checks rely on: a query
// of timed moras, and a synthesis that takes 0.2 x the audio's length, one request at a time.
// Only lower bounds are checked: a busy machine makes everything slower, never faster.
TEST_F(FakeServicesTest, RealisticEngineTimesItsMorasAndSynthesizesOneRequestAtATime) {
  // The setting lasts until the next reset, which the following test's SetUp does.
  fakes_.configure("voicevox", {{"timing", "realistic"}});
  // "こんにちは、きょうは" percent-encoded.
  const auto query =
      post(fakes_.voicevox_url() +
               "/audio_query?speaker=3&text=%E3%81%93%E3%82%93%E3%81%AB%E3%81%A1%E3%81%AF%E3%80%81"
               "%E3%81%8D%E3%82%87%E3%81%86%E3%81%AF",
           "", nullptr);
  ASSERT_EQ(query.status, 200);
  const json parsed = json::parse(query.body);
  // The comma "、" splits the text into two phrases, and its pause belongs to the phrase before it.
  ASSERT_EQ(parsed.at("accent_phrases").size(), 2U);
  const json& first = parsed.at("accent_phrases")[0];
  EXPECT_EQ(first.at("pause_mora").at("vowel"), "pau");
  EXPECT_TRUE(parsed.at("accent_phrases")[1].at("pause_mora").is_null()) << "no pause after the last phrase";
  std::string moras;
  // Adds up the length the audio should have. It starts with the silence at both edges and the one
  // pause, and the loop adds the consonants and vowels. The sum is later compared with the WAV and
  // used for the time limit.
  double seconds = parsed.at("prePhonemeLength").get<double>() +
                   parsed.at("postPhonemeLength").get<double>() +
                   first.at("pause_mora").at("vowel_length").get<double>();
  for (const json& phrase : parsed.at("accent_phrases")) {
    for (const json& mora : phrase.at("moras")) {
      // A mora without a consonant, such as "ん" or "う", has null there and adds its vowel alone.
      moras += mora.at("consonant").is_null() ? "" : mora.at("consonant").get<std::string>();
      moras += mora.at("vowel").get<std::string>() + " ";
      EXPECT_GT(mora.at("vowel_length").get<double>(), 0.05) << mora.dump();
      if (!mora.at("consonant").is_null()) {
        EXPECT_GT(mora.at("consonant_length").get<double>(), 0.02);
      }
      const json& consonant_length = mora.at("consonant_length");
      seconds += mora.at("vowel_length").get<double>() +
                 (consonant_length.is_null() ? 0.0 : consonant_length.get<double>());
    }
  }
  // Five moras from the first phrase and three from the second. "きょ" is a single mora, which the
  // fake spells "ko".
  EXPECT_EQ(moras, "ko N ni ti ha ko u ha ");

  const auto started = std::chrono::steady_clock::now();
  // Sized before the threads start, so their references stay valid and each thread writes to its
  // own element. A failed request leaves the default Response in its place.
  std::vector<http::Response> answers(2);
  std::vector<std::thread> callers;
  callers.reserve(answers.size());
  for (auto& answer : answers) {
    callers.emplace_back([&] {
      auto response = client_->send(plain_post(fakes_.voicevox_url() + "/synthesis?speaker=3", query.body));
      if (response) answer = *response;
    });
  }
  for (auto& caller : callers) caller.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 200);
    // 24000 samples of two bytes make 48000 bytes a second, so the tolerance of 0.001 s is 48
    // bytes.
    EXPECT_NEAR(static_cast<double>(answer.body.size() - 44) / (24000 * 2), seconds, 0.001)
        << "the WAV is as long as the query's moras, pauses and edges";
  }
  // One synthesis takes 0.2 times the audio's length. For 1.5 s of audio, two in a row need at
  // least 0.6 s, while two at once could be done in 0.3 s and would fail here.
  EXPECT_GE(took.count(), 2 * 0.2 * seconds) << "the second synthesis waits for the first";
}

TEST_F(FakeServicesTest, VoicevoxRejectsMissingParametersWith422) {
  // The three cases are a query without a speaker, a synthesis body that is not JSON, and a
  // doubled slash. The last gives 404 because the fake does not fold "//" into "/", so a base URL
  // joined with one slash too many shows up in tests.
  EXPECT_EQ(post(fakes_.voicevox_url() + "/audio_query?text=a", "", nullptr).status, 422);
  EXPECT_EQ(post(fakes_.voicevox_url() + "/synthesis?speaker=1", "not json").status, 422);
  EXPECT_EQ(post(fakes_.voicevox_url() + "//audio_query?text=a&speaker=1", "", nullptr).status, 404);
}

TEST_F(FakeServicesTest, TranscriptionParsesTheMultipartForm) {
  fakes_.add_account("u", "p");
  http::Request request = plain_post(fakes_.proxy_url() + "/v1/audio/transcriptions", "");
  // The audio part needs the explicit length of 3: it begins with a zero byte, at which a plain C
  // string would end, leaving it empty. The text parts have neither file name nor content type.
  request.multipart = {{"model", "whisper-1", std::nullopt, std::nullopt},
                       {"file", std::string("\x00\xff\x01", 3), "audio.webm", "audio/webm"},
                       {"response_format", "text", std::nullopt, std::nullopt}};
  request.basic_auth = std::pair{std::string("u"), std::string("p")};
  const auto response = client_->send(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "こんにちは");  // binary audio gets the configured transcript

  const auto parts = fakes_.requests("proxy", "/v1/audio/transcriptions").at(0)["parts"];
  ASSERT_EQ(parts.size(), 3U);
  EXPECT_EQ(parts[0]["name"], "model");
  EXPECT_EQ(parts[0]["data"], "whisper-1");
  EXPECT_EQ(parts[1]["name"], "file");
  EXPECT_EQ(parts[1]["filename"], "audio.webm");
  EXPECT_EQ(parts[1]["content_type"], "audio/webm");
  // The bytes 00 FF 01 split into the six-bit values 0, 15, 60 and 1, which are "A", "P", "8" and
  // "B". The log carries them as Base64 because they are not valid UTF-8 text.
  EXPECT_EQ(parts[1]["data_base64"], "AP8B");
  EXPECT_EQ(parts[2]["name"], "response_format");
}

// Uses an instance of its own instead of the fixture's, since stopping the shared script would
// break the tests that run after it.
TEST(FakeServicesProcess, DestructorStopsTheScript) {
  pid_t pid = -1;
  {
    FakeServices own;
    pid = own.pid();
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and just checks that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped by the destructor: the id no longer names a child of ours.
  EXPECT_NE(::waitpid(pid, nullptr, WNOHANG), pid);
  // An exited child that was not reaped would still be found by this call, so the failure shows
  // that the process is gone entirely.
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace hoshipal::testing
