/*
 * Tests the checks made before anything is sent: chat_request on JSON bodies and
 * transcription_audio on multipart forms. Each test builds a client body, calls one of the two
 * directly and compares the result or the refusal's status and text. The relay coroutines are not
 * run, so no server is needed. Json is the key-sorting variant here, so comparing two parsed
 * objects ignores key order.
 */
#include "service/upstream/upstream.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace hoshipal::service::upstream {
namespace {

using Json = nlohmann::json;

// The URL is only a filler, since these tests open no connection. The API key stays empty and the
// time-out keeps its default.
UpstreamSettings operator_settings(bool allow_client_model = false) {
  UpstreamSettings s;
  s.url = "http://127.0.0.1:1/v1";
  s.chat_model = "operator-model";
  s.transcription_model = "operator-whisper";
  s.allow_client_model = allow_client_model;
  return s;
}

TEST(ChatRequests, CarryTheOperatorsModelTheMessagesAndOnlyHarmlessOptions) {
  // Mixes what must survive with what must vanish: a "name" inside a message, and n, stream, tools
  // and user at the top level. The empty assistant text checks that empty content is accepted.
  const std::string client = R"({"model":"gpt-4.1-mini","messages":[
      {"role":"system","content":"be kind","name":"x"},{"role":"user","content":"こんにちは"},
      {"role":"assistant","content":""}],
      "temperature":0.7,"max_tokens":50,"stop":["\n"],"n":9,"stream":true,"tools":[],"user":"u"})";
  auto body = chat_request(client, operator_settings());
  ASSERT_TRUE(body.has_value()) << body.error().text;
  const Json sent = Json::parse(*body);
  // Compares the whole object, so a single key let through by mistake fails the test.
  EXPECT_EQ(sent, Json::parse(R"({"model":"operator-model","messages":[
      {"role":"system","content":"be kind"},{"role":"user","content":"こんにちは"},
      {"role":"assistant","content":""}],"temperature":0.7,"max_tokens":50,"stop":["\n"]})"));
  // Checked on the raw text, because the parsed comparison above cannot see the order of keys.
  EXPECT_TRUE(body->starts_with(R"({"model":"operator-model","messages":)"))
      << "model first, as clients write it";
}

TEST(ChatRequests, UseTheClientsModelOnlyWhenTheOperatorAllowsIt) {
  const std::string client = R"({"model":"client-model","messages":[{"role":"user","content":"hi"}]})";
  EXPECT_EQ(Json::parse(*chat_request(client, operator_settings(true)))["model"], "client-model");
  EXPECT_EQ(Json::parse(*chat_request(client, operator_settings(false)))["model"], "operator-model");
  const std::string no_model = R"({"messages":[{"role":"user","content":"hi"}]})";
  EXPECT_EQ(Json::parse(*chat_request(no_model, operator_settings(true)))["model"], "operator-model");

  // With no operator model, an allowed client model is enough on its own; without either, the
  // request is refused with 503.
  UpstreamSettings none = operator_settings(true);
  none.chat_model.clear();
  EXPECT_EQ(Json::parse(*chat_request(client, none))["model"], "client-model");
  auto refused = chat_request(no_model, none);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 503U);
  EXPECT_EQ(refused.error().text, "The service has no chat model set (chat-model).");
}

