// Speech synthesis: the VOICEVOX exchange on the wire (fake engine on loopback), the
// local sequence with espeak-ng and sox (real and stand-in programs), and the speech
// process state.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "platform/temp_app_handle.hpp"
#include "support/command_harness.hpp"
#include "support/fake_services.hpp"
#include "support/files.hpp"
#include "text/base64.hpp"
#include "tts/process.hpp"
#include "tts/synthesis.hpp"
#include "tts/tts_state.hpp"
#include "tts/tts_test_support.hpp"

namespace hoshipal::tts {
namespace {

using hoshipal::testing::FakeServices;
using hoshipal::testing::file_contents;
using hoshipal::testing::TempAppHandle;
using hoshipal::testing::TempDir;
using nlohmann::json;

// Appends whole pieces, so a multi-byte character is never split: repeat("あ", 1200) holds 1200
// characters in 3600 bytes, which is how the error cases tell a cut by characters from a cut by
// bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Throws on invalid input, so the calling test fails with the first 40 bytes of the text in the
// message. The parameter does not hide the namespace, because a name before `::` is looked up only
// among namespaces and types.
std::string base64_decode(const std::string& text) {
  auto bytes = text::base64_decode(text);
  if (!bytes) throw std::runtime_error("not Base64: " + text.substr(0, 40));
  return *bytes;
}

// Each byte goes through unsigned char because plain char may be signed: 0x80 would widen to a
// negative int and the OR would set the upper bits. The bytes C0 5D give 0x5DC0, which is 24000.
// The caller must make sure that `at + 1` is inside the string.
std::uint16_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// A RIFF/WAVE file whose first chunk is PCM ("fmt " format 1) with 16-bit samples.
void expect_pcm16_wav(const std::string& bytes) {
  // Guards the fixed offsets below. A fatal assertion leaves only this helper, not the test that
  // called it, so callers carry on after a failure here.
  ASSERT_GT(bytes.size(), 44U);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  EXPECT_EQ(bytes.substr(12, 4), "fmt ");
  // Offsets count from the start of the file: 12 bytes of RIFF header and 8 of chunk header put
  // the format tag at 20, and the bits per sample come 14 bytes after it, at 34.
  EXPECT_EQ(le16(bytes, 20), 1) << "PCM";
  EXPECT_EQ(le16(bytes, 34), 16) << "bits per sample";
}

TEST(SpeechAudioResult, IsPaddedStandardBase64WithTheWavMimeType) {
  EXPECT_EQ(to_speech_audio("").audio_base64, "");
  // These two bytes split into the 6-bit values 62, 63 and 60. The first two are "+" and "/" in
  // the standard alphabet but "-" and "_" in the URL-safe one, so this input tells the alphabets
  // apart; the missing third byte gives the "=".
  EXPECT_EQ(to_speech_audio("\xFB\xFF").audio_base64, "+/8=");
  EXPECT_EQ(to_speech_audio("RIFF1").audio_base64, "UklGRjE=");
  EXPECT_EQ(to_speech_audio("x").mime_type, "audio/wav");
}

class VoicevoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake engine is one instance shared between tests, and the tests count its logged
    // requests, so each of them has to start from a reset.
    fakes_.reset();
    auto client = http::Client::create();
    ASSERT_TRUE(client) << client.error().to_string();
    client_ = *client;
  }

  // `suffix` is added to the engine's base URL, so that a test can hand over trailing slashes,
  // which must not show up in the request target.
  std::expected<std::string, std::string> synthesize(std::string_view text, std::string_view speaker = "3",
                                                     const std::string& suffix = "") {
    return voicevox_synthesize(*client_, fakes_.voicevox_url() + suffix, text, speaker);
  }

  FakeServices& fakes_ = FakeServices::shared();
  std::shared_ptr<http::Client> client_;
};

