#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/temp_app_handle.hpp"
#include "support/files.hpp"

namespace hoshipal::config {
namespace {

namespace fs = std::filesystem;
using testing::file_contents;

std::string default_text() { return encode(default_config()); }

// The default file with `from` replaced by `to` (exactly once).
std::string edited(const std::string& from, const std::string& to) {
  std::string text = default_text();
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777U;
}

TEST(ConfigDefaults, MatchTheDocumentedRecord) {
  const MirunelConfig cfg = default_config();
  EXPECT_EQ(cfg.provider, Provider::OpenAi);
  EXPECT_EQ(cfg.openai.api_key, "");
  EXPECT_EQ(cfg.openai.chat_model, "gpt-4.1-mini");
  EXPECT_EQ(cfg.openai.transcription_model, "gpt-4o-mini-transcribe");
  EXPECT_EQ(cfg.openai.base_url, default_proxy_base_url());
  EXPECT_EQ(cfg.grok.chat_model, "grok-2-latest");
  EXPECT_EQ(cfg.grok.base_url, default_xai_base_url());
  EXPECT_EQ(cfg.tts.engine, "voicevox");
  EXPECT_EQ(cfg.tts.base_url, default_voicevox_base_url());
  EXPECT_EQ(cfg.tts.voice, "3");
  EXPECT_EQ(cfg.tts.rate, 180);
  EXPECT_TRUE(cfg.memory.enabled);
  EXPECT_EQ(cfg.memory.max_recent_turns, 12U);
  for (const auto url : {default_proxy_base_url(), default_xai_base_url(), default_voicevox_base_url()}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_EQ(url.find('/', 8), std::string_view::npos) << url;
  }
}

TEST(ConfigEncoding, IsPrettyPrintedInRecordOrderWithoutTrailingNewline) {
  const std::string expected = std::string(R"({
  "provider": "open_ai",
  "openai": {
    "api_key": "",
    "chat_model": "gpt-4.1-mini",
    "transcription_model": "gpt-4o-mini-transcribe",
    "base_url": ")") + std::string(default_proxy_base_url()) +
                               R"("
  },
  "grok": {
    "api_key": "",
    "chat_model": "grok-2-latest",
    "base_url": ")" + std::string(default_xai_base_url()) +
                               R"("
  },
  "tts": {
    "engine": "voicevox",
    "base_url": ")" + std::string(default_voicevox_base_url()) +
                               R"(",
    "voice": "3",
    "rate": 180
  },
  "memory": {
    "enabled": true,
    "max_recent_turns": 12
  }
})";
  EXPECT_EQ(default_text(), expected);
}

struct DecodeCase {
  std::string name;
  std::string text;
  std::string error;  // empty: decodes; else the exact message
};

