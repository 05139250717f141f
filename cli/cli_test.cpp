// hoshipal-cli as a user runs it: the built binary, in a temporary HOME with its own
// XDG directories, through a shell.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/temp_app_handle.hpp"
#include "support/files.hpp"
#include "support/shell_command.hpp"
#include "support/sqlite_file.hpp"
#include "support/test_paths.hpp"

namespace hoshipal::cli {
namespace {

namespace fs = std::filesystem;
using testing::file_contents;
using testing::shell_quoted;

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

class Cli : public ::testing::Test {
 protected:
  fs::path config_file() const { return home_.path() / "config" / "com.ranvelle.hoshipal" / "config.json"; }
  fs::path database_file() const {
    return home_.path() / "data" / "com.ranvelle.hoshipal" / "hoshipal.sqlite";
  }

  CliRun cli(const std::vector<std::string>& args, const std::string& input = "") {
    const fs::path in = home_.path() / "stdin";
    const fs::path out = home_.path() / "stdout";
    const fs::path err = home_.path() / "stderr";
    std::ofstream(in, std::ios::binary) << input;
    std::string command = "HOME=" + shell_quoted(home_.path().string()) +
                          " XDG_CONFIG_HOME=" + shell_quoted((home_.path() / "config").string()) +
                          " XDG_DATA_HOME=" + shell_quoted((home_.path() / "data").string()) +
                          " XDG_CACHE_HOME=" + shell_quoted((home_.path() / "cache").string()) + " " +
                          shell_quoted(hoshipal::testing::program("hoshipal-cli").string());
    for (const auto& arg : args) command += " " + shell_quoted(arg);
    command += " <" + shell_quoted(in.string()) + " >" + shell_quoted(out.string()) + " 2>" +
               shell_quoted(err.string());
    const int raw = std::system(command.c_str());
    return CliRun{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, file_contents(out), file_contents(err)};
  }