TEST_F(VoicevoxTest, AsksForTheQueryThenSynthesisesItUnchanged) {
  const std::string text = "a b&c=d こんにちは+?";
  // Spacing, key order and number forms that a re-encoding would change.
  const std::string query_body =
      R"({ "speedScale" : 1.10, "accent_phrases":[], "kana":"ア", "big": 12345678901234567890 })";
  // The body is scripted as raw text, so the fake sends exactly these bytes and the synthesis
  // request can be compared with them.
  fakes_.script("voicevox", "/audio_query",
                json::array({{{"status", 200}, {"body", query_body}, {"content_type", "application/json"}}}));

  auto wav = synthesize(text, "3", "///");
  ASSERT_TRUE(wav) << wav.error();
  expect_pcm16_wav(*wav);

  // `auto` without a reference keeps a log object of the test's own, so the references taken into
  // it below stay valid.
  const auto log = fakes_.log("voicevox");
  ASSERT_EQ(log.size(), 2U);
  const json& query = log[0];
  EXPECT_EQ(query.at("method"), "POST");
  // The raw target is compared as well as the decoded parameter: a space must travel as %20 and a
  // plus as %2B, since a bare "+" in a query string is commonly read as a space.
  EXPECT_EQ(
      query.at("target"),
      "/audio_query?text=a%20b%26c%3Dd%20%E3%81%93%E3%82%93%E3%81%AB%E3%81%A1%E3%81%AF%2B%3F&speaker=3");
  EXPECT_EQ(query.at("params").at("text"), json::array({text}));
  // The POST has no body but must still state a length of 0, and it must not claim a content type
  // for a body that is not there.
  EXPECT_EQ(FakeServices::header(query, "Content-Length"), "0");
  EXPECT_FALSE(FakeServices::has_header(query, "Content-Type"));
  EXPECT_EQ(query.at("body_size"), 0);

  const json& synthesis = log[1];
  EXPECT_EQ(synthesis.at("method"), "POST");
  EXPECT_EQ(synthesis.at("target"), "/synthesis?speaker=3");
  EXPECT_EQ(FakeServices::header(synthesis, "Content-Type"), "application/json");
  // A string comparison, not a JSON one. Parsing and dumping the query would turn 1.10 into 1.1
  // and lose the spacing, and both forms would still be equal as JSON.
  EXPECT_EQ(synthesis.at("body"), query_body);
}

TEST_F(VoicevoxTest, FailuresNameTheStepWithStatusReasonAndBody) {
  const std::string detail =
      R"({"detail":[{"loc":["query","speaker"],"msg":"value is not a valid integer"}]})";
  struct Case {
    const char* path;
    json answer;
    std::string expected;
    std::size_t requests;
  };
  // `requests` shows where the exchange stopped: 1 when the query fails, because synthesis is then
  // never asked for, and 2 when synthesis fails after a good default query. A status without a
  // known reason gets a placeholder, and an empty body still leaves the space that follows the
  // reason.
  const Case cases[] = {
      {"/audio_query",
       {{"status", 422}, {"body", detail}},
       "voicevox audio_query failed: 422 Unprocessable Entity " + detail,
       1},
      {"/audio_query",
       {{"status", 599}, {"body", "odd"}},
       "voicevox audio_query failed: 599 <unknown status code> odd",
       1},
      {"/audio_query",
       {{"status", 503}, {"body", ""}},
       "voicevox audio_query failed: 503 Service Unavailable ",
       1},
      {"/synthesis",
       {{"status", 500}, {"body", "boom"}},
       "voicevox synthesis failed: 500 Internal Server Error boom",
       2},
      {"/synthesis",
       {{"status", 404}, {"body", std::string(3000, 'x')}},
       "voicevox synthesis failed: 404 Not Found " + std::string(1200, 'x'),
       2},
      // A huge error page never becomes a huge error text: 1200 characters, not bytes.
      {"/audio_query",
       {{"status", 500}, {"body", repeat("あ", 5000)}},
       "voicevox audio_query failed: 500 Internal Server Error " + repeat("あ", 1200),
       1},
  };
  for (const auto& c : cases) {
    // The reset for each case makes the request count below belong to that case alone.
    fakes_.reset();
    fakes_.script("voicevox", c.path, json::array({c.answer}));
    auto wav = synthesize("hello");
    ASSERT_FALSE(wav) << c.expected;
    EXPECT_EQ(wav.error(), c.expected);
    EXPECT_EQ(fakes_.log("voicevox").size(), c.requests) << c.expected;
  }
}

TEST_F(VoicevoxTest, AQueryThatIsNotJsonStopsBeforeSynthesis) {
  // The status is 200, so only reading the body can fail. The query is passed on as raw text, yet
  // it must parse as JSON before synthesis is requested.
  fakes_.script("voicevox", "/audio_query", json::array({{{"status", 200}, {"invalid_json", true}}}));
  auto wav = synthesize("hello");
  ASSERT_FALSE(wav);
  EXPECT_TRUE(wav.error().starts_with("error decoding response body: ")) << wav.error();
  EXPECT_EQ(fakes_.log("voicevox").size(), 1U);
}

TEST_F(VoicevoxTest, TransportFailuresAreTheClientsTextWithoutPrefix) {
  // Sticky: curl retries once on a fresh connection when a reused one drops.
  fakes_.script("voicevox", "/synthesis", json::array({{{"close_connection", true}, {"sticky", true}}}));
  auto dropped = synthesize("hello");
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(dropped.error().empty());
  EXPECT_FALSE(dropped.error().starts_with("http error")) << dropped.error();

  // Neither base URL leads to an answer: the empty one leaves a target without scheme or host, and
  // the other points at a loopback port where no server is expected. The wording comes from the
  // HTTP client, so only its presence is checked.
  for (const char* base : {"", "http://127.0.0.1:1"}) {
    auto wav = voicevox_synthesize(*client_, base, "hello", "3");
    ASSERT_FALSE(wav) << base;
    EXPECT_FALSE(wav.error().empty());
  }
}

