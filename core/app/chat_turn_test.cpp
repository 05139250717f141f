// The chat turn against the fake proxy on loopback, with the account read from an
// in-memory keychain: what it stores, what it sends, what it answers, and which lock
// it holds when.

#include "app/chat_turn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "db/memory_tool.hpp"
#include "openai_compat/openai_compat.hpp"
#include "support/command_harness.hpp"
#include "support/fake_services.hpp"
#include "support/memory_keychain.hpp"

namespace hoshipal::openai_compat {

// Readable failure output.
void PrintTo(const ChatMessage& m, std::ostream* os) { *os << m.role << ": \"" << m.content << "\""; }

}  // namespace hoshipal::openai_compat

namespace hoshipal::chat_turn {
namespace {

using nlohmann::json;
using openai_compat::ChatMessage;
using testing::FakeServices;

constexpr const char* kPersona =
    "You are Mirunel, a calm, friendly companion (not a secretary, not a lover).\n"
    "Respond softly in Japanese. Avoid being overly intrusive.\n"
    "Always be helpful and concise.";

class ChatTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("MIRUNEL_PROXY_URL");
    ::unsetenv("XAI_API_KEY");
    fakes_.reset();
    fakes_.add_account("acct-1", "secret");
    keychain_.put(R"({"account_id":"acct-1","password":"secret"})");
    update_config([&](config::MirunelConfig& cfg) {
      cfg.provider = config::Provider::OpenAi;
      cfg.openai.base_url = fakes_.proxy_url();
      cfg.openai.chat_model = "gpt-test";
    });
  }
  void TearDown() override {
    ::unsetenv("MIRUNEL_PROXY_URL");
    ::unsetenv("XAI_API_KEY");
  }

  template <class F>
  void update_config(F change) {
    auto cfg = harness_.state().cfg.lock();
    ASSERT_TRUE(cfg.has_value());
    change(**cfg);
  }

  std::expected<std::string, std::string> turn(std::string_view text) {
    return send_text_message(harness_.state(), text,
                             [this] { return proxy_auth::load_credentials(keychain_); });
  }

  // The messages of every chat request the proxy received, as (role, content) lists.
  std::vector<std::vector<ChatMessage>> sent_conversations() const {
    std::vector<std::vector<ChatMessage>> out;
    for (const auto& request : fakes_.requests("proxy", "/v1/chat/completions")) {
      std::vector<ChatMessage> messages;
      const json body = json::parse(request.at("body").get<std::string>());
      for (const auto& m : body.at("messages")) {
        messages.push_back({m.at("role").get<std::string>(), m.at("content").get<std::string>()});
      }
      out.push_back(std::move(messages));
    }
    return out;
  }

  std::vector<db::Message> stored() {
    auto db = harness_.state().db.lock();
    EXPECT_TRUE(db.has_value());
    auto rows = (*db)->recent_messages(1000);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<db::Message>{});
  }

  void write_profile(std::string_view value) {
    std::filesystem::path path;
    {
      auto db = harness_.state().db.lock();
      ASSERT_TRUE(db.has_value());
      path = (*db)->path();
    }
    ASSERT_TRUE(db::write_memory(path, "user_profile", value).has_value());
  }

  FakeServices& fakes_ = FakeServices::shared();
  testing::MemoryKeychain keychain_;
  testing::CommandHarness harness_;
};

const ChatMessage kPersonaMessage{"system", kPersona};

TEST_F(ChatTurnTest, ATurnSendsPersonaAndHistoryWithBasicAuthAndStoresBothRows) {
  auto first = turn("hello");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "echo: hello");

  const auto requests = fakes_.requests("proxy", "/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].at("target"), "/v1/chat/completions");
  EXPECT_EQ(FakeServices::header(requests[0], "Authorization"),
            testing::basic_auth_header("acct-1", "secret"));
  EXPECT_EQ(FakeServices::header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(requests[0].at("body"),
            std::string(R"({"model":"gpt-test","messages":[{"role":"system","content":")") +
                "You are Mirunel, a calm, friendly companion (not a secretary, not a lover).\\n"
                "Respond softly in Japanese. Avoid being overly intrusive.\\nAlways be helpful and concise."
                R"("},{"role":"user","content":"hello"}],"temperature":0.7})");

  auto second = turn("again");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "echo: again");
  const auto conversations = sent_conversations();
  ASSERT_EQ(conversations.size(), 2U);
  EXPECT_EQ(conversations[1],
            (std::vector<ChatMessage>{
                kPersonaMessage, {"user", "hello"}, {"assistant", "echo: hello"}, {"user", "again"}}));
  EXPECT_EQ(
      stored(),
      (std::vector<db::Message>{
          {"user", "hello"}, {"assistant", "echo: hello"}, {"user", "again"}, {"assistant", "echo: again"}}));
}

