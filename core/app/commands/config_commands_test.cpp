#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "platform/temp_app_handle.hpp"

namespace hoshipal {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class ConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = AppState::create(app_);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    state_ = std::move(*created);
    router_.emplace(build_command_table(), *state_, app_, runtime_);
  }

  CommandResult call(std::string_view name, const Json& args) {
    std::optional<CommandResult> answer;
    EXPECT_TRUE(router_->dispatch(name, args, nullptr, [&](CommandResult r) { answer = std::move(r); }));
    if (!answer) return std::unexpected(std::string("no answer before dispatch returned"));
    return *answer;
  }

  testing::TempAppHandle app_;
  std::unique_ptr<AppState> state_;
  Runtime runtime_{2, 1};
  std::optional<Router> router_;
};

TEST_F(ConfigCommands, GetConfigAnswersTheWholeRecordInOrderAndIgnoresExtraKeys) {
  const auto got = call("get_config", Json{{"unexpected", 1}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->dump(), config::to_json(config::default_config()).dump());
  EXPECT_TRUE(got->dump().starts_with(R"({"provider":"open_ai","openai":{"api_key":"")")) << got->dump();
}

TEST_F(ConfigCommands, SaveConfigWritesTheFileThenMemory) {
  auto cfg = config::default_config();
  cfg.tts.voice = "8";
  cfg.memory.max_recent_turns = 4;
  cfg.openai.api_key = "secret";
  const auto saved = call("save_config", Json{{"cfg", config::to_json(cfg)}, {"other", true}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, Json(nullptr));
  EXPECT_EQ(read(app_.config_file()), config::encode(cfg));
  EXPECT_EQ(call("get_config", Json::object()).value(), config::to_json(cfg));
}

TEST_F(ConfigCommands, ABadRecordIsRejectedBeforeAnythingIsWritten) {
  const std::string before = read(app_.config_file());
  auto negative = config::to_json(config::default_config());
  negative["memory"]["max_recent_turns"] = -1;
  auto missing = config::to_json(config::default_config());
  missing["openai"].erase("base_url");
  auto bad_provider = config::to_json(config::default_config());
  bad_provider["provider"] = "claude";
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `cfg` for command `save_config`: missing required key `cfg`"},
      {Json{{"config", config::to_json(config::default_config())}},
       "invalid args `cfg` for command `save_config`: missing required key `cfg`"},
      {Json{{"cfg", "{}"}},
       "invalid args `cfg` for command `save_config`: expected an object, found a string"},
      {Json{{"cfg", negative}},
       "invalid args `cfg` for command `save_config`: invalid value for `memory.max_recent_turns`: -1 is "
       "negative, "
       "expected an unsigned 64-bit integer"},
      {Json{{"cfg", missing}}, "invalid args `cfg` for command `save_config`: missing key `openai.base_url`"},
      {Json{{"cfg", bad_provider}},
       R"(invalid args `cfg` for command `save_config`: unknown provider "claude", expected "open_ai" or "grok")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("save_config", c.args), CommandResult(std::unexpected(c.error)));
  }
  EXPECT_EQ(read(app_.config_file()), before);
  EXPECT_EQ(state_->cfg.copy().value(), config::default_config());
}

TEST_F(ConfigCommands, AFailedWriteLeavesMemoryAsItWas) {
  fs::remove_all(app_.config_file().parent_path());
  std::ofstream(app_.config_file().parent_path()) << "a plain file where the directory was";
  auto cfg = config::default_config();
  cfg.tts.voice = "1";
  const auto saved = call("save_config", Json{{"cfg", config::to_json(cfg)}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("io error: ")) << saved.error();
  EXPECT_EQ(state_->cfg.copy().value(), config::default_config());
}

TEST_F(ConfigCommands, ABrokenLockAnswersItsTextAndTheFileStillTakesTheRecord) {
  try {
    auto lock = state_->cfg.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("get_config", Json::object()),
            CommandResult(std::unexpected(std::string("cfg lock poisoned"))));
  auto cfg = config::default_config();
  cfg.tts.voice = "2";
  EXPECT_EQ(call("save_config", Json{{"cfg", config::to_json(cfg)}}),
            CommandResult(std::unexpected(std::string("cfg lock poisoned"))));
  EXPECT_EQ(read(app_.config_file()), config::encode(cfg));
}

}  // namespace
}  // namespace hoshipal