TEST_F(VoicevoxTest, TheCommandAnswersTheEnginesWavAsBase64) {
  hoshipal::testing::CommandHarness harness;
  {
    // The lock is held only inside this block, so it is released before the command runs, which
    // takes its engine, URL and voice from this same config.
    auto cfg = harness.state().cfg.lock();
    ASSERT_TRUE(cfg.has_value());
    (*cfg)->tts.engine = "voicevox";
    (*cfg)->tts.base_url = fakes_.voicevox_url() + "/";
    (*cfg)->tts.voice = "8";
  }
  const auto answer = harness.call("generate_tts_audio", {{"text", ""}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto log = fakes_.log("voicevox");
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[0].at("target"), "/audio_query?text=&speaker=8");  // an empty text is sent as it is
  EXPECT_EQ(log[1].at("target"), "/synthesis?speaker=8");
  // A second, direct synthesis supplies the expected bytes, which relies on the fake answering
  // with the same WAV again. The log was copied before this call, so the checks above do not see
  // its requests.
  const auto wav = voicevox_synthesize(*client_, fakes_.voicevox_url(), "", "8");
  ASSERT_TRUE(wav.has_value());
  // Comparing the serialized objects also fails on an extra or missing key, which comparing the
  // two values one by one would not.
  EXPECT_EQ(answer->dump(),
            json({{"audio_base64", text::base64_encode(*wav)}, {"mime_type", "audio/wav"}}).dump());

  fakes_.script("voicevox", "/audio_query", json::array({{{"status", 422}, {"body", "bad"}}}));
  EXPECT_EQ(harness.call("generate_tts_audio", {{"text", "x"}}).error(),
            "voicevox audio_query failed: 422 Unprocessable Entity bad");
}

TEST_F(VoicevoxTest, SpeechCarriesTheSameAudioAndTheShapesOfTheQueryThatWasSynthesized) {
  hoshipal::testing::CommandHarness harness;
  {
    auto cfg = harness.state().cfg.lock();
    ASSERT_TRUE(cfg.has_value());
    (*cfg)->tts.engine = "voicevox";
    (*cfg)->tts.base_url = fakes_.voicevox_url();
    (*cfg)->tts.voice = "8";
  }
  // Lengths in the engine's own forms (integers, exponents) and a question.
  const std::string query_body =
      R"({"accent_phrases":[{"moras":[{"text":"ア","consonant":null,"consonant_length":null,"vowel":"a",)"
      R"("vowel_length":2e-1,"pitch":5.5},{"text":"ン","consonant":null,"consonant_length":null,"vowel":"N",)"
      R"("vowel_length":0.05,"pitch":5.4},{"text":"キ","consonant":"k","consonant_length":0.06,"vowel":"i",)"
      R"("vowel_length":0.09,"pitch":5.6}],"accent":1,"pause_mora":null,"is_interrogative":true}],)"
      R"("speedScale":2,"pitchScale":0,"intonationScale":1,"volumeScale":1,"prePhonemeLength":0.1,)"
      R"("postPhonemeLength":0.1,"outputSamplingRate":24000,"outputStereo":false,"kana":"ア'ンキ？"})";
  // Worked through at speedScale 2, where each length is halved: silence 0.1 gives 0.05, ア 0.2
  // gives 0.1, ン 0.05 gives 0.025, and キ gives (0.06 + 0.09) / 2 = 0.075, since its consonant
  // counts towards the vowel's span. The question's rise repeats the last vowel for another 0.075,
  // and the closing silence of 0.05 ends the timeline at 0.375.
  fakes_.script("voicevox", "/audio_query",
                json::array({{{"status", 200}, {"body", query_body}, {"content_type", "application/json"}}}));

  const auto answer = harness.call("generate_tts_speech", {{"text", "あんき？"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto log = fakes_.log("voicevox");
  ASSERT_EQ(log.size(), 2U) << "one query, one synthesis";
  EXPECT_EQ(log[1].at("body"), query_body) << "the query goes on unchanged";
  const auto wav = voicevox_synthesize(*client_, fakes_.voicevox_url(), "x", "8");
  ASSERT_TRUE(wav.has_value());
  // The audio fields must sit beside "visemes" at the top level, although `Speech` holds them in a
  // nested member.
  std::vector<std::string> keys;
  for (const auto& item : answer->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_base64", "mime_type", "visemes"}));
  EXPECT_EQ(answer->at("audio_base64"), text::base64_encode(*wav));
  EXPECT_EQ(answer->at("mime_type"), "audio/wav");
  // Seconds to the microsecond, at speedScale 2: silence, ア, ン, キ, the question's rise, silence.
  EXPECT_EQ(
      answer->at("visemes").dump(),
      R"([{"start":0.0,"duration":0.05,"viseme":"closed"},{"start":0.05,"duration":0.1,"viseme":"aa"},)"
      R"({"start":0.15,"duration":0.025,"viseme":"closed"},{"start":0.175,"duration":0.075,"viseme":"ih"},)"
      R"({"start":0.25,"duration":0.075,"viseme":"ih"},{"start":0.325,"duration":0.05,"viseme":"closed"}])");

  // A query the timeline cannot read still gives the audio, without a timeline.
  fakes_.script("voicevox", "/audio_query",
                json::array({{{"status", 200},
                              {"body", R"({"accent_phrases":"none"})"},
                              {"content_type", "application/json"}}}));
  // The scripted query is valid JSON, so the exchange completes; only its "accent_phrases" is a
  // string where the timeline needs a list.
  const auto unread = harness.call("generate_tts_speech", {{"text", "x"}});
  ASSERT_TRUE(unread.has_value()) << unread.error();
  EXPECT_EQ(unread->at("audio_base64"), text::base64_encode(*wav));
  // `at` throws when the key is missing, so this asks for a "visemes" that is present and null,
  // not left out.
  EXPECT_TRUE(unread->at("visemes").is_null());

  // Failures are the texts of generate_tts_audio.
  fakes_.script("voicevox", "/synthesis", json::array({{{"status", 500}, {"body", "boom"}}}));
  EXPECT_EQ(harness.call("generate_tts_speech", {{"text", "x"}}).error(),
            "voicevox synthesis failed: 500 Internal Server Error boom");
  EXPECT_EQ(harness.call("generate_tts_speech", {{"text", 3}}).error(),
            "invalid args `text` for command `generate_tts_speech`: expected a string, found a number");
}

// The engine stand-in with the engine's timing renders its own query's moras: a vowel sounds,
// anything else is silent. The lip-sync checks of the end-to-end suite stand on this fake, so
// the core's timeline of that query must describe the WAV exactly.
TEST_F(VoicevoxTest, TheTimelineOfTheRealisticEnginesQueryDescribesItsWav) {
  // Has to come after the reset in SetUp and before the command, so that both the query and the
  // WAV of this call use the realistic timing.
  fakes_.configure("voicevox", {{"timing", "realistic"}});
  hoshipal::testing::CommandHarness harness;
  {
    auto cfg = harness.state().cfg.lock();
    ASSERT_TRUE(cfg.has_value());
    (*cfg)->tts.engine = "voicevox";
    (*cfg)->tts.base_url = fakes_.voicevox_url();
  }
  const auto answer = harness.call("generate_tts_speech", {{"text", "きょうは、いいてんき？ ウン"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const std::string wav = base64_decode(answer->at("audio_base64").get<std::string>());
  expect_pcm16_wav(wav);
  // The sample rate is a 32-bit little-endian field at offset 24, so its low half comes first:
  // 0x5DC0 and then 0 make 24000.
  const std::uint32_t rate = le16(wav, 24) | (static_cast<std::uint32_t>(le16(wav, 26)) << 16);
  ASSERT_EQ(rate, 24000U);
  // Takes the samples to start right after a 44-byte header, with two bytes for each sample and a
  // single channel.
  const std::size_t samples = (wav.size() - 44) / 2;

  const json& spans = answer->at("visemes");
  ASSERT_TRUE(spans.is_array());
  std::string vowels;
  double end = 0;
  for (const json& span : spans) {
    const auto viseme = span.at("viseme").get<std::string>();
    if (viseme != "closed") vowels += viseme + " ";
    const double start = span.at("start").get<double>();
    const double duration = span.at("duration").get<double>();
    // `end` still holds the end of the previous span, or 0 for the first one, so this also
    // requires the timeline to begin at 0 and catches overlaps as well as gaps.
    EXPECT_NEAR(start, end, 1e-6) << "no gaps: " << span.dump();
    end = start + duration;
    // The middle of the span, away from the 5 ms edges: a vowel is loud, the rest silent.
    std::int16_t peak = 0;
    // The margin of 0.01 s is 240 samples at 24000 Hz, twice the length of an edge. A span shorter
    // than 20 ms has no samples left to look at, so its peak stays 0: it passes as closed and
    // fails as a vowel.
    const auto from = static_cast<std::size_t>((start + 0.01) * rate);
    const auto to = std::min(samples, static_cast<std::size_t>((end - 0.01) * rate));
    for (std::size_t i = from; i < to; ++i) {
      // `le16` returns an unsigned value; the cast brings the sign back, so 0xFFFF becomes -1 and
      // not a loud 65535.
      const auto v = static_cast<std::int16_t>(le16(wav, 44 + (2 * i)));
      peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(v)));
    }
    if (viseme == "closed") {
      EXPECT_EQ(peak, 0) << span.dump();
    } else {
      EXPECT_GT(peak, 10000) << span.dump();
    }
  }
  // きょ う は、 い い て ん き？(and its rise) ウ ン: small ょ joins the mora before, ん is shut.
  EXPECT_EQ(vowels, "oh ou aa ih ih ee ih ih ou ");
  // `end` is in seconds, so multiplying by the rate gives samples. The tolerance of one sample
  // leaves room for times rounded to the microsecond, which shift the result by far less than
  // that.
  EXPECT_NEAR(end * rate, static_cast<double>(samples), 1.0) << "the timeline ends where the WAV does";
}

// Writes a fixed WAV and remembers how it was called.
class RecordingBackend final : public SpeechBackend {
 public:
  // Runs on the pool's thread while the test's thread waits inside the call, so the test reads the
  // plain fields only after the call has returned. The arguments are recorded before the throw and
  // the write, so a forced failure still leaves its record.
  std::expected<void, std::string> synthesize_wav_to_path(
      std::string_view text, std::string_view voice, std::int32_t rate,
      const std::filesystem::path& wav_path) const override {
    calls.fetch_add(1);
    last_text = text;
    last_voice = voice;
    last_rate = rate;
    last_path = wav_path;
    worker = std::this_thread::get_id();
    if (throw_instead) throw std::runtime_error("worker crashed");
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // and closed before the method reports success.
    if (write) std::ofstream(wav_path, std::ios::binary) << "RIFF-fixed";
    return {};
  }
  // Only names a file: "tts-x.wav" gives "tts-x.raw". This backend never creates it, so the
  // cleanup in the local sequence has to cope with an intermediate file that does not exist.
  std::filesystem::path intermediate_path(const std::filesystem::path& wav_path) const override {
    return std::filesystem::path(wav_path).replace_extension("raw");
  }
  // Always fails, so a test that reached live speech by mistake would get an error and no process.
  std::expected<pid_t, std::string> start_speaking(std::string_view /*text*/, std::string_view /*voice*/,
                                                   std::int32_t /*rate*/) const override {
    return std::unexpected(std::string("not used"));
  }

  // With `write` off the backend reports success without leaving a file, which moves the failure
  // to the later read.
  bool write = true;
  bool throw_instead = false;
  // The interface's methods are const, so whatever they record has to be mutable.
  mutable std::atomic<int> calls{0};
  mutable std::string last_text, last_voice;
  mutable std::int32_t last_rate = 0;
  mutable std::filesystem::path last_path;
  mutable std::thread::id worker;
};

class GenerateSpeechTest : public VoicevoxTest {
 protected:
  config::TtsConfig tts_config(std::string engine) const {
    // The fields are engine, base URL, voice and rate. The slash at the end of the URL is there to
    // be removed, and the voice doubles as the VOICEVOX speaker id.
    return config::TtsConfig{std::move(engine), fakes_.voicevox_url() + "/", "3", 175};
  }

  TempAppHandle app_;
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
};

TEST_F(GenerateSpeechTest, OnlyTheExactEngineNameVoicevoxAsksTheEngine) {
  auto engine = generate_speech_audio(tts_config("voicevox"), "hi", *client_, app_, backend_, pool_);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->mime_type, "audio/wav");
  expect_pcm16_wav(base64_decode(engine->audio_base64));
  EXPECT_EQ(fakes_.log("voicevox").size(), 2U);
  EXPECT_EQ(backend_->calls, 0);

  // Another case, a leading space, another name and no name at all: the comparison neither folds
  // case nor trims, so all four render locally.
  for (const char* other : {"VOICEVOX", " voicevox", "say", ""}) {
    fakes_.reset();
    auto local = generate_speech_audio(tts_config(other), "hi", *client_, app_, backend_, pool_);
    ASSERT_TRUE(local) << other << ": " << local.error();
    EXPECT_EQ(base64_decode(local->audio_base64), "RIFF-fixed");
    EXPECT_EQ(local->mime_type, "audio/wav");
    EXPECT_TRUE(fakes_.log("voicevox").empty()) << other;
  }
}

TEST_F(GenerateSpeechTest, TheLocalSequenceRunsOnTheBlockingPoolWithAFreshFileItRemoves) {
  ASSERT_TRUE(generate_speech_audio(tts_config("say"), "  text ", *client_, app_, backend_, pool_));
  // A copy, because the second call below overwrites `last_path` and the two names are then
  // compared.
  const auto first = backend_->last_path;
  EXPECT_NE(backend_->worker, std::this_thread::get_id());
  EXPECT_EQ(backend_->last_text, "  text ");
  EXPECT_EQ(backend_->last_voice, "3");
  EXPECT_EQ(backend_->last_rate, 175);
  EXPECT_EQ(first.parent_path(), *app_.cache_);
  const std::string name = first.filename();
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  ASSERT_EQ(name.size(), std::string("tts-").size() + 36 + std::string(".wav").size()) << name;
  EXPECT_TRUE(name.starts_with("tts-") && name.ends_with(".wav")) << name;
  EXPECT_EQ(name.substr(4, 36).find_first_not_of("0123456789abcdef-"), std::string::npos) << name;
  // The version digit follows "xxxxxxxx-xxxx-", which is 14 characters, and the "tts-" prefix adds
  // 4 more.
  EXPECT_EQ(name[4 + 14], '4') << "a version-4 UUID";
  EXPECT_TRUE(testing::file_names(first.parent_path()).empty());

  ASSERT_TRUE(generate_speech_audio(tts_config("say"), "again", *client_, app_, backend_, pool_));
  EXPECT_NE(backend_->last_path, first);
}

TEST_F(GenerateSpeechTest, LocalFailuresAreReturnedAsTheirTexts) {
  // The steps of this test build on each other: this flag stays off, and `throw_instead` stays on
  // once it is set below.
  backend_->write = false;  // "succeeds" without leaving the file
  auto unreadable = generate_speech_audio(tts_config("say"), "hi", *client_, app_, backend_, pool_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "No such file or directory");

  // The exception is thrown on the pool's thread and must reach the caller as an error text, not
  // as an exception.
  backend_->throw_instead = true;
  auto crashed = generate_speech_audio(tts_config("say"), "hi", *client_, app_, backend_, pool_);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error(), "worker crashed");

  // A regular file in the middle of the path makes creating the cache directory fail. The backend
  // would still throw, so getting this error and not "worker crashed" shows that the directory is
  // prepared before the backend runs.
  std::ofstream(app_.root() / "blocker") << "a file where a directory should be";
  app_.cache_ = app_.root() / "blocker" / "cache";
  auto uncreatable = generate_speech_audio(tts_config("say"), "hi", *client_, app_, backend_, pool_);
  ASSERT_FALSE(uncreatable);
  EXPECT_EQ(uncreatable.error(), "Not a directory");

  // Without a cache path the app handle fails to resolve the directory, and its text arrives
  // behind the "shell path error: " prefix.
  app_.cache_.reset();
  app_.unresolved_text = "no cache directory for you";
  auto unresolved = generate_speech_audio(tts_config("say"), "hi", *client_, app_, backend_, pool_);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "shell path error: no cache directory for you");
}

TEST_F(GenerateSpeechTest, AWorkerDroppedByTheRuntimeFailsTheCallInsteadOfHangingIt) {
  // Held by pointer so that the test can choose the moment of destruction, while the call is still
  // waiting on the pool.
  auto stopped = std::make_unique<boost::asio::thread_pool>(1);
  stopped->stop();
  // With its thread gone, queueing work only takes and releases the pool's lock; a
  // sleeping pool thread would also be signalled after that lock is released, which
  // could still be running when the pool is destroyed below.
  stopped->join();
  // The caller gets the pool itself, not the owning pointer: `stopped.reset()` below
  // writes that pointer while the call is still running.
  boost::asio::thread_pool& pool = *stopped;
  std::promise<void> calling;
  auto waiting = std::async(std::launch::async, [&] {
    calling.set_value();
    return generate_speech_audio(tts_config("say"), "hi", *client_, app_, backend_, pool);
  });
  // Counted from the call itself, not from a thread start that a loaded machine delays.
  calling.get_future().wait();
  // Still waiting after 200 ms means the work was queued and not refused, so the call depends on
  // what happens to the pool next.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  stopped.reset();  // shutting the pool down drops the queued, never-run work
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_FALSE(result);
  // The message belongs to the standard library's broken-promise error, so the search leaves out
  // the first letter and matches either capitalization.
  EXPECT_NE(result.error().find("romise"), std::string::npos) << result.error();
  EXPECT_EQ(backend_->calls, 0);
}

// The real Linux programs, and stand-ins for them where a failure has to be forced.
class EspeakSoxTest : public ::testing::Test {
 protected:
  std::filesystem::path wav() const { return dir_.path() / "tts-00000000-0000-4000-8000-000000000000.wav"; }

  TempDir dir_;
};

TEST_F(EspeakSoxTest, RendersOptionLikeTextAsSpeechInto16BitPcmAndRemovesTheIntermediate) {
  const EspeakSoxBackend backend;
  // Read as options these would print a version or help text instead of speaking.
  for (const char* text : {"--version", "-w /tmp/elsewhere.wav hello", "--help"}) {
    auto made = backend.synthesize_wav_to_path(text, "en", 180, wav());
    ASSERT_TRUE(made) << text << ": " << made.error();
    const std::string bytes = file_contents(wav());
    expect_pcm16_wav(bytes);
    EXPECT_GT(bytes.size(), 10000U) << "speech of some length for " << text;
    // The list must hold the WAV and nothing else, which also proves that the intermediate file is
    // gone.
    EXPECT_EQ(testing::file_names(dir_.path()), std::vector<std::string>{wav().filename()});
    // Without this, a WAV left by one text could satisfy the checks for the next.
    std::filesystem::remove(wav());
  }
  // The second text names this path after "-w", so the file would exist if the text had been read
  // as options.
  EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere.wav"));
}

TEST_F(EspeakSoxTest, JapaneseTextRendersWithTheJapaneseVoice) {
  auto made = EspeakSoxBackend().synthesize_wav_to_path("こんにちは、ミルネルです。", "ja", 160, wav());
  ASSERT_TRUE(made) << made.error();
  expect_pcm16_wav(file_contents(wav()));
}

TEST_F(EspeakSoxTest, ProgramFailuresGiveTheirFixedTexts) {
  struct Case {
    const char* name;
    EspeakSoxBackend::Programs programs;
    std::string voice;
    std::string expected;
  };
  // Empty `programs` means the defaults. "false" stands in for a converter that starts and then
  // fails. The "say" and "afconvert" texts are fixed and do not follow the programs configured
  // here, while a program that cannot be started gives the system's own text.
  const Case cases[] = {
      {"unknown voice (a VOICEVOX speaker id)", {}, "3", "say command failed"},
      {"converter fails", {"espeak-ng", "false"}, "en", "afconvert command failed"},
      {"synthesiser missing", {"/nonexistent/espeak-ng", "sox"}, "en", "No such file or directory"},
      {"converter missing", {"espeak-ng", "/nonexistent/sox"}, "en", "No such file or directory"},
  };
  for (const auto& c : cases) {
    const EspeakSoxBackend backend(c.programs);
    auto made = backend.synthesize_wav_to_path("hello", c.voice, 180, wav());
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), c.expected) << c.name;
    EXPECT_FALSE(std::filesystem::exists(wav())) << c.name;
    if (c.expected == "afconvert command failed") {
      EXPECT_FALSE(std::filesystem::exists(backend.intermediate_path(wav())))
          << "removed after the converter ran";
    }
    // Clears what a case may have left, so that the next one starts without it. Removing a file
    // that does not exist is not an error for `remove`.
    std::filesystem::remove(backend.intermediate_path(wav()));
  }
}

TEST_F(EspeakSoxTest, LocalSynthesisThroughTheCacheLeavesNoFileBehind) {
  TempAppHandle app;
  // Neither level exists yet, so the local sequence has to create both.
  app.cache_ = dir_.path() / "nested" / "cache";
  auto bytes = local_synthesize(app, EspeakSoxBackend(), "-x hello", "en", 200);
  ASSERT_TRUE(bytes) << bytes.error();
  expect_pcm16_wav(*bytes);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "nested" / "cache"));
  EXPECT_TRUE(testing::file_names(dir_.path() / "nested" / "cache").empty());

  auto failed = local_synthesize(app, EspeakSoxBackend(), "hello", "3", 200);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "say command failed");
  // Looks for final WAV files only. A name ending in ".espeak.wav" also ends in ".wav", so the
  // second condition lets it through.
  for (const auto& name : testing::file_names(dir_.path() / "nested" / "cache")) {
    EXPECT_FALSE(name.ends_with(".wav") && !name.ends_with(".espeak.wav")) << name;
  }
}

