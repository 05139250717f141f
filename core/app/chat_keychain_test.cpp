// The chat turn with the account in the real Secret Service (scripts/test-env.sh):
// through the router in-process against the fake proxy, and twenty turns at once
// through `hoshipal-cli serve` against a proxy that holds its answers.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_app_handle.hpp"
#include "proxy_auth/proxy_auth.hpp"
#include "support/child_process.hpp"
#include "support/command_harness.hpp"
#include "support/fake_services.hpp"
#include "support/loopback_responder.hpp"
#include "support/secret_service.hpp"
#include "support/test_paths.hpp"

namespace hoshipal {
namespace {

using nlohmann::json;
using testing::FakeServices;

class ChatWithKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    HOSHIPAL_REQUIRE_SECRET_SERVICE();
    ::unsetenv("MIRUNEL_PROXY_URL");
    fakes_.reset();
    fakes_.add_account("acct-9", "pä ss:word");
    ASSERT_TRUE(proxy_auth::set_credentials({"acct-9", "pä ss:word"}).has_value());
  }
  void TearDown() override {
    ::unsetenv("MIRUNEL_PROXY_URL");
    EXPECT_TRUE(proxy_auth::clear_credentials().has_value());
  }

  FakeServices& fakes_ = FakeServices::shared();
};

TEST_F(ChatWithKeychain, TheCommandSendsTheStoredAccountAndAnswersTheObject) {
  testing::CommandHarness harness;
  harness.set_proxy_base(fakes_.proxy_url() + "/");
  const auto answer = harness.call("send_text_message", {{"text", "こんにちは"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"assistant_text":"echo: こんにちは"})");
  const auto requests = fakes_.requests("proxy", "/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(FakeServices::header(requests[0], "Authorization"),
            testing::basic_auth_header("acct-9", "pä ss:word"));

  // Signed out: the request still goes, without authorization, and the refusal
  // carries the provider suffix.
  ASSERT_TRUE(proxy_auth::clear_credentials().has_value());
  const auto refused = harness.call("send_text_message", {{"text", "again"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), R"(http status 401: {"error": "Unauthorized"} (provider=open_ai, base_url=)" +
                                 fakes_.proxy_url() + "/)");
  const auto after = fakes_.requests("proxy", "/v1/chat/completions");
  ASSERT_EQ(after.size(), 2U);
  EXPECT_FALSE(FakeServices::has_header(after[1], "Authorization"));
}

std::vector<std::pair<std::string, std::string>> stored_rows(const std::filesystem::path& db_file) {
  sqlite3* db = nullptr;
  std::vector<std::pair<std::string, std::string>> rows;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT role, content FROM messages", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

TEST_F(ChatWithKeychain, TwentyTurnsAtOnceThroughServeOverlapAndHoldNoLockAcrossTheNetwork) {
  constexpr int kTurns = 20;
  testing::TempDir home;
  // A proxy that holds every answer until released: the turns can only all reach it
  // if none of them keeps a lock while it waits.
  testing::LoopbackResponder proxy({.delay = std::chrono::milliseconds(0), .held = true});
  {
    testing::ChildProcess serve({testing::program("hoshipal-cli").string(), "serve"},
                                {{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                 {"XDG_DATA_HOME", (home.path() / "data").string()},
                                 {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                 {"MIRUNEL_PROXY_URL", proxy.url() + "/"}});
    const auto send = [&serve](const json& request) { ASSERT_TRUE(serve.write_line(request.dump())); };
    // The next answer line, or nothing after `limit`.
    const auto next = [&serve](std::chrono::milliseconds limit) -> std::optional<json> {
      const auto line = serve.read_line(limit);
      if (!line) return std::nullopt;
      return json::parse(*line);
    };
    for (int i = 0; i < kTurns; ++i) {
      send({{"id", i}, {"cmd", "send_text_message"}, {"args", {{"text", "turn " + std::to_string(i)}}}});
    }
    for (int i = 0; i < 6000 && proxy.received() < kTurns; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(proxy.received(), kTurns) << "the turns did not all reach the proxy at the same time";

    // While all twenty wait, a UI command answers.
    send({{"id", "cfg"}, {"cmd", "get_config"}});
    auto first = next(std::chrono::seconds(60));
    ASSERT_TRUE(first.has_value()) << "no answer to get_config while the turns wait";
    EXPECT_EQ(first->at("id"), "cfg") << first->dump();
    EXPECT_TRUE(first->contains("ok")) << first->dump();
    EXPECT_EQ(proxy.waiting(), kTurns);

    proxy.release();
    std::set<int> answered;
    while (answered.size() < kTurns) {
      auto line = next(std::chrono::seconds(60));
      ASSERT_TRUE(line.has_value()) << "answers so far: " << answered.size();
      ASSERT_TRUE(line->contains("ok")) << line->dump();
      const int id = line->at("id").get<int>();
      EXPECT_EQ(line->at("ok"), json({{"assistant_text", "echo: turn " + std::to_string(id)}}))
          << line->dump();
      EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
    }
    // serve ends with its input, after writing what it has.
    serve.close_input();
    EXPECT_EQ(serve.wait(std::chrono::seconds(10)), 0) << serve.error_output();
  }

  const std::string authorization = "Authorization: " + testing::basic_auth_header("acct-9", "pä ss:word");
  for (const auto& head : proxy.heads()) {
    EXPECT_TRUE(head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find(authorization), std::string::npos) << head;
  }
  const auto rows = stored_rows(home.path() / "data" / "com.ranvelle.hoshipal" / "hoshipal.sqlite");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(2 * kTurns));
  using Rows = std::multiset<std::pair<std::string, std::string>>;
  Rows expected;
  for (int i = 0; i < kTurns; ++i) {
    expected.insert({"user", "turn " + std::to_string(i)});
    expected.insert({"assistant", "echo: turn " + std::to_string(i)});
  }
  EXPECT_EQ(Rows(rows.begin(), rows.end()), expected);
}

}  // namespace
}  // namespace hoshipal
