// transcribe_audio through the router, with the proxy account in the real Secret
// Service (from scripts/test-env.sh) and the fake proxy service answering.

#include <gtest/gtest.h>

#include <cstdlib>

#include "proxy_auth/proxy_auth.hpp"
#include "support/command_harness.hpp"
#include "support/fake_services.hpp"
#include "support/secret_service.hpp"

namespace hoshipal {
namespace {

using nlohmann::json;
using testing::FakeServices;

class TranscribeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    HOSHIPAL_REQUIRE_SECRET_SERVICE();
    ::unsetenv("MIRUNEL_PROXY_URL");
    fakes_.reset();
    harness_.set_proxy_base(fakes_.proxy_url() + "/");
    ASSERT_TRUE(proxy_auth::clear_credentials().has_value());
  }
  void TearDown() override { EXPECT_TRUE(proxy_auth::clear_credentials().has_value()); }

  static Json req(const std::string& audio_base64, const std::string& mime_type) {
    return {{"req", {{"audio_base64", audio_base64}, {"mime_type", mime_type}, {"ignored", 1}}}};
  }

  FakeServices& fakes_ = FakeServices::shared();
  testing::CommandHarness harness_;
};

TEST_F(TranscribeCommand, UploadsWithTheStoredAccountAndAnswersTheTrimmedText) {
  ASSERT_TRUE(proxy_auth::set_credentials({"acct-3", "pw"}).has_value());
  fakes_.add_account("acct-3", "pw");
  {
    auto cfg = harness_.state().cfg.lock();
    ASSERT_TRUE(cfg.has_value());
    (*cfg)->openai.transcription_model = "gpt-4o-mini-transcribe";
  }
  // UTF-8 audio bytes come back as the fake's transcript.
  const auto text = harness_.call("transcribe_audio", req("ICDjgYLjgorjgYzjgajjgYYK", "audio/mp4"));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, Json("ありがとう"));

  const auto sent = fakes_.requests("proxy", "/v1/audio/transcriptions");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0]["target"], "/v1/audio/transcriptions");
  EXPECT_EQ(FakeServices::header(sent[0], "Authorization"), testing::basic_auth_header("acct-3", "pw"));
  EXPECT_EQ(sent[0]["parts"][0]["data"], "gpt-4o-mini-transcribe");
  EXPECT_EQ(sent[0]["parts"][1]["filename"], "audio.m4a");
  EXPECT_EQ(sent[0]["parts"][1]["content_type"], "audio/mp4");
}

TEST_F(TranscribeCommand, WithoutAStoredAccountNothingIsSent) {
  EXPECT_EQ(harness_.call("transcribe_audio", req("AAEC", "audio/webm")).error(),
            "http status 401: missing proxy credentials");
  // ... but only once the audio and its type were accepted.
  EXPECT_EQ(harness_.call("transcribe_audio", req("AAE", "audio/webm")).error(),
            "unsupported mime type: invalid base64");
  EXPECT_EQ(harness_.call("transcribe_audio", req("AAEC", "audio/webm;codecs=opus")).error(),
            "unsupported mime type: audio/webm;codecs=opus");
  ASSERT_TRUE(proxy_auth::system_keychain().write("hoshipal", "proxy_credentials", "[]").has_value());
  EXPECT_EQ(harness_.call("transcribe_audio", req("AAE", "bad")).error().rfind("json error: ", 0), 0U);
  EXPECT_TRUE(fakes_.log().empty());
}

}  // namespace
}  // namespace hoshipal