TEST(ConfigDecoding, RejectsBadRecordsWithTheKeyAndPosition) {
  const DecodeCase cases[] = {
      {"missing tts section",
       edited(R"(,
  "tts": {
    "engine": "voicevox",)",
              R"(,
  "tts_": {
    "engine": "voicevox",)"),
       "missing key `tts` at line 1, column 1"},
      {"missing openai field",
       edited(R"(    "chat_model": "gpt-4.1-mini",
)",
              ""),
       "missing key `openai.chat_model` at line 3, column 13"},
      {"missing memory field",
       edited(R"(    "enabled": true,
)",
              ""),
       "missing key `memory.enabled` at line 20, column 13"},
      {"negative turns", edited(R"("max_recent_turns": 12)", R"("max_recent_turns": -1)"),
       "invalid value for `memory.max_recent_turns`: -1 is negative, expected an unsigned 64-bit integer at "
       "line 22, column 25"},
      {"turns as string", edited(R"("max_recent_turns": 12)", R"("max_recent_turns": "12")"),
       "invalid type for `memory.max_recent_turns`: expected an unsigned 64-bit integer, found a string at "
       "line 22, column 25"},
      {"turns as float", edited(R"("max_recent_turns": 12)", R"("max_recent_turns": 12.0)"),
       "invalid type for `memory.max_recent_turns`: expected an unsigned 64-bit integer, found a "
       "floating-point number at line 22, column 25"},
      {"rate above int32", edited(R"("rate": 180)", R"("rate": 2147483648)"),
       "invalid value for `tts.rate`: 2147483648 is outside the signed 32-bit range at line 18, column 13"},
      {"rate below int32", edited(R"("rate": 180)", R"("rate": -2147483649)"),
       "invalid value for `tts.rate`: -2147483649 is outside the signed 32-bit range at line 18, column 13"},
      {"rate as string", edited(R"("rate": 180)", R"("rate": "fast")"),
       "invalid type for `tts.rate`: expected a signed 32-bit integer, found a string at line 18, column 13"},
      {"unknown provider", edited(R"("provider": "open_ai")", R"("provider": "anthropic")"),
       R"(unknown provider "anthropic", expected "open_ai" or "grok" at line 2, column 15)"},
      {"provider letter case", edited(R"("provider": "open_ai")", R"("provider": "Open_AI")"),
       R"(unknown provider "Open_AI", expected "open_ai" or "grok" at line 2, column 15)"},
      {"enabled null", edited(R"("enabled": true)", R"("enabled": null)"),
       "invalid type for `memory.enabled`: expected a boolean, found null at line 21, column 16"},
      {"api key as number",
       edited(R"("api_key": "",
    "chat_model": "grok)",
              R"("api_key": 7,
    "chat_model": "grok)"),
       "invalid type for `grok.api_key`: expected a string, found an integer at line 10, column 16"},
      {"section not an object", edited(R"("tts": {)", R"("tts": [], "x": {)"),
       "invalid type for `tts`: expected an object, found an array at line 14, column 10"},
      {"not an object", "[1, 2]", "expected the configuration object, found an array at line 1, column 1"},
      {"escaped unknown key does not confuse positions",
       edited(R"("provider": "open_ai")", R"("a\/b\"": {"provider": 1}, "provider": "nope")"),
       R"(unknown provider "nope", expected "open_ai" or "grok" at line 2, column 42)"},
      {"tts keys optional", edited(R"("rate": 180)", R"("rate": -2147483648)"), ""},
      {"largest turns", edited(R"("max_recent_turns": 12)", R"("max_recent_turns": 18446744073709551615)"),
       ""},
  };
  for (const auto& c : cases) {
    const auto got = decode(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind(), MirunelError::Kind::Json) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(ConfigDecoding, SyntaxErrorsNameLineAndColumn) {
  for (const std::string& text :
       {std::string(""), std::string("{\n  \"provider\": \"open_ai\",,\n}"), default_text() + " trailing"}) {
    const auto got = decode(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), MirunelError::Kind::Json);
    EXPECT_TRUE(got.error().message().starts_with("parse error at line ")) << got.error().message();
  }
  EXPECT_EQ(decode("{\n  \"provider\": \"open_ai\",,\n}").error().message().substr(0, 33),
            "parse error at line 2, column 25:");
}

TEST(ConfigDecoding, FillsSpeechDefaultsDropsUnknownKeysAndKeepsValues) {
  const auto cfg = decode(R"({"theme": "dark", "provider": "grok",
    "openai": {"api_key": "k1", "chat_model": "m1", "transcription_model": "t1", "base_url": "u1", "x": 1},
    "grok": {"api_key": "k2", "chat_model": "m2", "base_url": "u2"},
    "tts": {"voice": "ずんだもん", "extra": [1, 2]},
    "memory": {"enabled": false, "max_recent_turns": 0}})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
  MirunelConfig expected{
      .provider = Provider::Grok,
      .openai = {.api_key = "k1", .chat_model = "m1", .transcription_model = "t1", .base_url = "u1"},
      .grok = {.api_key = "k2", .chat_model = "m2", .base_url = "u2"},
      .tts = default_config().tts,
      .memory = {.enabled = false, .max_recent_turns = 0},
  };
  expected.tts.voice = "ずんだもん";
  EXPECT_EQ(*cfg, expected);
  EXPECT_EQ(to_json(*cfg).dump().find("theme"), std::string::npos);
}

