#include "app/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/temp_app_handle.hpp"

namespace hoshipal {
namespace {

using namespace std::chrono_literals;

// Records the one answer a dispatch produces.
struct Answer {
  std::promise<CommandResult> promise;
  std::future<CommandResult> future = promise.get_future();
  std::thread::id thread;
  int calls = 0;

  Responder responder() {
    return [this](CommandResult result) {
      ++calls;
      thread = std::this_thread::get_id();
      promise.set_value(std::move(result));
    };
  }
  CommandResult get() {
    if (future.wait_for(10s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return future.get();
  }
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = AppState::create(app_);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    state_ = std::move(*created);
  }
  void TearDown() override { runtime_.join(); }

  Router make(CommandTable table) { return {std::move(table), *state_, app_, runtime_}; }

  testing::TempAppHandle app_;
  std::unique_ptr<AppState> state_;
  Runtime runtime_{4, 1};
};

CommandTable echo_table(int* calls) {
  CommandTable table;
  add_command(table, CommandSpec{.name = "echo",
                                 .args = {{.key = "text", .type = ArgType::String, .check = {}},
                                          {.key = "on", .type = ArgType::Boolean, .check = {}},
                                          {.key = "req", .type = ArgType::Object, .check = {}}},
                                 .runs = RunsOn::Ui,
                                 .handler = [calls](CommandContext&, const Json& args) -> CommandResult {
                                   ++*calls;
                                   return Json{{"text", args["text"]}, {"on", args["on"]}};
                                 }});
  return table;
}

TEST_F(RouterTest, UnknownNamesAreNotRecognisedExactlyAndCaseSensitively) {
  int calls = 0;
  Router router = make(echo_table(&calls));
  for (const std::string name : {"Echo", "ECHO", "echo ", "", "ech"}) {
    bool answered = false;
    EXPECT_FALSE(router.dispatch(name, Json::object(), nullptr, [&](CommandResult) { answered = true; }))
        << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(RouterTest, TheFirstBadArgumentInParameterOrderIsRejectedByKeyAndCommand) {
  int calls = 0;
  Router router = make(echo_table(&calls));
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `text` for command `echo`: missing required key `text`"},
      {Json(nullptr), "invalid args `text` for command `echo`: missing required key `text`"},
      {Json::array(), "invalid args `text` for command `echo`: missing required key `text`"},
      {Json{{"on", "yes"}, {"req", {}}},
       "invalid args `text` for command `echo`: missing required key `text`"},
      {Json{{"text", 1}, {"on", "yes"}},
       "invalid args `text` for command `echo`: expected a string, found a number"},
      {Json{{"text", "t"}, {"on", "true"}},
       "invalid args `on` for command `echo`: expected a boolean, found a string"},
      {Json{{"text", "t"}, {"on", true}, {"req", nullptr}},
       "invalid args `req` for command `echo`: expected an object, found null"},
      {Json{{"text", "t"}, {"On", true}, {"req", Json::object()}},
       "invalid args `on` for command `echo`: missing required key `on`"},
  };
  for (const auto& c : cases) {
    Answer answer;
    EXPECT_TRUE(router.dispatch("echo", c.args, nullptr, answer.responder()));
    EXPECT_EQ(answer.calls, 1);  // answered before dispatch returned
    EXPECT_EQ(answer.get(), CommandResult(std::unexpected(c.error))) << c.args.dump();
  }
  EXPECT_EQ(calls, 0);

  Answer ok;
  router.dispatch("echo", Json{{"extra", 1}, {"req", Json::object()}, {"on", false}, {"text", "hi"}}, nullptr,
                  ok.responder());
  EXPECT_EQ(ok.get(), CommandResult(Json{{"text", "hi"}, {"on", false}}));
  EXPECT_EQ(calls, 1);
}

TEST_F(RouterTest, AsyncCommandsAreAnsweredFromThePoolAfterDispatchReturns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CommandTable table;
  add_command(table, CommandSpec{.name = "slow",
                                 .args = {{.key = "text", .type = ArgType::String, .check = {}}},
                                 .runs = RunsOn::Async,
                                 .handler = [released](CommandContext&, const Json& args) -> CommandResult {
                                   released.wait();
                                   return args["text"];
                                 }});
  Router router = make(std::move(table));
  Answer answer;
  ASSERT_TRUE(router.dispatch("slow", Json{{"text", "done"}}, nullptr, answer.responder()));
  EXPECT_EQ(answer.future.wait_for(50ms), std::future_status::timeout);  // dispatch did not wait for it
  release.set_value();
  EXPECT_EQ(answer.get(), CommandResult(Json("done")));
  EXPECT_NE(answer.thread, std::this_thread::get_id());
  EXPECT_EQ(answer.calls, 1);
}

TEST_F(RouterTest, NothingAHandlerThrowsEscapesDispatch) {
  CommandTable table;
  const auto thrower = [](CommandContext&, const Json&) -> CommandResult {
    throw std::runtime_error("boom");
  };
  add_command(table, CommandSpec{.name = "sync_boom", .args = {}, .runs = RunsOn::Ui, .handler = thrower});
  add_command(table,
              CommandSpec{.name = "async_boom", .args = {}, .runs = RunsOn::Async, .handler = thrower});
  add_command(table, CommandSpec{.name = "odd_boom",
                                 .args = {},
                                 .runs = RunsOn::Ui,
                                 .handler = [](CommandContext&, const Json&) -> CommandResult { throw 7; }});
  Router router = make(std::move(table));
  for (const std::string name : {"sync_boom", "async_boom"}) {
    Answer answer;
    EXPECT_NO_THROW(router.dispatch(name, Json::object(), nullptr, answer.responder()));
    EXPECT_EQ(answer.get(), CommandResult(std::unexpected("internal error in command `" + name + "`: boom")));
  }
  Answer odd;
  EXPECT_NO_THROW(router.dispatch("odd_boom", Json::object(), nullptr, odd.responder()));
  EXPECT_EQ(odd.get(), CommandResult(std::unexpected(std::string("internal error in command `odd_boom`"))));
  // A responder that throws is contained too.
  EXPECT_NO_THROW(router.dispatch("sync_boom", Json::object(), nullptr,
                                  [](CommandResult) { throw std::runtime_error("responder"); }));
}

TEST(CommandTable, ANameRegisteredTwiceIsAnError) {
  CommandTable table;
  const auto spec = CommandSpec{.name = "x", .args = {}, .runs = RunsOn::Ui, .handler = {}};
  ASSERT_TRUE(table.add(spec).has_value());
  EXPECT_EQ(table.add(spec).error(), "command `x` is registered twice");
  EXPECT_DEATH(add_command(table, spec), "command `x` is registered twice");
}

TEST(CommandTable, TheRealTableHoldsEveryCommandWithItsKindAndArguments) {
  // The page and hoshipal-cli call these by name with these keys: a change here is a
  // change of the program's interface.
  using enum ArgType;
  const struct {
    const char* name;
    RunsOn runs;
    std::vector<std::pair<std::string, ArgType>> args;
  } expected[] = {
      {"generate_tts_audio", RunsOn::Async, {{"text", String}}},
      {"generate_tts_speech", RunsOn::Async, {{"text", String}}},
      {"get_config", RunsOn::Ui, {}},
      {"proxy_auth_request", RunsOn::Async, {{"email", String}}},
      {"proxy_auth_verify_and_store",
       RunsOn::Async,
       {{"email", String}, {"code", String}, {"password", String}}},
      {"proxy_clear_credentials", RunsOn::Ui, {}},
      {"proxy_get_account_status", RunsOn::Ui, {}},
      {"proxy_login_with_validation", RunsOn::Async, {{"accountId", String}, {"password", String}}},
      {"proxy_set_credentials", RunsOn::Ui, {{"accountId", String}, {"password", String}}},
      {"proxy_validate_stored", RunsOn::Async, {}},
      {"save_config", RunsOn::Ui, {{"cfg", Object}}},
      {"send_text_message", RunsOn::Async, {{"text", String}}},
      {"set_always_on_bottom", RunsOn::Ui, {{"on", Boolean}}},
      {"set_always_on_top", RunsOn::Ui, {{"on", Boolean}}},
      {"speak_text", RunsOn::Ui, {{"text", String}}},
      {"stop_speaking", RunsOn::Ui, {}},
      {"transcribe_audio", RunsOn::Async, {{"req", Object}}},
  };
  const CommandTable table = build_command_table();
  std::vector<std::string> names;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    names.emplace_back(e.name);
    const CommandSpec* spec = table.find(e.name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->runs, e.runs);
    EXPECT_TRUE(static_cast<bool>(spec->handler));
    std::vector<std::pair<std::string, ArgType>> args;
    args.reserve(spec->args.size());
    for (const auto& arg : spec->args) args.emplace_back(arg.key, arg.type);
    EXPECT_EQ(args, e.args);
  }
  EXPECT_EQ(table.names(), names) << "a command without a row here";
}

}  // namespace
}  // namespace hoshipal
