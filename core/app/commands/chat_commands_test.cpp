// `send_text_message` through the router: the refusals that come before the network.
// (Turns on the wire: core/app/chat_turn_test.)

#include <gtest/gtest.h>

#include "support/command_harness.hpp"

namespace hoshipal {
namespace {

using testing::CommandHarness;

TEST(ChatCommand, RefusalsBeforeTheNetworkStoreNothing) {
  CommandHarness harness;
  harness.set_proxy_base("http://127.0.0.1:1");  // nothing listens: a request would fail differently
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "invalid args `text` for command `send_text_message`: missing required key `text`"},
      {{{"text", 5}},
       "invalid args `text` for command `send_text_message`: expected a string, found a number"},
      {{{"message", "hi"}},
       "invalid args `text` for command `send_text_message`: missing required key `text`"},
      {{{"text", " \t\u3000\n"}}, "empty message"},
  };
  for (const auto& [args, text] : cases) {
    const auto answer = harness.call("send_text_message", args);
    ASSERT_FALSE(answer.has_value()) << args.dump();
    EXPECT_EQ(answer.error(), text);
  }
  auto db = harness.state().db.lock();
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE((*db)->recent_messages(10).value().empty());
}

TEST(ChatCommand, BrokenLocksAnswerTheirFixedTexts) {
  CommandHarness harness;
  testing::poison(harness.state().db);
  EXPECT_EQ(harness.call("send_text_message", {{"text", "hi"}}).error(), "db lock poisoned");
  harness.poison_cfg();
  EXPECT_EQ(harness.call("send_text_message", {{"text", "hi"}}).error(), "cfg lock poisoned");
}

}  // namespace
}  // namespace hoshipal