// The live speech state with a stand-in speaker that records what it got and then
// keeps "speaking" until it is stopped. Each record appears whole (written aside, then
// renamed), so a reader that sees the file never reads it half written.
class TtsStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `$$` is the shell's process id, and `exec` replaces the shell without changing it, so the id
    // in the file names is also that of the sleeping process that `stop` signals. `cat` returns
    // only at end of input, so the stdin record appears once the backend has closed its end. The
    // sleep limits how long a voice could outlive a broken test.
    testing::write_script(dir_.path() / "speaker", "d=" + dir_.path().string() +
                                                       "\n"
                                                       "printf '%s\\n' \"$@\" > \"$d/args.$$.part\"\n"
                                                       "mv \"$d/args.$$.part\" \"$d/args.$$\"\n"
                                                       "cat > \"$d/stdin.$$.part\"\n"
                                                       "mv \"$d/stdin.$$.part\" \"$d/stdin.$$\"\n"
                                                       "exec sleep 30");
    // Reads its input to the end before exiting, so the backend can finish writing the text to it.
    testing::write_script(dir_.path() / "quick", "cat >/dev/null; exit 0");
  }

  // Ends a voice that the test left running, also when an assertion returned early.
  void TearDown() override { state_.stop(); }

  std::shared_ptr<const SpeechBackend> speaker(const char* program) const {
    return std::make_shared<EspeakSoxBackend>(
        EspeakSoxBackend::Programs{(dir_.path() / program).string(), "sox"});
  }

  // Waits up to 500 × 10 ms, or 5 s, for the record of process `pid`, because `speak` returns
  // without waiting for the script to get that far.
  std::string recorded(const char* what, pid_t pid) const {
    const auto path = dir_.path() / (std::string(what) + "." + std::to_string(pid));
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return file_contents(path);
  }

  // Must be declared before `state_`, whose initializer builds the script's path from it. The
  // script itself is written later, in SetUp, which is early enough because the backend starts it
  // only on `speak`.
  TempDir dir_;
  TtsState state_{speaker("speaker")};
};