TEST_F(ChatTurnTest, TheUserTextIsKeptAsTypedAndOnlyTheAnswerIsTrimmed) {
  fakes_.script(
      "proxy", "/v1/chat/completions",
      json::array(
          {{{"status", 200},
            {"body",
             {{"choices", {{{"message", {{"role", "assistant"}, {"content", "\n\u3000 soft \t"}}}}}}}}},
           {{"status", 200},
            {"body", {{"choices", {{{"message", {{"role", "assistant"}, {"content", " \n "}}}}}}}}},
           {{"status", 200}, {"body", {{"choices", json::array()}}}}}));
  auto soft = turn("  spaced \n");
  ASSERT_TRUE(soft) << soft.error();
  EXPECT_EQ(*soft, "soft");
  EXPECT_EQ(sent_conversations().at(0).back(), (ChatMessage{"user", "  spaced \n"}));

  auto blank = turn("b");
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(*blank, "");
  auto none = turn("c");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, "");
  EXPECT_EQ(stored(), (std::vector<db::Message>{{"user", "  spaced \n"},
                                                {"assistant", "soft"},
                                                {"user", "b"},
                                                {"assistant", ""},
                                                {"user", "c"},
                                                {"assistant", ""}}));
}

TEST_F(ChatTurnTest, ABlankMessageIsRefusedBeforeAnythingIsStoredOrSent) {
  for (const char* text : {"", " ", "\t\r\n", "\u3000", " \u3000\u2003\n"}) {
    auto answer = turn(text);
    ASSERT_FALSE(answer) << "[" << text << "]";
    EXPECT_EQ(answer.error(), "empty message");
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(fakes_.log("proxy").empty());
}

TEST_F(ChatTurnTest, TheProfileIsSentAsMemoryOnlyWhenMemoryIsEnabled) {
  write_profile(R"({"name":"Aki"})");
  ASSERT_TRUE(turn("one"));
  update_config([](config::MirunelConfig& cfg) { cfg.memory.enabled = false; });
  ASSERT_TRUE(turn("two"));
  update_config([](config::MirunelConfig& cfg) { cfg.memory.enabled = true; });
  write_profile("");
  ASSERT_TRUE(turn("three"));

  const auto sent = sent_conversations();
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[0], (std::vector<ChatMessage>{kPersonaMessage,
                                               {"system", "Memory (structured JSON):\n{\"name\":\"Aki\"}"},
                                               {"user", "one"}}));
  // Disabled: no memory message, but the history still goes out.
  EXPECT_EQ(sent[1], (std::vector<ChatMessage>{
                         kPersonaMessage, {"user", "one"}, {"assistant", "echo: one"}, {"user", "two"}}));
  EXPECT_EQ(sent[2].at(1), (ChatMessage{"system", "Memory (structured JSON):\n"}));
}

TEST_F(ChatTurnTest, TheHistoryLimitCountsMessages) {
  for (const char* text : {"m1", "m2", "m3"}) ASSERT_TRUE(turn(text));
  update_config([](config::MirunelConfig& cfg) { cfg.memory.max_recent_turns = 3; });
  ASSERT_TRUE(turn("m4"));
  update_config([](config::MirunelConfig& cfg) { cfg.memory.max_recent_turns = 0; });
  ASSERT_TRUE(turn("m5"));

  const auto sent = sent_conversations();
  ASSERT_EQ(sent.size(), 5U);
  EXPECT_EQ(sent[3], (std::vector<ChatMessage>{
                         kPersonaMessage, {"user", "m3"}, {"assistant", "echo: m3"}, {"user", "m4"}}));
  // Limit 0: the message being answered is not sent either.
  EXPECT_EQ(sent[4], (std::vector<ChatMessage>{kPersonaMessage}));
}