TEST(ConfigDecoding, ParsedValuesFollowTheSameRulesWithoutPositions) {
  auto value = to_json(default_config());
  EXPECT_EQ(from_json(value), default_config());
  value["memory"]["max_recent_turns"] = -1;
  EXPECT_EQ(
      from_json(value).error().message(),
      "invalid value for `memory.max_recent_turns`: -1 is negative, expected an unsigned 64-bit integer");
  value = to_json(default_config());
  value.erase("grok");
  EXPECT_EQ(from_json(value).error().to_string(), "json error: missing key `grok`");
  EXPECT_EQ(from_json(nlohmann::ordered_json()).error().message(),
            "expected the configuration object, found null");
}

TEST(ConfigFile, FirstStartCreatesTheDirectoryAndTheDefaultFile) {
  testing::TempAppHandle app;
  const auto cfg = load_or_create(app);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
  EXPECT_EQ(*cfg, default_config());
  EXPECT_EQ(file_contents(app.config_file()), default_text());
  EXPECT_EQ(mode_of(app.config_file()), 0600U);
  EXPECT_EQ(config_path(app).value(), app.config_file());
}

struct MigrationCase {
  std::string base_url;
  bool replaced;
};

TEST(ConfigFile, LocalProxyAndBlankBaseUrlsAreMigratedAtStart) {
  const MigrationCase cases[] = {
      {"http://localhost:8787", true},
      {"HTTPS://localhost:8787/v1/path", true},
      {"xlocalhost:8787y", true},
      {"http://127.0.0.1:8787", true},
      {"", true},
      {" \t ", true},
      {"\u3000\u00A0\n", true},
      {"\u3000x", false},
      {"http://localhost:8788", false},
      {"http://LOCALHOST:8787", false},
      {"https://proxy.example.org", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    testing::TempAppHandle app;
    auto original = default_config();
    original.provider = Provider::Grok;
    original.openai.base_url = c.base_url;
    write(app.config_file(), to_json(original).dump());  // compact, to see the rewrite

    const auto cfg = load_or_create(app);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
    auto expected = original;
    if (c.replaced) expected.openai.base_url = std::string(default_proxy_base_url());
    EXPECT_EQ(*cfg, expected) << "base_url " << c.base_url;
    EXPECT_EQ(cfg->provider, Provider::Grok);  // only the base URL is migrated
    EXPECT_EQ(file_contents(app.config_file()), encode(expected)) << "base_url " << c.base_url;
  }
}

TEST(ConfigFile, StartRewritesTheFileNormalised) {
  testing::TempAppHandle app;
  write(app.config_file(),
        R"({"theme":"dark","provider":"open_ai","memory":{"max_recent_turns":3,"enabled":true},
    "openai":{"api_key":"","chat_model":"c","transcription_model":"t","base_url":"https://p.example"},
    "grok":{"api_key":"","chat_model":"g","base_url":"https://g.example"},"tts":{}})");
  ::chmod(app.config_file().c_str(), 0644);
  const auto cfg = load_or_create(app);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
  EXPECT_EQ(cfg->tts, default_config().tts);
  EXPECT_EQ(cfg->memory.max_recent_turns, 3U);
  const std::string text = file_contents(app.config_file());
  EXPECT_EQ(text, encode(*cfg));
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(mode_of(app.config_file()), 0600U);
}

TEST(ConfigFile, InvalidFileStopsTheStartAndIsLeftUntouched) {
  for (const std::string& text : {edited("\"tts\"", "\"ttx\""), std::string("{\"provider\": "),
                                  edited("\"max_recent_turns\": 12", "\"max_recent_turns\": -1")}) {
    testing::TempAppHandle app;
    write(app.config_file(), text);
    const auto before = fs::last_write_time(app.config_file());
    const auto cfg = load_or_create(app);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().to_string().starts_with("json error: ")) << cfg.error().to_string();
    EXPECT_EQ(file_contents(app.config_file()), text);
    EXPECT_EQ(fs::last_write_time(app.config_file()), before);
  }
}