TEST_F(TtsStateTest, SpeakPassesTheTextOnStandardInputNeverAsAnArgument) {
  ASSERT_TRUE(state_.speak("--help -v x", "ja", 150));
  const pid_t pid = state_.current_pid().value();
  EXPECT_EQ(recorded("args", pid), "-v\nja\n-s\n150\n--stdin\n");
  // An exact match, so no newline may be added to the text on its way to the program.
  EXPECT_EQ(recorded("stdin", pid), "--help -v x");
}

TEST_F(TtsStateTest, ASecondSpeakStopsTheFirstVoiceAndStopClearsTheRecord) {
  ASSERT_TRUE(state_.speak("one", "en", 180));
  const pid_t first = state_.current_pid().value();
  ASSERT_TRUE(testing::is_running(first));

  // `speak` calls `stop` first, which signals the first process and tries to reap it without
  // blocking. If it has not ended by then, its id stays in the unreaped list until a later `speak`
  // or `stop`.
  ASSERT_TRUE(state_.speak("two", "en", 180));
  const pid_t second = state_.current_pid().value();
  EXPECT_NE(first, second);
  EXPECT_TRUE(testing::ends_within_5s(first));
  EXPECT_TRUE(testing::is_running(second));

  state_.stop();
  EXPECT_FALSE(state_.current_pid());
  EXPECT_TRUE(testing::ends_within_5s(second));

  // Stopping with nothing recorded does nothing and reaps what has ended since.
  state_.stop();
  EXPECT_FALSE(state_.current_pid());
  // The last `stop` had no id to signal and only went through the list, and both processes had
  // ended by then, so both entries are gone. `exists` also counts a process that has ended but is
  // not reaped, so the two checks below confirm the reaping itself.
  EXPECT_TRUE(state_.unreaped().empty());
  EXPECT_FALSE(testing::exists(first));
  EXPECT_FALSE(testing::exists(second));
}