  testing::TempDir home_;
};

TEST_F(Cli, InvokeGetConfigCreatesTheDefaultFileAndPrintsTheRecord) {
  const CliRun run = cli({"invoke", "get_config"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, config::to_json(config::default_config()).dump() + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(file_contents(config_file()), config::encode(config::default_config()));
  EXPECT_TRUE(fs::exists(database_file()));
}

TEST_F(Cli, InvokeSaveConfigIsSeenByTheNextStart) {
  auto cfg = config::default_config();
  cfg.tts.voice = "14";
  const CliRun saved = cli({"invoke", "save_config", nlohmann::json{{"cfg", config::to_json(cfg)}}.dump()});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "null\n");
  const CliRun got = cli({"invoke", "get_config", "{}"});
  EXPECT_EQ(got.out, config::to_json(cfg).dump() + "\n");
}

TEST_F(Cli, InvokeFailuresAreOneLineOnStderrWithANonZeroStatus) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {{"invoke", "Get_Config"},
       1,
       "unknown command `Get_Config` (`hoshipal-cli invoke --help` lists them)\n"},
      {{"invoke", "get_config", "{"}, 2, "hoshipal-cli: the arguments are not JSON: …"},
      {{"invoke", "get_config", "[]"}, 2, "hoshipal-cli: the arguments must be a JSON object…"},
      {{"invoke"}, 2, "hoshipal-cli: invoke needs a command name…"},
      {{"bogus"}, 2, "hoshipal-cli: unknown command `bogus`…"},
      {{"memory", "get"}, 2, "hoshipal-cli: memory get takes <key>…"},
      {{"memory", "rename", "a"}, 2, "hoshipal-cli: unknown memory action `rename`…"},
  };
  for (const auto& c : cases) {
    const CliRun run = cli(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << run.err;
    EXPECT_EQ(run.out, "");
    if (c.err.ends_with("…")) {
      const std::string prefix = c.err.substr(0, c.err.size() - std::string("…").size());
      EXPECT_TRUE(run.err.starts_with(prefix)) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  }
  // None of these got as far as starting the core.
  EXPECT_FALSE(fs::exists(database_file()));

  // Argument errors come from the router, after the start, like in the application.
  for (const auto& [args, err] :
       {std::pair<std::string, std::string>{
            "{}", "invalid args `cfg` for command `save_config`: missing required key `cfg`\n"},
        {R"({"cfg": {"provider": "grok"}})",
         "invalid args `cfg` for command `save_config`: missing key `openai`\n"}}) {
    const CliRun run = cli({"invoke", "save_config", args});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(file_contents(config_file()), config::encode(config::default_config()));
}

TEST_F(Cli, AStartFailureCarriesTheErrorTextAndTouchesNothing) {
  fs::create_directories(config_file().parent_path());
  const std::string text = R"({"provider": "open_ai", "openai": {}})";
  std::ofstream(config_file()) << text;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"invoke", "get_config"}, std::vector<std::string>{"serve"}}) {
    const CliRun run = cli(args, "{\"id\":1,\"cmd\":\"get_config\"}\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "json error: missing key `openai.api_key` at line 1, column 35\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(file_contents(config_file()), text);
  EXPECT_FALSE(fs::exists(database_file()));
}

TEST_F(Cli, UnusableDirectoriesAndALockedDatabaseStopTheStart) {
  // The configuration directory's parent is a plain file.
  std::ofstream(home_.path() / "config") << "not a directory";
  CliRun run = cli({"invoke", "get_config"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "io error: " + std::make_error_code(std::errc::not_a_directory).message() + "\n");
  fs::remove(home_.path() / "config");

  // Another writer holds the database past the busy time-out.
  ASSERT_EQ(cli({"invoke", "get_config"}).status, 0);
  testing::SqliteFile other(database_file());
  ASSERT_NO_FATAL_FAILURE(other.exec("BEGIN IMMEDIATE"));
  run = cli({"invoke", "get_config"});
  other.exec("ROLLBACK");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "sqlite error: database is locked\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(Cli, MemorySetGetAndDeleteWorkOnTheApplicationsDatabase) {
  EXPECT_EQ(cli({"memory", "set", "user_profile", R"({"name":"A"})"}).status, 0);
  CliRun got = cli({"memory", "get", "user_profile"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "{\"name\":\"A\"}\n");
  EXPECT_TRUE(fs::exists(database_file()));

  EXPECT_EQ(cli({"memory", "set", "user_profile", "--help"}).status, 0);  // a value, not an option
  EXPECT_EQ(cli({"memory", "get", "user_profile"}).out, "--help\n");

  EXPECT_EQ(cli({"memory", "delete", "user_profile"}).status, 0);
  got = cli({"memory", "get", "user_profile"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "no memory entry `user_profile`\n");
  EXPECT_EQ(cli({"memory", "delete", "user_profile"}).status, 0);
}

TEST_F(Cli, ServeAnswersEachLineAndExitsAtEndOfInput) {
  auto cfg = config::default_config();
  cfg.memory.enabled = false;
  const std::string input =
      "{\"id\": 1, \"cmd\": \"get_config\"}\n"
      "garbage\n"
      "{\"id\": \"s\", \"cmd\": \"save_config\", \"args\": {\"cfg\": " +
      config::to_json(cfg).dump() +
      "}}\n"
      "{\"id\": 3, \"cmd\": \"get_config\", \"args\": {\"ignored\": true}}\n"
      "{\"id\": 4, \"cmd\": \"save_config\", \"args\": {}}\n"
      "{\"id\": 5, \"cmd\": \"GET_CONFIG\"}\n";
  const CliRun run = cli({"serve"}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream out(run.out);
  std::vector<nlohmann::ordered_json> answers;
  for (std::string line; std::getline(out, line);) answers.push_back(nlohmann::ordered_json::parse(line));
  ASSERT_EQ(answers.size(), 6U) << run.out;
  EXPECT_EQ(answers[0]["ok"], config::to_json(config::default_config()));
  EXPECT_TRUE(answers[1]["id"].is_null());
  EXPECT_TRUE(answers[1]["error"].get<std::string>().starts_with("invalid request: parse error"));
  EXPECT_EQ(answers[2].dump(), R"({"id":"s","ok":null})");
  EXPECT_EQ(answers[3]["ok"], config::to_json(cfg));
  EXPECT_EQ(answers[4]["error"], "invalid args `cfg` for command `save_config`: missing required key `cfg`");
  EXPECT_EQ(answers[5]["error"], "unknown command `GET_CONFIG`");
  EXPECT_EQ(file_contents(config_file()), config::encode(cfg));
}

TEST_F(Cli, EveryCommandHasHelp) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"invoke", "--help"},
                                               {"serve", "--help"},
                                               {"memory", "--help"},
                                               {"memory", "get", "--help"}}) {
    const CliRun run = cli(args);
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_TRUE(run.out.starts_with("Usage: hoshipal-cli")) << run.out;
  }
  EXPECT_NE(cli({"invoke", "--help"}).out.find("  save_config\n"), std::string::npos);
  const CliRun bare = cli({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.err.starts_with("Usage: hoshipal-cli")) << bare.err;
}

}  // namespace
}  // namespace hoshipal::cli
