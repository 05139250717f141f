// The chat turn with the account in the real Secret Service (scripts/test-env.sh):
// through the router in-process against the fake proxy, and twenty turns at once
// through `hoshipal-cli serve` against a proxy that holds its answers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_app_handle.hpp"
#include "proxy_auth/proxy_auth.hpp"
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

// `hoshipal-cli serve` as a child with pipes on stdin and stdout.
class ServeProcess {
 public:
  explicit ServeProcess(const std::map<std::string, std::string>& overrides) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (!overrides.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(std::string(name).append("=").append(value));
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = testing::program("hoshipal-cli").string();
    std::string serve = "serve";
    char* argv[] = {program.data(), serve.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  ~ServeProcess() {
    if (to_child_ >= 0) ::close(to_child_);  // end of input ends serve
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  void send(const json& request) const {
    const std::string line = request.dump() + "\n";
    ASSERT_EQ(::write(to_child_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next answer line, or nothing after `limit`.
  std::optional<json> next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return json::parse(line);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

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
    ServeProcess serve({{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                        {"XDG_DATA_HOME", (home.path() / "data").string()},
                        {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                        {"MIRUNEL_PROXY_URL", proxy.url() + "/"}});
    for (int i = 0; i < kTurns; ++i) {
      serve.send(
          {{"id", i}, {"cmd", "send_text_message"}, {"args", {{"text", "turn " + std::to_string(i)}}}});
    }
    for (int i = 0; i < 6000 && proxy.received() < kTurns; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(proxy.received(), kTurns) << "the turns did not all reach the proxy at the same time";

    // While all twenty wait, a UI command answers.
    serve.send({{"id", "cfg"}, {"cmd", "get_config"}});
    auto first = serve.next(std::chrono::seconds(60));
    ASSERT_TRUE(first.has_value()) << "no answer to get_config while the turns wait";
    EXPECT_EQ(first->at("id"), "cfg") << first->dump();
    EXPECT_TRUE(first->contains("ok")) << first->dump();
    EXPECT_EQ(proxy.waiting(), kTurns);

    proxy.release();
    std::set<int> answered;
    while (answered.size() < kTurns) {
      auto line = serve.next(std::chrono::seconds(60));
      ASSERT_TRUE(line.has_value()) << "answers so far: " << answered.size();
      ASSERT_TRUE(line->contains("ok")) << line->dump();
      const int id = line->at("id").get<int>();
      EXPECT_EQ(line->at("ok"), json({{"assistant_text", "echo: turn " + std::to_string(id)}}))
          << line->dump();
      EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
    }
  }  // serve ends with its input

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