TEST_F(ChatTurnTest, ProviderFailuresCarryTheProviderSuffixAndKeepTheUserRow) {
  const std::string base = fakes_.proxy_url() + "///";
  update_config([&](config::MirunelConfig& cfg) { cfg.openai.base_url = base; });
  const std::string suffix = " (provider=open_ai, base_url=" + base + ")";
  struct Case {
    json answer;
    std::string expected;  // before the suffix; a trailing "*" matches any rest
  };
  const Case cases[] = {
      {{{"status", 429}, {"body", "Daily limit exceeded"}, {"content_type", "text/plain"}},
       "http status 429: Daily limit exceeded"},
      {{{"status", 500}, {"body", "boom"}, {"content_type", "text/plain"}}, "http status 500: boom"},
      {{{"status", 200}, {"invalid_json", true}}, "http error: error decoding response body: *"},
      {{{"status", 200},
        {"body", {{"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr}}}}}}}}},
       "http error: error decoding response body: *"},
      {{{"close_connection", true}, {"sticky", true}}, "http error: *"},
  };
  std::size_t turns = 0;
  for (const auto& c : cases) {
    fakes_.reset();
    fakes_.add_account("acct-1", "secret");
    fakes_.script("proxy", "/v1/chat/completions", json::array({c.answer}));
    auto answer = turn("same");
    ++turns;
    ASSERT_FALSE(answer) << c.expected;
    EXPECT_TRUE(answer.error().ends_with(suffix)) << answer.error();
    const std::string head = answer.error().substr(0, answer.error().size() - suffix.size());
    if (c.expected.ends_with("*")) {
      EXPECT_TRUE(head.starts_with(c.expected.substr(0, c.expected.size() - 1))) << head;
    } else {
      EXPECT_EQ(head, c.expected);
    }
  }
  // Each failed turn left its user row; the next one sends it again after it.
  const auto rows = stored();
  EXPECT_EQ(rows, std::vector<db::Message>(turns, {"user", "same"}));
  EXPECT_EQ(sent_conversations().back(), (std::vector<ChatMessage>{kPersonaMessage,
                                                                   {"user", "same"},
                                                                   {"user", "same"},
                                                                   {"user", "same"},
                                                                   {"user", "same"},
                                                                   {"user", "same"}}));
}

TEST_F(ChatTurnTest, WithoutStoredCredentialsTheRequestGoesOutWithoutAuthorization) {
  for (const char* stored_record : {"", R"({"account_id":"  ","password":"x"})"}) {
    fakes_.reset();
    keychain_.items.clear();
    if (*stored_record != '\0') keychain_.put(stored_record);
    auto answer = turn("hi");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(
        R"(http status 401: {"error": "Unauthorized"} (provider=open_ai, base_url=)"))
        << answer.error();
    const auto requests = fakes_.requests("proxy", "/v1/chat/completions");
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_FALSE(FakeServices::has_header(requests[0], "Authorization"));
  }
}

TEST_F(ChatTurnTest, AKeychainFailureIsReturnedWithoutSuffixAfterTheUserRowIsStored) {
  keychain_.fail_with = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  auto answer = turn("hi");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "shell path error: Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(stored(), (std::vector<db::Message>{{"user", "hi"}}));
  EXPECT_TRUE(fakes_.log("proxy").empty());

  keychain_.fail_with.reset();
  keychain_.put("not json");
  auto bad_record = turn("hi");
  ASSERT_FALSE(bad_record);
  EXPECT_TRUE(bad_record.error().starts_with("json error: ")) << bad_record.error();
  EXPECT_TRUE(fakes_.log("proxy").empty());
}

TEST_F(ChatTurnTest, TheProxyUrlVariableOverridesTheConfigurationOnEveryTurn) {
  update_config([](config::MirunelConfig& cfg) { cfg.openai.base_url = "http://127.0.0.1:1"; });
  ::setenv("MIRUNEL_PROXY_URL", (fakes_.proxy_url() + "/").c_str(), 1);
  auto answer = turn("via env");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(fakes_.requests("proxy", "/v1/chat/completions").size(), 1U);

  // Set but empty: used as it is, so the URL is invalid and nothing is sent.
  ::setenv("MIRUNEL_PROXY_URL", "", 1);
  auto empty = turn("empty env");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("http error: ")) << empty.error();
  EXPECT_TRUE(empty.error().ends_with(" (provider=open_ai, base_url=)")) << empty.error();

  // Not valid UTF-8: ignored, the configuration's URL is used.
  ::setenv("MIRUNEL_PROXY_URL", "http://\xFF\xFE/", 1);
  auto invalid = turn("bad env");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().ends_with(" (provider=open_ai, base_url=http://127.0.0.1:1)"))
      << invalid.error();

  ::unsetenv("MIRUNEL_PROXY_URL");
  auto config_url = turn("config");
  ASSERT_FALSE(config_url);
  EXPECT_TRUE(config_url.error().ends_with(" (provider=open_ai, base_url=http://127.0.0.1:1)"))
      << config_url.error();
}

TEST_F(ChatTurnTest, GrokUsesItsOwnSettingsAndTheBearerKeyRulesWithoutTheKeychain) {
  fakes_.configure("proxy", {{"require_auth", false}});
  keychain_.fail_with = "the keychain must not be read for grok";
  struct Case {
    const char* api_key;
    const char* env;     // nullptr: XAI_API_KEY unset
    const char* header;  // nullptr: no authorization header
  };
  const Case cases[] = {
      {"xai-config", "xai-env", "Bearer xai-config"},
      {" xai-padded ", nullptr, "Bearer  xai-padded "},
      {"   ", "xai-env", "Bearer xai-env"},
      {"", " xai-env-padded ", "Bearer  xai-env-padded "},
      {"   ", nullptr, nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    fakes_.reset();
    fakes_.configure("proxy", {{"require_auth", false}});
    update_config([&](config::MirunelConfig& cfg) {
      cfg.provider = config::Provider::Grok;
      cfg.grok.base_url = fakes_.proxy_url() + "/";
      cfg.grok.chat_model = "grok-test";
      cfg.grok.api_key = c.api_key;
      cfg.openai.base_url = "http://127.0.0.1:1";
    });
    if (c.env != nullptr) {
      ::setenv("XAI_API_KEY", c.env, 1);
    } else {
      ::unsetenv("XAI_API_KEY");
    }
    ::setenv("MIRUNEL_PROXY_URL", "http://127.0.0.1:1", 1);  // never applies to grok
    auto answer = turn("hi grok");
    ASSERT_TRUE(answer) << answer.error();
    const auto requests = fakes_.requests("proxy", "/v1/chat/completions");
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(json::parse(requests[0].at("body").get<std::string>()).at("model"), "grok-test");
    if (c.header == nullptr) {
      EXPECT_FALSE(FakeServices::has_header(requests[0], "Authorization")) << "[" << c.api_key << "]";
    } else {
      EXPECT_EQ(FakeServices::header(requests[0], "Authorization"), c.header);
    }
  }
  EXPECT_EQ(keychain_.reads, 0);

  fakes_.reset();
  fakes_.script("proxy", "/v1/chat/completions", json::array({{{"status", 401}, {"body", "no key"}}}));
  auto refused = turn("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "http status 401: no key (provider=grok, base_url=" + fakes_.proxy_url() + "/)");
}

TEST_F(ChatTurnTest, BrokenLocksAnswerTheirFixedTexts) {
  testing::poison(harness_.state().db);
  auto db_broken = turn("hi");
  ASSERT_FALSE(db_broken);
  EXPECT_EQ(db_broken.error(), "db lock poisoned");
  EXPECT_TRUE(fakes_.log("proxy").empty());

  testing::poison(harness_.state().cfg);
  auto cfg_broken = turn("   ");  // the configuration comes even before the emptiness check
  ASSERT_FALSE(cfg_broken);
  EXPECT_EQ(cfg_broken.error(), "cfg lock poisoned");
}

// The memory store is free while the provider is thinking: another holder can take
// (and here even break) its lock, and the turn meets that only when it stores the
// answer, after the wait.
TEST_F(ChatTurnTest, NoLockIsHeldWhileWaitingForTheProvider) {
  fakes_.script(
      "proxy", "/v1/chat/completions",
      json::array(
          {{{"delay_ms", 2000},
            {"body", {{"choices", {{{"message", {{"role", "assistant"}, {"content", "late"}}}}}}}}}}));
  auto pending = std::async(std::launch::async, [&] { return turn("slow"); });
  for (int i = 0; i < 500 && fakes_.requests("proxy", "/v1/chat/completions").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(fakes_.requests("proxy", "/v1/chat/completions").size(), 1U);

  ASSERT_TRUE(harness_.state().cfg.copy().has_value());
  testing::poison(harness_.state().db);
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the answer came before the locks were tried; the test proves nothing";

  auto answer = pending.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "db lock poisoned");
}

}  // namespace
}  // namespace hoshipal::chat_turn