TEST(ConfigFile, UnreadableFilesAreMovedAsideBeforeTheDefaultsTakeTheirPlace) {
  const auto aside_of = [](const testing::TempAppHandle& app) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(app.config_file().parent_path())) {
      if (entry.path().filename().string().starts_with("config.json.unreadable-"))
        found.push_back(entry.path());
    }
    return found;
  };
  {  // not UTF-8: the bytes are kept, readable by their owner only
    testing::TempAppHandle app;
    const std::string mine = edited("\"gpt-4.1-mini\"",
                                    "\"my-m\xE9"
                                    "del\"");
    write(app.config_file(), mine);
    ::chmod(app.config_file().c_str(), 0644);
    std::vector<std::string> notices;
    ASSERT_EQ(load_or_create(app, [&](std::string_view n) { notices.emplace_back(n); }), default_config());
    EXPECT_EQ(file_contents(app.config_file()), default_text());
    const auto aside = aside_of(app);
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(file_contents(aside[0]), mine);
    EXPECT_EQ(mode_of(aside[0]), 0600U);
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_NE(notices[0].find("it is not UTF-8 text"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(aside[0].string()), std::string::npos) << notices[0];
    // The next start finds a good file and moves nothing.
    ASSERT_EQ(load_or_create(app, [&](std::string_view n) { notices.emplace_back(n); }), default_config());
    EXPECT_EQ(aside_of(app).size(), 1U);
    EXPECT_EQ(notices.size(), 1U);
  }
  {  // the name is a directory: it goes aside whole, and a second one in the same second gets its own name
    testing::TempAppHandle app;
    fs::create_directories(app.config_file() / "inner");
    ASSERT_EQ(load_or_create(app), default_config());
    fs::remove(app.config_file());
    fs::create_directories(app.config_file() / "inner");
    ASSERT_EQ(load_or_create(app), default_config());
    const auto aside = aside_of(app);
    ASSERT_EQ(aside.size(), 2U);
    EXPECT_TRUE(fs::is_directory(aside[0] / "inner"));
    EXPECT_TRUE(fs::is_directory(aside[1] / "inner"));
  }
}

TEST(ConfigFile, PathAndDirectoryFailuresAreReported) {
  testing::TempAppHandle app;
  app.config_ = std::nullopt;
  EXPECT_EQ(load_or_create(app).error().to_string(), "shell path error: no home directory");
  EXPECT_EQ(save(app, default_config()).error().to_string(), "shell path error: no home directory");

  testing::TempAppHandle blocked;
  write(blocked.root() / "plain", "x");
  blocked.config_ = blocked.root() / "plain" / "config";
  const std::string not_a_dir = "io error: " + std::make_error_code(std::errc::not_a_directory).message();
  EXPECT_EQ(load_or_create(blocked).error().to_string(), not_a_dir);
  EXPECT_EQ(save(blocked, default_config()).error().to_string(), not_a_dir);
}

TEST(ConfigFile, SaveThenLoadGivesTheSameRecord) {
  testing::TempAppHandle app;
  MirunelConfig cfg = default_config();
  cfg.provider = Provider::Grok;
  cfg.openai.api_key = "sk-\"quoted\"\\ \n改行";
  cfg.openai.base_url = "https://proxy.example.org";
  cfg.grok.chat_model = "";
  cfg.tts.engine = "say";
  cfg.tts.rate = std::numeric_limits<std::int32_t>::min();
  cfg.memory.max_recent_turns = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(save(app, cfg).has_value());
  EXPECT_EQ(file_contents(app.config_file()), encode(cfg));
  EXPECT_EQ(mode_of(app.config_file()), 0600U);
  EXPECT_EQ(load_or_create(app), cfg);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(app.config_file().parent_path()), fs::directory_iterator()),
            1);
}

TEST(ConfigFile, SaveRefusesTextThatIsNotUtf8) {
  testing::TempAppHandle app;
  ASSERT_TRUE(save(app, default_config()).has_value());
  MirunelConfig cfg = default_config();
  cfg.tts.voice = "\xFF";
  const auto saved = save(app, cfg);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), MirunelError::Kind::Json);
  EXPECT_EQ(file_contents(app.config_file()), default_text());
}

}  // namespace
}  // namespace hoshipal::config
