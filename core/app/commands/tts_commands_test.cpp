// The speech commands through the router: lock refusals, and the local synthesis end
// to end with the real espeak-ng and sox. (VOICEVOX on the wire: core/tts/tts_test.)

#include <gtest/gtest.h>

#include "support/command_harness.hpp"
#include "text/base64.hpp"

namespace hoshipal {
namespace {

using testing::CommandHarness;

TEST(TtsCommands, BrokenLocksAnswerTheirFixedTexts) {
  CommandHarness harness;
  testing::poison(harness.state().tts);
  EXPECT_EQ(harness.call("stop_speaking").error(), "tts lock poisoned");
  EXPECT_EQ(harness.call("speak_text", {{"text", "hi"}}).error(), "tts lock poisoned");
  harness.poison_cfg();
  // The configuration is copied first, so its lock is met first.
  EXPECT_EQ(harness.call("speak_text", {{"text", "hi"}}).error(), "cfg lock poisoned");
  EXPECT_EQ(harness.call("generate_tts_audio", {{"text", "hi"}}).error(), "cfg lock poisoned");
  EXPECT_EQ(harness.call("generate_tts_speech", {{"text", "hi"}}).error(), "cfg lock poisoned");
}

TEST(TtsCommands, StopWithNothingRecordedSucceeds) {
  CommandHarness harness;
  EXPECT_EQ(harness.call("stop_speaking"), Json(nullptr));
  EXPECT_EQ(harness.call("stop_speaking", {{"extra", 1}}), Json(nullptr));
  EXPECT_FALSE(harness.state().tts.lock().value()->current_pid().has_value());
}

TEST(TtsCommands, SpeakRecordsTheVoiceAndStopClearsIt) {
  CommandHarness harness;
  {
    auto cfg = harness.state().cfg.lock();
    (*cfg)->tts.voice = "en";
  }
  EXPECT_EQ(harness.call("speak_text", {{"text", "--help"}}), Json(nullptr));
  EXPECT_TRUE(harness.state().tts.lock().value()->current_pid().has_value());
  EXPECT_EQ(harness.call("stop_speaking"), Json(nullptr));
  EXPECT_FALSE(harness.state().tts.lock().value()->current_pid().has_value());
  EXPECT_EQ(harness.call("speak_text", {{"text", 1}}).error(),
            "invalid args `text` for command `speak_text`: expected a string, found a number");
}

TEST(TtsCommands, LocalSynthesisAnswersAWav) {
  CommandHarness harness;
  {
    auto cfg = harness.state().cfg.lock();
    (*cfg)->tts.engine = "VOICEVOX";  // not exactly "voicevox": the local path
    (*cfg)->tts.voice = "en";
  }
  const auto answer = harness.call("generate_tts_audio", {{"text", "-v hello"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(answer->is_object());
  EXPECT_EQ(answer->begin().key(), "audio_base64") << "key order";
  EXPECT_EQ(answer->at("mime_type"), "audio/wav");
  const auto wav = text::base64_decode(answer->at("audio_base64").get<std::string>());
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(8, 4), "WAVE");

  // The page's speech command renders the same way; local speech has no mouth timeline.
  const auto speech = harness.call("generate_tts_speech", {{"text", "-v hello"}});
  ASSERT_TRUE(speech.has_value()) << speech.error();
  EXPECT_EQ(speech->at("mime_type"), "audio/wav");
  EXPECT_EQ(text::base64_decode(speech->at("audio_base64").get<std::string>())->substr(0, 4), "RIFF");
  ASSERT_TRUE(speech->contains("visemes"));
  EXPECT_TRUE(speech->at("visemes").is_null());

  {
    auto cfg = harness.state().cfg.lock();
    (*cfg)->tts.voice = "3";  // a VOICEVOX speaker id is no espeak-ng voice
  }
  EXPECT_EQ(harness.call("generate_tts_audio", {{"text", "hello"}}).error(), "say command failed");
}

}  // namespace
}  // namespace hoshipal
