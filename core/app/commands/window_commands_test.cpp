#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/router.hpp"
#include "app/runtime.hpp"
#include "platform/temp_app_handle.hpp"

namespace hoshipal {
namespace {

// Records every call; answers with `failure` when set.
class FakeWindow final : public WindowOps {
 public:
  std::expected<void, std::string> set_always_on_top(bool on) override { return record("top", on); }
  std::expected<void, std::string> set_always_on_bottom(bool on) override { return record("bottom", on); }

  std::vector<std::string> calls;
  std::optional<std::string> failure;

 private:
  std::expected<void, std::string> record(const char* flag, bool on) {
    calls.push_back(std::string(flag) + "=" + (on ? "true" : "false"));
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

class WindowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = AppState::create(app_);
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    state_ = std::move(*state);
    CommandTable table;
    commands::register_window_commands(table);
    router_.emplace(std::move(table), *state_, app_, runtime_);
  }

  // UI commands answer before dispatch returns.
  CommandResult call(std::string_view name, const Json& args, WindowOps* window) {
    std::optional<CommandResult> answer;
    const bool known = router_->dispatch(name, args, window, [&](CommandResult r) { answer = std::move(r); });
    EXPECT_TRUE(known);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  testing::TempAppHandle app_;
  Runtime runtime_{1, 1};
  std::unique_ptr<AppState> state_;
  std::optional<Router> router_;
  FakeWindow window_;
};

TEST_F(WindowCommands, EachSetsOnlyItsOwnFlagAndAnswersNull) {
  struct Case {
    const char* command;
    bool on;
    const char* call;
  };
  for (const Case& c :
       {Case{"set_always_on_top", true, "top=true"}, Case{"set_always_on_top", false, "top=false"},
        Case{"set_always_on_bottom", true, "bottom=true"},
        Case{"set_always_on_bottom", false, "bottom=false"}}) {
    window_.calls.clear();
    const auto result = call(c.command, Json{{"on", c.on}}, &window_);
    ASSERT_TRUE(result.has_value()) << c.command << ": " << result.error();
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(window_.calls, std::vector<std::string>{c.call}) << c.command;
  }
}

TEST_F(WindowCommands, AnIllTypedOrMissingFlagIsRejectedBeforeTheWindowIsTouched) {
  for (const Json& args : {Json{{"on", "true"}}, Json{{"on", 1}}, Json{{"On", true}}, Json::object()}) {
    const auto result = call("set_always_on_top", args, &window_);
    ASSERT_FALSE(result.has_value()) << args.dump();
    EXPECT_NE(result.error().find("`on`"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("set_always_on_top"), std::string::npos) << result.error();
  }
  EXPECT_TRUE(window_.calls.empty());
}

TEST_F(WindowCommands, TheShellsFailureTextIsTheAnswer) {
  window_.failure = "the window is closed";
  const auto result = call("set_always_on_bottom", Json{{"on", true}}, &window_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the window is closed");
}

TEST_F(WindowCommands, WithoutAWindowTheyAnswerAClearError) {
  for (const char* command : {"set_always_on_top", "set_always_on_bottom"}) {
    const auto result = call(command, Json{{"on", true}}, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "command `" + std::string(command) + "` needs a window, and this caller has none");
  }
}

}  // namespace
}  // namespace hoshipal