TEST(ChatRequests, RefuseBodiesThatAreNotAChat) {
  const std::string messages_text = "The body needs a \"messages\" array of 1 to 1000 messages.";
  const std::string message_text =
      R"(Each message needs a "role" (system, user or assistant) and a "content" text.)";
  // Each of the 1001 messages is valid by itself, so only the count, one above the limit, can
  // cause the refusal.
  std::string thousand_and_one = R"({"messages":[)";
  for (int i = 0; i < 1001; ++i)
    thousand_and_one += std::string((i != 0) ? "," : "") + R"({"role":"user","content":"x"})";
  thousand_and_one += "]}";
  // Pairs of a body and the expected refusal text. The \xff row is an ordinary literal, not a raw
  // one, so that the escape yields a real byte that is invalid in UTF-8. The option rows carry a
  // valid message, because messages are checked before options and would otherwise be refused
  // first.
  const std::pair<std::string, std::string> cases[] = {
      {"", "The body must be a JSON object."},
      {"not json", "The body must be a JSON object."},
      {R"(["messages"])", "The body must be a JSON object."},
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"\xff\"}]}", "The body must be a JSON object."},
      {R"({})", messages_text},
      {R"({"messages":[]})", messages_text},
      {R"({"messages":"hi"})", messages_text},
      {thousand_and_one, messages_text},
      {R"({"messages":[{"role":"user"}]})", message_text},
      {R"({"messages":[{"role":"user","content":null}]})", message_text},
      {R"({"messages":[{"role":"user","content":["parts"]}]})", message_text},
      {R"({"messages":[{"role":"tool","content":"x"}]})", message_text},
      {R"({"messages":["hi"]})", message_text},
      {R"({"messages":[{"role":"user","content":"x"}],"temperature":"hot"})",
       "\"temperature\" has the wrong type."},
      {R"({"messages":[{"role":"user","content":"x"}],"max_tokens":1.5})",
       "\"max_tokens\" has the wrong type."},
      {R"({"messages":[{"role":"user","content":"x"}],"stop":[1]})", "\"stop\" has the wrong type."},
  };
  // Printing the body tells which row failed.
  for (const auto& [body, text] : cases) {
    auto refused = chat_request(body, operator_settings());
    ASSERT_FALSE(refused.has_value()) << body;
    EXPECT_EQ(refused.error().status, 400U) << body;
    EXPECT_EQ(refused.error().text, text) << body;
  }
}

// Each part brings its own headers, a blank line and its data; this adds the delimiters.
// form({"A"}) gives "--XyZ", "A" and "--XyZ--", each ended by CRLF. The boundary must match the
// one in the content type that the tests pass.
std::string form(const std::vector<std::string>& parts) {
  std::string body;
  for (const std::string& part : parts) body += "--XyZ\r\n" + part + "\r\n";
  return body + "--XyZ--\r\n";
}

TEST(TranscriptionForms, GiveTheAudioWithItsNameAndType) {
  // The file sits between two other fields, so the test also shows that the client's model does no
  // harm and that "text" is an accepted format.
  const std::string body = form({"Content-Disposition: form-data; name=\"model\"\r\n\r\nwhatever-client-says",
                                 "Content-Disposition: form-data; name=\"file\"; filename=\"audio.webm\"\r\n"
                                 "Content-Type: audio/webm\r\n\r\nOPUS\x01\x02",
                                 "Content-Disposition: form-data; name=\"response_format\"\r\n\r\ntext"});
  auto audio = transcription_audio("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(audio.has_value()) << audio.error().text;
  // The control bytes arrive unchanged, and the CRLF before the next delimiter is not counted as
  // audio.
  EXPECT_EQ(audio->data, "OPUS\x01\x02");
  EXPECT_EQ(audio->filename, "audio.webm");
  EXPECT_EQ(audio->content_type, "audio/webm");
}

TEST(TranscriptionForms, RefuseMissingEmptyOrOversizedAudio) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  // The smallest size that is refused: 26,214,401 bytes.
  const std::string big(kMaxAudio + 1, 'a');
  // Unlike the chat table, this one needs a status for each row, since oversized audio gives 413
  // and the others 400.
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  // The response_format row has a valid file, so only the format can be at fault. The last row has
  // no delimiters at all; its text comes from the form parser and is passed on with a 400.
  const Case cases[] = {
      {form({"Content-Disposition: form-data; name=\"model\"\r\n\r\nm"}), 400,
       "The form needs a \"file\" with the audio."},
      {form({"Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n"}), 400,
       "The audio file is empty."},
      {form({"Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nx",
             "Content-Disposition: form-data; name=\"response_format\"\r\n\r\njson"}),
       400, "Only the \"text\" response format is offered."},
      {form({"Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + big}), 413,
       "The audio file is larger than 25 MiB."},
      {"garbage", 400, "The form has no parts."},
  };
  for (const Case& c : cases) {
    auto refused = transcription_audio(type, c.body);
    // Labels a failure with the expected text, as printing the body would write out over 25 MiB
    // for the oversized row.
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().status, c.status);
    EXPECT_EQ(refused.error().text, c.text);
  }
}

}  // namespace
}  // namespace hoshipal::service::upstream
