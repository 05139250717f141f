#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "support/command_harness.hpp"
#include "support/files.hpp"

namespace hoshipal {
namespace {

namespace fs = std::filesystem;
using testing::file_contents;

// The configuration commands answer on the calling thread, before dispatch returns.
class ConfigCommands : public ::testing::Test {
 protected:
  CommandResult call(std::string_view name, const Json& args) { return harness_.call_now(name, args); }
  [[nodiscard]] fs::path config_file() const { return harness_.app().config_file(); }

  testing::CommandHarness harness_;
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
  EXPECT_EQ(file_contents(config_file()), config::encode(cfg));
  EXPECT_EQ(call("get_config", Json::object()).value(), config::to_json(cfg));
}

TEST_F(ConfigCommands, ABadRecordIsRejectedBeforeAnythingIsWritten) {
  const std::string before = file_contents(config_file());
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
  EXPECT_EQ(file_contents(config_file()), before);
  EXPECT_EQ(harness_.state().cfg.copy().value(), config::default_config());
}

TEST_F(ConfigCommands, AFailedWriteLeavesMemoryAsItWas) {
  fs::remove_all(config_file().parent_path());
  std::ofstream(config_file().parent_path()) << "a plain file where the directory was";
  auto cfg = config::default_config();
  cfg.tts.voice = "1";
  const auto saved = call("save_config", Json{{"cfg", config::to_json(cfg)}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("io error: ")) << saved.error();
  EXPECT_EQ(harness_.state().cfg.copy().value(), config::default_config());
}

TEST_F(ConfigCommands, ABrokenLockAnswersItsTextAndTheFileStillTakesTheRecord) {
  harness_.poison_cfg();
  EXPECT_EQ(call("get_config", Json::object()),
            CommandResult(std::unexpected(std::string("cfg lock poisoned"))));
  auto cfg = config::default_config();
  cfg.tts.voice = "2";
  EXPECT_EQ(call("save_config", Json{{"cfg", config::to_json(cfg)}}),
            CommandResult(std::unexpected(std::string("cfg lock poisoned"))));
  EXPECT_EQ(file_contents(config_file()), config::encode(cfg));
}

}  // namespace
}  // namespace hoshipal
