// The serve loop in-process, with a table built for the test: it proves that async
// commands run at the same time and answer out of order, which the real table (with
// no slow command of its own) cannot show.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.hpp"
#include "platform/temp_app_handle.hpp"

namespace hoshipal::cli {
namespace {

using namespace std::chrono_literals;

std::vector<Json> lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

class ServeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = AppState::create(app_);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    state_ = std::move(*created);
  }
  void TearDown() override { runtime_.join(); }

  std::vector<Json> run(CommandTable table, const std::string& input) {
    Router router(std::move(table), *state_, app_, runtime_);
    std::istringstream in(input);
    std::ostringstream out;
    serve(router, &window_, in, out);
    return lines(out.str());
  }

  testing::TempAppHandle app_;
  std::unique_ptr<AppState> state_;
  Runtime runtime_{4, 1};
  HeadlessWindow window_;
};

// Output that tells when the answer to the request with id "two" has been written.
class WatchedOutput : public std::stringbuf {
 public:
  std::shared_future<void> second_answered() { return answered_.get_future().share(); }

 protected:
  int sync() override {
    if (!done_ && str().contains(R"("id":"two")")) {
      done_ = true;
      answered_.set_value();
    }
    return 0;
  }

 private:
  std::promise<void> answered_;
  bool done_ = false;
};

TEST_F(ServeLoop, AsyncCommandsRunConcurrentlyAndAnswerOutOfOrder) {
  // "first" can only finish once "second" has answered: with commands run one after
  // the other it would time out instead.
  WatchedOutput output;
  std::shared_future<void> second_answered = output.second_answered();
  CommandTable table;
  add_command(table, CommandSpec{.name = "first",
                                 .args = {},
                                 .runs = RunsOn::Async,
                                 .handler = [second_answered](CommandContext&, const Json&) -> CommandResult {
                                   if (second_answered.wait_for(10s) != std::future_status::ready) {
                                     return std::unexpected(std::string("ran alone"));
                                   }
                                   return "first";
                                 }});
  add_command(table,
              CommandSpec{.name = "second",
                          .args = {},
                          .runs = RunsOn::Async,
                          .handler = [](CommandContext&, const Json&) -> CommandResult { return "second"; }});
  Router router(std::move(table), *state_, app_, runtime_);
  std::istringstream in(R"({"id": 1, "cmd": "first"}
{"id": "two", "cmd": "second", "args": {}}
)");
  std::ostream out(&output);
  serve(router, &window_, in, out);
  const auto answers = lines(output.str());
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_EQ(answers[0].dump(), R"({"id":"two","ok":"second"})");
  EXPECT_EQ(answers[1].dump(), R"({"id":1,"ok":"first"})");
}

TEST_F(ServeLoop, UiCommandsRunInOrderAndBadLinesAreAnsweredWithoutStopping) {
  std::vector<int> order;
  CommandTable table;
  add_command(table, CommandSpec{.name = "note",
                                 .args = {{.key = "n", .type = ArgType::Object, .check = {}}},
                                 .runs = RunsOn::Ui,
                                 .handler = [&order](CommandContext&, const Json& args) -> CommandResult {
                                   order.push_back(args["n"]["v"].get<int>());
                                   return args["n"];
                                 }});
  add_command(table, CommandSpec{.name = "window",
                                 .args = {},
                                 .runs = RunsOn::Ui,
                                 .handler = [](CommandContext& ctx, const Json&) -> CommandResult {
                                   auto set = ctx.window->set_always_on_top(true);
                                   if (!set) return std::unexpected(set.error());
                                   return nullptr;
                                 }});
  const auto answers = run(std::move(table), R"({"id": 1, "cmd": "note", "args": {"n": {"v": 1}}}
not json

{"id": [2], "cmd": "nope"}
[1, 2]
{"id": 3, "cmd": 5}
{"id": 4, "cmd": "note", "args": "x"}
{"id": 5, "cmd": "note", "args": {}}
{"id": {"k": 6}, "cmd": "note", "args": {"n": {"v": 2}}}
{"cmd": "window"})");
  const std::vector<std::string> expected = {
      R"({"id":1,"ok":{"v":1}})",
      R"({"id":null,"error":"invalid request: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"})",
      R"({"id":[2],"error":"unknown command `nope`"})",
      R"({"id":null,"error":"invalid request: expected an object with \"id\", \"cmd\" and \"args\""})",
      R"({"id":3,"error":"invalid request: \"cmd\" must be a string"})",
      R"({"id":4,"error":"invalid request: \"args\" must be an object"})",
      R"({"id":5,"error":"invalid args `n` for command `note`: missing required key `n`"})",
      R"({"id":{"k":6},"ok":{"v":2}})",
      R"({"id":null,"error":"window commands need the desktop window"})",
  };
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answers[i].dump(), expected[i]) << i;
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(ServeLoop, EndOfInputWaitsForRunningCommands) {
  CommandTable table;
  add_command(table, CommandSpec{.name = "slow",
                                 .args = {},
                                 .runs = RunsOn::Async,
                                 .handler = [](CommandContext&, const Json&) -> CommandResult {
                                   std::this_thread::sleep_for(200ms);
                                   return true;
                                 }});
  const auto answers =
      run(std::move(table), "{\"id\": 1, \"cmd\": \"slow\"}\n{\"id\": 2, \"cmd\": \"slow\"}");
  ASSERT_EQ(answers.size(), 2U);
  for (const auto& answer : answers) EXPECT_EQ(answer["ok"], true);
}

}  // namespace
}  // namespace hoshipal::cli