TEST_F(TtsStateTest, AFinishedVoiceKeepsItsIdUntilItIsCleared) {
  TtsState quick{speaker("quick")};
  ASSERT_TRUE(quick.speak("short", "en", 180));
  const pid_t pid = quick.current_pid().value();
  EXPECT_TRUE(testing::ends_within_5s(pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Ended but not reaped: the id cannot be handed to another process while recorded.
  EXPECT_TRUE(testing::exists(pid));
  EXPECT_EQ(quick.current_pid(), pid);

  // One `stop` is enough here: the process has already ended, so the reap that follows the signal
  // collects it on the first try.
  quick.stop();
  EXPECT_FALSE(quick.current_pid());
  EXPECT_FALSE(testing::exists(pid));
}

TEST_F(TtsStateTest, AVoiceThatCannotStartLeavesNothingRecorded) {
  ASSERT_TRUE(state_.speak("one", "en", 180));
  const pid_t first = state_.current_pid().value();

  TtsState broken{
      std::make_shared<EspeakSoxBackend>(EspeakSoxBackend::Programs{"/nonexistent/espeak-ng", "sox"})};
  // `speak` records an id only after a successful start, and it has already cleared the old one by
  // then, so a failure always leaves the state empty.
  auto spoken = broken.speak("hi", "en", 180);
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error(), "No such file or directory");
  EXPECT_FALSE(broken.current_pid());
  EXPECT_TRUE(testing::is_running(first)) << "another state's voice is untouched";
}

}  // namespace
}  // namespace hoshipal::tts
